#!/usr/bin/env bash
# End-to-end browser test of the landing page: starts corvid on a loopback
# port that the system picks (port 0) with its own configuration file, loads "/" in headless
# Chromium, checks the rendered document and takes a screenshot.
#
#   landing_page_browser_test.sh PATH/TO/corvid [SCREENSHOT_COPY.png]
#
# Exits 0 when every check passes, 1 otherwise.
set -u

bin=${1:?usage: $0 PATH/TO/corvid [SCREENSHOT_COPY.png]}
keep_shot=${2:-}
metrics_path=/lxc-metrics

tmp=$(mktemp -d)
pid=""

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

[ -x "$bin" ] || fail "not an executable: $bin"
command -v chromium >/dev/null || fail "chromium is not installed"

cat >"$tmp/corvid.yaml" <<YAML
address: 127.0.0.1
port: 0
metricsPath: $metrics_path
log:
  level: debug
  log_path: $tmp/corvid.log
  max_size: 10MB
  max_age: 168h
YAML

"$bin" -c "$tmp/corvid.yaml" >"$tmp/stdout" 2>"$tmp/stderr" &
pid=$!

# With port 0 the listening line comes once corvid listens, and tells the
# port the system gave it: nothing else can take that port meanwhile.
listening='^Listening and serving corvid on \[http://127\.0\.0\.1:([0-9]+)\]$'
port=""
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || fail "corvid exited early: $(cat "$tmp/stderr")"
  port=$(sed -nE "s|$listening|\1|p" "$tmp/stdout")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] && [ "$port" -ne 0 ] || fail "no listening line with a port; stdout: $(cat "$tmp/stdout")"
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "corvid does not listen on port $port"

url="http://127.0.0.1:$port/"

# Each run gets a fresh profile so no state carries over.
browser() {
  local profile
  profile=$(mktemp -d "$tmp/profile.XXXXXX")
  timeout -k 5 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" "$@" 2>>"$tmp/chromium.log"
}

browser --dump-dom "$url" >"$tmp/dom.html" || fail "chromium --dump-dom failed: $(tail -5 "$tmp/chromium.log")"
dom=$(cat "$tmp/dom.html")

expect() {
  grep -qF -- "$1" <<<"$dom" || fail "rendered page lacks: $1"$'\n'"$dom"
}
expect "<title>corvid</title>"
expect "<h1>corvid</h1>"
expect "<a href=\"$metrics_path\">Metrics</a>"
expect "<p class=\"version\">Version: 1.0.0</p>"
links=$(grep -o "<a " <<<"$dom" | wc -l)
[ "$links" -eq 1 ] || fail "want exactly one link, found $links"
items=$(grep -o "<li>" <<<"$dom" | wc -l)
[ "$items" -eq 1 ] || fail "want exactly one list item, found $items"

shot="$tmp/landing.png"
browser --screenshot="$shot" --window-size=1280,800 "$url" >/dev/null ||
  fail "chromium --screenshot failed: $(tail -5 "$tmp/chromium.log")"
[ -s "$shot" ] || fail "no screenshot written"
[ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "screenshot is not a PNG"
# Width and height from the PNG header, big-endian at bytes 16 and 20.
dims=$(od -An -tu1 -j16 -N8 "$shot" | tr -s ' ' | sed 's/^ //')
read -r w1 w2 w3 w4 h1 h2 h3 h4 <<<"$dims"
width=$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))
height=$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))
[ "$width" -eq 1280 ] && [ "$height" -eq 800 ] || fail "screenshot is ${width}x${height}, want 1280x800"
# A blank page of that size compresses to a few kilobytes; the gradient does not.
size=$(stat -c %s "$shot")
[ "$size" -gt 20000 ] || fail "screenshot is only $size bytes; the page looks empty"
[ -z "$keep_shot" ] || cp "$shot" "$keep_shot"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "corvid exited with status $status after SIGTERM: $(cat "$tmp/stderr")"

echo "PASS: landing page rendered at $url (screenshot ${width}x${height}, $size bytes)"

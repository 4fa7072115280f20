#!/usr/bin/env bash
# Scrape time beside lxc-ls --running alone, with real containers already
# running (not in CI): corvid started in the mount namespace held by HOLDER
# (where cgroup2 is mounted at /sys/fs/cgroup), listing the lxcpath LXCPATH,
# with `listing: LISTING` (lxc-ls or library). Prints the medians of ROUNDS
# scrapes, of the listing within them (corvid's own report) and of as many
# lxc-ls runs alone, in milliseconds.
#
#   listing_bench.sh PATH/TO/corvid HOLDER LXCPATH [lxc-ls|library] [ROUNDS]
set -eu
bin=$(realpath "${1:?corvid}")
holder=${2:?holder pid}
lxcpath=${3:?lxcpath}
listing=${4:-lxc-ls}
rounds=${5:-30}
tmp=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill "$pid"; wait 2>/dev/null; rm -rf "$tmp"' EXIT
cat >"$tmp/corvid.yaml" <<YAML
port: 0
log:
  level: info
  log_path: $tmp/corvid.log
lxc_paths:
  - $lxcpath
listing: $listing
collectors:
  self: true
YAML
nsenter -m -t "$holder" "$bin" -c "$tmp/corvid.yaml" >"$tmp/stdout" 2>&1 </dev/null &
pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -nE 's|^Listening and serving corvid on \[http://127\.0\.0\.1:([0-9]+)\]$|\1|p' "$tmp/stdout")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$tmp/stdout" >&2; exit 1; }
median() { sort -n | awk '{a[NR] = $1} END {printf "%.2f", a[int((NR + 1) / 2)]}'; }
curl -fsS -o "$tmp/first" "http://127.0.0.1:$port/metrics"
for _ in $(seq 1 "$rounds"); do
  curl -fsS -o "$tmp/body" -w '%{time_total}\n' "http://127.0.0.1:$port/metrics" | awk '{print $1 * 1000}' >>"$tmp/scrapes"
  grep -F 'lxc_scrape_collector_duration_seconds{collector="listing"}' "$tmp/body" | awk '{print $2 * 1000}' >>"$tmp/listings"
done
median <"$tmp/scrapes" >"$tmp/scrape"
median <"$tmp/listings" >"$tmp/listing"
for _ in $(seq 1 "$rounds"); do
  s=$(date +%s%N)
  lxc-ls -P "$lxcpath" --running >/dev/null
  echo $((($(date +%s%N) - s) / 1000))
done | awk '{print $1 / 1000}' | median >"$tmp/ls"
containers=$(grep -c '^lxc_cpu_usage{.*type="usage"}' "$tmp/first" || true)
echo "listing=$listing containers=$containers scrape_ms=$(cat "$tmp/scrape") listing_ms=$(cat "$tmp/listing") lxc_ls_running_ms=$(cat "$tmp/ls")"

#!/bin/bash
# The cost of the groups of a container's processes: a fixture host of N
# containers whose inits are real processes, each PID 1 of its own PID,
# network and mount namespaces (unshare), their roots the host's (the dir
# backend: no file-system sample), an lxcpath defining each. corvid is
# scraped R times over loopback without the groups, with each of state,
# network and filesystem alone, and with all three; each line gives the
# median scrape time, the lxc samples, the system calls of one scrape (strace
# -c over 10 scrapes) and corvid's peak resident size. No limit program yet.
#
#   N=200 R=30 [GROUPS_EACH=1] bench/scrape/process_groups.sh PATH/TO/corvid
#
# Needs root (namespaces, the bind mount over /sys/fs/cgroup in a private
# mount namespace), strace and curl.
set -eu
N=${N:-200}; R=${R:-30}; bin=$(realpath "$1")
t=$(mktemp -d); pids=()
# The inits first (PID 1 of their namespaces: killing unshare leaves them),
# by the ids they wrote, then unshare.
cleanup() {
  for f in "$t"/cg/c*/cgroup.procs; do [ -s "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null; done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$t"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fx=$(cd "$(dirname "$0")/../../tests/fixtures/cgroup/linux-6.1" && pwd)
mkdir -p "$t/cg" "$t/bin" "$t/lxc"
names=""
for i in $(seq 0 $((N-1))); do
  d="$t/cg/c$i"; mkdir -p "$d" "$t/lxc/c$i"
  cp $fx/* "$d/"
  printf 'populated 1\nfrozen 0\n' >"$d/cgroup.events"
  printf 'lxc.start.auto = 1\n' >"$t/lxc/c$i/config"
  unshare --pid --fork --net --mount sh -c 'read -r pid rest < /proc/self/stat; echo $pid > '"$d"'/cgroup.procs; exec sleep 600' </dev/null >/dev/null 2>&1 &
  pids+=($!)
  names="$names c$i"
done
sleep 1
for i in $(seq 0 $((N-1))); do [ -s "$t/cg/c$i/cgroup.procs" ] || { echo "init $i missing"; exit 1; }; done
printf '#!/bin/sh\necho %s\n' "$names" >"$t/bin/lxc-ls"; chmod +x "$t/bin/lxc-ls"
run() { # config-extra label
  printf 'port: 0\nlog:\n  level: warn\n  log_path: %s/log\nlxc_paths: [%s]\n%s' "$t" "$t/lxc" "$1" >"$t/c.yaml"
  unshare -m sh -c "mount --bind $t/cg /sys/fs/cgroup && PATH=$t/bin:\$PATH exec $bin -c $t/c.yaml" >"$t/out" 2>&1 &
  local cp=$!
  local port=""
  for _ in $(seq 100); do port=$(sed -nE 's|.*127\.0\.0\.1:([0-9]+)\].*|\1|p' "$t/out" | head -1); [ -n "$port" ] && break; sleep 0.1; done
  [ -n "$port" ] || { echo "corvid did not start: $(cat "$t/out")" >&2; exit 1; }
  sleep 0.3
  local cpid; cpid=$(pgrep -P $cp || echo $cp)
  curl -fsS -o /dev/null "http://127.0.0.1:$port/metrics"
  local times=()
  for _ in $(seq $R); do times+=($(curl -fsS -o "$t/m" -w '%{time_total}' "http://127.0.0.1:$port/metrics")); done
  local med; med=$(printf '%s\n' "${times[@]}" | sort -n | awk -v r=$R 'NR == int(r/2)+1')
  timeout 20 strace -f -c -o "$t/strace" -p "$cpid" >/dev/null 2>&1 & local sp=$!
  sleep 0.5; for _ in $(seq 10); do curl -fsS -o /dev/null "http://127.0.0.1:$port/metrics"; done
  kill -INT $sp 2>/dev/null; wait $sp 2>/dev/null || true
  local calls; calls=$(awk '$NF == "total" {print $(NF-2)}' "$t/strace")
  local rss; rss=$(awk '/VmHWM/ {print $2}' /proc/$cpid/status)
  echo "$2: N=$N median scrape ${med}s, $(grep -c '^lxc_' "$t/m") lxc samples, syscalls/scrape $((calls / 10)) ($((calls / 10 / N))/container), peak RSS ${rss} kB"
  kill $cpid 2>/dev/null; wait $cp 2>/dev/null || true
}
run "" default
# GROUPS_EACH=1 adds a run for each group alone.
if [ "${GROUPS_EACH:-0}" = 1 ]; then
  for g in state network filesystem; do run "collectors: {$g: true}
" "$g"; done
fi
run "collectors: {state: true, network: true, filesystem: true}
" "state+network+filesystem"

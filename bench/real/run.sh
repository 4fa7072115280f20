#!/bin/bash
# Real-host scrape benchmark: N real busybox LXC containers (no network, no
# console, no ttys, an init that sleeps) in an lxcpath of the benchmark's
# own, their cgroups in a private cgroup2 mount inside a private mount
# namespace, scraped by the corvid binary given, beside `lxc-ls --running`
# alone, the init ask of `lxc-ls -f -F NAME,PID --running` and the limit
# program (bench/scrape/floor.cpp --limit) reading the same files.
#
#   bench/real/run.sh CORVID [--floor BIN] [--asks BIN] [--running N] [--stopped M]
#                     [--layouts payload,dir] [--listing lxc-ls,library]
#                     [--reps R] [--ask-reps K] [--jobs J] [--json FILE]
#
# --running N   containers started (default 100)
# --stopped M   containers defined beside them and never started (default 0)
# --layouts     payload: LXC's default place, lxc.payload.<name>;
#               dir: every container in lxc.cgroup.dir, so that corvid asks
#               each one's monitor for its init
# --listing     corvid's listings measured, each by a corvid of its own:
#               lxc-ls (`lxc-ls --running`, the default), library or both
# --ask-reps    runs of `lxc-ls -f -F NAME,PID --running` alone (default 3;
#               0: none)
# --floor       the limit program (default: bench/scrape/corvid_scrape_floor
#               beside CORVID in its build tree)
# --asks        liblxc's listing and init asks timed alone (default:
#               bench/corvid_liblxc_asks beside CORVID; skipped when absent)
# --jobs        containers started or stopped at once (default 8)
#
# Root only. Everything it makes is named after its own process and goes at
# the end: the containers are stopped by name, their monitors waited for (a
# process of theirs still there after a minute, found by the monitor's title
# or by its cgroup, is ended by PID), the cgroups LXC left are removed, then
# the namespace's holder ends and the lxcpath goes.
set -euo pipefail

usage="usage: $0 CORVID [--floor BIN] [--asks BIN] [--running N] [--stopped M] [--layouts payload,dir] [--listing lxc-ls,library] [--reps R] [--ask-reps K] [--jobs J] [--json FILE]"
corvid=${1:?$usage}
shift
corvid=$(realpath "$corvid")
floor=$(dirname "$corvid")/bench/scrape/corvid_scrape_floor
asks=$(dirname "$corvid")/bench/corvid_liblxc_asks
running=100
stopped=0
layouts=payload,dir
reps=20
ask_reps=3
listing=lxc-ls
jobs=8
json=""
while [ $# -gt 0 ]; do
  case $1 in
  --floor) floor=$(realpath "$2"); shift 2 ;;
  --asks) asks=$(realpath "$2"); shift 2 ;;
  --running) running=$2; shift 2 ;;
  --stopped) stopped=$2; shift 2 ;;
  --layouts) layouts=$2; shift 2 ;;
  --reps) reps=$2; shift 2 ;;
  --ask-reps) ask_reps=$2; shift 2 ;;
  --listing) listing=$2; shift 2 ;;
  --jobs) jobs=$2; shift 2 ;;
  --json) json=$(realpath "$2"); shift 2 ;;
  *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$corvid" ] || { echo "not an executable: $corvid" >&2; exit 1; }
[ -x "$floor" ] || { echo "no limit program at $floor (--floor)" >&2; exit 1; }
for tool in lxc-start lxc-stop lxc-ls busybox strace python3 unshare nsenter; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)

base=/var/lib/corvid-bench/run-$$
lxcpath=$base/lxc
rootfs=$base/rootfs
prefix=cb$$-
cgdir=corvid-bench-$$
holder=""
subtree=""
in_ns() { nsenter -m -t "$holder" "$@"; }
names() { # the first $1 names, then the rest up to $2
  seq -f "$prefix%04g" "$1" "$2"
}

# The PIDs of this run's processes outside the benchmark's own: LXC's
# monitors of its lxcpath ("[lxc monitor] LXCPATH NAME") and whatever sits
# in its containers' cgroups.
ours() {
  local f pid line
  for f in /proc/[0-9]*/cgroup; do
    pid=${f#/proc/}
    pid=${pid%/cgroup}
    line=""
    IFS= read -r -d '' line 2>/dev/null <"/proc/$pid/cmdline" || true
    case $line in "[lxc monitor] $lxcpath "*) echo "$pid"; continue ;; esac
    while IFS= read -r line; do
      case $line in "0::/lxc.payload.$prefix"* | "0::/lxc.monitor.$prefix"* | "0::/$cgdir/"*)
        echo "$pid"
        break
        ;;
      esac
    done 2>/dev/null <"$f"
  done | tr '\n' ' '
}

stop_all() {
  # Every container of this benchmark's own lxcpath that still runs, by name.
  local list strays
  list=$(lxc-ls -1 -P "$lxcpath" --running 2>/dev/null || true)
  [ -z "$list" ] || printf '%s\n' "$list" | xargs -r -P "$jobs" -I{} \
    nsenter -m -t "$holder" lxc-stop -P "$lxcpath" -n {} -k >/dev/null 2>&1 || true
  # lxc-stop returns once the container is stopped; its monitor still
  # cleans up after it for a while (seconds with a thousand on a loaded
  # host). Wait for them, so that the next measurement does not pay for it.
  for _ in $(seq 1 120); do
    strays=$(ours)
    strays=${strays% }
    [ -z "$strays" ] && break
    sleep 0.5
  done
  if [ -n "$strays" ]; then
    echo "left after 60 s, ended by PID:" >&2
    ps -o pid,ppid,stat,etime,args -p "${strays// /,}" >&2 || true
    kill -9 $strays 2>/dev/null || true
    sleep 1
  fi
  # What LXC leaves of their cgroups.
  in_ns sh -c "for d in /sys/fs/cgroup/lxc.payload.$prefix* /sys/fs/cgroup/lxc.monitor.$prefix* /sys/fs/cgroup/$cgdir; do
                 [ -d \"\$d\" ] && find \"\$d\" -depth -type d -exec rmdir {} + ; done" 2>/dev/null || true
}

teardown() {
  set +e
  if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then
    stop_all
    for c in $(in_ns cat /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null); do
      case " $subtree " in *" $c "*) ;; *) in_ns sh -c "echo -$c > /sys/fs/cgroup/cgroup.subtree_control" 2>/dev/null ;; esac
    done
    kill "$holder"
    wait "$holder" 2>/dev/null
  fi
  left=$(lxc-ls -P "$lxcpath" --running 2>/dev/null; ours)
  if [ -n "$left" ]; then
    echo "still running, $base kept: $left" >&2
  else
    rm -rf "$base"
  fi
}
trap teardown EXIT

# One rootfs for all: a static busybox, shared read-only.
mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,etc} "$lxcpath"
cp "$(command -v busybox)" "$rootfs/bin/busybox"
ln -s busybox "$rootfs/bin/sleep"
ln -s busybox "$rootfs/bin/sh"
total=$((running + stopped))
t0=$(date +%s.%N)
for name in $(names 1 "$total"); do
  mkdir "$lxcpath/$name"
  cat >"$lxcpath/$name/config" <<CONF
lxc.uts.name = $name
lxc.rootfs.path = dir:$rootfs
lxc.rootfs.options = ro
lxc.net.0.type = empty
lxc.apparmor.profile = unconfined
lxc.tty.max = 0
lxc.pty.max = 0
lxc.console.path = none
lxc.autodev = 1
lxc.mount.auto = proc:mixed sys:ro
lxc.init.cmd = /bin/sleep 2000000000
CONF
done
echo "defined $total containers in $lxcpath in $(echo "$(date +%s.%N) - $t0" | bc) s"

unshare -m --propagation private sleep infinity </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 1 50); do
  [ "$(readlink "/proc/$holder/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] && break
  sleep 0.1
done
in_ns sh -c 'umount -l /sys/fs/cgroup 2>/dev/null; mount -t cgroup2 cgroup2 /sys/fs/cgroup'
subtree=$(in_ns cat /sys/fs/cgroup/cgroup.subtree_control)

echo "host: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r), LXC $(lxc-ls --version)"
echo "corvid: $corvid"
for layout in ${layouts//,/ }; do
  extra=()
  case $layout in
  payload) ;;
  dir) extra=(-s "lxc.cgroup.dir=$cgdir") ;;
  *) echo "unknown layout $layout" >&2; exit 2 ;;
  esac
  t0=$(date +%s.%N)
  names 1 "$running" | xargs -P "$jobs" -I{} \
    nsenter -m -t "$holder" lxc-start -P "$lxcpath" -n {} -d "${extra[@]}"
  for _ in $(seq 1 600); do
    up=$(lxc-ls -P "$lxcpath" --running | wc -w)
    [ "$up" -ge "$running" ] && break
    sleep 0.5
  done
  echo "layout $layout: $up of $running running after $(echo "$(date +%s.%N) - $t0" | bc) s" \
    "($stopped more defined, stopped), load $(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$up" -ge "$running" ] || { echo "not all started" >&2; exit 1; }
  in_ns python3 "$here/measure.py" --corvid "$corvid" --floor "$floor" --lxcpath "$lxcpath" \
    --expect "$running" --reps "$reps" --ask-reps "$ask_reps" --listings "$listing" --label "$layout, $running running, $stopped stopped" \
    ${json:+--json "$json"}
  if [ -x "$asks" ]; then
    echo "liblxc alone:"
    "$asks" "$lxcpath" 3 | sed 's/^/  /'
  fi
  t0=$(date +%s.%N)
  stop_all
  echo "stopped, monitors gone, in $(echo "$(date +%s.%N) - $t0" | bc) s"
done

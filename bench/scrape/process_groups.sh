#!/bin/bash
# The cost of the groups of a container's processes: a host of N containers
# whose inits are real processes, each PID 1 of its own PID, network and mount
# namespaces (unshare), their roots the host's (the dir backend: no
# file-system sample), an lxcpath defining each, and a fake lxc-ls listing
# them all. The containers' cgroup directories are either fixture files
# (CGROUPS=fixture, the default: the files of tests/fixtures/cgroup/linux-6.1,
# the init's PID written into cgroup.procs) or real cgroups (CGROUPS=real: a
# directory of this run below the machine's cgroup2 mount, or below a cgroup2
# mount of its own when the machine has none, with one child per container
# that its init moves itself into; the kernel writes their files and offers
# only those of the controllers the mount's root hands down). Either tree is
# bound over /sys/fs/cgroup in a private mount namespace that corvid runs in.
#
# corvid is scraped R times over loopback without the groups, with each of
# state, network and filesystem alone (GROUPS_EACH=1), and with all three.
# Each scrape is followed by one round of the limit program in corvid's own
# mount namespace (corvid_scrape_floor --limit: the default collectors'
# reads; with a group on, --limit --view LXCPATH: those and the reads of the
# state, network and filesystem groups, as few as any exporter must make
# them; a group alone is compared with the reads of all three), so both see
# the same load. Each line gives the median scrape time
# (curl's time_total), the limit's median round, their ratio, the lxc
# samples, the system calls of one scrape (strace -f -c over 10 scrapes),
# per container and per container above the default run (corvid's lxc-ls
# child counted, which the difference cancels), the same of the limit's
# rounds (strace -c over 10 rounds, its listing's child not followed), and
# corvid's peak resident size (VmHWM) after all its scrapes.
#
#   N=200 R=30 [GROUPS_EACH=1] [CGROUPS=fixture|real] \
#     bench/scrape/process_groups.sh PATH/TO/corvid [PATH/TO/corvid_scrape_floor]
#
# STRACE_DIR=DIR keeps the strace -c tables of corvid and of the limit there,
# one pair per line. The floor program defaults to
# bench/scrape/corvid_scrape_floor of the build tree that holds corvid. Needs
# root (namespaces, mounts, cgroups), strace, curl and nsenter. Everything it
# started is ended by PID, and its directories and cgroups are removed, on
# any exit.
set -eu
N=${N:-200}; R=${R:-30}; CGROUPS=${CGROUPS:-fixture}
bin=$(realpath "$1")
floor=$(realpath "${2:-$(dirname "$bin")/bench/scrape/corvid_scrape_floor}")
[ -x "$floor" ] || { echo "no limit program at $floor" >&2; exit 2; }
case $CGROUPS in fixture | real) ;; *) echo "CGROUPS is fixture or real" >&2; exit 2 ;; esac
# Two processes per container (unshare and the init), three namespaces each.
for ns in pid net mnt; do
  max=$(cat /proc/sys/user/max_${ns}_namespaces)
  [ "$max" -gt $((N + 10)) ] || { echo "user.max_${ns}_namespaces $max < N" >&2; exit 2; }
done
[ "$(ulimit -u)" = unlimited ] || [ "$(ulimit -u)" -gt $((2 * N + 100)) ] ||
  { echo "ulimit -u $(ulimit -u) is too low for N=$N" >&2; exit 2; }

t=$(mktemp -d); pids=(); running=(); cg2="" own_mount=""
root=$t/cg  # the tree bound over /sys/fs/cgroup
if [ "$CGROUPS" = real ]; then
  cg2=$(awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)
  if [ -z "$cg2" ]; then
    mkdir "$t/cg2"; mount -t cgroup2 none "$t/cg2"; cg2=$t/cg2; own_mount=$cg2
  fi
  root=$cg2/corvid-view-$$
fi
# The inits first (PID 1 of their namespaces: killing unshare leaves them),
# by the ids that cgroup.procs gives, then unshare; then the cgroups, once
# the kernel has seen their tasks go.
cleanup() {
  set +e
  for f in "$root"/c*/cgroup.procs; do
    [ -f "$f" ] || continue
    while read -r p; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null; done <"$f"
  done
  for p in "${running[@]}" "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  if [ "$CGROUPS" = real ] && [ -d "$root" ]; then
    for _ in $(seq 100); do
      for d in "$root"/c*; do [ -d "$d" ] && rmdir "$d" 2>/dev/null; done
      rmdir "$root" 2>/dev/null && break
      sleep 0.1
    done
    [ -d "$root" ] && echo "could not remove $root" >&2
  fi
  [ -n "$own_mount" ] && umount "$own_mount"
  rm -rf "$t"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fx=$(cd "$(dirname "$0")/../../tests/fixtures/cgroup/linux-6.1" && pwd)
mkdir -p "$root" "$t/bin" "$t/lxc"
"$floor" --limit --view "$t/lxc" </dev/null >/dev/null 2>&1 ||
  { echo "$floor has no --view: give the floor program of this tree" >&2; exit 2; }
if [ "$CGROUPS" = real ]; then
  # Hand down what the mount's root offers, where the kernel lets it.
  for c in $(cat "$cg2/cgroup.subtree_control"); do
    echo "+$c" >"$root/cgroup.subtree_control" 2>/dev/null || true
  done
fi
names=""
for i in $(seq 0 $((N-1))); do
  d="$root/c$i"; mkdir -p "$d" "$t/lxc/c$i"
  printf 'lxc.start.auto = 1\n' >"$t/lxc/c$i/config"
  if [ "$CGROUPS" = real ]; then
    # A PID written to cgroup.procs is read in the writer's PID namespace,
    # where the init is 1; 0 moves the writer itself.
    init='echo 0 > '"$d"'/cgroup.procs'
  else
    cp "$fx"/* "$d/"
    printf 'populated 1\nfrozen 0\n' >"$d/cgroup.events"
    init='read -r pid rest < /proc/self/stat; echo $pid > '"$d"'/cgroup.procs'
  fi
  unshare --pid --fork --net --mount sh -c "$init; exec sleep 3600" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  names="$names c$i"
done
for _ in $(seq 600); do
  missing=0
  # Read, not -s: the kernel's cgroup files report no size.
  for i in $(seq 0 $((N-1))); do
    { read -r _ <"$root/c$i/cgroup.procs"; } 2>/dev/null || { missing=1; break; }
  done
  [ "$missing" = 0 ] && break
  sleep 0.1
done
[ "$missing" = 0 ] || { echo "not every init started" >&2; exit 1; }
printf '#!/bin/sh\necho %s\n' "$names" >"$t/bin/lxc-ls"; chmod +x "$t/bin/lxc-ls"
echo "$CGROUPS cgroups, N=$N, R=$R, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

default_calls=0 default_lcalls=0
run() { # config-extra label limit-arguments
  printf 'port: 0\nlog:\n  level: warn\n  log_path: %s/log\nlxc_paths: [%s]\n%s' "$t" "$t/lxc" "$1" >"$t/c.yaml"
  unshare -m sh -c "mount --bind $root /sys/fs/cgroup && PATH=$t/bin:\$PATH exec $bin -c $t/c.yaml" >"$t/out" 2>&1 &
  local cp=$!
  running=("$cp")
  local port=""
  for _ in $(seq 100); do port=$(sed -nE 's|.*127\.0\.0\.1:([0-9]+)\].*|\1|p' "$t/out" | head -1); [ -n "$port" ] && break; sleep 0.1; done
  [ -n "$port" ] || { echo "corvid did not start: $(cat "$t/out")" >&2; exit 1; }
  sleep 0.3
  # sh execs corvid in unshare's process.
  local cpid=$cp
  [ "$(readlink /proc/$cp/exe)" = "$bin" ] || { echo "corvid is not $cp" >&2; exit 1; }
  # The limit program in corvid's mount namespace, one round per line.
  # shellcheck disable=SC2086
  coproc LIMIT { exec nsenter -t "$cpid" -m -- env PATH="$t/bin:$PATH" "$floor" --limit $3; }
  local lp=$LIMIT_PID
  running+=("$lp")
  curl -fsS -o /dev/null "http://127.0.0.1:$port/metrics"
  local times=() limits=() line
  for _ in $(seq "$R"); do
    times+=("$(curl -fsS -o "$t/m" -w '%{time_total}' "http://127.0.0.1:$port/metrics")")
    echo >&"${LIMIT[1]}"
    read -r line <&"${LIMIT[0]}" || { echo "the limit program failed" >&2; exit 1; }
    limits+=("${line%% *}")
  done
  local files; files=$(echo "$line" | cut -d' ' -f2)
  # The limit's own system calls over 10 rounds.
  strace -c -o "$t/strace-limit" -p "$lp" >/dev/null 2>&1 & local lsp=$!
  sleep 0.5
  for _ in $(seq 10); do echo >&"${LIMIT[1]}"; read -r line <&"${LIMIT[0]}"; done
  kill -INT $lsp 2>/dev/null; wait $lsp 2>/dev/null || true
  local lcalls; lcalls=$(awk '$NF == "total" {print $(NF-2)}' "$t/strace-limit")
  [ -z "$4" ] && default_lcalls=$lcalls
  eval "exec ${LIMIT[1]}>&-"
  wait "$lp" 2>/dev/null || true
  local med; med=$(printf '%s\n' "${times[@]}" | sort -g | awk -v r=$R 'NR == int(r/2)+1 {printf "%.2f", $1 * 1000}')
  local lim; lim=$(printf '%s\n' "${limits[@]}" | sort -n | awk -v r=$R 'NR == int(r/2)+1 {printf "%.2f", $1 / 1e6}')
  timeout 300 strace -f -c -o "$t/strace" -p "$cpid" >/dev/null 2>&1 & local sp=$!
  sleep 0.5; for _ in $(seq 10); do curl -fsS -o /dev/null "http://127.0.0.1:$port/metrics"; done
  kill -INT $sp 2>/dev/null; wait $sp 2>/dev/null || true
  local calls; calls=$(awk '$NF == "total" {print $(NF-2)}' "$t/strace")
  [ -z "$4" ] && default_calls=$calls
  if [ -n "${STRACE_DIR:-}" ]; then
    cp "$t/strace" "$STRACE_DIR/$CGROUPS-$N-$2.corvid"; cp "$t/strace-limit" "$STRACE_DIR/$CGROUPS-$N-$2.limit"
  fi
  local rss; rss=$(awk '/VmHWM/ {print $2}' /proc/$cpid/status)
  per() { awk -v c="$1" -v d="$2" -v n="$N" 'BEGIN {printf "%.1f", (c - d) / 10 / n}'; }
  printf '%s: median scrape %s ms, limit %s ms (%s files), ratio %s, %s lxc samples, syscalls/scrape %s (%s/container, %s/container above the default; the limit %s/container, %s above its default), peak RSS %s kB\n' \
    "$2" "$med" "$lim" "$files" "$(awk -v a="$med" -v b="$lim" 'BEGIN {printf "%.2f", a / b}')" \
    "$(grep -c '^lxc_' "$t/m")" $((calls / 10)) "$(per "$calls" 0)" "$(per "$calls" "$default_calls")" \
    "$(per "$lcalls" 0)" "$(per "$lcalls" "$default_lcalls")" "$rss"
  kill $cpid 2>/dev/null; wait $cp 2>/dev/null || true
  running=()
}
run "" default "" ""
# GROUPS_EACH=1 adds a run for each group alone.
if [ "${GROUPS_EACH:-0}" = 1 ]; then
  for g in state network filesystem; do run "collectors: {$g: true}
" "$g" "--view $t/lxc" "$g"; done
fi
run "collectors: {state: true, network: true, filesystem: true}
" "state+network+filesystem" "--view $t/lxc" all

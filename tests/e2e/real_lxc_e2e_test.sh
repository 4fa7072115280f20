#!/usr/bin/env bash
# End-to-end test against a real LXC container: starts a busybox container
# in the default lxcpath, so that a plain `lxc-ls --running` lists it, runs
# the real corvid beside it and compares what a scrape reports with the
# container's own cgroup files.
#
#   real_lxc_e2e_test.sh PATH/TO/corvid LAYOUT [LAUNCHER UNIT_FILE]
#
# With LAUNCHER and UNIT_FILE, each corvid runs inside the sandbox of the unit
# as the launcher reproduces it without systemd (tests/e2e/unit_sandbox.cpp),
# and the test checks that the sandbox is in place.
#
# payload:  LXC's default layout, the container's cgroup is lxc.payload.<name>.
# name:     lxc.cgroup.dir.container=<name> puts it at /sys/fs/cgroup/<name>.
# dir:      lxc.cgroup.dir=corvid-test puts it at corvid-test/lxc.payload.<name>.
# stale:    an empty lxc.payload.<name> made before the start: LXC retries and
#           puts the container at lxc.payload.<name>-1.
# proxmox:  lxc.cgroup.dir.container=lxc/<name>, .monitor=lxc.monitor/<name>,
#           .container.inner=ns: the outer lxc/<name> is read, not ns.
# lxcpath:  the container lives in a second lxcpath, named in lxc_paths
#           beside the default one.
# unpriv:   an unprivileged container of an ordinary user, in that user's
#           lxcpath; skipped with the reason where this machine cannot start
#           one (no newuidmap, no subordinate ids).
#
# Every mount change stays in a private mount namespace, held by a sleeping
# process, in which the unified cgroup2 hierarchy is mounted at
# /sys/fs/cgroup (a host may have cgroup v1 there). The same process holds a
# network namespace of its own, in which the containers' monitors, corvid
# and every scrape run: LXC finds the running containers of an lxcpath by
# their monitors' abstract sockets, which belong to a network namespace, so
# the listings there hold the test's containers only, whatever other
# containers of the host start and stop in the default lxcpath meanwhile.
# Exits 0 when every check passes, 1 on a failed check and 77 (skipped) when
# no real container can be started here, saying why.
set -u

usage="usage: $0 PATH/TO/corvid payload|name|dir|stale|proxmox|lxcpath|unpriv [LAUNCHER UNIT_FILE]"
bin=${1:?$usage}
layout=${2:?$usage}
launcher=${3:-}
unit=${4:-}
case $layout in payload | name | dir | stale | proxmox | lxcpath | unpriv) ;;
*) echo "unknown layout: $layout" >&2 && exit 2 ;;
esac

name="corvid-rt-$layout-$$"
if [ -n "$launcher" ]; then
  # The unit's PrivateTmp= hides /tmp, ProtectHome= /root; /run stays readable.
  tmp=$(mktemp -d -p /run corvid-rt-XXXXXX)
else
  tmp=$(mktemp -d)
fi
holder=""
exporter=""
exporter_groups=""
created=0
# A second container, set to start at boot and defined stopped; later
# started with no network of its own (lxc.net.0.type = none: it shares the
# network namespace it was started in, which is corvid's) and its root on a
# tmpfs of its own that the test mounts at ownroot.
stopped="corvid-rs-$layout-$$"
stopped_created=0
stopped_started=0
ownroot=""
# A third, with a veth pair whose host side stays in a network namespace the
# test makes (netholder): the payload layout only.
veth="corvid-rv-$layout-$$"
veth_created=0
netholder=""
failures=0
subtree=""
had_pivot=0
# The lxcpath of the container: LXC's default, or one of the test's own.
lxcpath=""
P=()
if [ "$layout" = lxcpath ]; then
  lxcpath="$tmp/lxcpath"
  mkdir -p "$lxcpath"
  P=(-P "$lxcpath")
fi

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
note() { echo "-- $*"; }
# Runs a command in the private mount and network namespaces.
in_ns() { nsenter -m -n -t "$holder" "$@"; }

teardown() {
  set +e
  if [ -n "$exporter_groups" ] && kill -0 "$exporter_groups" 2>/dev/null; then
    kill -TERM "$exporter_groups"
    wait "$exporter_groups" 2>/dev/null
  fi
  if [ -n "$exporter" ] && kill -0 "$exporter" 2>/dev/null; then
    kill -TERM "$exporter"
    wait "$exporter" 2>/dev/null
  fi
  if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then
    in_ns lxc-stop "${P[@]}" -n "$name" -k >/dev/null 2>&1
    if [ "$stopped_started" = 1 ]; then
      in_ns lxc-stop "${P[@]}" -n "$stopped" -k >/dev/null 2>&1
      in_ns sh -c "for d in /sys/fs/cgroup/lxc.payload.$stopped /sys/fs/cgroup/lxc.monitor.$stopped; do
                   [ -d \$d/.lxc ] && rmdir \$d/.lxc; [ -d \$d ] && rmdir \$d; done" 2>/dev/null
    fi
    [ -z "$ownroot" ] || in_ns umount "$ownroot" 2>/dev/null
    # The veth container's monitor holds the test's network namespace: it is
    # stopped while that namespace can still be entered.
    if [ "$veth_created" = 1 ]; then
      in_ns lxc-stop -n "$veth" -k >/dev/null 2>&1
      in_ns sh -c "for d in /sys/fs/cgroup/lxc.payload.$veth /sys/fs/cgroup/lxc.monitor.$veth; do
                   [ -d \$d/.lxc ] && rmdir \$d/.lxc; [ -d \$d ] && rmdir \$d; done" 2>/dev/null
    fi
    # LXC leaves its cgroups behind in the host's unified hierarchy; shared
    # parents (corvid-test, lxc, lxc.monitor) go only when empty.
    in_ns sh -c "for d in /sys/fs/cgroup/$name /sys/fs/cgroup/lxc.payload.$name-1 \
                          /sys/fs/cgroup/lxc.payload.$name /sys/fs/cgroup/lxc.monitor.$name-1 /sys/fs/cgroup/lxc.monitor.$name \
                          /sys/fs/cgroup/corvid-test/lxc.payload.$name \
                          /sys/fs/cgroup/corvid-test/lxc.monitor.$name /sys/fs/cgroup/corvid-test/lxc.pivot \
                          /sys/fs/cgroup/corvid-test /sys/fs/cgroup/lxc/$name/ns /sys/fs/cgroup/lxc/$name \
                          /sys/fs/cgroup/lxc /sys/fs/cgroup/lxc.monitor/$name /sys/fs/cgroup/lxc.monitor; do
                   [ -d \$d/.lxc ] && rmdir \$d/.lxc; [ -d \$d ] && rmdir \$d; done" 2>/dev/null
    # and the pivot cgroup and root controllers it set up, unless they were there before.
    [ "$had_pivot" = 1 ] || in_ns rmdir /sys/fs/cgroup/lxc.pivot 2>/dev/null
    for c in $(in_ns cat /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null); do
      case " $subtree " in *" $c "*) ;; *) in_ns sh -c "echo -$c > /sys/fs/cgroup/cgroup.subtree_control" 2>/dev/null ;; esac
    done
    kill "$holder"
    wait "$holder" 2>/dev/null
  fi
  [ "$created" = 1 ] && lxc-destroy "${P[@]}" -n "$name" >/dev/null 2>&1
  [ "$stopped_created" = 1 ] && lxc-destroy "${P[@]}" -n "$stopped" >/dev/null 2>&1
  [ "$veth_created" = 1 ] && lxc-destroy -n "$veth" >/dev/null 2>&1
  if [ -n "$netholder" ] && kill -0 "$netholder" 2>/dev/null; then
    kill "$netholder"
    wait "$netholder" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap teardown EXIT

[ -x "$bin" ] || { echo "not an executable: $bin" >&2 && exit 1; }
bin=$(realpath "$bin")
if [ -n "$launcher" ]; then
  launcher=$(realpath "$launcher")
  unit=$(realpath "$unit")
fi
[ "$(id -u)" = 0 ] || skip "a real container needs root"
for tool in lxc-create lxc-start lxc-stop lxc-attach lxc-destroy lxc-ls busybox unshare nsenter curl ip; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh --tests installs it)"
done

# No network and no AppArmor profile: the container needs neither, and the
# host's default configuration may ask for a bridge that is not there.
cat >"$tmp/container.conf" <<'EOF'
lxc.net.0.type = empty
lxc.apparmor.profile = unconfined
EOF
cat >"$tmp/stopped.conf" <<'EOF'
lxc.net.0.type = none
lxc.apparmor.profile = unconfined
lxc.start.auto = 1
EOF
if [ "$layout" = unpriv ]; then
  # An ordinary user's container needs subordinate ids mapped by newuidmap
  # and newgidmap, and a cgroup the user may write (a delegated slice).
  for tool in newuidmap newgidmap; do
    command -v "$tool" >/dev/null ||
      skip "$tool is not installed (package uidmap): an ordinary user cannot map the ids of an unprivileged container here"
  done
  user=${CORVID_UNPRIV_USER:-corvid-unpriv}
  id "$user" >/dev/null 2>&1 || skip "no user $user for an unprivileged container (CORVID_UNPRIV_USER)"
  grep -q "^$user:" /etc/subuid && grep -q "^$user:" /etc/subgid ||
    skip "$user has no subordinate ids in /etc/subuid and /etc/subgid"
  skip "an unprivileged container needs a delegated cgroup of $user's own (a systemd user slice), which this test does not set up; the fixture end-to-end test covers its layout"
fi
lxc-create "${P[@]}" -t busybox -n "$name" -f "$tmp/container.conf" >"$tmp/create.log" 2>&1 ||
  skip "lxc-create failed: $(tail -n 3 "$tmp/create.log")"
created=1

unshare -m -n --propagation private sleep infinity </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 1 50); do
  [ "$(readlink "/proc/$holder/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] && break
  sleep 0.1
done
[ "$(readlink "/proc/$holder/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] ||
  skip "no private mount namespace"
[ "$(readlink "/proc/$holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] ||
  skip "no private network namespace"
in_ns ip link set lo up || skip "the loopback of the private network namespace does not come up"
in_ns sh -c 'umount -l /sys/fs/cgroup 2>/dev/null; mount -t cgroup2 cgroup2 /sys/fs/cgroup' ||
  skip "cgroup2 cannot be mounted at /sys/fs/cgroup"
subtree=$(in_ns cat /sys/fs/cgroup/cgroup.subtree_control)
in_ns test -d /sys/fs/cgroup/lxc.pivot && had_pivot=1

# In the sandbox corvid and lxc-ls may write only below /var/log and /run/lxc:
# the logs and the record of lxc-ls runs go to $tmp/log, bound over /var/log
# in the holder's namespace, and the binary is bound into $tmp, which the
# sandbox leaves visible. corvid is started by the launcher, which executes it
# in place.
logdir=$tmp
run_prefix=()
if [ -n "$launcher" ]; then
  mkdir -p "$tmp/log"
  in_ns mount --bind "$tmp/log" /var/log || skip "cannot bind over /var/log"
  : >"$tmp/corvid-bin"
  in_ns mount --bind "$bin" "$tmp/corvid-bin" || skip "cannot bind the binary"
  bin=$tmp/corvid-bin
  logdir=/var/log
  for f in corvid.log corvid-groups.log runs runs-groups; do ln -s "log/$f" "$tmp/$f"; done
  run_prefix=("$launcher" "$unit" --)
fi
# Fails unless process $1 runs in the sandbox: its own mount namespace, the
# seccomp filters, no_new_privs and a bounding set without CAP_SYS_MODULE
# when the unit says so.
check_sandbox() {
  [ -n "$launcher" ] || return 0
  local status=/proc/$1/status
  [ "$(readlink "/proc/$1/ns/mnt")" != "$(readlink "/proc/$holder/ns/mnt")" ] ||
    fail "corvid $1 shares the holder's mount namespace"
  grep -qE '^Seccomp:[[:space:]]+2$' "$status" || fail "corvid $1 runs without seccomp filters"
  ! grep -qx 'NoNewPrivileges=yes' "$unit" || grep -qE '^NoNewPrivs:[[:space:]]+1$' "$status" ||
    fail "corvid $1 runs without no_new_privs"
  local bnd
  bnd=$(awk '$1 == "CapBnd:" {print $2}' "$status")
  ! grep -qx 'ProtectKernelModules=yes' "$unit" || [ $(((0x$bnd >> 16) & 1)) = 0 ] ||
    fail "corvid $1 holds CAP_SYS_MODULE (CapBnd $bnd)"
  note "corvid $1 in the unit's sandbox: CapBnd $bnd"
}

start() { in_ns lxc-start "${P[@]}" -n "$name" -d -l DEBUG -o "$tmp/start.log" "$@" || skip "lxc-start failed"; }
case $layout in
payload | lxcpath)
  cgroup=/sys/fs/cgroup/lxc.payload.$name
  start
  ;;
name)
  cgroup=/sys/fs/cgroup/$name
  start -s lxc.cgroup.dir.container="$name" -s lxc.cgroup.dir.monitor="lxc.monitor.$name"
  ;;
dir)
  cgroup=/sys/fs/cgroup/corvid-test/lxc.payload.$name
  start -s lxc.cgroup.dir=corvid-test
  ;;
stale)
  # A leftover from a stop that could not remove the cgroup: empty, and in
  # the container's fixed place.
  in_ns mkdir /sys/fs/cgroup/lxc.payload.$name || skip "cannot make the leftover cgroup"
  cgroup=/sys/fs/cgroup/lxc.payload.$name-1
  start
  ;;
proxmox)
  cgroup=/sys/fs/cgroup/lxc/$name
  start -s lxc.cgroup.dir.container="lxc/$name" -s lxc.cgroup.dir.monitor="lxc.monitor/$name" \
    -s lxc.cgroup.dir.container.inner=ns
  ;;
esac
for _ in $(seq 1 50); do
  in_ns lxc-ls "${P[@]}" --running | grep -qx "$name *" && in_ns test -f "$cgroup/cpu.stat" && break
  sleep 0.2
done
in_ns lxc-ls "${P[@]}" --running | grep -qx "$name *" ||
  skip "the container did not start: $(tail -n 3 "$tmp/start.log")"
in_ns test -f "$cgroup/cpu.stat" || fail "no $cgroup/cpu.stat for the running container"
# Proxmox's inner directory is the container's own view; the limits and
# the whole usage are in the outer one.
[ "$layout" != proxmox ] || in_ns test -d "$cgroup/ns" || fail "no inner $cgroup/ns"
note "container $name runs, cgroup $cgroup: $(in_ns ls "$cgroup" | grep -c '\.stat$') statistics files"

# lxc-ls as corvid finds it on PATH: the real one, each run's arguments
# written to the file named by CORVID_LXC_LS_RUNS, so that the test sees
# which asks went to lxc-ls and which through liblxc.
mkdir -p "$tmp/bin"
real_lxc_ls=$(command -v lxc-ls)
cat >"$tmp/bin/lxc-ls" <<EOF
#!/bin/sh
echo "\$*" >>"\$CORVID_LXC_LS_RUNS"
exec $real_lxc_ls "\$@"
EOF
chmod +x "$tmp/bin/lxc-ls"
: >"$tmp/runs" && : >"$tmp/runs-groups"
# The running containers of every lxcpath corvid lists, one per line.
running_names() {
  { in_ns lxc-ls --running -1; [ -z "$lxcpath" ] || in_ns lxc-ls -P "$lxcpath" --running -1; } | sort -u
}

# Port 0: the system picks a free port as corvid listens, and the listening
# line tells which, so no other test can take it in between.
cat >"$tmp/corvid.yaml" <<EOF
port: 0
log:
  level: debug
  log_path: $logdir/corvid.log
EOF
[ -z "$lxcpath" ] || printf 'lxc_paths:\n  - /var/lib/lxc\n  - %s\n' "$lxcpath" >>"$tmp/corvid.yaml"
# Started by nsenter itself, not through in_ns: a function in the background
# runs in a subshell, and $! would name that subshell instead of corvid.
# nsenter entering only a mount namespace execs corvid in its own process.
CORVID_LXC_LS_RUNS="$logdir/runs" PATH="$tmp/bin:$PATH" \
  nsenter -m -n -t "$holder" "${run_prefix[@]}" "$bin" -c "$tmp/corvid.yaml" >"$tmp/stdout" 2>"$tmp/stderr" </dev/null &
exporter=$!
ready=0
port=""
for _ in $(seq 1 150); do
  [ -n "$port" ] ||
    port=$(sed -nE 's|^Listening and serving corvid on \[http://127\.0\.0\.1:([0-9]+)\]$|\1|p' "$tmp/stdout")
  [ -n "$port" ] && in_ns curl -fsS -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && ready=1 && break
  kill -0 "$exporter" 2>/dev/null || break
  sleep 0.1
done
if [ "$ready" = 0 ]; then
  echo "FAIL: corvid did not start: $(cat "$tmp/stderr")" >&2
  exit 1
fi
check_sandbox "$exporter"

# The value of one sample of a text exposition, or nothing.
sample() { grep -F "$2{name=\"$name\",type=\"$3\"} " "$1" | awk '{print $2}'; }
# A key's value in a statistics file of the container.
stat_value() { in_ns awk -v k="$2" '$1 == k {print $2}' "$cgroup/$1"; }
# Whole numbers of up to 19 digits compare exactly as text through awk's %d.
num() { awk -v v="$1" 'BEGIN {printf "%d", v}'; }

scrape() {
  in_ns curl -fsS -o "$1" "http://127.0.0.1:$port/metrics" || fail "scrape failed: $(cat "$tmp/stderr")"
}

# The cgroup's usage before and after a scrape brackets the scraped value.
before=$(stat_value cpu.stat usage_usec)
scrape "$tmp/scrape1"
after=$(stat_value cpu.stat usage_usec)
usage1=$(sample "$tmp/scrape1" lxc_cpu_usage usage)
note "cpu.stat usage_usec $before .. $after, scraped $usage1"
if [ -z "$usage1" ]; then
  fail "no lxc_cpu_usage{type=\"usage\"} for $name"
elif [ "$(num "$usage1")" -lt "$before" ] || [ "$(num "$usage1")" -gt "$after" ]; then
  fail "scraped usage $usage1 is not the cgroup's usage_usec ($before .. $after)"
fi
for type in user system; do
  [ -n "$(sample "$tmp/scrape1" lxc_cpu_usage "$type")" ] || fail "no lxc_cpu_usage{type=\"$type\"}"
done

cg_file=$(stat_value cgroup.stat nr_descendants)
cg_scraped=$(sample "$tmp/scrape1" lxc_cgroup_info nr_descendants)
[ -n "$cg_scraped" ] || fail "no lxc_cgroup_info{type=\"nr_descendants\"} for $name"
[ -z "$cg_scraped" ] || [ "$(num "$cg_scraped")" = "$cg_file" ] ||
  fail "nr_descendants scraped $cg_scraped, cgroup.stat says $cg_file"

# memory.stat and io.stat exist only where those controllers are enabled on
# the unified hierarchy: their families follow the files.
for pair in memory.stat:lxc_mem_usage:memory io.stat:lxc_io_usage:io; do
  IFS=: read -r file family what <<<"$pair"
  count=$(grep -c "^$family{name=\"$name\"" "$tmp/scrape1")
  if in_ns test -f "$cgroup/$file"; then
    note "$file present: $count $family samples"
    [ "$count" -gt 0 ] || fail "$file exists but $family has no sample for $name"
    grep -q "Get container $name $what stat failed" "$tmp/corvid.log" &&
      fail "$file exists but corvid warns about it"
  else
    note "$file absent: $count $family samples"
    [ "$count" = 0 ] || fail "$file is absent but $family has $count samples for $name"
    grep -qF "Get container $name $what stat failed: stat $cgroup/$file: no such file or directory" \
      "$tmp/corvid.log" || fail "no warning naming the missing $cgroup/$file"
  fi
done
if in_ns test -f "$cgroup/memory.stat"; then
  # Page counts move slowly; a key that the kernel holds steady checks the value.
  mem_file=$(stat_value memory.stat thp_fault_alloc)
  mem_scraped=$(sample "$tmp/scrape1" lxc_mem_usage thp_fault_alloc)
  [ -z "$mem_file" ] || [ "$(num "$mem_scraped")" = "$mem_file" ] ||
    fail "thp_fault_alloc scraped $mem_scraped, memory.stat says $mem_file"
fi

# Work inside the container shows in the next scrape.
in_ns lxc-attach "${P[@]}" -n "$name" -- sh -c 'i=0; while [ $i -lt 1000000 ]; do i=$((i+1)); done' ||
  fail "lxc-attach failed"
before=$(stat_value cpu.stat usage_usec)
scrape "$tmp/scrape2"
after=$(stat_value cpu.stat usage_usec)
usage2=$(sample "$tmp/scrape2" lxc_cpu_usage usage)
note "after a busy loop: usage_usec $before .. $after, scraped $usage2"
if [ -z "$usage2" ] || [ -z "$usage1" ]; then
  fail "no usage sample after the busy loop"
elif [ "$(num "$usage2")" -le "$(num "$usage1")" ]; then
  fail "usage did not grow after a busy loop: $usage1 then $usage2"
elif [ "$(num "$usage2")" -lt "$before" ] || [ "$(num "$usage2")" -gt "$after" ]; then
  fail "scraped usage $usage2 is not the cgroup's usage_usec ($before .. $after)"
fi

# corvid names the directory it read, once per scrape.
chosen=$(grep -o "Container $name cgroup: [^ ]*" "$tmp/corvid.log" | sort -u)
note "$chosen"
[ "$chosen" = "Container $name cgroup: $cgroup" ] ||
  fail "corvid read ${chosen#*: } instead of $cgroup"
[ "$(grep -c "Container $name cgroup: " "$tmp/corvid.log")" = 2 ] ||
  fail "not one line per scrape naming $name's cgroup"

note "scrape of $name:"
grep -F "name=\"$name\"" "$tmp/scrape2" | grep -v '^#' | head -n 20
grep -q '^exporter_status 1$' "$tmp/scrape2" || fail "no exporter_status 1"
# Where no fixed place holds the container, its monitor was asked for the
# init through liblxc: lxc-ls ran for the listing only, never with -f.
note "lxc-ls runs: $(sort "$tmp/runs" | uniq -c | tr -s ' \n' ' ')"
[ -s "$tmp/runs" ] || fail "corvid ran no lxc-ls listing"
! grep -q -- '-f' "$tmp/runs" || fail "corvid asked lxc-ls -f: $(grep -- '-f' "$tmp/runs" | head -n 1)"

# ---- The optional groups (limits, events, pressure) -------------------------
# A second corvid, configured with all three groups on, scraped beside the
# container. Which files the container's cgroup has depends on the
# controllers the host enables on the unified hierarchy: a host whose memory,
# cpu and pids controllers sit on cgroup v1 gives the container only the
# pressure files. Each family follows its file: a file that is there matches
# the scrape, a file that is not gives no sample, a debug line and no warning.

# A sample of one family of the container, without other labels, or nothing.
group_sample() { grep -F "$2{name=\"$name\"} " "$1" | awk '{print $2}'; }
# The microseconds of a pressure file's line `some` or `full`, or nothing.
pressure_total() {
  in_ns awk -v k="$2" '$1 == k { for (i = 2; i <= NF; i++) if ($i ~ /^total=/) print substr($i, 7) }' \
    "$cgroup/$1"
}
# Seconds as scraped, back in whole microseconds (exact below 2^53).
micros() { awk -v v="$1" 'BEGIN {printf "%.0f", v * 1e6}'; }
# True when two numbers are equal as doubles, or within a relative 1e-9.
same() { awk -v a="$1" -v b="$2" 'BEGIN {d = a - b; if (d < 0) d = -d; m = (a < 0 ? -a : a); exit !(d <= m * 1e-9)}'; }

# Scrapes the groups' corvid into $1 and brackets each pressure total present
# in the container's files between the values read just before and after.
# Sets pressure_<res>_<line> to the scraped microseconds.
scrape_pressure() {
  local out=$1 res line family lo hi got
  declare -A before_p after_p
  for res in cpu memory io; do
    for line in some full; do
      before_p[$res.$line]=$( in_ns test -f "$cgroup/$res.pressure" && pressure_total "$res.pressure" $line)
    done
  done
  in_ns curl -fsS -o "$out" "http://127.0.0.1:$groups_port/metrics" || fail "scrape with the groups on failed"
  for res in cpu memory io; do
    for line in some full; do
      after_p[$res.$line]=$( in_ns test -f "$cgroup/$res.pressure" && pressure_total "$res.pressure" $line)
    done
  done
  for res in cpu memory io; do
    for line in some full; do
      [ $line = some ] && family=lxc_pressure_${res}_waiting_seconds_total ||
        family=lxc_pressure_${res}_stalled_seconds_total
      lo=${before_p[$res.$line]}
      hi=${after_p[$res.$line]}
      got=$(group_sample "$out" "$family")
      printf -v "pressure_${res}_${line}" '%s' ""
      [ -n "$lo" ] && [ -n "$hi" ] || continue # no file or no such line: checked below
      if [ -z "$got" ]; then
        fail "$res.pressure has a $line line but $family has no sample for $name"
        continue
      fi
      got=$(micros "$got")
      printf -v "pressure_${res}_${line}" '%s' "$got"
      note "$res.pressure $line total $lo .. $hi us, scraped $got us"
      [ "$got" -ge "$lo" ] && [ "$got" -le "$hi" ] ||
        fail "$family is $got us, not within the $res.pressure $line totals $lo .. $hi"
    done
  done
}

check_groups() {
  cat >"$tmp/corvid-groups.yaml" <<EOF
port: 0
log:
  level: debug
  log_path: $logdir/corvid-groups.log
collectors:
  limits: true
  events: true
  pressure: true
  state: true
  network: true
  filesystem: true
listing: library
EOF
  [ -z "$lxcpath" ] || printf 'lxc_paths:\n  - /var/lib/lxc\n  - %s\n' "$lxcpath" >>"$tmp/corvid-groups.yaml"
  CORVID_LXC_LS_RUNS="$logdir/runs-groups" PATH="$tmp/bin:$PATH" \
    nsenter -m -n -t "$holder" "${run_prefix[@]}" "$bin" -c "$tmp/corvid-groups.yaml" >"$tmp/stdout-groups" 2>"$tmp/stderr-groups" </dev/null &
  exporter_groups=$!
  groups_port=""
  local ready=0
  for _ in $(seq 1 150); do
    [ -n "$groups_port" ] ||
      groups_port=$(sed -nE 's|^Listening and serving corvid on \[http://127\.0\.0\.1:([0-9]+)\]$|\1|p' "$tmp/stdout-groups")
    [ -n "$groups_port" ] && in_ns curl -fsS -o /dev/null "http://127.0.0.1:$groups_port/" 2>/dev/null && ready=1 && break
    kill -0 "$exporter_groups" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$ready" = 0 ]; then
    fail "corvid with the groups on did not start: $(cat "$tmp/stderr-groups")"
    return
  fi
  check_sandbox "$exporter_groups"

  # The usage files move as the container runs: read once before the scrape
  # and once after it.
  local -A before_usage
  local usage_file
  for usage_file in memory.current memory.peak memory.swap.current; do
    before_usage[$usage_file]=$(in_ns cat "$cgroup/$usage_file" 2>/dev/null)
  done
  running_names >"$tmp/names-before"
  scrape_pressure "$tmp/groups1"
  running_names >"$tmp/names-after"
  local cpu_some1=$pressure_cpu_some
  # This corvid lists through liblxc: the names lxc-ls --running gives
  # (other containers of the host may start or stop meanwhile: each name
  # listed both before and after is listed, each listed is in one of them),
  # and no lxc-ls at all.
  local library_names
  library_names=$(grep -o 'Get container name all: \[[^]]*\]' "$tmp/corvid-groups.log" | tail -n 1 |
    sed 's/.*\[//; s/\]$//' | tr ' ' '\n' | sed '/^$/d' | sort -u)
  note "listed through liblxc: $(tr '\n' ' ' <<<"$library_names")"
  grep -qx "$name" <<<"$library_names" || fail "the library listing does not list $name"
  local listed
  for listed in $(comm -12 "$tmp/names-before" "$tmp/names-after"); do
    grep -qxF "$listed" <<<"$library_names" || fail "lxc-ls --running lists $listed, the library listing does not"
  done
  for listed in $library_names; do
    sort -u "$tmp/names-before" "$tmp/names-after" | grep -qxF "$listed" ||
      fail "the library listing lists $listed, lxc-ls --running does not"
  done
  [ ! -s "$tmp/runs-groups" ] || fail "corvid listing through liblxc ran lxc-ls: $(head -n 1 "$tmp/runs-groups")"

  # Every family against its file: file, family, how the file gives the value.
  local row file family kind value got lo hi key count
  for row in \
    memory.current:lxc_memory_usage_bytes:usage \
    memory.peak:lxc_memory_peak_bytes:peak \
    memory.max:lxc_memory_limit_bytes:limit \
    memory.high:lxc_memory_high_bytes:limit \
    memory.swap.current:lxc_memory_swap_usage_bytes:usage \
    memory.swap.max:lxc_memory_swap_limit_bytes:limit \
    cpu.max:lxc_cpu_limit_cores:cpumax \
    cpu.weight:lxc_cpu_weight:limit \
    pids.current:lxc_pids_current:limit \
    pids.max:lxc_pids_limit:limit \
    memory.events:lxc_memory_events_total:events \
    cpu.pressure:lxc_pressure_cpu_waiting_seconds_total:some \
    cpu.pressure:lxc_pressure_cpu_stalled_seconds_total:full \
    memory.pressure:lxc_pressure_memory_waiting_seconds_total:some \
    memory.pressure:lxc_pressure_memory_stalled_seconds_total:full \
    io.pressure:lxc_pressure_io_waiting_seconds_total:some \
    io.pressure:lxc_pressure_io_stalled_seconds_total:full; do
    IFS=: read -r file family kind <<<"$row"
    count=$(grep -c "^$family{name=\"$name\"" "$tmp/groups1")
    if ! in_ns test -f "$cgroup/$file"; then
      note "$file absent: $count $family samples"
      [ "$count" = 0 ] || fail "$file is absent but $family has $count samples for $name"
      grep -qF "[DEBUG]" <(grep -F "Get container $name $file skipped: stat $cgroup/$file: no such file or directory" "$tmp/corvid-groups.log") ||
        fail "no debug line naming the missing $cgroup/$file"
      continue
    fi
    value=$(in_ns cat "$cgroup/$file")
    got=$(group_sample "$tmp/groups1" "$family")
    case $kind in
    limit | cpumax)
      # Limits and settings hold still; "max" is no limit and no sample.
      if [ "${value%% *}" = max ]; then
        note "$file is max: $count $family samples"
        [ "$count" = 0 ] || fail "$file is max but $family has a sample: $got"
        continue
      fi
      [ $kind = cpumax ] && value=$(awk '{printf "%.17g", $1 / $2}' <<<"$value")
      note "$file $value, scraped ${got:-nothing}"
      [ -n "$got" ] && same "$got" "$value" || fail "$family is ${got:-absent}, $file says $value"
      ;;
    peak)
      # Never falls: the reads before and after the scrape bracket it.
      lo=${before_usage[$file]}
      note "$file $lo .. $value, scraped ${got:-nothing}"
      [ -n "$got" ] && [ -n "$lo" ] && awk -v g="$got" -v lo="$lo" -v hi="$value" 'BEGIN {exit !(g >= lo && g <= hi)}' ||
        fail "$family is ${got:-absent}, $file read $lo then $value"
      ;;
    usage)
      # Charged and uncharged in page batches as the container runs: the
      # scrape lies within 4 MiB of the reads before and after it.
      lo=${before_usage[$file]}
      note "$file $lo .. $value, scraped ${got:-nothing}"
      [ -n "$got" ] && [ -n "$lo" ] && awk -v g="$got" -v a="$lo" -v b="$value" \
        'BEGIN {lo = a < b ? a : b; hi = a < b ? b : a; exit !(g >= lo - 4194304 && g <= hi + 4194304)}' ||
        fail "$family is ${got:-absent}, $file read $lo then $value"
      ;;
    events)
      note "$file present: $count $family samples"
      [ "$count" = "$(wc -l <<<"$value")" ] || fail "$family has $count samples, $file has $(wc -l <<<"$value") keys"
      while read -r key lo; do
        got=$(grep -F "$family{name=\"$name\",event=\"$key\"} " "$tmp/groups1" | awk '{print $2}')
        [ -n "$got" ] && same "$got" "$lo" || fail "$family event $key is ${got:-absent}, $file says $lo"
      done <<<"$value"
      ;;
    some | full)
      # The totals are bracketed by scrape_pressure; here only presence.
      if grep -q "^$kind " <<<"$value"; then
        [ "$count" = 1 ] || fail "$file has a $kind line but $family has $count samples"
      else
        note "$file has no $kind line: $count $family samples"
        [ "$count" = 0 ] || fail "$file has no $kind line but $family has $count samples"
      fi
      ;;
    esac
  done

  # CPU pressure: twice as many busy loops as the container has CPUs keep
  # some of its tasks runnable and waiting for 3 s, which the kernel counts
  # in cpu.pressure's `some` total whatever else the host runs.
  if in_ns test -f "$cgroup/cpu.pressure"; then
    in_ns lxc-attach "${P[@]}" -n "$name" -- sh -c \
      'for j in $(seq $(( $(nproc) * 2 ))); do timeout 3 sh -c "while :; do :; done" & done; wait' ||
      fail "lxc-attach of the busy loops failed"
    scrape_pressure "$tmp/groups2"
    note "cpu waiting after the busy loops: $cpu_some1 -> $pressure_cpu_some us"
    if [ -z "$cpu_some1" ] || [ -z "$pressure_cpu_some" ]; then
      fail "no cpu waiting sample around the busy loops"
    elif [ "$pressure_cpu_some" -le "$cpu_some1" ]; then
      fail "cpu waiting did not grow under the busy loops: $cpu_some1 then $pressure_cpu_some us"
    fi
  fi

  # Only files that exist and cannot be read or parsed warn; none here.
  local warnings
  warnings=$(grep -F "[WARNING]" "$tmp/corvid-groups.log" |
    grep -E "(limits|events|pressure) stat failed|memory\.(current|peak|max|high|swap|events|pressure)|cpu\.(max|weight|pressure)|pids\.|io\.pressure")
  [ -z "$warnings" ] || fail "warnings about the groups' files: $warnings"

  check_state

  note "scrape of $name with the groups on:"
  grep -E "^lxc_(memory_(usage|peak|limit|high|swap_usage|swap_limit)_bytes|cpu_limit_cores|cpu_weight|pids_(current|limit)|memory_events_total|pressure_[a-z]+_[a-z]+_seconds_total)\{name=\"$name\"" \
    "$([ -f "$tmp/groups2" ] && echo "$tmp/groups2" || echo "$tmp/groups1")"
  kill -TERM "$exporter_groups"
  wait "$exporter_groups" 2>/dev/null
  exporter_groups=""
}
# The groups of what the container is beside its cgroup: it runs, a
# defined stopped one does not, its start time is its init's (lxc-info -p),
# lxc-freeze shows, its network namespace holds only lo (hidden) and its
# root is a directory of the lxcpath's file system (dir backend): no network
# and no file-system sample.
# Stopped and started again between two scrapes: the next scrape gives the
# new init's start time, though corvid kept the first init and the directory
# it placed the container in from the scrape before; still without lxc-ls -f.
# Fails unless the answer in file $2 gives container $name the start time of
# init $1 (btime plus field 22 of its stat) within 0.01 s; $3 says when.
check_start_time() {
  local pid=$1 answer=$2 when=${3:+$3: } btime ticks hz want got
  btime=$(awk '$1 == "btime" {print $2}' /proc/stat)
  ticks=$(awk '{sub(/.*\) /, ""); print $20}' "/proc/$pid/stat")
  hz=$(getconf CLK_TCK)
  want=$(awk -v b="$btime" -v t="$ticks" -v h="$hz" 'BEGIN {printf "%.6f", b + t / h}')
  got=$(grep -F "lxc_container_start_time_seconds{name=\"$name\"} " "$answer" | awk '{print $2}')
  note "${when}start time of init $pid: ${got:-absent}, /proc says $want"
  [ -n "$got" ] && awk -v g="$got" -v w="$want" 'BEGIN {d = g - w; if (d < 0) d = -d; exit !(d <= 0.01)}' ||
    fail "${when}lxc_container_start_time_seconds is ${got:-absent}, init $pid started at $want"
}

check_restart() {
  local old new
  old=$(in_ns lxc-info "${P[@]}" -n "$name" -p -H)
  in_ns lxc-stop "${P[@]}" -n "$name" -k >/dev/null 2>&1 || { fail "lxc-stop failed"; return; }
  in_ns lxc-start "${P[@]}" -n "$name" -d -l DEBUG -o "$tmp/restart.log" -s lxc.cgroup.dir=corvid-test || {
    fail "lxc-start after lxc-stop failed: $(tail -n 3 "$tmp/restart.log")"
    return
  }
  for _ in $(seq 1 50); do
    in_ns lxc-ls "${P[@]}" --running | grep -qx "$name *" && in_ns test -f "$cgroup/cpu.stat" && break
    sleep 0.2
  done
  new=$(in_ns lxc-info "${P[@]}" -n "$name" -p -H)
  if [ -z "$new" ] || [ "$new" = "$old" ]; then
    fail "no new init after lxc-stop and lxc-start (init ${old:-none}, then ${new:-none})"
    return
  fi
  in_ns curl -fsS -o "$tmp/state3" "http://127.0.0.1:$groups_port/metrics" || fail "scrape after the restart failed"
  check_start_time "$new" "$tmp/state3" "after a restart (init was $old)"
  ! grep -q -- '-f' "$tmp/runs" || fail "corvid asked lxc-ls -f after the restart: $(grep -- '-f' "$tmp/runs" | head -n 1)"
}

check_state() {
  local out=$tmp/state1 pid frozen got want
  # An ordinary user's container lives in that user's lxcpath, where root
  # defines no second one.
  if [ "$layout" = unpriv ]; then
    note "state checks left to the other layouts"
    return
  fi
  lxc-create "${P[@]}" -t busybox -n "$stopped" -f "$tmp/stopped.conf" >"$tmp/create-stopped.log" 2>&1 || {
    fail "lxc-create of the stopped container failed: $(tail -n 3 "$tmp/create-stopped.log")"
    return
  }
  stopped_created=1
  in_ns curl -fsS -o "$out" "http://127.0.0.1:$groups_port/metrics" || fail "scrape with the state group failed"
  for row in "lxc_container_running:$name:1" "lxc_container_running:$stopped:0" \
    "lxc_container_autostart:$name:0" "lxc_container_autostart:$stopped:1" \
    "lxc_container_frozen:$name:0"; do
    IFS=: read -r family who want <<<"$row"
    got=$(grep -F "$family{name=\"$who\"} " "$out" | awk '{print $2}')
    note "$family{name=\"$who\"} ${got:-absent}, want $want"
    [ "$got" = "$want" ] || fail "$family{name=\"$who\"} is ${got:-absent}, not $want"
  done
  pid=$(in_ns lxc-info "${P[@]}" -n "$name" -p -H)
  check_start_time "$pid" "$out" ""
  # Only lo inside: no interface sample. The root is the lxcpath's file system.
  [ "$(grep -c "^lxc_network_[a-z_]*{name=\"$name\"" "$out")" = 0 ] ||
    fail "network samples for a container with only lo: $(grep "^lxc_network_[a-z_]*{name=\"$name\"" "$out")"
  awk 'NR > 2 {print $1}' "/proc/$pid/net/dev" | grep -qvx 'lo:' &&
    fail "the container's net/dev holds more than lo: $(cat "/proc/$pid/net/dev")"
  [ "$(grep -c "^lxc_filesystem_[a-z_]*{name=\"$name\"}" "$out")" = 0 ] ||
    fail "file-system samples for a dir-backend container"
  grep -qF "Container $name file system skipped: its root is on the file system of lxcpath" "$tmp/corvid-groups.log" ||
    fail "no debug line saying $name's root is its lxcpath's file system"
  # Frozen, then thawed.
  if in_ns lxc-freeze "${P[@]}" -n "$name" 2>"$tmp/freeze.err"; then
    in_ns curl -fsS -o "$tmp/state2" "http://127.0.0.1:$groups_port/metrics" || fail "scrape of the frozen container failed"
    frozen=$(grep -F "lxc_container_frozen{name=\"$name\"} " "$tmp/state2" | awk '{print $2}')
    note "after lxc-freeze: lxc_container_frozen ${frozen:-absent}"
    [ "$frozen" = 1 ] || fail "lxc_container_frozen is ${frozen:-absent} after lxc-freeze"
    in_ns lxc-unfreeze "${P[@]}" -n "$name" || fail "lxc-unfreeze failed"
  else
    note "lxc-freeze failed here, frozen 1 not checked: $(cat "$tmp/freeze.err")"
  fi
  check_own_root
  [ "$layout" = payload ] && check_veth
  [ "$layout" = dir ] && check_restart
  local warnings
  warnings=$(grep -F "[WARNING]" "$tmp/corvid-groups.log" | grep -E "Get container [^ ]+ ((state|network|filesystem) stat|file system|autostart|start time|net/dev|ns/net|cgroup\.events) failed|statvfs|Listing the containers lxcpath|boot time|network namespace")
  [ -z "$warnings" ] || fail "warnings of the state, network or filesystem groups: $warnings"
}
# The defined stopped container, now started with its root on a tmpfs of
# its own and no network of its own (lxc.net.0.type = none), beside the
# running dir-backend one. Its file-system samples are what statvfs of that
# tmpfs says: the size exactly, avail and free between the kernel's values
# read before and after the scrape; the dir-backend one has none. It shares
# corvid's network namespace, which holds a veth pair of the test's besides
# lo: no network sample, and a debug line saying so.
check_own_root() {
  local home size stat_lxcpath stat_root pid before after out=$tmp/ownroot1 got lo hi row family col
  home=${lxcpath:-$(lxc-config lxc.lxcpath)}
  ownroot=$tmp/ownroot
  mkdir -p "$ownroot"
  # A tmpfs is a file system of its own; corvid tells it from the lxcpath's
  # by f_fsid and f_blocks, so its size is one the lxcpath's does not have.
  stat_lxcpath=$(in_ns stat -f -c '%i %b' "$home")
  for size in 24 28; do
    in_ns mount -t tmpfs -o "size=${size}m,mode=0755" corvid-test-root "$ownroot" || {
      fail "mounting a tmpfs at $ownroot failed"
      ownroot=""
      return
    }
    stat_root=$(in_ns stat -f -c '%i %b' "$ownroot")
    [ "$stat_root" != "$stat_lxcpath" ] && break
    in_ns umount "$ownroot"
  done
  # Interfaces corvid would show, were it to read a shared namespace.
  in_ns ip link add corvid-s0 type veth peer name corvid-s1 || fail "no veth pair in corvid's namespace"
  note "root tmpfs of $stopped: fsid and blocks $stat_root; lxcpath $home: $stat_lxcpath"
  # Its root file system, copied, with an rcS that starts nothing: the
  # template's runs a DHCP client, which would act on the namespace's
  # interfaces.
  in_ns cp -a "$home/$stopped/rootfs/." "$ownroot/" || fail "copying the root file system of $stopped failed"
  in_ns sh -c "printf '#!/bin/sh\n' >'$ownroot/etc/init.d/rcS' && rm -f '$ownroot/bin/udhcpc' '$ownroot/sbin/udhcpc'" ||
    fail "replacing the rcS of $stopped failed"
  stopped_started=1
  pid=""
  in_ns lxc-start "${P[@]}" -n "$stopped" -d -l DEBUG -o "$tmp/start-own.log" -s lxc.rootfs.path="dir:$ownroot" &&
    in_ns lxc-wait "${P[@]}" -n "$stopped" -s RUNNING -t 30 >/dev/null 2>&1 &&
    pid=$(in_ns lxc-info "${P[@]}" -n "$stopped" -p -H)
  if [ -z "$pid" ]; then
    fail "$stopped does not run on its tmpfs root: $(tail -n 5 "$tmp/start-own.log")"
    return
  fi
  # What the test relies on: the init's network namespace is corvid's, its
  # root is the tmpfs.
  [ "$(readlink "/proc/$pid/ns/net")" = "$(readlink "/proc/$exporter_groups/ns/net")" ] ||
    fail "$stopped's init $pid is not in corvid's network namespace"
  [ "$(in_ns stat -f -c '%i %b' "/proc/$pid/root/")" = "$stat_root" ] ||
    fail "$stopped's root is not the tmpfs at $ownroot"
  before=$(in_ns stat -f -c '%b %a %f %S' "$ownroot")
  in_ns curl -fsS -o "$out" "http://127.0.0.1:$groups_port/metrics" || fail "scrape of $stopped on its tmpfs failed"
  after=$(in_ns stat -f -c '%b %a %f %S' "$ownroot")
  note "statvfs of $ownroot (blocks avail free frsize): $before, then $after"
  # Field of the stat line: 1 blocks (size), 2 avail, 3 free.
  for row in 1:size 2:avail 3:free; do
    IFS=: read -r col family <<<"$row"
    lo=$(awk -v c="$col" -v a="$before" -v b="$after" 'BEGIN {
      split(a, x); split(b, y); u = x[c] * x[4]; v = y[c] * y[4]; printf "%.0f", u < v ? u : v }')
    hi=$(awk -v c="$col" -v a="$before" -v b="$after" 'BEGIN {
      split(a, x); split(b, y); u = x[c] * x[4]; v = y[c] * y[4]; printf "%.0f", u < v ? v : u }')
    got=$(grep -F "lxc_filesystem_${family}_bytes{name=\"$stopped\"} " "$out" | awk '{printf "%.0f", $2}')
    note "lxc_filesystem_${family}_bytes of $stopped ${got:-absent}, statvfs $lo .. $hi"
    [ -n "$got" ] && [ "$got" -ge "$lo" ] && [ "$got" -le "$hi" ] ||
      fail "lxc_filesystem_${family}_bytes of $stopped is ${got:-absent}, statvfs of its tmpfs says $lo .. $hi"
  done
  got=$(grep -F "lxc_filesystem_size_bytes{name=\"$stopped\"} " "$out" | awk '{printf "%.0f", $2}')
  [ "$got" = "$((size * 1048576))" ] || fail "lxc_filesystem_size_bytes of $stopped is ${got:-absent}, its tmpfs has ${size} MiB"
  [ "$(grep -c "^lxc_filesystem_[a-z_]*{name=\"$name\"}" "$out")" = 0 ] ||
    fail "file-system samples for the dir-backend $name beside $stopped"
  [ "$(grep -c "^lxc_network_[a-z_]*{name=\"$stopped\"" "$out")" = 0 ] ||
    fail "network samples for $stopped, which shares corvid's network namespace: $(grep "^lxc_network_[a-z_]*{name=\"$stopped\"" "$out" | head -n 3)"
  note "$stopped's net/dev, corvid's: $(awk 'NR > 2 {printf "%s ", $1}' "/proc/$pid/net/dev")"
  grep -qF "Container $stopped network skipped: it shares corvid's network namespace" "$tmp/corvid-groups.log" ||
    fail "no debug line saying $stopped shares corvid's network namespace"
  got=$(grep -F "lxc_container_running{name=\"$stopped\"} " "$out" | awk '{print $2}')
  [ "$got" = 1 ] || fail "lxc_container_running of the started $stopped is ${got:-absent}"
  in_ns lxc-stop "${P[@]}" -n "$stopped" -k >/dev/null 2>&1 || fail "lxc-stop of $stopped failed"
  in_ns umount "$ownroot" && ownroot=""
}
# A container with a veth pair that sends IPv6 link-local multicast from
# inside (ping ff02::1 on eth0): its eth0 counters as corvid scrapes them lie
# between what its /proc/PID/net/dev says before and after the scrape. Both
# ends start down; the host side is moved into a network namespace the test
# made (netholder) before either comes up, so nothing reaches the host's own.
check_veth() {
  local pid="" link before after out=$tmp/veth1 col family lo hi got i
  unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
  netholder=$!
  for _ in $(seq 1 20); do
    [ "$(readlink /proc/$netholder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.1
  done
  printf '%s\n' "lxc.net.0.type = veth" "lxc.net.0.name = eth0" \
    "lxc.apparmor.profile = unconfined" >"$tmp/veth.conf"
  lxc-create -t busybox -n "$veth" -f "$tmp/veth.conf" >"$tmp/create-veth.log" 2>&1 || {
    fail "lxc-create of the veth container failed: $(tail -n 3 "$tmp/create-veth.log")"
    return
  }
  veth_created=1
  in_ns lxc-start -n "$veth" -d -l DEBUG -o "$tmp/start-veth.log" || {
    fail "lxc-start of the veth container failed: $(tail -n 5 "$tmp/start-veth.log")"
    return
  }
  in_ns lxc-wait -n "$veth" -s RUNNING -t 10 >/dev/null 2>&1 &&
    pid=$(in_ns lxc-info -n "$veth" -p -H)
  link=$(in_ns lxc-info -n "$veth" | awk '$1 == "Link:" {print $2}')
  if [ -z "$pid" ] || [ -z "$link" ]; then
    fail "the veth container does not run with a link: $(tail -n 8 "$tmp/start-veth.log")"
    return
  fi
  in_ns ip link set "$link" down && in_ns ip link set "$link" netns "$netholder" ||
    fail "moving the host side $link into the test's namespace failed"
  nsenter -t "$netholder" -n ip link set "$link" up || fail "$link does not come up"
  nsenter -t "$pid" -n ip link set eth0 up || fail "eth0 does not come up"
  # The link-local address is usable once duplicate address detection ends.
  for i in $(seq 1 20); do
    in_ns lxc-attach -n "$veth" -- ping -6 -c 5 -I eth0 ff02::1 >"$tmp/ping.out" 2>&1 && break
    grep -q "5 packets transmitted" "$tmp/ping.out" && break
    sleep 0.5
  done
  grep -q "5 packets transmitted" "$tmp/ping.out" || fail "ping from inside the veth container failed: $(cat "$tmp/ping.out")"
  before=$(cat "/proc/$pid/net/dev")
  in_ns curl -fsS -o "$out" "http://127.0.0.1:$groups_port/metrics" || fail "scrape of the veth container failed"
  after=$(cat "/proc/$pid/net/dev")
  for col in 1:receive_bytes 2:receive_packets 3:receive_errors 4:receive_dropped \
    9:transmit_bytes 10:transmit_packets 11:transmit_errors 12:transmit_dropped; do
    IFS=: read -r i family <<<"$col"
    lo=$(awk -v c="$i" '{sub(/^ */, "")} $1 == "eth0:" {print $(c + 1)}' <<<"$before")
    hi=$(awk -v c="$i" '{sub(/^ */, "")} $1 == "eth0:" {print $(c + 1)}' <<<"$after")
    got=$(grep -F "lxc_network_${family}_total{name=\"$veth\",interface=\"eth0\"} " "$out" | awk '{printf "%.0f", $2}')
    note "eth0 $family $lo .. $hi, scraped ${got:-nothing}"
    [ -n "$got" ] && [ -n "$lo" ] && [ "$got" -ge "$lo" ] && [ "$got" -le "$hi" ] ||
      fail "lxc_network_${family}_total of eth0 is ${got:-absent}, net/dev says $lo .. $hi"
  done
  got=$(grep -F "lxc_network_transmit_packets_total{name=\"$veth\",interface=\"eth0\"} " "$out" | awk '{printf "%.0f", $2}')
  [ -n "$got" ] && [ "$got" -ge 5 ] || fail "eth0 sent ${got:-no} packets, the ping sent 5"
  grep -q "^lxc_network_[a-z_]*{name=\"$veth\",interface=\"lo\"}" "$out" && fail "lo of the veth container is shown"
  grep -q "^# TYPE lxc_network_transmit_packets_total counter$" "$out" || fail "lxc_network_transmit_packets_total is not typed counter"
  in_ns lxc-stop -n "$veth" -k >/dev/null 2>&1
}
check_groups

if [ "$failures" -gt 0 ]; then
  echo "--- corvid log" >&2
  tail -n 20 "$tmp/corvid.log" >&2
  exit 1
fi
echo "PASS: $name ($layout layout)"

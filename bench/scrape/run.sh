#!/bin/sh
# Scrape benchmark: corvid against fixture hosts of 10, 100, 1000 and 5000
# containers, in plain text, gzip, zstd and delimited protobuf, compared with
# the floor program (the listing and file work that any scrape must do).
# Prints one table row per size and format, then the targets at 1000 and 5000.
#
#   bench/scrape/run.sh [build-dir] [-- options of corvid_scrape_bench]
#
# "-- --slow-percent 10" puts every tenth container where only its init's
# cgroup tells (lxc.cgroup.dir), so that the scrape asks LXC for it.
#
# Without a build directory it configures and builds a Release tree of its own
# under ${TMPDIR:-/tmp}. Needs root: corvid runs in a private mount namespace
# with the fixture bound over /sys/fs/cgroup.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

build_dir=
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build_dir=$1
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root (unshare -m and mount --bind)" >&2
  exit 1
fi

if [ -z "$build_dir" ]; then
  build_dir=${TMPDIR:-/tmp}/corvid-scrape-bench-build
fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCORVID_TESTS=OFF -DCORVID_BENCH=ON >/dev/null
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
if [ "$build_type" != "Release" ]; then
  echo "run.sh: warning: $build_dir is a '$build_type' build, not Release" >&2
fi
if ! grep -q '^CORVID_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  cmake -S "$source_dir" -B "$build_dir" -DCORVID_BENCH=ON >/dev/null
fi
build_log=$build_dir/scrape-bench-build.log
if ! cmake --build "$build_dir" --target corvid corvid_scrape_floor corvid_scrape_bench -j2 \
  >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "run.sh: build failed (log: $build_log)" >&2
  exit 1
fi

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
exec "$build_dir/bench/scrape/corvid_scrape_bench" \
  --corvid "$build_dir/corvid" \
  --floor "$build_dir/bench/scrape/corvid_scrape_floor" \
  "$@"

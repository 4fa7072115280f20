#!/bin/sh
# Soak benchmark: corvid scraped 100,000 times at 100 containers and 10,000
# times at 1000, one scrape after the other, with a tenth of the fixture's
# statistics files rewritten before each scrape. Prints resident size,
# threads and descriptors every 10 % of each run, then the targets: resident
# size at the end within 1 MiB of its level after the first 1 %, threads and
# descriptors back at their idle level.
#
#   bench/scrape/soak.sh [build-dir] [-- --runs CONTAINERS:SCRAPES,...]
#
# Without a build directory it configures and builds a Release tree of its own
# under ${TMPDIR:-/tmp}. Needs root: corvid runs in a private mount namespace
# with the fixture bound over /sys/fs/cgroup. On a shared machine run it
# niced (nice -n 10 bench/scrape/soak.sh ...).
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
  echo "soak.sh: needs root (unshare -m and mount --bind)" >&2
  exit 1
fi

if [ -z "$build_dir" ]; then
  build_dir=${TMPDIR:-/tmp}/corvid-scrape-bench-build
fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCORVID_TESTS=OFF -DCORVID_BENCH=ON >/dev/null
fi
if ! grep -q '^CORVID_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  cmake -S "$source_dir" -B "$build_dir" -DCORVID_BENCH=ON >/dev/null
fi
build_log=$build_dir/scrape-soak-build.log
if ! cmake --build "$build_dir" --target corvid corvid_scrape_soak -j2 >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "soak.sh: build failed (log: $build_log)" >&2
  exit 1
fi

exec "$build_dir/bench/scrape/corvid_scrape_soak" --corvid "$build_dir/corvid" "$@"

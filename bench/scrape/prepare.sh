# Sourced by the scrape benchmarks' scripts (run.sh, soak.sh): takes the
# optional build directory and the "--" from the caller's arguments, checks
# for root and builds corvid and the targets in $targets in a Release tree
# (one of its own under ${TMPDIR:-/tmp} when no directory is given).
# In: $script, the caller's name for messages, and $targets.
# Out: $build_dir; the caller's arguments left are the benchmark's options.

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

build_dir=
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build_dir=$1
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift

if [ "$(id -u)" -ne 0 ]; then
  echo "$script: needs root (unshare -m and mount --bind)" >&2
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
  echo "$script: warning: $build_dir is a '$build_type' build, not Release" >&2
fi
if ! grep -q '^CORVID_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  cmake -S "$source_dir" -B "$build_dir" -DCORVID_BENCH=ON >/dev/null
fi
build_log=$build_dir/$script.build.log
# shellcheck disable=SC2086 # $targets is a list of names
if ! cmake --build "$build_dir" --target corvid $targets -j2 >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "$script: build failed (log: $build_log)" >&2
  exit 1
fi

#!/bin/sh
# Builds the libFuzzer targets with clang in BUILD_DIR and runs each of them
# for SECONDS, seeded with the cgroup fixtures and the committed corpora under
# tests/fuzz/corpus (for changing_file: a file's contents and the changes made
# to it between the reader's reads). Stops at the first crash. Not part of CI beyond a few
# seconds; for a long run use low priority: nice tests/fuzz/run.sh build/fuzz 600
#   tests/fuzz/run.sh BUILD_DIR SECONDS
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
fixtures="$src/tests/fixtures/cgroup"

cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVID_FUZZ=ON -DCORVID_TESTS=OFF -DCORVID_BENCH=OFF -DCORVID_SANITIZE=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j2

# seeds NAME FILE: a seed folder for target NAME from every fixture called FILE.
seeds() {
  dir="$build/fuzz-seeds/$1"
  mkdir -p "$dir"
  for f in "$fixtures"/*/"$2"; do
    [ -f "$f" ] && cp "$f" "$dir/$(basename "$(dirname "$f")")"
  done
  echo "$dir"
}

run() {
  name=$1
  seed_dir=$2
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  echo "== fuzz_$name for ${seconds}s"
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-crash-$name-" "$corpus" "$seed_dir"
}

run cpu_stat "$(seeds cpu_stat cpu.stat)"
run memory_stat "$(seeds memory_stat memory.stat)"
run io_stat "$(seeds io_stat io.stat)"
run cgroup_stat "$(seeds cgroup_stat cgroup.stat)"

files="$build/fuzz-seeds/cgroup_files"
mkdir -p "$files"
printf 'max\n' >"$files/max"
printf '1073741824\n' >"$files/number"
printf 'max 100000\n' >"$files/cpu.max"
printf '200000 100000\n' >"$files/cpu.max-quota"
printf 'some avg10=0.00 avg60=0.00 avg300=0.00 total=12345\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=678\n' >"$files/pressure"
printf 'some avg10=1.50 avg60=0.80 avg300=0.20 total=98765432\n' >"$files/pressure-some"
printf 'low 0\nhigh 12\nmax 3\noom 2\noom_kill 1\noom_group_kill 0\n' >"$files/memory.events"
run cgroup_files "$files"

names="$build/fuzz-seeds/container_names"
mkdir -p "$names"
printf 'web\ndb\n' >"$names/lines"
printf 'c1 c2\tc3\n' >"$names/columns"
printf 'caf\303\251\302\240x\n' >"$names/unicode"
run container_names "$names"

floats="$build/fuzz-seeds/parse_float"
mkdir -p "$floats"
i=0
for v in 0 18446744073709551615 1.5e-3 0x1.8p1 -Infinity nan 1e400 4e-320 max 12abc; do
  i=$((i + 1))
  printf '%s' "$v" >"$floats/$i"
done
run parse_float "$floats"

run request "$src/tests/fuzz/corpus/request"

run changing_file "$src/tests/fuzz/corpus/changing_file"

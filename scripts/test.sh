#!/usr/bin/env bash
# Builds corvid and runs every test: the suite in a normal build, the suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and a short
# run of each fuzz target. End-to-end tests need root (mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

fuzz_seconds=${CORVID_FUZZ_SECONDS:-5}
passed=0
failed=0
skipped=0

run_suite() {
  local name=$1
  shift
  scripts/build.sh "$name" "$@"
  local log="build/$name/ctest.log"
  # A test that fails is run once more before it counts as failed: the
  # end-to-end tests share one loopback and a 2-core machine with each other.
  if (cd "build/$name" && ctest -j "$(nproc)" --output-on-failure --timeout 300 \
        --repeat until-pass:2) | tee "$log"; then :; fi
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "test: no test summary from the $name suite" >&2
    failed=$((failed + 1))
    return
  fi
  local total fails
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  # ctest counts a skipped test (exit 77) among the passed ones; count it apart.
  local skips
  skips=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  passed=$((passed + total - fails - skips))
  failed=$((failed + fails))
  skipped=$((skipped + skips))
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DCORVID_SANITIZE=ON -DCORVID_BENCH=OFF

if [ -x tests/fuzz/run.sh ]; then
  if tests/fuzz/run.sh build/fuzz "$fuzz_seconds"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
fi

echo "corvid: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

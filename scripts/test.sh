#!/usr/bin/env bash
# Builds corvid and runs every test: the suite in a normal build, the suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and a short
# run of each fuzz target. End-to-end tests need root (mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

fuzz_seconds=${CORVID_FUZZ_SECONDS:-5}
concurrency_tests="web_server_test web_worker_pool_test webconfig_test prom_test prom_http_test ratelimit_test ratelimit_middleware_test logger_test \
  logger_filerotator_test lxc_test e2e_service_test e2e_clients_test e2e_tls_test"

passed=0
failed=0
skipped=0

# Tests listed in a build's record of the last failures.
last_failed() {
  local file="build/$1/Testing/Temporary/LastTestsFailed.log"
  [ -f "$file" ] && sed -E 's/^[0-9]+://' "$file" | sort || true
}

# ctest's -I selection of the tests of build/NAME that the executables named
# in $2 (blank-separated) hold.
tests_of() {
  (cd "build/$1" && ctest --show-only=json-v1) | python3 -c '
import json, os, sys
wanted = set(sys.argv[1].split())
numbers = [str(i + 1) for i, t in enumerate(json.load(sys.stdin)["tests"])
           if os.path.basename((t.get("command") or [""])[0]) in wanted]
print("0,0,0," + ",".join(numbers) if numbers else "0,0,0,0")' "$2"
}

# run_suite NAME [EXECUTABLES] -- CMAKE_ARGS...: builds build/NAME and runs
# its tests (only those of EXECUTABLES when given).
run_suite() {
  local name=$1
  shift
  local only=""
  if [ "$1" != "--" ]; then
    only=$1
    shift
  fi
  shift
  scripts/build.sh "$name" "$@"
  run_tests "$name" "$name" "$only"
}

# run_tests NAME LABEL [EXECUTABLES]: runs the tests of the built tree
# build/NAME (only those of EXECUTABLES when given) and counts them; LABEL
# names the run in the log's file name and in messages. A test that fails is
# run once more before it counts as failed: the end-to-end tests share one
# loopback and a 2-core machine with each other. A test that passes only on
# that second run is named, since it hides a fault.
run_tests() {
  local name=$1 label=$2 only=${3:-}
  local ctest_args=()
  [ -n "$only" ] && ctest_args=(-I "$(tests_of "$name" "$only")")
  local log="build/$name/ctest.log"
  [ "$label" != "$name" ] && log="build/$name/ctest-$label.log"
  rm -f "build/$name/Testing/Temporary/LastTestsFailed.log"
  if (cd "build/$name" && ctest -j "$(nproc)" --output-on-failure --timeout 300 \
        "${ctest_args[@]}") | tee "$log"; then :; fi
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "test: no test summary from the $label suite" >&2
    failed=$((failed + 1))
    return
  fi
  local total first second
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  first=$(last_failed "$name")
  second=""
  if [ -n "$first" ]; then
    # By number, since ctest leaves the record of failures untouched when a
    # rerun passes: removed here, it exists afterwards only for failures.
    local record="build/$name/Testing/Temporary/LastTestsFailed.log" numbers
    numbers=$(cut -d: -f1 "$record" | paste -sd, -)
    rm -f "$record"
    if (cd "build/$name" && ctest -I "0,0,0,$numbers" --output-on-failure --timeout 300) |
        tee -a "$log"; then :; fi
    second=$(last_failed "$name")
    local flaky
    flaky=$(comm -23 <(echo "$first") <(echo "$second") | tr '\n' ' ')
    if [ -n "${flaky// /}" ]; then
      echo "test: $label: passed only on the second run: $flaky" | tee -a "$log"
      flaky_all+=("$label: $flaky")
    fi
  fi
  local fails=0
  [ -n "$second" ] && fails=$(wc -l <<<"$second")
  # ctest counts a skipped test (exit 77) among the passed ones; count it apart.
  local skips
  skips=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  passed=$((passed + total - fails - skips))
  failed=$((failed + fails))
  skipped=$((skipped + skips))
}

flaky_all=()

run_suite release -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The TLS tests of that build again under an OpenSSL policy unlike the
# machine's (no DHE, other TLS 1.3 suites, groups and signature algorithms):
# a test that takes a suite, group or default from the library it happens to
# meet fails here even where the machine's own policy would hide it.
tls_tests="webconfig_test webconfig_apply_test e2e_tls_test e2e_webconfig_cases_test \
  e2e_fleet_test e2e_prometheus_test"
OPENSSL_CONF="$PWD/tests/support/openssl-restrictive.cnf" \
  run_tests release release-restrictive-openssl "$tls_tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize -- -DCMAKE_BUILD_TYPE=Debug -DCORVID_SANITIZE=ON -DCORVID_BENCH=OFF
# The tests that run threads against each other: the web server, password checks and the
# service end to end (a stop among hundreds of TLS handshakes too), gathering, the rate limiter,
# the logger and the listing.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite tsan "$concurrency_tests" -- -DCMAKE_BUILD_TYPE=Debug -DCORVID_TSAN=ON -DCORVID_BENCH=OFF

if [ -x tests/fuzz/run.sh ]; then
  if tests/fuzz/run.sh build/fuzz "$fuzz_seconds" >build/fuzz.log 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
fi

for f in "${flaky_all[@]}"; do echo "test: passed only on the second run: $f"; done
echo "corvid: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

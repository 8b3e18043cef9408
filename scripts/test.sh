#!/usr/bin/env bash
# The whole test suite, as CI runs it: release build and tests, the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the suite again under ThreadSanitizer, a short
# fuzzing run of every fuzz target, and the browser tests of the preview.
# OBS_QUICK=1 runs the release tests only, on this machine as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh --tests

jobs=$(nproc)
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

count_ctest() {
    local line p f
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1 || true)
    if [ -n "$line" ]; then
        f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
        p=$(( $(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line") - f ))
        passed=$((passed + p))
        failed=$((failed + f))
    fi
}

run_suite() { # preset
    local preset=$1
    echo "== $preset: configure, build, tests (cmake --workflow --preset $preset)"
    local rc=0
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs \
        cmake --workflow --preset "$preset" 2>&1 | tee "$log" || rc=$?
    count_ctest
    [ "$rc" -eq 0 ] || { echo "$preset: tests failed"; status=1; }
}

status=0

run_suite release
if [ "${OBS_QUICK:-0}" != 1 ]; then
    run_suite asan-ubsan
    # Every test, not just those known to start threads: a pool or a callback may start one
    # where nobody expected it.
    run_suite tsan
    if [ -x scripts/fuzz.sh ]; then
        bash scripts/fuzz.sh "${OBS_FUZZ_SECONDS:-60}" || status=1
    fi
    if [ -f preview/tests/package.json ]; then
        echo "== browser tests"
        (cd preview/tests && OBS_BUILD_DIR="$PWD/../../build/release" npm test) 2>&1 | tee "$log" || status=1
        p=$(grep -E '^# pass [0-9]+' "$log" | tail -n 1 | awk '{print $3}')
        f=$(grep -E '^# fail [0-9]+' "$log" | tail -n 1 | awk '{print $3}')
        passed=$((passed + ${p:-0}))
        failed=$((failed + ${f:-0}))
    fi
fi

echo "tests: $passed passed, $failed failed"
exit $status

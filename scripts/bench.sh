#!/usr/bin/env bash
# Builds the release preset and runs the speed comparison of our render with the OpenCV peer
# (stage breakdown, memory peak, targets with PASS or MISS), then every Google Benchmark binary
# and the peer's own benchmark under bench/. The report goes to stdout, and the comparison's
# lines also to <build>/compare.txt.
#
#   bash scripts/bench.sh
#   OBS_BENCH_RUNS=15 bash scripts/bench.sh        runs per median (default 9)
#   OBS_BENCH_COMPARE_ONLY=1 bash scripts/bench.sh the comparison alone
#   OBS_BENCH_BUILD=build/mine bash scripts/bench.sh   another build folder (Release)
#
# Timings mean something only on a quiet machine: the load average is printed with the report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

jobs=$(nproc)
runs=${OBS_BENCH_RUNS:-9}
if [ -n "${OBS_BENCH_BUILD:-}" ]; then
    build=$OBS_BENCH_BUILD
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBS_WERROR=ON >/dev/null
else
    build=build/release
    cmake --preset release >/dev/null
fi
cmake --build "$build" -j "$jobs" --target Obscurandelle bench/all

echo "== machine: $jobs hardware threads," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== obs_compare: ours and OpenCV side by side on the reference workload"
"$build/bench/compare/obs_compare" --runs "$runs" | tee "$build/compare.txt"
[ -z "${OBS_BENCH_COMPARE_ONLY:-}" ] || exit 0

for bin in "$build"/bench/*/*; do
    [ -f "$bin" ] && [ -x "$bin" ] || continue
    # Google Benchmark binaries are the ones that know its flags.
    if grep -q -a benchmark_filter "$bin"; then
        echo "== $(basename "$bin")"
        "$bin" --benchmark_counters_tabular=true
    fi
done
if [ -x "$build/bench/peer/peer_bench" ]; then
    echo "== peer_bench"
    "$build/bench/peer/peer_bench" "$runs"
fi

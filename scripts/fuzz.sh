#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, address and undefined-behaviour sanitizers),
# replays each committed seed corpus, then fuzzes each target for N seconds (default 60).
# Exits nonzero on the first crash; the crashing input is left in build/fuzz/crashes/<target>/.
# A crash found here becomes a regression case in tests/ before it is fixed.
# The mutations start from a fixed seed (OBS_FUZZ_SEED, default 1), so a crash CI finds can be
# found again with the same command.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=$(nproc)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_filtermain fuzz_imageio fuzz_cli_options

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for target in fuzz_filtermain fuzz_imageio fuzz_cli_options; do
    bin=build/fuzz/fuzz/$target
    seeds=fuzz/corpus/$target
    work=build/fuzz/corpus/$target
    crashes=build/fuzz/crashes/$target
    mkdir -p "$work" "$crashes"
    # OpenImageIO's known leak is recognised by a frame inside that library, which is built
    # without frame pointers: the slow unwinder reaches that frame, llvm-symbolizer names it.
    asan=$ASAN_OPTIONS
    [ "$target" = fuzz_imageio ] && asan=$asan:fast_unwind_on_malloc=0
    echo "== $target: replay of $(find "$seeds" -type f | wc -l) seed inputs"
    if ! ASAN_OPTIONS=$asan "$bin" -runs=0 -rss_limit_mb=2048 -artifact_prefix="$crashes/" \
        "$seeds" >"$work.replay.log" 2>&1; then
        tail -n 60 "$work.replay.log"
        echo "$target: a seed input fails"
        status=1
        continue
    fi
    tail -n 1 "$work.replay.log"
    echo "== $target: fuzzing for ${seconds} s"
    start=$(date +%s)
    if ! ASAN_OPTIONS=$asan "$bin" -seed="${OBS_FUZZ_SEED:-1}" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=20 -max_len=4096 \
        -artifact_prefix="$crashes/" -print_final_stats=1 "$work" "$seeds" \
        >"$work.log" 2>&1; then
        tail -n 40 "$work.log"
        echo "$target: crash, input in $crashes/"
        status=1
    else
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work.log" || true
    fi
    echo "$target: $(( $(date +%s) - start )) s of fuzzing"
done
exit $status

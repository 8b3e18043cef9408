#!/usr/bin/env bash
# Builds the release preset and runs the speed comparison of our render with the OpenCV peer
# (stage breakdown, memory peak, targets with PASS or MISS), then every Google Benchmark binary
# and the peer's own benchmark under bench/. The report goes to stdout, and the comparison's
# lines also to <build>/compare.txt. Between them come the file rows: our command-line renderer
# from file to file (4K PNG to PNG, a 48-frame 1080p PNG sequence, 4K EXR to EXR) beside OpenCV's
# own imread/imwrite pipeline of the peer on the same files, whole processes, alternating, with
# the file sizes, each row's target with a verdict and its figure from before the formats went
# through their own libraries (a 1080p PNG still among them).
#
#   bash scripts/bench.sh
#   OBS_BENCH_RUNS=15 bash scripts/bench.sh        runs per median (default 9)
#   OBS_BENCH_COMPARE_ONLY=1 bash scripts/bench.sh the comparison alone
#   OBS_BENCH_BUILD=build/mine bash scripts/bench.sh   another build folder (Release)
#   OBS_BENCH_FILE_RUNS=5 bash scripts/bench.sh    runs per median of the file rows (default 3)
#   OBS_BENCH_CPUS=0-7 bash scripts/bench.sh       pin every run to these cores (taskset)
#
# Timings mean something only on a quiet machine: the load average is printed with the report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh --tests

jobs=$(nproc)
runs=${OBS_BENCH_RUNS:-9}
# shellcheck source=bench-build.sh
source scripts/bench-build.sh
bench_build Obscurandelle obscurandelle bench/all

pin=()
if [ -n "${OBS_BENCH_CPUS:-}" ]; then
    pin=(taskset -c "$OBS_BENCH_CPUS")
fi

echo "== machine: $jobs hardware threads," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== obs_compare: ours and OpenCV side by side on the reference workload"
"${pin[@]}" "$build/bench/compare/obs_compare" --runs "$runs" | tee "$build/compare.txt"

# The file rows. Each run is a whole process (start-up, decode, render, encode, exit) timed from
# outside; ours and OpenCV's alternate, and the median of each is printed.
files=$(mktemp -d "${TMPDIR:-/tmp}/obs-bench-files.XXXXXX")
trap 'rm -rf "$files"' EXIT
export OPENCV_IO_ENABLE_OPENEXR=1
"$build/bench/peer/peer_files" inputs "$files"
cli="$build/cli/obscurandelle"
look=(--light-source "960,540" --projection-distance 30 --softness 20 --opacity 50%
    --resize-layer)
file_runs=${OBS_BENCH_FILE_RUNS:-3}
seconds() { # the wall time of one command, in seconds; its output only when it fails
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >"$files/log" 2>&1 || { cat "$files/log" >&2; exit 1; }
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{v[NR] = $1} END {printf "%.3f", v[int((NR + 1) / 2)]}'; }
bytes() { du -cb "$@" | tail -1 | cut -f1; }
# row LABEL TARGET BEFORE IN OURS_OUT CV_OUT [FRAMES]: IN and the outputs may be %04d patterns.
# TARGET bounds ours/OpenCV (empty: none); BEFORE is the figure the row had before the four
# formats went through their own libraries, printed beside it.
row() {
    local label=$1 target=$2 before=$3 in=$4 ours=$5 peer=$6 frames=${7:-}
    local ours_args=() peer_args=() o=() c=() i
    if [ -n "$frames" ]; then
        ours_args=(--frames "$frames")
        peer_args=(--frames "$frames")
    fi
    local ours_light=("${look[@]}")
    if [ "$(png_width "$in")" -le 1920 ]; then
        ours_light=(--light-source "480,270" "${look[@]:2}")
    fi
    for ((i = 0; i < file_runs; ++i)); do
        o+=("$(seconds "${pin[@]}" "$cli" render "$in" -o "$ours" "${ours_args[@]}" \
            "${ours_light[@]}")")
        c+=("$(seconds "${pin[@]}" "$build/bench/peer/peer_files" render "$in" "$peer" "$ours" \
            "${peer_args[@]}")")
    done
    local om cm ratio glob_in glob_ours glob_peer ob cb verdict=""
    om=$(printf '%s\n' "${o[@]}" | median)
    cm=$(printf '%s\n' "${c[@]}" | median)
    ratio=$(echo "$om / $cm" | bc -l)
    glob_in=${in//%04d/*}
    glob_ours=${ours//%04d/*}
    glob_peer=${peer//%04d/*}
    # shellcheck disable=SC2086 # the globs are meant to expand
    ob=$(bytes $glob_ours)
    # shellcheck disable=SC2086
    cb=$(bytes $glob_peer)
    if [ -n "$target" ]; then
        verdict=$(awk -v r="$ratio" -v t="$target" -v o="$ob" -v c="$cb" \
            'BEGIN { print (r <= t && o <= c) ? "PASS" : "MISS" }')
        verdict="; target ours/OpenCV <= $target with files no larger: $verdict"
    fi
    # shellcheck disable=SC2086
    printf '%s: ours %.3f s, OpenCV imread/imwrite %.3f s, ours/OpenCV %.2f (before: %s); ' \
        "$label" "$om" "$cm" "$ratio" "$before"
    # shellcheck disable=SC2086
    printf 'input %s bytes, output ours %s bytes, OpenCV %s bytes%s\n' "$(bytes $glob_in)" \
        "$ob" "$cb" "$verdict"
}
png_width() { # the width of a PNG or EXR file (a pattern's first frame), from its header
    local f=${1//%04d/0001}
    case $f in
    *.png) od -An -tu1 -j16 -N4 "$f" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }' ;;
    *) echo 3840 ;;
    esac
}
echo "== file to file: our command-line renderer and OpenCV's own pipeline, median of" \
    "$file_runs whole runs each, alternating, no warm-up inside either process (OpenCV: its" \
    "default threads, its codecs on one, its buffers kept from frame to frame, one frame after" \
    "another; ours: every core, frames in flight as it chooses)"
row "4K PNG to PNG" 0.45 "0.68-0.75" "$files/layer4k.png" "$files/ours4k.png" \
    "$files/cv4k.png" | tee -a "$build/compare.txt"
row "1080p PNG to PNG still" 0.35 "not measured" "$files/hd.0001.png" "$files/ours-hd1.png" \
    "$files/cv-hd1.png" | tee -a "$build/compare.txt"
# At least 4 times OpenCV's frames a second: ours/OpenCV at most 0.25.
row "48-frame 1080p PNG sequence" 0.25 "2.8x OpenCV's frames a second" "$files/hd.%04d.png" \
    "$files/ours-hd.%04d.png" "$files/cv-hd.%04d.png" 1-48 | tee -a "$build/compare.txt"
row "4K EXR to EXR" "" "0.97-1.06 s through the image module" "$files/layer4k.exr" \
    "$files/ours4k.exr" "$files/cv4k.exr" | tee -a "$build/compare.txt"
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

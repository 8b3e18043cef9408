#!/usr/bin/env bash
# Start-up of the command: the wall time of whole processes (`about`, `params`, `--help`,
# `help render`, `--version`, `check --list`, and a 64x64 render from PNG to PNG, one thread),
# each the median of N runs after three warm-up runs (a warm page cache), beside the 30 ms
# target with a verdict. The commands that touch no image file never load the image library; a
# render does, and its load (OpenImageIO and some 260 libraries it links) is most of a small
# render's time.
#
#   bash scripts/bench-start.sh                     (OBS_BENCH_RUNS=N: runs per median, default 20)
#   OBS_BENCH_BUILD=build/mine bash scripts/bench-start.sh   another build folder (Release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${OBS_BENCH_RUNS:-20}
target_ms=30
# shellcheck source=bench-build.sh
source scripts/bench-build.sh
bench_build obscurandelle Obscurandelle obs_imageio_oiio >/dev/null
cli=$PWD/$build/cli/obscurandelle

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A 64x64 layer: clear, with an opaque square in the middle.
oiiotool --create 64x64 4 --fill:color=1,1,1,1 32x32+16+16 -o "$tmp/in64.png"

# The median wall time of `$cli "$@"` in milliseconds, to 0.1 ms (bash's own clock: no process
# is started to read it).
median_ms() {
    local times=() i start end
    for i in 1 2 3; do "$cli" "$@" >/dev/null 2>&1 || true; done
    for ((i = 0; i < runs; i++)); do
        start=$EPOCHREALTIME
        "$cli" "$@" >/dev/null 2>&1 || true
        end=$EPOCHREALTIME
        times+=("$(awk "BEGIN { printf \"%.3f\", ($end - $start) * 1000 }")")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END {
        printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "== machine: $(nproc) hardware threads," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg); median of $runs runs after 3 warm-up runs"
printf '%-28s %10s %8s  %s\n' "command" "wall ms" "target" "verdict"
row() {
    local name=$1
    shift
    local ms
    ms=$(median_ms "$@")
    local verdict
    verdict=$(awk "BEGIN { print ($ms <= $target_ms) ? \"PASS\" : \"MISS\" }")
    printf '%-28s %10s %8s  %s\n' "$name" "$ms" "$target_ms" "$verdict"
}
row "about" about
row "params" params
row "--help" --help
row "help render" help render
row "--version" --version
row "check --list" check --list
row "render 64x64 PNG to PNG" render "$tmp/in64.png" -o "$tmp/out64.png" --threads 1
echo "(a render loads the image library; its load, mostly the relocation of OpenImageIO's" \
    "libraries, bounds the render's start)"
# Not start-up: the whole battery, each check in a process of its own; shown for what the
# processes' start costs it.
printf '%-28s %10s\n' "check (the whole battery)" "$(median_ms check "$PWD/$build/libObscurandelle.so")"

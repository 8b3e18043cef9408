#!/usr/bin/env bash
# Start-up of the command: the wall time of whole processes (`about`, `params`, `--help`,
# `help render`, `--version`, `check --list`, and a 64x64 render from PNG to PNG, one thread),
# each the median of N runs after three warm-up runs (a warm page cache), beside the 30 ms
# target with a verdict, and renders of 64x64 OpenEXR, TIFF and JPEG files; then the shared
# libraries each render maps. The four formats go through their own libraries; a render to an
# exotic writer loads the image module (OpenImageIO and some 260 libraries it links), whose load
# was most of a small render's time.
#
#   bash scripts/bench-start.sh                     (OBS_BENCH_RUNS=N: runs per median, default 20)
#   OBS_BENCH_BUILD=build/mine bash scripts/bench-start.sh   another build folder (Release)
#   OBS_BENCH_BEFORE=../old/build/release bash scripts/bench-start.sh
#       also times the program of that build (an older commit's, built beforehand) on every
#       row, printed beside ours: the figures from before a change, measured in the same run
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${OBS_BENCH_RUNS:-20}
target_ms=30
# shellcheck source=bench-build.sh
source scripts/bench-build.sh
bench_build obscurandelle Obscurandelle obs_imageio_oiio >/dev/null
cli=$PWD/$build/cli/obscurandelle
before=${OBS_BENCH_BEFORE:+$(cd "$OBS_BENCH_BEFORE" && pwd)/cli/obscurandelle}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A 64x64 layer: clear, with an opaque square in the middle; the same as OpenEXR, TIFF and JPEG
# as our own writers make them, and as oiiotool makes them (with an Exif block, which the TIFF
# and JPEG readers leave to the image module).
oiiotool --create 64x64 4 --fill:color=1,1,1,1 32x32+16+16 -o "$tmp/in64.png"
oiiotool "$tmp/in64.png" -d half -o "$tmp/in64.exr"
oiiotool "$tmp/in64.png" -o "$tmp/oiio64.tif"
oiiotool "$tmp/in64.png" --ch R,G,B -o "$tmp/oiio64.jpg"
"$cli" render "$tmp/in64.png" -o "$tmp/in64.tif" --opacity 0 -q
"$cli" render "$tmp/in64.png" -o "$tmp/in64.jpg" --opacity 0 --background white -q

# The median wall time of `$prog "$@"` in milliseconds, to 0.1 ms (bash's own clock: no process
# is started to read it); $prog is $cli unless set.
median_ms() {
    local times=() i start end p=${prog:-$cli}
    for i in 1 2 3; do "$p" "$@" >/dev/null 2>&1 || true; done
    for ((i = 0; i < runs; i++)); do
        start=$EPOCHREALTIME
        "$p" "$@" >/dev/null 2>&1 || true
        end=$EPOCHREALTIME
        times+=("$(awk "BEGIN { printf \"%.3f\", ($end - $start) * 1000 }")")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END {
        printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "== machine: $(nproc) hardware threads," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg); median of $runs runs after 3 warm-up runs"
printf '%-28s %10s %8s  %-7s %s\n' "command" "wall ms" "target" "verdict" \
    "${before:+before ms}"
row() {
    local name=$1
    shift
    local ms old=""
    ms=$(median_ms "$@")
    if [ -n "$before" ]; then
        old=$(prog=$before median_ms "$@")
    fi
    local verdict=- goal=${target:-$target_ms}
    if [ "$goal" != - ]; then
        verdict=$(awk "BEGIN { print ($ms <= $goal) ? \"PASS\" : \"MISS\" }")
    fi
    printf '%-28s %10s %8s  %-7s %s\n' "$name" "$ms" "$goal" "$verdict" "$old"
}
row "about" about
row "params" params
row "--help" --help
row "help render" help render
row "--version" --version
row "check --list" check --list
row "render 64x64 PNG to PNG" render "$tmp/in64.png" -o "$tmp/out64.png" --threads 1
row "render 64x64 EXR to EXR" render "$tmp/in64.exr" -o "$tmp/out64.exr" --threads 1
row "render 64x64 TIFF to TIFF" render "$tmp/in64.tif" -o "$tmp/out64.tif" --threads 1
row "render 64x64 JPEG to JPEG" render "$tmp/in64.jpg" -o "$tmp/out64.jpg" --threads 1 \
    --background white
row "render oiiotool's TIFF (Exif)" render "$tmp/oiio64.tif" -o "$tmp/out64.tif" --threads 1
row "render oiiotool's JPEG (Exif)" render "$tmp/oiio64.jpg" -o "$tmp/out64.jpg" --threads 1 \
    --background white
# An exotic writer still loads the image module (OpenImageIO and what it links), by design: the
# old figure, for reference, without a target.
target=- row "render 64x64 PNG to TGA" render "$tmp/in64.png" -o "$tmp/out64.tga" --threads 1
echo "(the four formats go through their own libraries; only the exotic writers and TIFF of" \
    "64-bit or odd-sized samples load the image module)"

# The shared libraries a process maps: each file the dynamic loader opens, the program included
# (its account goes to a file: the command may close its standard error).
libraries() {
    rm -f "$tmp"/ld.*
    LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/ld" "${prog:-$cli}" "$@" >/dev/null 2>&1 || true
    cat "$tmp"/ld.* | grep -o 'file=[^ ]*' | sort -u | wc -l
}
echo "== shared libraries mapped (target: 40 for a PNG or EXR render)"
printf '%-28s %10s %8s  %-7s %s\n' "command" "libraries" "target" "verdict" \
    "${before:+before}"
libs_row() {
    local name=$1
    shift
    local n old=""
    n=$(libraries "$@")
    if [ -n "$before" ]; then
        old=$(prog=$before libraries "$@")
    fi
    local goal=${target:-40} verdict=-
    if [ "$goal" != - ]; then
        verdict=$( ((n <= goal)) && echo PASS || echo MISS)
    fi
    printf '%-28s %10s %8s  %-7s %s\n' "$name" "$n" "$goal" "$verdict" "$old"
}
libs_row "about" about
libs_row "render 64x64 PNG to PNG" render "$tmp/in64.png" -o "$tmp/out64.png" --threads 1
libs_row "render 64x64 EXR to EXR" render "$tmp/in64.exr" -o "$tmp/out64.exr" --threads 1
libs_row "render 64x64 TIFF to TIFF" render "$tmp/in64.tif" -o "$tmp/out64.tif" --threads 1
libs_row "render 64x64 JPEG to JPEG" render "$tmp/in64.jpg" -o "$tmp/out64.jpg" --threads 1 \
    --background white
libs_row "render oiiotool's TIFF (Exif)" render "$tmp/oiio64.tif" -o "$tmp/out64.tif" --threads 1
target=- libs_row "render 64x64 PNG to TGA" render "$tmp/in64.png" -o "$tmp/out64.tga" --threads 1
# Not start-up: the whole battery, each check in a process of its own; shown for what the
# processes' start costs it.
printf '%-28s %10s\n' "check (the whole battery)" "$(median_ms check "$PWD/$build/libObscurandelle.so")"

# What start-up costs the commands that decode files before their work: `farm verify` of a
# 48-frame 1080p sequence (every frame read back), and the preview from its start to the first
# picture of a 1080p layer (the server up, a session, one render answered).
oiiotool --create 1920x1080 4 --fill:color=1,1,1,1 800x600+560+240 --blur 41x41 -o "$tmp/hd.png"
"$cli" render "$tmp/hd.png" -o "$tmp/seq/f.%04d.png" --frames 1-48 -q
verify_ms() {
    local p=$1
    prog=$p median_ms farm verify "$tmp/hd.png" -o "$tmp/seq/f.%04d.png" --frames 1-48
}
first_picture_ms() { # median of 5: start, the first render's answer, stop
    local p=$1 times=() i port start end session
    for ((i = 0; i < 5; i++)); do
        port=$((20000 + RANDOM % 20000))
        start=$EPOCHREALTIME
        "$p" preview "$tmp/hd.png" --port "$port" >/dev/null 2>&1 &
        local pid=$!
        until session=$(curl -sf -X POST --data '' "http://127.0.0.1:$port/api/session"); do
            kill -0 "$pid" 2>/dev/null || { echo "preview did not start" >&2; return 1; }
            sleep 0.005
        done
        session=$(sed -n 's/.*"session" *: *"\([^"]*\)".*/\1/p' <<<"$session")
        curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
            --data '{"seq":1,"epoch":0,"scale":1,"format":"rgba"}' \
            "http://127.0.0.1:$port/api/render?session=$session" || echo "no picture" >&2
        end=$EPOCHREALTIME
        kill "$pid" && wait "$pid" 2>/dev/null || true
        times+=("$(awk "BEGIN { printf \"%.3f\", ($end - $start) * 1000 }")")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", v[3] }'
}
printf '%-28s %10s  %s\n' "command" "wall ms" "${before:+before ms}"
printf '%-28s %10s  %s\n' "farm verify, 48 1080p frames" "$(verify_ms "$cli")" \
    "${before:+$(verify_ms "$before")}"
printf '%-28s %10s  %s\n' "preview to first picture" "$(first_picture_ms "$cli")" \
    "${before:+$(first_picture_ms "$before")}"

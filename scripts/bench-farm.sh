#!/usr/bin/env bash
# The farm's figures on this machine, with a Slurm of our own (tests/farm/local_slurm.sh; root
# only): the cost of one array task that renders nothing (scheduling, start, effect load), the
# render time of a 1080p and a 4K frame, and the bytes a 4K frame reads and writes. The chunk
# size and the shared-storage bandwidth in the README follow from these.
#
#   bash scripts/bench-farm.sh        (OBS_BENCH_TASKS=N: tasks of the overhead run, default 64)
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target obscurandelle >/dev/null
cli=$project/build/release/cli/obscurandelle
ntasks=${OBS_BENCH_TASKS:-64}

skip() {
    echo "bench-farm: cannot start Slurm here: $*"
    exit 1
}
failed() {
    echo "bench-farm: $*"
    exit 1
}
[ "$(id -u)" -eq 0 ] || skip "the daemons need root"
source tests/farm/local_slurm.sh
start_local_slurm
cd "$tmp"
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
wait_job() {
    while [ -n "$(squeue --noheader --jobs "$1" 2>/dev/null)" ]; do sleep 0.05; done
}

echo "== machine: $(nproc) hardware threads, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg); Slurm node of $cpus CPUs"
oiiotool --create 3840x2160 4 --fill:color=1,1,1,1 1600x1200+1100+500 --blur 41x41 -o layer4k.png
oiiotool layer4k.png --resize 1920x1080 -o layer1080.png
look=(--light-source "1:45%,-40% 1000:55%,-40%" --resize-layer --softness 20 --projection-distance 25)

for size in 1080 4k; do
    mkdir -p "r$size"
    start=$(now)
    "$cli" render "layer$size.png" -o "r$size/f.%04d.png" --frames 1-4 --threads "$cpus" \
        "${look[@]}" >/dev/null 2>&1
    end=$(now)
    echo "render $size: $(calc "($end - $start) / 4") s a frame, $cpus threads," \
        "PNG $(du -b "r$size/f.0001.png" | cut -f1) bytes a frame," \
        "$(head -n1 < <("$cli" render "layer$size.png" -o "r$size/one.exr" "${look[@]}" --frames 1 2>&1))"
done
echo "4K EXR frame: $(du -b r4k/one.exr | cut -f1) bytes; 4K layer PNG: $(du -b layer4k.png | cut -f1) bytes"

# Tasks that find their frame already there: what a task costs beyond its frames.
mkdir -p skip
for ((f = 1; f <= ntasks; f++)); do cp r1080/f.0001.png "$(printf 'skip/f.%04d.png' "$f")"; done
start=$(now)
job=$("$cli" farm slurm layer1080.png -o "skip/f.%04d.png" --frames "1-$ntasks" --chunk-size 1 \
    --cpus 1 --canvas 1920x1080+0+0 --log-dir logs 2>/dev/null)
wait_job "$job"
end=$(now)
wall=$(calc "$end - $start")
echo "empty tasks: $ntasks of 1 CPU on $cpus CPUs in $wall s:" \
    "$(calc "$wall * $cpus / $ntasks") CPU-seconds a task"

#!/usr/bin/env bash
# A real Slurm on this machine: munged, slurmctld and slurmd with a configuration written into a
# temporary folder (one node), a farm job of 240 frames in 4 array tasks, one task cancelled,
# one requeued and one killed mid-run, the rest resubmitted from `farm verify`, and every frame compared byte for byte with
# the same sequence rendered by one `render`. Exits 77 (skipped, with the reason) when the
# daemons cannot be started here.
#
#   slurm_test.sh OBSCURANDELLE
set -euo pipefail
cli=$1
frames=240
# Four tasks of 60 frames: a cancel reaches a task a while after this script sees its first
# frame, and a task of 30 small frames could finish within that while on a busy machine.
tasks=4

skip() {
    echo "SKIPPED: $*"
    exit 77
}
failed() {
    echo "FAILED: $*"
    for f in "$tmp"/*.log; do
        [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
    done
    exit 1
}

[ "$(id -u)" -eq 0 ] || skip "slurmd starts tasks as their owner and needs root; running as uid $(id -u)"
for p in munged slurmctld slurmd sbatch squeue scancel scontrol oiiotool; do
    command -v "$p" >/dev/null || skip "$p is not installed (scripts/bootstrap.sh --tests installs it)"
done

# shellcheck source=local_slurm.sh
source "$(dirname "$0")/local_slurm.sh"
start_local_slurm
echo "slurm: one node, $cpus CPUs, configuration in $tmp"

work=$tmp/work
mkdir -p "$work/ref" "$work/out" "$work/logs"
cd "$work"
oiiotool --create 128x96 4 --fill:color=1,1,1,1 40x28+32+24 -o "layer.png"
look=(--light-source "1:0,0 $frames:128,96" --resize-layer --softness 40 --projection-distance 60)

# One machine, one run: the reference.
"$cli" render layer.png -o "ref/f.%04d.png" --frames "1-$frames" --threads 2 "${look[@]}" >/dev/null 2>&1 ||
    failed "the single-machine render fails"

wait_job() { # job id; waits until none of its tasks is queued or running
    for _ in $(seq 1500); do
        [ -z "$(squeue --noheader --jobs "$1" 2>/dev/null)" ] && return 0
        sleep 0.2
    done
    failed "job $1 still queued after 300 s"
}
count_frames() { # from to
    local n=0 f
    for ((f = $1; f <= $2; f++)); do [ -f "$(printf 'out/f.%04d.png' "$f")" ] && n=$((n + 1)); done
    echo $n
}
# The frames from..to without a file, as ranges ("36-60,117,119-120"): with several frames in
# flight, a stopped task may have finished a frame after one it had not.
missing_ranges() { # from to
    local out="" f start="" r
    for ((f = $1; f <= $2 + 1; f++)); do
        if [ "$f" -le "$2" ] && [ ! -f "$(printf 'out/f.%04d.png' "$f")" ]; then
            [ -n "$start" ] || start=$f
        elif [ -n "$start" ]; then
            [ "$start" -eq $((f - 1)) ] && r=$start || r="$start-$((f - 1))"
            out="${out:+$out,}$r"
            start=""
        fi
    done
    echo "$out"
}

# A task must fit the node, which has as many CPUs as this machine (2 on a small one).
task_cpus=2
[ "$cpus" -ge 2 ] || task_cpus=1
farm=(--tasks "$tasks" --cpus "$task_cpus" --max-running 4 --time 10:00 --log-dir logs)
# One frame in flight a task, so that the faults below land while a task still has frames to
# write (with several, a task of small frames writes them all within one look of this script).
job=$("$cli" farm slurm layer.png -o "out/f.%04d.png" --frames "1-$frames" "${look[@]}" \
    --in-flight 1 "${farm[@]}" 2>"$tmp/submit.log") ||
    failed "farm slurm does not submit: $(cat "$tmp/submit.log")"
echo "submitted job $job"

# Three faults, each once its task has written a frame: task 1 cancelled (Slurm's SIGTERM, then
# SIGKILL), task 2 requeued (pre-empted: it runs again and finishes), task 3 killed outright (its
# node dies).
chunk=$(((frames + tasks - 1) / tasks))
range() { echo "$((1 + $1 * chunk)) $((($1 + 1) * chunk))"; }
pending=(1 2 3)
for _ in $(seq 3000); do
    rest=()
    for t in "${pending[@]}"; do
        read -r a b < <(range "$t")
        if [ "$(count_frames "$a" "$b")" -ge 1 ]; then
            case $t in
            1) scancel "${job}_1" ;;
            2) scontrol requeue "${job}_2" ;;
            3) scancel --full --signal=KILL "${job}_3" ;;
            esac
        else
            rest+=("$t")
        fi
    done
    pending=("${rest[@]}")
    [ ${#pending[@]} -eq 0 ] && break
    sleep 0.02
done
[ ${#pending[@]} -eq 0 ] || failed "tasks ${pending[*]} wrote no frame in 60 s"
wait_job "$job"
read -r a1 b1 < <(range 1)
read -r a2 b2 < <(range 2)
read -r a3 b3 < <(range 3)
left1=$(count_frames "$a1" "$b1") left3=$(count_frames "$a3" "$b3")
echo "task 1 cancelled with $left1 of $chunk frames written, task 3 killed with $left3;" \
    "temporary files left: $(find out -name '.*' -type f | wc -l)"
[ "$left1" -lt "$chunk" ] || failed "the cancelled task wrote every frame"
[ "$left3" -lt "$chunk" ] || failed "the killed task wrote every frame"
[ "$(count_frames "$a2" "$b2")" -eq "$chunk" ] || failed "the requeued task did not finish its frames"
[ "$(count_frames 1 "$frames")" -eq $((frames - 2 * chunk + left1 + left3)) ] ||
    failed "tasks without a fault left frames missing"

# What verify finds: the cancelled task's frames missing, nothing unreadable, and the command.
rc=0
"$cli" farm verify layer.png -o "out/f.%04d.png" --frames "1-$frames" "${look[@]}" "${farm[@]}" \
    >"$tmp/verify.txt" 2>&1 || rc=$?
cat "$tmp/verify.txt"
[ "$rc" = 3 ] || failed "farm verify answers $rc with frames missing, not 3"
grep -q "^$((frames - 2 * chunk + left1 + left3)) of $frames frames good" "$tmp/verify.txt" &&
    grep -qF "missing: $(missing_ranges 1 "$frames"); unreadable: none" \
    "$tmp/verify.txt" || failed "farm verify does not name the missing frames"
resubmit=$(sed -n 's/^resubmit: //p' "$tmp/verify.txt")
[ -n "$resubmit" ] || failed "farm verify prints no resubmit command"
job2=$(bash -c "$resubmit" 2>>"$tmp/submit.log") || failed "the resubmit command fails"
echo "resubmitted as job $job2"
wait_job "$job2"

rc=0
"$cli" farm status "$job2" --log-dir logs >"$tmp/status.txt" 2>&1 || rc=$?
cat "$tmp/status.txt"
[ "$rc" = 0 ] || failed "farm status answers $rc after the resubmission"

# Every frame as one machine made it, and nothing else in the folder.
for ((f = 1; f <= frames; f++)); do
    name=$(printf 'f.%04d.png' "$f")
    cmp -s "ref/$name" "out/$name" || failed "$name differs from the single-machine render"
done
stray=$(find out -name '.*' -type f | head -n 5)
[ -z "$stray" ] || failed "temporary files left after the resubmission: $stray"
[ "$(find out -type f | wc -l)" -eq "$frames" ] || failed "out/ holds files other than the frames"

# A frame that fails names itself in its task's log, and the task fails with render's code.
mkdir -p bad
for f in 1 2 3; do cp layer.png "bad/in.$f.png"; done
printf 'not an image' >bad/in.2.png
# The canvas is given, so submission reads no frame; the task then meets frame 2.
job3=$("$cli" farm slurm "bad/in.%d.png" -o "bad/out.%d.png" --frames 1-3 --canvas 64x48+0+0 \
    --chunk-size 3 --cpus 1 --log-dir logs 2>>"$tmp/submit.log") ||
    failed "the failing job does not submit"
wait_job "$job3"
grep -q "bad/in.2.png" "logs/obscurandelle-${job3}_0.log" || failed "the task's log does not name frame 2"
scontrol show job "$job3" | grep -q "ExitCode=3:0" ||
    failed "the task does not fail with render's exit code 3: $(scontrol show job "$job3" | grep -o 'ExitCode=[^ ]*')"
echo "PASSED: $frames frames in $tasks tasks, one cancelled, one requeued, one killed, resubmitted, byte-identical"

/*
 * Turns a Job into a bash script for sbatch and works out how its frames split into array tasks.
 * batchScript gets the array size from taskCount, then writes the #SBATCH lines, then the shell
 * commands. sbatchSafe refuses odd characters in the named options, while shellQuote turns paths
 * and render arguments into literal words. The script repeats the arithmetic of taskFrames in
 * shell, so the two must change together.
 */
#include "farm/script.h"

#include <algorithm>

namespace obs::farm {
namespace {

using minihost::Status;

// A newline would end the #SBATCH line early and a space would split the value, so both are
// refused; 1:00:00 passes.
bool sbatchSafe(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == ':' || c == ',' || c == '+' || c == '@';
    });
}

} // namespace

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
            // 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Rounds up so that a short last chunk gets its own task: frames 1-10 in chunks of 4 give (10 + 3)
// / 4 = 3. The chunk must not be zero.
int64_t taskCount(const Job& job) {
    const int64_t frames = job.last - job.first + 1;
    return (frames + job.chunk - 1) / job.chunk;
}

// The index counts from 0: with frames 1-10 and chunks of 4, task 2 starts at 9 and its end is cut
// from 12 to 10.
std::pair<int64_t, int64_t> taskFrames(const Job& job, int64_t index) {
    const int64_t from = job.first + index * job.chunk;
    return {from, std::min(job.last, from + job.chunk - 1)};
}

minihost::Result<std::string> batchScript(const Job& job) {
    const struct {
        const char* option;
        const std::string& value;
    } named[] = {{"--job-name", job.jobName},
                 {"--time", job.time},
                 {"--partition", job.partition},
                 {"--account", job.account},
                 {"--qos", job.qos}};
    std::string s = "#!/bin/bash\n";
    const int64_t tasks = taskCount(job);
    s += "#SBATCH --array=0-" + std::to_string(tasks - 1) +
         (job.maxRunning > 0 ? "%" + std::to_string(job.maxRunning) : "") + "\n";
    s += "#SBATCH --cpus-per-task=" + std::to_string(job.cpus) + "\n";
    if (job.memoryMiB > 0) {
        s += "#SBATCH --mem=" + std::to_string(job.memoryMiB) + "M\n";
    }
    for (const auto& n : named) {
        if (n.value.empty()) {
            continue;
        }
        if (!sbatchSafe(n.value)) {
            return Status::error(ErrBadCallbackParam,
                                 std::string(n.option) + ": \"" + n.value +
                                     "\" holds characters a #SBATCH line cannot carry; use "
                                     "letters, digits and . _ - : , + @");
        }
        s += "#SBATCH " + std::string(n.option) + "=" + n.value + "\n";
    }
    // Pre-empted or failed tasks run again; frames they finished are skipped.
    s += job.requeue ? "#SBATCH --requeue\n" : "#SBATCH --no-requeue\n";
    s += "#\n# One array task per " + std::to_string(job.chunk) + " frames of " +
         std::to_string(job.first) + "-" + std::to_string(job.last) +
         ", every frame on one canvas; made by obscurandelle farm slurm.\n";
    // sbatch stops looking for #SBATCH lines at the first command, so they must all come before
    // this one. With -e, a failed cd ends the task before it can render in the wrong directory.
    s += "set -eu\n";
    s += "cd " + shellQuote(job.workdir) + "\n";
    s += "first=" + std::to_string(job.first) + " last=" + std::to_string(job.last) +
         " chunk=" + std::to_string(job.chunk) + "\n";
    s += "from=$((first + SLURM_ARRAY_TASK_ID * chunk))\n";
    s += "to=$((from + chunk - 1))\n";
    s += "if [ \"$to\" -gt \"$last\" ]; then to=$last; fi\n";
    s += "echo \"task $SLURM_ARRAY_TASK_ID on $(uname -n): frames $from-$to\"\n";
    s += shellQuote(job.program) + " farm clean -o " + shellQuote(job.output) +
         " --frames \"$from-$to\"\n";
    // exec replaces the shell, so the exit status of render becomes that of the task.
    s += "exec " + shellQuote(job.program) + " render";
    for (const auto& a : job.renderArgs) {
        s += " " + shellQuote(a);
    }
    s += " \\\n    --frames \"$from-$to\" --canvas " + shellQuote(job.canvas) +
         " --threads \"${SLURM_CPUS_PER_TASK:-" + std::to_string(job.cpus) + "}\" --in-flight " +
         std::to_string(job.framesInFlight) + " --skip-existing\n";
    return s;
}

} // namespace obs::farm

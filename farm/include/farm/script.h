// The batch script of a farm job: one array task per chunk of frames, each rendering its own
// range with the canvas of the whole sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/status.h"

namespace obs::farm {

// `text` as one word for a POSIX shell: in single quotes, each ' written as '\'' (the standard
// form; nothing inside single quotes is special, newlines included).
std::string shellQuote(std::string_view text);

struct Job {
    std::string program;                 // the obscurandelle every task runs
    std::string workdir;                 // where relative paths are resolved
    std::vector<std::string> renderArgs; // after "render"; the script adds the rest
    std::string output;                  // the output pattern, as in renderArgs
    int64_t first = 1;
    int64_t last = 1;
    int64_t chunk = 1;      // frames a task
    std::string canvas;     // WxH+X+Y, the same for every task
    int cpus = 1;           // a task's CPUs, and its render threads
    int framesInFlight = 1; // frames a task's render holds at once (render --in-flight)
    int64_t memoryMiB = 0;
    std::string time; // Slurm's time limit form, such as 1:00:00
    std::string jobName = "obscurandelle";
    std::string partition, account, qos; // empty: the cluster's default
    int maxRunning = 0;                  // 0: as many at once as the cluster allows
    bool requeue = true;
};

int64_t taskCount(const Job& job);
// The frames array task `index` renders.
std::pair<int64_t, int64_t> taskFrames(const Job& job, int64_t index);

// The script, or ErrBadCallbackParam naming a value that cannot go into a #SBATCH line (those
// are read by sbatch, not by a shell, so they hold names and numbers only).
minihost::Result<std::string> batchScript(const Job& job);

} // namespace obs::farm

// Running one check in a process of its own, started fresh from the checker's own program, so
// that whatever the effect does there (crash, hang, exit, fork, print, eat memory) ends or
// marks that check and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace obs::checker::detail {

struct Outcome {
    bool passed = true;
    std::string detail; // the reason of a failure, or the figures of a pass
    std::string output; // what the process wrote to its stdout and stderr, labelled by stream
};

struct ChildLimits {
    double timeoutSeconds = 300;
    uint64_t memoryBytes = 0; // resident memory the process may use
};

// Starts `program` with `args` (args[0] is its name) in a process group of its own, in a scratch
// folder of its own (removed afterwards), its stdin on /dev/null, its stdout and stderr
// captured, and the control socket of the report gate (report_gate.h) on kControlFd. Brings
// back the outcome the child wrote through the gate, or fails with what the child did instead:
// died by a signal, exited without reporting, outlived the timeout, went over the memory limit,
// wrote to the checker's channel, left processes running (named) or wrote to stdout (which
// belongs to the host). `library` is the effect's file, whose code must be gone from the child
// by the time it reports. The calling process becomes the subreaper of its descendants, and
// every process below it is killed when the check ends, wherever it moved to: the caller must
// not keep children of its own meanwhile.
Outcome runInChild(const std::string& program, const std::vector<std::string>& args,
                   const ChildLimits& limits, const std::string& library);

// In the child: the limits the process puts on itself before loading anything, as a backstop
// to the watch of the parent, and the start of the report gate.
void limitSelf(const ChildLimits& limits);

// In the child: sends the outcome through the report gate (after a leak check under the
// sanitizer) and ends the process at once, without running exit handlers the effect may have
// left.
[[noreturn]] void reportAndExit(Outcome o);

} // namespace obs::checker::detail

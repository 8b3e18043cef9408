// Running one check in a child process of its own, so that a crash or a hang of the effect ends
// the check and not the battery.
#pragma once

#include <functional>
#include <string>

namespace obs::checker::detail {

struct Outcome {
    bool passed = true;
    std::string detail; // the reason of a failure, or the figures of a pass
};

// Runs `body` in a forked child and brings its outcome back through a pipe. A child that dies
// by a signal, exits without reporting or outlives `timeoutSeconds` fails with the cause.
Outcome runIsolated(const std::function<Outcome()>& body, double timeoutSeconds);

} // namespace obs::checker::detail

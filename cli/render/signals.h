// The interrupt of a render: SIGINT, SIGTERM or SIGHUP (Ctrl-C, a batch scheduler's cancel or
// time limit, a closed terminal) stop it; a second one ends the process at once.
#pragma once

#include <atomic>
#include <csignal>
#include <iterator>
#include <string>

namespace obs::cli {

// Set by the first signal; the host's iterate and blur poll it and answer ErrInterrupted, and
// the reads look at it between bands of rows.
extern std::atomic<bool> gInterrupt;
// The writes' cancel flag: set with the interrupt, and when a frame before them has failed, so
// that frames still encoding after the one that stops the job are not put in place.
extern std::atomic<bool> gStopWrites;

// While alive, the stop signals set the flags above (all three cleared as it starts); a signal
// ignored by whoever started us (nohup's SIGHUP) stays ignored.
class InterruptHandler {
public:
    InterruptHandler();
    ~InterruptHandler();
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[std::size(kSignals)]{};
};

// Prints "interrupted (SIGxxx)[; what]" and returns 128 + the signal that stopped the render,
// as a shell reports a process that signal ended.
int stopped(const std::string& what);

} // namespace obs::cli

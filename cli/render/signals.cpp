#include "signals.h"

#include "../app.h"
#include "imageio/imageio.h"

namespace obs::cli {

std::atomic<bool> gInterrupt{false};
std::atomic<bool> gStopWrites{false};

namespace {

std::atomic<int> gSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into it");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

// A second signal ends the process whatever it is busy with (a long decode does not poll), by
// its default action once the temporaries of the writes under way are removed.
extern "C" void onInterrupt(int signal) {
    int none = 0;
    gSignal.compare_exchange_strong(none, signal);
    gStopWrites.store(true);
    if (gInterrupt.exchange(true)) {
        imageio::discardTemporaries();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
}

} // namespace

InterruptHandler::InterruptHandler() {
    gInterrupt.store(false);
    gStopWrites.store(false);
    gSignal.store(0);
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], nullptr, &previous_[i]);
        if (previous_[i].sa_handler != SIG_IGN) {
            sigaction(kSignals[i], &sa, nullptr);
        }
    }
}

InterruptHandler::~InterruptHandler() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], &previous_[i], nullptr);
    }
}

int stopped(const std::string& what) {
    const int signal = gSignal.load();
    const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "SIGINT";
    return fail(128 + (signal > 0 ? signal : SIGINT),
                std::string("interrupted (") + name + ")" + (what.empty() ? "" : "; " + what));
}

} // namespace obs::cli

/*
 * Decides how many frames are held at once and runs queued jobs on a set of threads. One mutex
 * guards the queue, the thread list and the stop flag; workers sleep on the condition variable
 * until a job or the stop arrives.
 */
#include "in_flight.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

namespace obs::cli {
namespace {

// Adding half a MiB before the shift rounds to the nearest: 1.5 MiB prints as 2 MiB.
std::string mib(uint64_t bytes) {
    return std::to_string((bytes + (1 << 19)) >> 20) + " MiB";
}

} // namespace

InFlight framesInFlight(uint64_t frameBytes, int cores, uint64_t budgetBytes, int asked) {
    const uint64_t byCores = uint64_t(std::max(cores, 1)) + 2;
    // With 8 cores, 100 MiB frames and a 600 MiB budget, byCores is 10 and byMemory 6, so 6
    // frames.
    const uint64_t byMemory =
        std::max<uint64_t>(1, budgetBytes / std::max<uint64_t>(frameBytes, 1));
    const std::string memory =
        mib(frameBytes) + " a frame, " + mib(budgetBytes) + " for frames in flight";
    InFlight f;
    if (asked > 0) {
        f.capped = uint64_t(asked) > byMemory;
        f.frames = int(std::min(uint64_t(asked), byMemory));
        f.why = f.capped ? "--in-flight asks " + std::to_string(asked) + "; the memory holds " +
                               std::to_string(byMemory) + ": " + memory
                         : "as --in-flight asks";
        return f;
    }
    f.frames = int(std::min(byCores, byMemory));
    f.why = std::to_string(cores) + " cores, " + memory;
    return f;
}

Workers::~Workers() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The lock is released by now, since workers need it to drain the queue and leave.
    for (auto& t : threads_) {
        t.join();
    }
}

void Workers::grow(size_t count) {
    std::lock_guard lock(mu_);
    try {
        while (threads_.size() < count) {
            threads_.emplace_back([this] { loop(); });
        }
    } catch (const std::system_error&) {
        // Fewer threads: jobs wait in the queue for one.
    }
}

void Workers::loop() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Waking to an empty queue means stopping; queued jobs still run first.
            if (queue_.empty()) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Run unlocked, so other workers can take jobs meanwhile.
        job();
    }
}

} // namespace obs::cli

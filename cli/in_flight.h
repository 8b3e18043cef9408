// Several frames of a sequence at once: threads that decode and encode beside the render, and
// how many frames may be held at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/machine.h"

namespace obs::cli {

struct InFlight {
    int frames = 1;
    std::string why;     // for -v
    bool capped = false; // fewer than asked: the memory holds no more
};

// Frames held at once when each holds `frameBytes`: one rendering, one decoding ahead and one
// encode a core behind, as far as `budgetBytes` holds them; at least one. A number `asked` (0:
// none) is taken as far as the memory holds it.
InFlight framesInFlight(uint64_t frameBytes, int cores, uint64_t budgetBytes, int asked = 0);

// Threads that run jobs in the order given; a job's result comes through its future. The
// destructor runs what is queued and joins.
class Workers {
public:
    Workers() = default;
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts threads until there are `count`, or as many as the system gives.
    void grow(size_t count);

    template <class Job> auto submit(Job job) -> std::future<decltype(job())> {
        using R = decltype(job());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        auto result = task->get_future();
        {
            std::lock_guard lock(mu_);
            if (!threads_.empty()) {
                queue_.push_back([task] { (*task)(); });
                wake_.notify_one();
                return result;
            }
        }
        (*task)(); // no thread could be started: the job runs here, in turn
        return result;
    }

private:
    void loop();

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace obs::cli

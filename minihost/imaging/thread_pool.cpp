#include "minihost/imaging/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace obs::minihost::imaging {

namespace {

// One call of run(). Indices are claimed one by one from `next`. `remaining` counts unfinished
// indices plus one pin per thread inside work(); whoever drops it to zero wakes the caller.
struct Job {
    const std::function<void(int64_t)>* body = nullptr;
    int64_t count = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> remaining{0};

    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    std::exception_ptr error; // the first exception a body threw, under doneMutex
};

// Runs claimed indices of `job` until none is left. Returns when this thread can claim no more.
void work(Job& job) {
    for (;;) {
        const int64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) {
            return;
        }
        try {
            (*job.body)(i);
        } catch (...) {
            std::lock_guard lock(job.doneMutex);
            if (!job.error) {
                job.error = std::current_exception();
            }
        }
        // Never the last count: the thread in here holds a pin of its own.
        job.remaining.fetch_sub(1, std::memory_order_acq_rel);
    }
}

} // namespace

struct ThreadPool::State {
    int threads = 1;
    std::mutex mutex;
    std::condition_variable wake;
    // Jobs that may still have unclaimed indices, oldest first. Workers take turns over them so
    // that concurrent callers share the workers.
    std::deque<Job*> jobs;
    size_t turn = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    void workerLoop() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (stopping) {
                return;
            }
            turn = (turn + 1) % jobs.size();
            Job* job = jobs[turn];
            if (job->next.load(std::memory_order_relaxed) >= job->count) {
                // Every index is claimed; the caller removes it when it is done.
                jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(turn));
                continue;
            }
            // The job stays alive while it has remaining indices: its caller waits for them, and
            // this worker claims an index before the count can reach zero.
            job->remaining.fetch_add(1, std::memory_order_relaxed); // pin against completion
            lock.unlock();
            work(*job);
            if (job->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard doneLock(job->doneMutex);
                job->done = true;
                job->doneCv.notify_all();
            }
            lock.lock();
        }
    }
};

ThreadPool::ThreadPool(int threads) : state_(std::make_unique<State>()) {
    if (threads <= 0) {
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }
    threads = std::min(threads, maxThreads());
    state_->threads = threads;
    state_->workers.reserve(static_cast<size_t>(threads - 1));
    try {
        for (int i = 1; i < threads; ++i) {
            state_->workers.emplace_back([s = state_.get()] { s->workerLoop(); });
        }
    } catch (...) {
        // A joinable thread must not be destroyed: stop the ones that did start.
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        for (std::thread& t : state_->workers) {
            t.join();
        }
        throw;
    }
}

int ThreadPool::maxThreads() {
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(256, 4 * hardware);
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    for (std::thread& t : state_->workers) {
        t.join();
    }
}

int ThreadPool::threads() const {
    return state_->threads;
}

void ThreadPool::run(int64_t count, const std::function<void(int64_t)>& body) {
    if (count <= 0) {
        return;
    }
    if (state_->workers.empty() || count == 1) {
        for (int64_t i = 0; i < count; ++i) {
            body(i);
        }
        return;
    }
    Job job;
    job.body = &body;
    job.count = count;
    // One extra count for the caller, so the job cannot complete while it is still queued.
    job.remaining.store(count + 1, std::memory_order_relaxed);
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(&job);
    }
    if (count - 1 >= static_cast<int64_t>(state_->workers.size())) {
        state_->wake.notify_all();
    } else {
        for (int64_t i = 0; i < count - 1; ++i) {
            state_->wake.notify_one();
        }
    }
    work(job);
    {
        // Take the job off the queue before it can go out of scope; a worker that still sees it
        // there pins it first, under this same lock.
        std::lock_guard lock(state_->mutex);
        auto it = std::find(state_->jobs.begin(), state_->jobs.end(), &job);
        if (it != state_->jobs.end()) {
            state_->jobs.erase(it);
        }
    }
    if (job.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        std::unique_lock lock(job.doneMutex);
        job.doneCv.wait(lock, [&] { return job.done; });
    }
    // Whoever set `done` may still hold doneMutex while notifying; taking it once more makes sure
    // it has let go before `job` is destroyed.
    { std::lock_guard lock(job.doneMutex); }
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

} // namespace obs::minihost::imaging

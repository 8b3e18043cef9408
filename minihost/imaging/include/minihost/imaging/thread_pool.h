// The host's one pool of worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace obs::minihost::imaging {

class ThreadPool {
public:
    // threads: 0 for one per hardware thread; 1 runs everything on the calling thread; more
    // than maxThreads() runs maxThreads(). Throws std::system_error when the system will not
    // start the threads (none is left running then).
    explicit ThreadPool(int threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threads() const;

    // 4 per hardware thread, at most 256: beyond the cores more threads only add switching,
    // and a count passed in by a caller must not make thousands of them.
    static int maxThreads();

    // Runs body(i) for every i in [0, count) and returns when all are done. The calling thread
    // takes part, so a call from inside a body cannot deadlock. Several threads may call run()
    // at once; their work shares the workers.
    void run(int64_t count, const std::function<void(int64_t)>& body);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace obs::minihost::imaging

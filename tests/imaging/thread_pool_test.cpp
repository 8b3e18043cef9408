/*
 * Checks ThreadPool, whose run() calls a body once for each index from 0 up to a count and returns
 * when the calls are done. The tests cover the number of calls, inline order with one thread,
 * sharing between workers, nested and simultaneous runs, and exceptions. Bodies may run on several
 * threads at once, so what they share is atomic or locked, except where the pool has one thread.
 */
#include "minihost/imaging/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using obs::minihost::imaging::ThreadPool;

namespace {

// Every index runs exactly once.
void expectEachOnce(ThreadPool& pool, int64_t count) {
    // A count of 0 gives an empty vector, so a body called even once would index out of range.
    std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
    pool.run(count, [&](int64_t i) { hits[static_cast<size_t>(i)].fetch_add(1); });
    for (int64_t i = 0; i < count; ++i) {
        ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "index " << i << " of " << count;
    }
}

TEST(ThreadPool, RunsEveryIndexOnce) {
    for (int threads : {1, 2, 8}) {
        ThreadPool pool(threads);
        // The calling thread is included in the number: a pool of 1 does its work on the caller.
        EXPECT_EQ(pool.threads(), threads);
        for (int64_t count : {0, 1, 2, 7, 1000, 20000}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " indices");
            expectEachOnce(pool, count);
        }
    }
}

TEST(ThreadPool, DefaultIsOnePerHardwareThread) {
    ThreadPool pool;
    // hardware_concurrency() may return 0 when the number is unknown; the pool must then still
    // have one thread.
    EXPECT_EQ(pool.threads(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST(ThreadPool, OneThreadRunsInlineInOrder) {
    ThreadPool pool(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int64_t> order;
    pool.run(50, [&](int64_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        // Needs no lock, because the body runs on the caller, one index after another.
        order.push_back(i);
    });
    ASSERT_EQ(order.size(), 50u);
    for (int64_t i = 0; i < 50; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
}

TEST(ThreadPool, WorkersTakePart) {
    ThreadPool pool(4);
    std::mutex m;
    std::set<std::thread::id> ids;
    // Each index waits a little so that the caller cannot drain the work alone.
    pool.run(64, [&](int64_t) {
        // Sleeps before taking the lock, so that the waits can overlap. One thread alone would
        // need at least 128 ms for the 64 indices.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_GT(ids.size(), 1u);
}

// The outer bodies hold their threads while waiting for inner runs, so a pool that left inner work
// to idle workers would hang. The values i * 100 + j are 0 to 1599 once each, so the sum exposes a
// lost or repeated index.
TEST(ThreadPool, NestedRunDoesNotDeadlock) {
    for (int threads : {1, 2, 6}) {
        ThreadPool pool(threads);
        std::atomic<int64_t> total{0};
        pool.run(16, [&](int64_t i) {
            pool.run(100, [&](int64_t j) { total.fetch_add(i * 100 + j); });
        });
        // Sum of 0 .. 1599.
        EXPECT_EQ(total.load(), 1599 * 1600 / 2) << threads << " threads";
    }
}

TEST(ThreadPool, ConcurrentCallersShareWorkers) {
    ThreadPool pool(4);
    constexpr int Callers = 6;
    std::vector<std::thread> callers;
    // int and not bool: vector<bool> packs its elements into shared words, and callers writing
    // neighbouring ones would race.
    std::vector<int> ok(Callers, 0);
    for (int c = 0; c < Callers; ++c) {
        // Takes c by value, since the loop variable moves on while the thread runs.
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                std::vector<std::atomic<int>> hits(500);
                pool.run(500, [&](int64_t i) { hits[static_cast<size_t>(i)].fetch_add(1); });
                bool all = true;
                for (auto& h : hits) {
                    all = all && h.load() == 1;
                }
                ok[static_cast<size_t>(c)] += all ? 1 : 0;
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    for (int c = 0; c < Callers; ++c) {
        EXPECT_EQ(ok[static_cast<size_t>(c)], 20) << "caller " << c;
    }
}

TEST(ThreadPool, ExceptionReachesCallerAndPoolStaysUsable) {
    ThreadPool pool(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.run(100,
                          [&](int64_t i) {
                              // Counted before the throw, so index 37 is part of the 100 expected
                              // below.
                              ran.fetch_add(1);
                              if (i == 37) {
                                  throw std::runtime_error("body failed");
                              }
                          }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 100); // the other indices still ran
    expectEachOnce(pool, 300);
}

} // namespace

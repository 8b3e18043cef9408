/*
 * Checks iterate(), which calls a per-pixel function over a rectangle of an image on a ThreadPool.
 * Each test fills an IterateJob with probePixel as the function and a Probe as its refcon, runs
 * it, then looks at the returned code and, as needed, at the hit counters, the pixel bytes or the
 * progress reports. The pool's threads share one Probe during a run, so the counters and the flag
 * that probePixel changes through it are atomic. The images, the counters and the Probe must
 * outlive the call, because the job holds bare pointers to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "minihost/imaging/imaging.h"
#include "test_image.h"

using namespace obs::minihost::imaging;
using imaging_test::TestImage;

namespace {

// What the per-pixel function sees, and where it should fail.
struct Probe {
    const LayerImage* dst = nullptr;
    // Null when the job has no source; the function must then be handed a null src as well.
    const LayerImage* src = nullptr;
    std::vector<std::atomic<int>>* hits = nullptr; // per destination pixel
    std::atomic<int> wrongPointers{0};
    // Pixels that answer a code: (x, y, code).
    std::vector<std::array<int32_t, 3>> failAt;
    // The same flag the job watches as its interrupt, so that a run can be stopped from inside
    // itself.
    std::atomic<bool>* interruptAfterRow = nullptr;
    int32_t interruptRow = -1;
};

// The row step is in bytes and the column step in pixels, hence the cast to bytes and back. With
// 37 pixels and 2 of padding a row takes 156 bytes, so pixel (5, 3) lies at byte 3 * 156 + 5 * 4 =
// 488.
Pixel8* pixelOf(const LayerImage& img, int32_t x, int32_t y) {
    return reinterpret_cast<Pixel8*>(reinterpret_cast<unsigned char*>(img.data) +
                                     y * img.rowBytes) +
           x;
}

// Checks the pointers it was given, counts the call, writes the pixel, and last of all decides
// what to return. A pixel that answers a failure code has therefore already been counted and
// written, which the failure test relies on.
int32_t probePixel(void* refcon, int32_t x, int32_t y, Pixel8* src, Pixel8* dst) {
    auto* p = static_cast<Probe*>(refcon);
    if (dst != pixelOf(*p->dst, x, y) ||
        (p->src ? src != pixelOf(*p->src, x, y) : src != nullptr)) {
        p->wrongPointers.fetch_add(1);
    }
    // The counters are packed without row padding, so the index uses the width and not rowBytes:
    // (5, 3) in a 37-pixel row is 3 * 37 + 5 = 116.
    if (p->hits != nullptr) {
        (*p->hits)[static_cast<size_t>(y) * p->dst->width + x].fetch_add(1);
    }
    // A value that depends on the position and the source only.
    const uint8_t s = src ? src->red : 0;
    *dst = Pixel8{static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 3), s,
                  static_cast<uint8_t>(x ^ y)};
    // Every pixel of the row may store the flag again; repeating it changes nothing.
    if (p->interruptAfterRow != nullptr && y == p->interruptRow) {
        p->interruptAfterRow->store(true);
    }
    for (const auto& f : p->failAt) {
        if (f[0] == x && f[1] == y) {
            return f[2];
        }
    }
    return ErrNone;
}

TEST(Iterate, CallsEveryPixelOfTheAreaOnce) {
    struct Case {
        const char* name;
        int32_t w, h, pad;
        // Left, top, right, bottom, with right and bottom exclusive: {5, 3, 30, 20} holds 25 * 17
        // = 425 pixels.
        Rect area;
        bool withSource;
    };
    const Case cases[] = {
        {"whole", 37, 29, 0, {0, 0, 37, 29}, false},
        {"whole, padded, with a source", 37, 29, 2, {0, 0, 37, 29}, true},
        {"inner area", 37, 29, 1, {5, 3, 30, 20}, true},
        {"one column", 37, 29, 0, {36, 0, 37, 29}, false},
        {"tall and narrow: many bands", 3, 20000, 0, {0, 0, 3, 20000}, false},
    };
    for (int threads : {1, 5}) {
        ThreadPool pool(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            // In the padded whole-image case the source rows take 152 bytes and the destination
            // rows 156, so a source pointer worked out with the destination's stride would be
            // counted as wrong.
            TestImage dst(c.w, c.h, c.pad), src(c.w, c.h, 1);
            src.randomize(3);
            // Built at its final size, since atomics can be neither copied nor moved and the
            // vector could not grow later.
            std::vector<std::atomic<int>> hits(static_cast<size_t>(c.w) * c.h);
            Probe probe;
            // record() refers to a member of the image, so this pointer and the job's are the same
            // and hold as long as dst lives.
            probe.dst = &dst.record();
            probe.src = c.withSource ? &src.record() : nullptr;
            probe.hits = &hits;
            IterateJob job;
            job.dst = &dst.record();
            job.src = probe.src;
            job.area = c.area;
            job.refcon = &probe;
            job.fn = probePixel;
            ASSERT_EQ(iterate(job, pool), ErrNone);
            EXPECT_EQ(probe.wrongPointers.load(), 0);
            for (int32_t y = 0; y < c.h; ++y) {
                for (int32_t x = 0; x < c.w; ++x) {
                    const bool in = x >= c.area.left && x < c.area.right && y >= c.area.top &&
                                    y < c.area.bottom;
                    // Pixels outside the area must stay at 0, so a band that spills over an edge
                    // fails as surely as a skipped or repeated pixel.
                    ASSERT_EQ(hits[static_cast<size_t>(y) * c.w + x].load(), in ? 1 : 0)
                        << x << "," << y;
                }
            }
        }
    }
}

// The order of rows, then of columns, decides which code is returned, whatever order the threads
// finish in. Where two pixels fail, the expected winner is listed second in failAt, so taking the
// first entry of the list would give the wrong answer.
TEST(Iterate, ReturnsTheFirstFailureInRowOrder) {
    struct Case {
        const char* name;
        std::vector<std::array<int32_t, 3>> failAt;
        int32_t want;
    };
    // 200 x 400: several bands, so failures land in different ones.
    const Case cases[] = {
        {"one failure", {{10, 300, 77}}, 77},
        {"two in different bands: the earlier row wins", {{5, 390, 11}, {150, 120, 22}}, 22},
        {"two in one row: the left one wins", {{150, 50, 33}, {20, 50, 44}}, 44},
        {"a code of the host's own passes through", {{0, 0, ErrOutOfMemory}}, ErrOutOfMemory},
    };
    for (int threads : {1, 8}) {
        ThreadPool pool(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            TestImage dst(200, 400);
            std::vector<std::atomic<int>> hits(200 * 400);
            Probe probe;
            probe.dst = &dst.record();
            probe.hits = &hits;
            probe.failAt = c.failAt;
            IterateJob job;
            job.dst = &dst.record();
            job.area = Rect{0, 0, 200, 400};
            job.refcon = &probe;
            job.fn = probePixel;
            EXPECT_EQ(iterate(job, pool), c.want);
            // With more threads, other bands may already have run past the failing pixel, so the
            // counters can be predicted only for one thread.
            if (threads == 1) {
                // Nothing after the failing pixel ran.
                int32_t fx = 0, fy = 0;
                // Finds the winning pixel by its code, which works because the codes within a case
                // differ.
                for (const auto& f : c.failAt) {
                    if (f[2] == c.want) {
                        fx = f[0];
                        fy = f[1];
                    }
                }
                for (int32_t y = 0; y < 400; ++y) {
                    for (int32_t x = 0; x < 200; ++x) {
                        // The failing pixel itself counts as run. For the failure at (20, 50),
                        // column 21 of row 50 must be untouched and column 20 must have been
                        // called once.
                        const bool after = y > fy || (y == fy && x > fx);
                        ASSERT_EQ(hits[static_cast<size_t>(y) * 200 + x].load(), after ? 0 : 1)
                            << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(Iterate, StopsWhenInterrupted) {
    for (int threads : {1, 4}) {
        ThreadPool pool(threads);
        {
            // Interrupted before it starts: no pixel runs.
            TestImage dst(100, 100);
            std::vector<std::atomic<int>> hits(100 * 100);
            Probe probe;
            probe.dst = &dst.record();
            probe.hits = &hits;
            std::atomic<bool> stop{true};
            IterateJob job;
            job.dst = &dst.record();
            job.area = Rect{0, 0, 100, 100};
            job.refcon = &probe;
            job.fn = probePixel;
            job.interrupt = &stop;
            EXPECT_EQ(iterate(job, pool), ErrInterrupted);
            int total = 0;
            for (auto& h : hits) {
                total += h.load();
            }
            EXPECT_EQ(total, 0);
        }
        {
            // Interrupted from inside, part-way: it returns early with the interrupt code.
            TestImage dst(64, 4000);
            std::vector<std::atomic<int>> hits(64 * 4000);
            std::atomic<bool> stop{false};
            Probe probe;
            probe.dst = &dst.record();
            probe.hits = &hits;
            probe.interruptAfterRow = &stop;
            // Early among the 4000 rows, so that plenty of work is left to skip once the flag is
            // up.
            probe.interruptRow = 300;
            IterateJob job;
            job.dst = &dst.record();
            job.area = Rect{0, 0, 64, 4000};
            job.refcon = &probe;
            job.fn = probePixel;
            job.interrupt = &stop;
            EXPECT_EQ(iterate(job, pool), ErrInterrupted) << threads << " threads";
            int total = 0;
            for (auto& h : hits) {
                total += h.load();
            }
            // Asks only that some pixels were skipped; how soon a run notices the flag is left
            // open, since threads may finish work they have begun.
            EXPECT_LT(total, 64 * 4000);
        }
    }
}

TEST(Iterate, ReportsProgressOnTheCallingThread) {
    ThreadPool pool(4);
    TestImage dst(500, 900);
    Probe probe;
    probe.dst = &dst.record();
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int64_t> seen;
    bool otherThread = false;
    IterateJob job;
    job.dst = &dst.record();
    // Progress counts rows of the area, not of the image: 900 - 100 = 800.
    job.area = Rect{0, 100, 500, 900};
    job.refcon = &probe;
    job.fn = probePixel;
    job.progress = [&](int64_t done, int64_t total) {
        // The flag and the vector are plain variables without a lock, which is sound only while
        // the callback stays on the calling thread, the very thing recorded here.
        otherThread = otherThread || std::this_thread::get_id() != caller;
        EXPECT_EQ(total, 800);
        seen.push_back(done);
    };
    ASSERT_EQ(iterate(job, pool), ErrNone);
    EXPECT_FALSE(otherThread);
    // Must stop the test when it fails, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 800);
    for (size_t i = 1; i < seen.size(); ++i) {
        // Equal neighbours are allowed; a report may repeat a count but not go back.
        EXPECT_LE(seen[i - 1], seen[i]);
    }
}

// What probePixel writes depends on position and source alone, so any difference comes from how
// the work was shared out. The area leaves a border, and the comparison covers those untouched
// pixels too.
TEST(Iterate, SameBytesAtAnyThreadCount) {
    ThreadPool one(1), many(7);
    TestImage src(300, 500, 1);
    src.randomize(8);
    TestImage a(300, 500), b(300, 500);
    for (auto [pool, img] : {std::pair{&one, &a}, std::pair{&many, &b}}) {
        Probe probe;
        probe.dst = &img->record();
        probe.src = &src.record();
        IterateJob job;
        job.dst = &img->record();
        job.src = &src.record();
        job.area = Rect{3, 4, 290, 480};
        job.refcon = &probe;
        job.fn = probePixel;
        ASSERT_EQ(iterate(job, *pool), ErrNone);
    }
    EXPECT_TRUE(a.bytes() == b.bytes());
}

TEST(Iterate, RefusesBadCallsAndCallsNothing) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers. The second image comes in
        // as a parameter because the job keeps just its address, so it has to live in the loop
        // body until iterate() returns.
        void (*breakJob)(IterateJob&, LayerImage& other);
    };
    const Case cases[] = {
        {"no destination", [](IterateJob& j, LayerImage&) { j.dst = nullptr; }},
        {"no function", [](IterateJob& j, LayerImage&) { j.fn = nullptr; }},
        {"area outside",
         [](IterateJob& j, LayerImage&) {
             // One column too many for the 10-pixel image.
             j.area = Rect{0, 0, 11, 10};
         }},
        {"negative area",
         [](IterateJob& j, LayerImage&) {
             j.area = Rect{-1, 0, 5, 5};
         }},
        {"reversed area",
         [](IterateJob& j, LayerImage&) {
             j.area = Rect{5, 5, 2, 8};
         }},
        {"source of another size",
         [](IterateJob& j, LayerImage& other) {
             // Nine pixels still fit in the 40-byte row, so the mismatch with the 10-pixel
             // destination is the only thing wrong.
             other.width = 9;
             j.src = &other;
         }},
        {"invalid source",
         [](IterateJob& j, LayerImage& other) {
             other.data = nullptr;
             j.src = &other;
         }},
    };
    ThreadPool pool(2);
    for (const Case& c : cases) {
        TestImage dst(10, 10), src(10, 10);
        std::vector<std::atomic<int>> hits(100);
        Probe probe;
        probe.dst = &dst.record();
        probe.hits = &hits;
        IterateJob job;
        job.dst = &dst.record();
        job.area = Rect{0, 0, 10, 10};
        job.refcon = &probe;
        job.fn = probePixel;
        // A copy of the record, so breaking its fields leaves src itself as it was; the pixels are
        // still shared.
        LayerImage other = src.record();
        c.breakJob(job, other);
        EXPECT_EQ(iterate(job, pool), ErrBadCallbackParam) << c.name;
        int total = 0;
        for (auto& h : hits) {
            total += h.load();
        }
        EXPECT_EQ(total, 0) << c.name;
    }
}

} // namespace

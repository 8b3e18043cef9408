// The frame pipeline of `render` with stages that fail or are interrupted at chosen frames: the
// frames retire in order, the first failure ends the job, nothing after it is rendered, and no
// write after it is put in place, however many frames are in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "render/pipeline.h"

namespace {

using obs::cli::FrameRef;
using obs::cli::FrameStages;
using obs::cli::Prepared;
using obs::cli::Slot;
using obs::cli::Stop;
using obs::cli::WriteJob;
using obs::cli::Written;

struct Case {
    const char* name;
    std::vector<int64_t> frames; // each frame's output is out<N>
    size_t inFlight;
    int64_t renderFails = 0; // at this frame (0: none) the render fails
    int64_t writeFails = 0;  // ... its write fails
    int64_t interrupted = 0; // ... the interrupt comes before its render
    int64_t throws = 0;      // ... its render runs out of memory
    std::vector<std::string> lines;
    std::set<int64_t> placed;
    std::optional<int> code; // the Stop's; none when every frame retired
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ScriptedStages final : public FrameStages {
public:
    explicit ScriptedStages(const Case& c) : c_(c) {}

    uint64_t count() const override { return c_.frames.size(); }
    FrameRef frame(uint64_t k) const override {
        const int64_t f = c_.frames[k];
        return {k + 1, f, "in" + std::to_string(f), "out" + std::to_string(f)};
    }
    size_t inFlight() const override { return c_.inFlight; }
    Prepared prepare(const FrameRef&) override {
        const int held = ++held_;
        int seen = mostHeld_.load();
        while (held > seen && !mostHeld_.compare_exchange_weak(seen, held)) {
        }
        return {};
    }
    WriteJob render(Slot& s, Prepared) override {
        const int64_t f = s.ref.frame;
        rendered.push_back(f);
        if (f == c_.throws) {
            throw std::bad_alloc();
        }
        if (f == c_.interrupted) {
            s.stop = Stop{0, "", true};
            return {};
        }
        if (f == c_.renderFails) {
            s.stop = Stop{5, "render failed at frame " + std::to_string(f)};
            return {};
        }
        return [this, f, path = s.ref.outPath] { return write(f, path); };
    }
    void retire(Slot& s, std::optional<Written> w) override {
        --held_;
        std::string text = s.ref.outPath + ": ";
        if (s.stop) {
            text += "stopped";
        } else if (w && w->status.ok()) {
            text += "written";
        } else if (w) {
            s.stop = Stop{3, w->status.message, false, true};
            text += "not written";
        }
        lines.push_back(text);
    }
    void stopWrites() override {
        std::lock_guard lock(mu_);
        stopped_ = true;
        wake_.notify_all();
    }

    std::vector<int64_t> rendered;
    std::vector<std::string> lines;
    std::set<int64_t> placed;
    std::set<std::string> overlapped; // outputs two writes had open at once
    int mostHeld() const { return mostHeld_.load(); }

private:
    // A write of a frame after the one whose write fails finishes only once the job knows it
    // ends, so that it could be put in place only if the stop were not passed on.
    Written write(int64_t f, const std::string& path) {
        Written w;
        std::unique_lock lock(mu_);
        if (!open_.insert(path).second) {
            overlapped.insert(path);
        }
        if (c_.writeFails > 0 && f > c_.writeFails) {
            wake_.wait(lock, [&] { return stopped_; });
        }
        if (f == c_.writeFails) {
            w.status = obs::minihost::Status::error(1, path + ": disk full");
        } else if (stopped_) {
            w.status = obs::minihost::Status::error(ErrInterrupted, "cancelled");
        } else {
            placed.insert(f);
        }
        open_.erase(path);
        return w;
    }

    const Case& c_;
    std::atomic<int> held_{0}, mostHeld_{0};
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::set<std::string> open_;
};

const Case kCases[] = {
    {"AllFramesInOrder",
     {1, 2, 3, 4, 5, 6},
     3,
     0,
     0,
     0,
     0,
     {"out1: written", "out2: written", "out3: written", "out4: written", "out5: written",
      "out6: written"},
     {1, 2, 3, 4, 5, 6},
     std::nullopt},
    {"OneAtATime",
     {1, 2, 3},
     1,
     0,
     0,
     0,
     0,
     {"out1: written", "out2: written", "out3: written"},
     {1, 2, 3},
     std::nullopt},
    {"RenderFailsMidway",
     {1, 2, 3, 4, 5},
     3,
     3,
     0,
     0,
     0,
     {"out1: written", "out2: written", "out3: stopped"},
     {1, 2},
     5},
    {"FirstRenderFails", {1, 2, 3}, 2, 1, 0, 0, 0, {"out1: stopped"}, {}, 5},
    {"WriteFailsWithLaterFramesEncoding",
     {1, 2, 3, 4, 5},
     4,
     0,
     2,
     0,
     0,
     {"out1: written", "out2: not written"},
     {1},
     3},
    {"LastWriteFails",
     {1, 2, 3},
     3,
     0,
     3,
     0,
     0,
     {"out1: written", "out2: written", "out3: not written"},
     {1, 2},
     3},
    {"InterruptedBeforeARender",
     {1, 2, 3, 4, 5, 6},
     2,
     0,
     0,
     4,
     0,
     {"out1: written", "out2: written", "out3: written", "out4: stopped"},
     {1, 2, 3},
     0},
    {"OutOfMemory", {1, 2, 3}, 1, 0, 0, 0, 2, {"out1: written"}, {1}, 5},
    {"AFrameListedTwiceWaitsForItsFirstTime",
     {7, 7, 8, 7},
     3,
     0,
     0,
     0,
     0,
     {"out7: written", "out7: written", "out8: written", "out7: written"},
     {7, 8},
     std::nullopt},
    {"FailureAfterARepeatedFrame",
     {7, 7, 8, 9},
     3,
     8,
     0,
     0,
     0,
     {"out7: written", "out7: written", "out8: stopped"},
     {7},
     5},
};

class FramePipelineCase : public testing::TestWithParam<Case> {};

TEST_P(FramePipelineCase, RetiresInOrderAndStopsAtTheFirstFailure) {
    const Case& c = GetParam();
    ScriptedStages stages(c);
    std::optional<Stop> stop;
    {
        obs::cli::FramePipeline pipeline(stages);
        stop = pipeline.run();
    }
    EXPECT_EQ(stages.lines, c.lines);
    EXPECT_EQ(stages.placed, c.placed);
    ASSERT_EQ(stop.has_value(), c.code.has_value());
    if (stop) {
        EXPECT_EQ(stop->code, *c.code);
        EXPECT_EQ(stop->interrupted, c.interrupted != 0);
    }
    // Renders run in frame order and none after the one that stopped the job.
    ASSERT_FALSE(stages.rendered.empty());
    for (size_t k = 0; k < stages.rendered.size(); ++k) {
        EXPECT_EQ(stages.rendered[k], c.frames[k]);
    }
    for (int64_t last : {c.renderFails, c.interrupted, c.throws}) {
        if (last != 0) {
            EXPECT_EQ(stages.rendered.back(), last);
        }
    }
    EXPECT_LE(stages.mostHeld(), int(c.inFlight));
    EXPECT_TRUE(stages.overlapped.empty()) << *stages.overlapped.begin();
}

INSTANTIATE_TEST_SUITE_P(Stages, FramePipelineCase, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace

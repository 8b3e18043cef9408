// How many frames of a sequence are held at once, from the frame's size, the cores and the
// memory, and what a number the user gives becomes under the same memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "in_flight.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

TEST(InFlightChoice, TheMemoryBoundsTheChoiceAndTheNumberAsked) {
    // A 4K frame: a 3840x2160 input and its output twice, some 95 MiB.
    const uint64_t frame4k = uint64_t(3840) * 2160 * 4 * 3;
    const struct {
        const char* what;
        uint64_t frameBytes;
        int cores;
        uint64_t budget;
        int asked; // 0: the automatic choice
        int frames;
        bool capped;
    } cases[] = {
        {"cores bound the choice", frame4k, 6, 8000 * kMiB, 0, 8, false},
        {"memory bounds the choice", frame4k, 32, 900 * kMiB, 0, 9, false},
        {"too little for one is still one", frame4k, 8, 10 * kMiB, 0, 1, false},
        {"an empty frame", 0, 4, 900 * kMiB, 0, 6, false},
        {"asked within the memory, beyond the cores", frame4k, 2, 8000 * kMiB, 20, 20, false},
        {"asked one", frame4k, 8, 10 * kMiB, 1, 1, false},
        {"asked beyond the memory of a 1800 MiB task", frame4k, 8, 900 * kMiB, 1024, 9, true},
        {"asked beyond a memory that holds none", frame4k, 8, 10 * kMiB, 4, 1, true},
        {"asked exactly what the memory holds", 100 * kMiB, 8, 800 * kMiB, 8, 8, false},
        {"asked one more than the memory holds", 100 * kMiB, 8, 800 * kMiB, 9, 8, true},
    };
    for (const auto& c : cases) {
        const auto f = obs::cli::framesInFlight(c.frameBytes, c.cores, c.budget, c.asked);
        EXPECT_EQ(f.frames, c.frames) << c.what << ": " << f.why;
        EXPECT_EQ(f.capped, c.capped) << c.what << ": " << f.why;
        if (c.capped) {
            EXPECT_EQ(f.why, "--in-flight asks " + std::to_string(c.asked) + "; the memory holds " +
                                 std::to_string(c.frames) + ": " +
                                 std::to_string((c.frameBytes + kMiB / 2) / kMiB) +
                                 " MiB a frame, " + std::to_string(c.budget / kMiB) +
                                 " MiB for frames in flight")
                << c.what;
        }
    }
}

} // namespace

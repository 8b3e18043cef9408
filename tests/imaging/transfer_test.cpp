/*
 * Compares transfer(), which lays a source rectangle over a destination, with four references: a
 * floating-point model, hand-worked pixels, an image rebuilt pixel by pixel, and its own
 * single-threaded result. The model fixes what one pixel must become; the clipping test then
 * builds its expected image from 1 x 1 transfers, so it relies on the other tests for the blending
 * and looks at placement alone. A further test checks that bad arguments give an error and leave
 * the destination's bytes as they were. Pixels are four bytes with alpha first, and random images
 * take fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "minihost/imaging/imaging.h"
#include "test_image.h"

using namespace obs::minihost::imaging;
using imaging_test::TestImage;

namespace {

// Opacity is what the tests vary. A test that needs another mode overwrites transferMode
// afterwards, as the refusal test does.
CompositeMode over(uint8_t opacity = 255) {
    return CompositeMode{TransferModeInFront, 0, opacity, {0, 0, 0}, 0};
}

// Straight-alpha "over" in real numbers: coverage s = sa * opacity / 255, alpha
// s + da (255 - s) / 255, colour the coverage-weighted mean.
struct Exact {
    double alpha, colour[3];
};
// Alphas stay on the 0 to 255 scale. White at alpha 128 over black at alpha 128, full opacity: sa
// = 128, dw = 128 * 127 / 255 = 63.75, alpha 191.75, colour 128 * 255 / 191.75 = 170.2, which
// gives the bytes 192 and 170 of the "half over half" case below.
Exact overExact(const unsigned char* s, const unsigned char* d, double opacity) {
    const double sa = s[0] * opacity / 255.0;
    const double dw = d[0] * (255.0 - sa) / 255.0;
    Exact e{sa + dw, {0, 0, 0}};
    for (int k = 0; k < 3; ++k) {
        // With no coverage at all the mean would be 0 / 0, so colour is defined as 0.
        e.colour[k] = e.alpha > 0 ? (sa * s[1 + k] + dw * d[1 + k]) / e.alpha : 0;
    }
    return e;
}

TEST(Transfer, RoundsTheExactOverFormula) {
    ThreadPool pool(2);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int opacity : {255, 128, 1}) {
        TestImage src(64, 64), dst(64, 64);
        src.randomize(static_cast<uint32_t>(opacity));
        dst.randomize(static_cast<uint32_t>(opacity) + 1);
        // transfer() writes in place, so the model needs this copy of the destination's input.
        const TestImage before = dst;
        ASSERT_EQ(transfer(dst.record(), src.record(), Rect{0, 0, 64, 64}, 0, 0,
                           over(static_cast<uint8_t>(opacity)), pool),
                  ErrNone);
        for (int32_t y = 0; y < 64; ++y) {
            for (int32_t x = 0; x < 64; ++x) {
                const unsigned char *s = src.at(x, y), *d = before.at(x, y), *o = dst.at(x, y);
                // Tested apart from the model: where both alphas are 0 the model says colour 0,
                // but the destination must keep its colour bytes too.
                if (s[0] == 0) {
                    ASSERT_EQ(std::memcmp(o, d, 4), 0) << "alpha 0 leaves the destination";
                    continue;
                }
                // Full opacity is part of the condition, since at 128 an opaque source covers only
                // half and must blend.
                if (s[0] == 255 && opacity == 255) {
                    ASSERT_EQ(std::memcmp(o, s, 4), 0) << "an opaque source replaces it";
                    continue;
                }
                const Exact e = overExact(s, d, opacity);
                // Half a step is the most that rounding to nearest can be off; the small extra
                // absorbs error in the doubles. Colour is held to the mean over the unrounded
                // alpha, so dividing by the rounded alpha byte could fail here.
                const double tol = 0.5 + 1e-9;
                ASSERT_LE(std::abs(o[0] - e.alpha), tol) << x << "," << y;
                for (int k = 0; k < 3; ++k) {
                    ASSERT_LE(std::abs(o[1 + k] - e.colour[k]), tol) << x << "," << y;
                }
            }
        }
    }
}

TEST(Transfer, NamedPixels) {
    struct Case {
        const char* name;
        Pixel8 src, dst;
        uint8_t opacity;
        Pixel8 want;
    };
    // Half over opaque, traced: sa = 128, dw = 255 * 127 / 255 = 127, alpha 255, red 128 * 255 /
    // 255 = 128, blue 127. An opaque source at opacity 128 also has sa = 128, hence its grey of
    // 128.
    const Case cases[] = {
        {"opaque over opaque", {255, 1, 2, 3}, {255, 9, 9, 9}, 255, {255, 1, 2, 3}},
        {"opaque over transparent", {255, 1, 2, 3}, {0, 9, 9, 9}, 255, {255, 1, 2, 3}},
        {"transparent over anything", {0, 1, 2, 3}, {77, 9, 8, 7}, 255, {77, 9, 8, 7}},
        {"half over opaque", {128, 255, 0, 0}, {255, 0, 0, 255}, 255, {255, 128, 0, 127}},
        {"half over transparent keeps its colour",
         {128, 200, 100, 50},
         {0, 9, 9, 9},
         255,
         {128, 200, 100, 50}},
        {"half over half", {128, 255, 255, 255}, {128, 0, 0, 0}, 255, {192, 170, 170, 170}},
        {"opaque at half opacity over opaque",
         {255, 255, 255, 255},
         {255, 0, 0, 0},
         128,
         {255, 128, 128, 128}},
        // Exact colour 125.5, which a reciprocal puts just below the half.
        {"a half step rounds up", {4, 0, 0, 0}, {4, 253, 253, 253}, 255, {8, 126, 126, 126}},
        {"opacity 0 changes nothing", {255, 1, 2, 3}, {50, 9, 8, 7}, 0, {50, 9, 8, 7}},
    };
    ThreadPool pool(1);
    for (const Case& c : cases) {
        TestImage src(1, 1), dst(1, 1);
        src.set(0, 0, c.src.alpha, c.src.red, c.src.green, c.src.blue);
        dst.set(0, 0, c.dst.alpha, c.dst.red, c.dst.green, c.dst.blue);
        ASSERT_EQ(
            transfer(dst.record(), src.record(), Rect{0, 0, 1, 1}, 0, 0, over(c.opacity), pool),
            ErrNone);
        const unsigned char* o = dst.at(0, 0);
        EXPECT_EQ(o[0], c.want.alpha) << c.name;
        EXPECT_EQ(o[1], c.want.red) << c.name;
        EXPECT_EQ(o[2], c.want.green) << c.name;
        EXPECT_EQ(o[3], c.want.blue) << c.name;
    }
}

TEST(Transfer, ClipsAtAnyOrigin) {
    struct Case {
        const char* name;
        Rect srcRect;
        int32_t x, y;
    };
    const int32_t big = std::numeric_limits<int32_t>::max();
    const int32_t small = std::numeric_limits<int32_t>::min();
    const Case cases[] = {
        {"inside", {0, 0, 6, 5}, 2, 3},
        {"negative origin", {0, 0, 6, 5}, -3, -2},
        {"past the far corner", {0, 0, 6, 5}, 7, 8},
        {"covering the destination", {0, 0, 14, 12}, -2, -1},
        {"part of the source", {2, 1, 5, 4}, 1, 1},
        {"part of the source, negative origin", {2, 1, 6, 5}, -1, -2},
        {"wholly left", {0, 0, 6, 5}, -6, 0},
        {"wholly below", {0, 0, 6, 5}, 0, 10},
        {"int32 extremes", {0, 0, 6, 5}, big, small},
        {"just short of the extreme", {0, 0, 6, 5}, small + 1, big - 1},
        {"empty source rectangle", {3, 3, 3, 5}, 0, 0},
    };
    ThreadPool pool(3);
    for (const Case& c : cases) {
        TestImage src(14, 12), dst(10, 10, 2);
        src.randomize(12);
        dst.randomize(13);
        // Starts as the destination, so pixels the source does not reach must come out unchanged.
        TestImage want = dst;
        for (int32_t sy = c.srcRect.top; sy < c.srcRect.bottom; ++sy) {
            for (int32_t sx = c.srcRect.left; sx < c.srcRect.right; ++sx) {
                // Summed in 64 bits because an origin of big plus a column of 5 passes the int32
                // range. With x = -3, columns 0 to 2 land below 0 and are skipped, and column 3
                // lands on 0.
                const int64_t dx = int64_t(c.x) + sx - c.srcRect.left;
                const int64_t dy = int64_t(c.y) + sy - c.srcRect.top;
                if (dx < 0 || dy < 0 || dx >= 10 || dy >= 10) {
                    continue;
                }
                // Per pixel, through the 1 x 1 case the exact test covers.
                TestImage one(1, 1), d(1, 1);
                std::memcpy(one.at(0, 0), src.at(sx, sy), 4);
                std::memcpy(d.at(0, 0), want.at(int32_t(dx), int32_t(dy)), 4);
                ASSERT_EQ(transfer(d.record(), one.record(), Rect{0, 0, 1, 1}, 0, 0, over(), pool),
                          ErrNone);
                std::memcpy(want.at(int32_t(dx), int32_t(dy)), d.at(0, 0), 4);
            }
        }
        ASSERT_EQ(transfer(dst.record(), src.record(), c.srcRect, c.x, c.y, over(), pool), ErrNone)
            << c.name;
        EXPECT_TRUE(dst.bytes() == want.bytes()) << c.name;
    }
}

TEST(Transfer, RefusesBadCallsAndTouchesNothing) {
    struct Case {
        const char* name;
        Rect srcRect;
        int32_t mode;
        int breakWhich; // 0 none, 1 source record, 2 destination record, 3 same storage
    };
    // A reversed rectangle is an error, unlike the empty one in the clipping test, which succeeds
    // and draws nothing.
    const Case cases[] = {
        {"source rectangle outside", {0, 0, 9, 4}, TransferModeInFront, 0},
        {"negative source rectangle", {-1, 0, 4, 4}, TransferModeInFront, 0},
        {"reversed source rectangle", {4, 0, 0, 4}, TransferModeInFront, 0},
        {"unknown mode", {0, 0, 4, 4}, 3, 0},
        {"invalid source", {0, 0, 4, 4}, TransferModeInFront, 1},
        {"invalid destination", {0, 0, 4, 4}, TransferModeInFront, 2},
        {"source and destination share storage", {0, 0, 4, 4}, TransferModeInFront, 3},
    };
    ThreadPool pool(2);
    for (const Case& c : cases) {
        TestImage src(8, 4), dst(8, 4);
        src.randomize(1);
        dst.randomize(2);
        const auto before = dst.bytes();
        // These records are copies, so a case can spoil them while dst still gives access to its
        // own pixels for the comparison.
        LayerImage s = src.record(), d = dst.record();
        if (c.breakWhich == 1) {
            s.data = nullptr;
        } else if (c.breakWhich == 2) {
            d.height = 0;
        } else if (c.breakWhich == 3) {
            s = d;
        }
        CompositeMode m = over();
        m.transferMode = c.mode;
        // A 4 x 4 rectangle at (1, 0) fits the 8 x 4 destination, so a call wrongly let through
        // would have pixels to draw.
        EXPECT_EQ(transfer(d, s, c.srcRect, 1, 0, m, pool), ErrBadCallbackParam) << c.name;
        EXPECT_TRUE(dst.bytes() == before) << c.name;
    }
}

TEST(Transfer, SameBytesAtAnyThreadCount) {
    ThreadPool one(1), many(6);
    // At 200 even opaque source pixels have to be blended, while at 255 they replace the
    // destination.
    for (uint8_t opacity : {uint8_t(255), uint8_t(200)}) {
        TestImage src(700, 300);
        src.randomize(41);
        TestImage a(650, 340, 3);
        a.randomize(42);
        // Copied after randomizing, so both runs start from equal bytes. At x = -20 the 700
        // columns are clipped on both sides of the 650, and rows 0 to 29 and 330 to 339 stay
        // untouched.
        TestImage b = a;
        ASSERT_EQ(
            transfer(a.record(), src.record(), Rect{0, 0, 700, 300}, -20, 30, over(opacity), one),
            ErrNone);
        ASSERT_EQ(
            transfer(b.record(), src.record(), Rect{0, 0, 700, 300}, -20, 30, over(opacity), many),
            ErrNone);
        EXPECT_TRUE(a.bytes() == b.bytes());
    }
}

} // namespace

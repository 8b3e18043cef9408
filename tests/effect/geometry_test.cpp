/*
 * Checks the effect's geometry against fixed expected numbers: the size and origin of the output
 * buffer, the blur margins, the saturating conversions to int32_t, and the layer position that an
 * output pixel samples. The frame tests fill a ParamsFixture, call FrameSetup directly with its
 * pointer array and read the result from an EffectOutput, so no host is loaded. The other tests
 * call the arithmetic helpers on their own. Tests share nothing but two constant scales.
 */
#include "effect/geometry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "effect/sampler.h"
#include "effect_fixture.h"

namespace {

// One layer, light and scale with the output expected for it. Projection and softness are in plain
// units and become 16.16 in the test. The origin is where the layer's top left corner lies in the
// output, so it is negative when the output starts inside the layer.
struct FrameCase {
    const char* what;
    int32_t w, h;
    double lx, ly;
    double projection, softness;
    bool shadowOnly;
    Rational dsX, dsY;
    int32_t outW, outH, originX, originY;
};

class FrameSetupTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameSetupTable, SizesAndPlacesTheOutput) {
    const FrameCase& c = GetParam();
    ParamsFixture p;
    p.layer().width = c.w;
    p.layer().height = c.h;
    p.light(c.lx, c.ly);
    p.projectionDistance() = FixedFrom(c.projection);
    p.softness() = FixedFrom(c.softness);
    p.shadowOnly() = c.shadowOnly;
    p.resizeLayer() = 1;
    EffectInput in{};
    in.downsampleX = c.dsX;
    in.downsampleY = c.dsY;
    EffectOutput out{};
    // No row expects -7, so a field that FrameSetup leaves unwritten fails its comparison.
    out.width = out.height = out.originX = out.originY = -7;
    EXPECT_EQ(ErrNone, FrameSetup(&in, &out, p.array()));
    EXPECT_EQ(c.outW, out.width);
    EXPECT_EQ(c.outH, out.height);
    EXPECT_EQ(c.originX, out.originX);
    EXPECT_EQ(c.originY, out.originY);
}

constexpr Rational kFull{1, 1};
constexpr Rational kHalf{1, 2};

// With the light at x = -50 and projection 50, the layer's edges 0 and 100 project to 50 and 250.
// Shadow only starts at 47 (origin -47) and is 209 wide, ending at 256; with the layer kept, the
// output starts at -1 and is 257 wide. Distances 75 and 100 give the same size, which pins the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Examples, FrameSetupTable,
    ::testing::Values(
        FrameCase{"light 25,25 pd 10", 100, 100, 25, 25, 10, 0, false, kFull, kFull, 117, 117, 5,
                  5},
        FrameCase{"same, shadow only", 100, 100, 25, 25, 10, 0, true, kFull, kFull, 117, 117, 5, 5},
        FrameCase{"softness 4 only", 100, 100, 25, 25, 0, 4, false, kFull, kFull, 112, 112, 4, 4},
        FrameCase{"softness 4 at half", 100, 100, 25, 25, 0, 4, false, kHalf, kHalf, 109, 109, 3,
                  3},
        FrameCase{"pd 100 limited", 100, 100, 25, 25, 100, 0, false, kFull, kFull, 415, 415, 80,
                  80},
        FrameCase{"pd 75", 100, 100, 25, 25, 75, 0, false, kFull, kFull, 415, 415, 80, 80},
        FrameCase{"wide layer", 200, 100, 50, 25, 10, 0, false, kFull, kFull, 228, 117, 8, 5},
        FrameCase{"light left outside", 100, 100, -50, 50, 50, 0, false, kFull, kFull, 257, 209, 1,
                  53},
        FrameCase{"same, shadow only", 100, 100, -50, 50, 50, 0, true, kFull, kFull, 209, 209, -47,
                  53},
        FrameCase{"cut to 30000", 20000, 20000, 0, 0, 100, 0, false, kFull, kFull, 30000, 30000, 5,
                  5},
        FrameCase{"wider than the cut", 30001, 100, 0, 0, 10, 0, false, kFull, kFull, 30001, 100, 0,
                  0},
        FrameCase{"reference 4K workload", 3840, 2160, 960, 540, 30, 20, false, kFull, kFull, 5536,
                  3136, 429, 249},
        // A denominator of 0 names no scale: it counts as full resolution.
        FrameCase{"zero denominator", 100, 100, 25, 25, 0, 4, false, Rational{1, 0}, Rational{1, 0},
                  112, 112, 4, 4}));

TEST(FrameSetup, KeepsTheLayerSizeWhenNothingGrows) {
    struct Case {
        const char* what;
        Fixed opacity, projection, softness;
        int32_t resize;
    } cases[] = {
        {"resize off", 0x8000, 0x320000, 0x140000, 0},
        {"opacity 0", 0, 0x320000, 0x140000, 1},
        {"no projection, no softness", 0x8000, 0, 0, 1},
    };
    // Where resizing is off or opacity is 0, the projection of 50 and softness of 20 stay set, so
    // the named condition alone has to stop the growth.
    for (const Case& c : cases) {
        ParamsFixture p;
        p.opacity() = c.opacity;
        p.projectionDistance() = c.projection;
        p.softness() = c.softness;
        p.resizeLayer() = c.resize;
        EffectInput in{};
        in.downsampleX = in.downsampleY = kFull;
        EffectOutput out{};
        FrameSetup(&in, &out, p.array());
        EXPECT_EQ(100, out.width) << c.what;
        EXPECT_EQ(100, out.height) << c.what;
        EXPECT_EQ(0, out.originX) << c.what;
        EXPECT_EQ(0, out.originY) << c.what;
    }
}

TEST(FrameSetup, HugeOriginsAndMarginsSaturateInsteadOfOverflowing) {
    ParamsFixture p;
    p.layer().width = 20000;
    p.layer().height = 20000;
    // 30000 in 16.16 is 1966080000, which still fits in 32 bits, so the light reaches FrameSetup
    // intact.
    p.light(30000, 30000);
    p.projectionDistance() = FixedFrom(100);
    p.softness() = FixedFrom(100);
    p.resizeLayer() = 1;
    EffectInput in{};
    in.downsampleX = Rational{INT32_MAX, 1};
    in.downsampleY = Rational{INT32_MIN, 1};
    EffectOutput out{};
    EXPECT_EQ(ErrNone, FrameSetup(&in, &out, p.array()));
    EXPECT_GE(out.width, 20000);
    EXPECT_LE(out.width, 30000);
}

// The radius is softness / 2 times the scale, and the margin is floor(radius) + 1: softness 3
// gives 1.5 and 2. The negative scale tells floor from truncation: -2.5 gives -3 + 1 = -2, where
// truncation would give -1.
TEST(BlurMargins, RadiusKeepsItsFractionAndTheMarginUsesFloor) {
    struct Case {
        double softness;
        Rational dsX, dsY;
        double rx, ry;
        int32_t padX, padY;
    } cases[] = {
        {10, kFull, kFull, 5.0, 5.0, 6, 6},
        {10, kHalf, kFull, 2.5, 5.0, 3, 6},
        {3, kFull, kFull, 1.5, 1.5, 2, 2},
        {4, kFull, kFull, 2.0, 2.0, 3, 3},
        {0, kFull, kFull, 0.0, 0.0, 1, 1},
        {20, kFull, kFull, 10.0, 10.0, 11, 11},
        {10, Rational{-1, 2}, kFull, -2.5, 5.0, -2, 6},
    };
    for (const auto& c : cases) {
        const BlurMargins m = ComputeBlurMargins(c.dsX, c.dsY, FixedFrom(c.softness));
        EXPECT_DOUBLE_EQ(c.rx, m.blurRadiusX) << c.softness;
        EXPECT_DOUBLE_EQ(c.ry, m.blurRadiusY) << c.softness;
        EXPECT_EQ(c.padX, m.padX) << c.softness;
        EXPECT_EQ(c.padY, m.padY) << c.softness;
    }
}

// -2147483648.5 is out of range for floor but truncates to INT32_MIN itself. NaN has no integer
// value, so its result is pinned to INT32_MIN.
TEST(Conversions, SaturateAtTheEndsOfInt32) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double v;
        int32_t trunc, floor;
    } cases[] = {
        {-4.9, -4, -5},
        {4.9, 4, 4},
        {2147483647.5, INT32_MAX, INT32_MAX},
        {1e12, INT32_MAX, INT32_MAX},
        {-2147483648.5, INT32_MIN, INT32_MIN},
        {-1e12, INT32_MIN, INT32_MIN},
        {nan, INT32_MIN, INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.trunc, TruncToInt32Saturated(c.v)) << c.v;
        EXPECT_EQ(c.floor, FloorToInt32Saturated(c.v)) << c.v;
    }
}

// The sample lies at coord + (light - coord) * fraction + offset: with fraction 0.1, pixel 100
// gives 100 - 7.5 = 92.5. The offset is added unscaled, so pixel 10 with offset 3 gives 10 + 1.5 +
// 3 = 14.5.
TEST(SampleCoordinate, MatchesTheWorkedPositions) {
    const float fraction = static_cast<float>(FixedFrom(10) * (1.0 / 65536.0) * 0.01);
    struct Case {
        float light, fraction;
        int32_t coord;
        Fixed offset;
        double expected;
    } cases[] = {
        {25.0f, fraction, 100, 0, 92.5},
        {25.0f, fraction, 0, 0, 2.5},
        {25.0f, fraction, 10, 3 * 65536, 14.5},
        {25.0f, 0.0f, 7, 0, 7.0},    // no projection: the pixel itself
        {25.0f, 1.0f, 7, 0, 25.0},   // full projection: the light itself
        {40.0f, 0.37f, 40, 0, 40.0}, // a pixel at the light samples itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<Fixed>(c.expected * 65536.0),
                  SampleCoordinate(c.light, c.fraction, c.coord, c.offset))
            << c.coord;
    }
}

// A 16.16 position must stay below 32768 pixels. In the last check 30000 and an offset just under
// 32768 each fit, but their sum does not.
TEST(SampleCoordinate, PositionsBeyond32BitsSaturate) {
    EXPECT_EQ(INT32_MAX, SampleCoordinate(1e9f, 0.5f, 0, 0));
    EXPECT_EQ(INT32_MIN, SampleCoordinate(-1e9f, 0.5f, 0, 0));
    EXPECT_EQ(INT32_MAX, SampleCoordinate(0.0f, 0.0f, 30000, INT32_MAX));
}

} // namespace

/*
 * Tests the in-place blur against a floating-point Gaussian and for the rules around it: how far
 * it spreads, which channels it may write, and what it returns for bad or interrupted calls. A
 * call blurs along one axis, so a two-dimensional blur is two calls on the same image, the second
 * reading the result of the first. Expected values and copies for comparison are therefore taken
 * before the call. Further tests demand identical bytes at different thread counts and from the
 * baseline and AVX2 kernels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "minihost/imaging/blur_plan.h"
#include "minihost/imaging/imaging.h"
#include "test_image.h"

using namespace obs::minihost::imaging;
using imaging_test::TestImage;

namespace {

// Largest differences allowed from an exact Gaussian of sigma radius / 3 (levels of 255, on
// 9-pixel features with sharp edges): three extended boxes approximate its bell to about 1 % of a
// step per edge, several edges under one kernel add up, and the rounding adds under one level.
// A sigma off by a quarter already misses by more than twice this.
constexpr double MaxAlphaError = 7.0;
constexpr double MaxColourError = 7.0;

// Exact Gaussian along one axis, beyond the image transparent, colour weighted by alpha;
// results in 0..255 before rounding.
struct Blurred {
    // Stored row by row, index y * w + x. The colours are already divided by the blurred alpha, so
    // they compare directly with bytes 1 to 3 of a pixel.
    std::vector<double> a, c[3];
};

Blurred gaussian(const TestImage& img, double sigma, bool horizontal) {
    // At 6 sigma the weight has dropped to exp(-18), about 1.5e-8 of the centre, so cutting the
    // bell there costs nothing visible. Sigma 1 gives reach 7 and 15 weights.
    const int reach = static_cast<int>(std::ceil(6 * sigma)) + 1;
    std::vector<double> kernel(2 * static_cast<size_t>(reach) + 1);
    double sum = 0;
    for (int k = -reach; k <= reach; ++k) {
        // Stores the weight and adds it to the sum in one step; index reach is the centre, k = 0.
        sum += kernel[static_cast<size_t>(k + reach)] = std::exp(-k * k / (2 * sigma * sigma));
    }
    for (double& k : kernel) {
        k /= sum;
    }
    const int32_t w = img.width(), h = img.height();
    Blurred out;
    out.a.assign(static_cast<size_t>(w) * h, 0);
    for (auto& c : out.c) {
        c.assign(static_cast<size_t>(w) * h, 0);
    }
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            double a = 0, c[3] = {0, 0, 0};
            for (int k = -reach; k <= reach; ++k) {
                const int32_t sx = horizontal ? x + k : x, sy = horizontal ? y : y + k;
                // The weights were normalised over the full kernel, so a skipped sample lowers the
                // alpha instead of being shared out among the rest. That is what makes the outside
                // count as transparent.
                if (sx < 0 || sy < 0 || sx >= w || sy >= h) {
                    continue;
                }
                const unsigned char* p = img.at(sx, sy);
                const double wk = kernel[static_cast<size_t>(k + reach)];
                a += wk * p[0];
                for (int j = 0; j < 3; ++j) {
                    // Weighting by alpha keeps hidden colours out of the mean. With equal weights
                    // of 0.5, colour 200 at alpha 255 and colour 90 at alpha 0 give c = 25500 and
                    // a = 127.5, so 200 again.
                    c[j] += wk * p[0] * p[1 + j];
                }
            }
            const size_t i = static_cast<size_t>(y) * w + x;
            out.a[i] = a;
            for (int j = 0; j < 3; ++j) {
                // With no coverage the division would be 0 / 0, a NaN; black is stored instead.
                out.c[j][i] = a > 0 ? c[j] / a : 0;
            }
        }
    }
    return out;
}

// A layer in a transparent margin: soft-edged blocks of colour, some half transparent, and
// a few single pixels.
TestImage shapes(int32_t w, int32_t h, int32_t margin) {
    TestImage img(w, h);
    for (int32_t y = margin; y < h - margin; ++y) {
        for (int32_t x = margin; x < w - margin; ++x) {
            // Cells of 9 by 7 pixels in a diagonal pattern, one in three empty. Pixel (10, 0) has
            // 1 + 0 = 1, so it belongs to a block, and its odd column makes it opaque.
            const bool block = (x / 9 + y / 7) % 3 != 0;
            const uint8_t a = !block ? 0 : (x / 9) % 2 ? 255 : 120;
            // The red ramp wraps at x = 52 (260 becomes 4), which adds a sharp colour edge inside
            // a block. Empty cells still carry colour bytes at alpha 0, which must not leak into
            // their neighbours.
            img.set(x, y, a, static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 3),
                    static_cast<uint8_t>(block ? 200 : 17));
        }
    }
    img.set(margin, margin, 255, 255, 255, 255);
    return img;
}

TEST(Blur, CloseToAnExactGaussian) {
    ThreadPool pool(3);
    for (double radius : {1.0, 2.5, 4.9, 10.0, 17.3}) {
        for (bool horizontal : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "radius " << radius << (horizontal ? " horizontal" : " vertical"));
            // As wide as the blur may spread, so soft edges fit into the image: radius 17.3 gives
            // margin 18 and an image of 96 by 86.
            const int32_t margin = static_cast<int32_t>(std::floor(radius)) + 1;
            TestImage img = shapes(60 + 2 * margin, 50 + 2 * margin, margin);
            // Has to come before the blur, which overwrites its own input.
            const Blurred want = gaussian(img, radius / 3.0, horizontal);
            const int32_t flags =
                BlurChannelsAll | (horizontal ? BlurFlagHorizontal : BlurFlagVertical);
            ASSERT_EQ(blur(img.record(), radius, flags, nullptr, pool), ErrNone);
            // Only the largest error of each case is kept, so a bad kernel gives one failure per
            // limit rather than one per pixel.
            double worstA = 0, worstC = 0;
            for (int32_t y = 0; y < img.height(); ++y) {
                for (int32_t x = 0; x < img.width(); ++x) {
                    const size_t i = static_cast<size_t>(y) * img.width() + x;
                    const unsigned char* p = img.at(x, y);
                    worstA = std::max(worstA, std::abs(p[0] - want.a[i]));
                    // Colour is only meaningful where there is some coverage.
                    if (p[0] >= 16) {
                        for (int j = 0; j < 3; ++j) {
                            worstC = std::max(worstC, std::abs(p[1 + j] - want.c[j][i]));
                        }
                    }
                }
            }
            EXPECT_LE(worstA, MaxAlphaError);
            EXPECT_LE(worstC, MaxColourError);
        }
    }
}

TEST(Blur, SinglePixelSpreadsAtMostFloorRadiusPlusOne) {
    ThreadPool pool(2);
    for (double radius : {0.2, 0.5, 1.0, 1.5, 2.0, 2.99, 3.0, 4.9, 7.5, 10.0, 10.5, 33.3, 50.0}) {
        for (bool horizontal : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "radius " << radius << (horizontal ? " horizontal" : " vertical"));
            const int32_t bound = static_cast<int32_t>(std::floor(radius)) + 1;
            // Leaves bound + 20 pixels on either side of the centre, so a spread that is too wide
            // shows up instead of being cut off at the image edge. Radius 10 gives bound 11, n =
            // 63 and centre 31.
            const int32_t n = 2 * bound + 41, centre = n / 2;
            TestImage img(horizontal ? n : 3, horizontal ? 3 : n);
            const int32_t cx = horizontal ? centre : 1, cy = horizontal ? 1 : centre;
            img.set(cx, cy, 255, 255, 255, 255);
            const int32_t flags =
                BlurChannelsAlpha | (horizontal ? BlurFlagHorizontal : BlurFlagVertical);
            ASSERT_EQ(blur(img.record(), radius, flags, nullptr, pool), ErrNone);
            // Stays at -1 if no alpha is left at all, which the check for at least 0 below
            // reports.
            int32_t furthest = -1;
            for (int32_t i = 0; i < n; ++i) {
                const unsigned char* p = horizontal ? img.at(i, 1) : img.at(1, i);
                if (p[0] != 0) {
                    furthest = std::max(furthest, std::abs(i - centre));
                }
            }
            EXPECT_LE(furthest, bound);
            EXPECT_GE(furthest, 0);
            if (radius >= 1.5) {
                // Wide enough for a visible spread (sigma 0.5: a neighbour gets 0.1 of it).
                EXPECT_GT(furthest, 0);
                EXPECT_LT(img.at(cx, cy)[0], 255);
            }
        }
    }
}

TEST(Blur, ChangesOnlyTheMaskedChannels) {
    ThreadPool pool(2);
    struct Case {
        // Bit k stands for byte k of a pixel: 1 alpha, 2 red, 4 green, 8 blue.
        int32_t mask;
        bool alphaMayChange, colourMayChange;
    };
    const Case cases[] = {{BlurChannelsAlpha, true, false},
                          {BlurChannelsAll, true, true},
                          {2 | 8, false, true}}; // red and blue, by alpha weights
    for (const Case& c : cases) {
        for (int32_t axis : {BlurFlagHorizontal, BlurFlagVertical}) {
            SCOPED_TRACE(testing::Message() << "mask " << c.mask << " axis " << axis);
            TestImage img(40, 30, 2);
            // Noise rather than a flat image, because the test also demands that each masked
            // channel does change somewhere.
            img.randomize(9);
            const TestImage before = img;
            ASSERT_EQ(blur(img.record(), 3.0, c.mask | axis, nullptr, pool), ErrNone);
            bool changed[4] = {false, false, false, false};
            for (int32_t y = 0; y < 30; ++y) {
                for (int32_t x = 0; x < 40; ++x) {
                    for (int k = 0; k < 4; ++k) {
                        changed[k] = changed[k] || img.at(x, y)[k] != before.at(x, y)[k];
                    }
                }
            }
            for (int k = 0; k < 4; ++k) {
                // Mask 10 is binary 1010, so channels 1 and 3 must differ from the copy and 0 and
                // 2 must not.
                const bool masked = (c.mask >> k) & 1;
                EXPECT_EQ(changed[k], masked) << "channel " << k;
            }
            // Row padding is never written.
            for (int32_t y = 0; y < 30; ++y) {
                // Rows hold 42 pixels, 40 of them image, so the padding is bytes 160 to 167.
                for (int32_t i = 40 * 4; i < 42 * 4; ++i) {
                    ASSERT_EQ(img.row(y)[i], imaging_test::PadByte);
                }
            }
        }
    }
}

TEST(Blur, TransparentSurroundingsDoNotDarkenOrTint) {
    // An opaque orange block in a margin whose transparent pixels hold green colour bytes.
    TestImage img(40, 40);
    for (int32_t y = 0; y < 40; ++y) {
        for (int32_t x = 0; x < 40; ++x) {
            const bool inside = x >= 12 && x < 28 && y >= 12 && y < 28;
            img.set(x, y, inside ? 255 : 0, inside ? 250 : 0, inside ? 120 : 255, inside ? 5 : 0);
        }
    }
    ThreadPool pool(2);
    // Radius 9 spreads at most 10 pixels. The block covers 12 to 27 on both axes, so its soft edge
    // stays within 2 to 37 and is not cut off.
    ASSERT_EQ(blur(img.record(), 9.0, BlurChannelsAll | BlurFlagHorizontal, nullptr, pool),
              ErrNone);
    ASSERT_EQ(blur(img.record(), 9.0, BlurChannelsAll | BlurFlagVertical, nullptr, pool), ErrNone);
    int soft = 0;
    for (int32_t y = 0; y < 40; ++y) {
        for (int32_t x = 0; x < 40; ++x) {
            const unsigned char* p = img.at(x, y);
            if (p[0] == 0) {
                EXPECT_EQ(p[1] | p[2] | p[3], 0) << "transparent pixels are transparent black";
                continue;
            }
            soft += p[0] < 255;
            // Exact equality is fair here: the alpha-weighted mean of a single colour is that
            // colour, however low the coverage. A little of the green, or a mean not divided by
            // alpha, would shift it.
            EXPECT_EQ(p[1], 250) << x << "," << y;
            EXPECT_EQ(p[2], 120) << x << "," << y;
            EXPECT_EQ(p[3], 5) << x << "," << y;
        }
    }
    EXPECT_GT(soft, 100); // the edge did soften
}

TEST(Blur, SameBytesAtAnyThreadCount) {
    ThreadPool one(1), many(7);
    for (int32_t mask : {BlurChannelsAlpha, BlurChannelsAll}) {
        for (double radius : {0.7, 6.0, 21.4}) {
            TestImage a(333, 127, 1);
            a.randomize(31);
            // Copied before the first blur, so both images start from the same noise. They then go
            // through both axes separately, and a difference from the first pass can carry into
            // the second.
            TestImage b = a;
            for (int32_t axis : {BlurFlagHorizontal, BlurFlagVertical}) {
                ASSERT_EQ(blur(a.record(), radius, mask | axis, nullptr, one), ErrNone);
                ASSERT_EQ(blur(b.record(), radius, mask | axis, nullptr, many), ErrNone);
            }
            EXPECT_TRUE(a.bytes() == b.bytes()) << "mask " << mask << " radius " << radius;
        }
    }
}

TEST(Blur, BaselineAndAvx2KernelsGiveTheSameBytes) {
    // Asks the processor at run time. Forcing the AVX2 kernel without this check could end the
    // test program with an illegal instruction.
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    using obs::minihost::imaging::blurdetail::blurWith;
    using obs::minihost::imaging::blurdetail::KernelChoice;
    ThreadPool pool(3);
    // The casts give the list one element type, which the loop needs to deduce it. Mask 4 is green
    // alone, so alpha serves as weight but is not written.
    for (int32_t mask : {int32_t(BlurChannelsAlpha), int32_t(BlurChannelsAll), int32_t(4)}) {
        for (double radius : {0.9, 4.2, 13.0, 50.0}) {
            // Neither 257 nor 131 is a multiple of 8, the number of four-byte pixels in an AVX2
            // register, so leftover pixels are compared too.
            TestImage a(257, 131, 1);
            a.randomize(37);
            TestImage b = a;
            for (int32_t axis : {BlurFlagHorizontal, BlurFlagVertical}) {
                ASSERT_EQ(blurWith(a.record(), radius, mask | axis, nullptr, KernelChoice::Baseline,
                                   pool),
                          ErrNone);
                ASSERT_EQ(
                    blurWith(b.record(), radius, mask | axis, nullptr, KernelChoice::Avx2, pool),
                    ErrNone);
            }
            EXPECT_TRUE(a.bytes() == b.bytes()) << "mask " << mask << " radius " << radius;
        }
    }
}

TEST(Blur, RadiusZeroLeavesTheImage) {
    ThreadPool pool(2);
    TestImage img(20, 10);
    img.randomize(2);
    const auto before = img.bytes();
    // Zero is a valid radius that succeeds without changing a byte, unlike the negative one
    // refused below.
    EXPECT_EQ(blur(img.record(), 0.0, BlurChannelsAll | BlurFlagVertical, nullptr, pool), ErrNone);
    EXPECT_TRUE(img.bytes() == before);
}

TEST(Blur, RefusesBadCallsAndTouchesNothing) {
    struct Bad {
        const char* name;
        double radius;
        int32_t flags;
        bool badImage;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row breaks one rule and keeps the others, so a refusal can be traced to that rule. NaN
    // needs its own row because ordered comparisons with it are false, and a plain test for radius
    // < 0 would let it through.
    const Bad bad[] = {
        {"no axis", 3, BlurChannelsAll, false},
        {"both axes", 3, BlurChannelsAll | BlurFlagHorizontal | BlurFlagVertical, false},
        {"no channel", 3, BlurFlagHorizontal, false},
        {"unknown bit", 3, BlurChannelsAlpha | BlurFlagHorizontal | 0x100, false},
        {"negative radius", -1, BlurChannelsAlpha | BlurFlagHorizontal, false},
        {"NaN radius", nan, BlurChannelsAlpha | BlurFlagHorizontal, false},
        {"infinite radius", inf, BlurChannelsAlpha | BlurFlagHorizontal, false},
        {"radius over the limit", 20000, BlurChannelsAlpha | BlurFlagHorizontal, false},
        {"invalid image", 3, BlurChannelsAlpha | BlurFlagHorizontal, true},
    };
    ThreadPool pool(2);
    for (const Bad& b : bad) {
        TestImage img(20, 10);
        img.randomize(3);
        const auto before = img.bytes();
        LayerImage rec = img.record();
        if (b.badImage) {
            // Far below the 80 bytes that 20 pixels need. Only the local copy of the record is
            // changed, so the image itself can still be compared afterwards.
            rec.rowBytes = 4;
        }
        EXPECT_EQ(blur(rec, b.radius, b.flags, nullptr, pool), ErrBadCallbackParam) << b.name;
        EXPECT_TRUE(img.bytes() == before) << b.name;
    }
}

TEST(Blur, StopsWhenInterrupted) {
    ThreadPool pool(2);
    TestImage img(50, 50);
    img.randomize(4);
    const auto before = img.bytes();
    // Set before the call, so the result does not depend on timing. The other tests pass a null
    // pointer here and run to the end.
    std::atomic<bool> stop{true};
    EXPECT_EQ(blur(img.record(), 5.0, BlurChannelsAll | BlurFlagHorizontal, &stop, pool),
              ErrInterrupted);
    EXPECT_TRUE(img.bytes() == before); // stopped before the first group
}

} // namespace

/*
 * Checks sample(), which reads one colour at a fractional position by mixing the four surrounding
 * pixels. Most tests go through expectRoundsTo, which compares the result with a double-precision
 * reference; others use an exact integer formula or a table of worked cases. Positions are
 * fixed-point with 16 fractional bits, so 65536 is one pixel and whole numbers fall exactly on
 * pixels. Pixels outside the image count as transparent, which makes the borders fade out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "minihost/imaging/imaging.h"
#include "test_image.h"

using namespace obs::minihost::imaging;
using imaging_test::TestImage;

namespace {

// The mix before rounding, on the 0 to 255 scale.
struct Exact {
    double alpha, colour[3]; // colour meaningful only with alpha > 0
};

// The bilinear mix written out directly in double precision: pixels outside the image are
// transparent, colours weighted by alpha.
Exact reference(const TestImage& img, Fixed fx, Fixed fy) {
    const double x = fx / 65536.0, y = fy / 65536.0;
    // floor and not a cast, which would round toward zero: x = -0.5 must give x0 = -1 and tx =
    // 0.5, so that column 0 gets half the weight.
    const double x0 = std::floor(x), y0 = std::floor(y);
    const double tx = x - x0, ty = y - y0;
    double a = 0, c[3] = {0, 0, 0};
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            const double px = x0 + dx, py = y0 + dy;
            // A skipped neighbour still keeps its share of the weight, so alpha drops while the
            // colour, divided by alpha later, does not.
            if (px < 0 || py < 0 || px >= img.width() || py >= img.height()) {
                continue;
            }
            // The four weights add up to 1, so the alpha sum needs no division.
            const double w = (dx ? tx : 1 - tx) * (dy ? ty : 1 - ty);
            const unsigned char* p = img.at(static_cast<int32_t>(px), static_cast<int32_t>(py));
            a += w * p[0];
            for (int k = 0; k < 3; ++k) {
                c[k] += w * p[0] * p[1 + k];
            }
        }
    }
    Exact e{a, {0, 0, 0}};
    for (int k = 0; k < 3; ++k) {
        // With no alpha at all there is no colour to recover, and dividing would give NaN.
        e.colour[k] = a > 0 ? c[k] / a : 0;
    }
    return e;
}

// Correct rounding: within half a unit of the exact value (a sliver more for double error).
void expectRoundsTo(const TestImage& img, Fixed x, Fixed y) {
    Pixel8 out{};
    // record() is not const because it refills the record kept inside the image; it leaves the
    // pixels alone, so the cast changes nothing a caller can see.
    ASSERT_EQ(sample(out, const_cast<TestImage&>(img).record(), x, y), ErrNone);
    const Exact e = reference(img, x, y);
    const double tol = 0.5 + 1e-9;
    EXPECT_LE(std::abs(out.alpha - e.alpha), tol)
        << "alpha at " << x / 65536.0 << "," << y / 65536.0;
    const uint8_t got[3] = {out.red, out.green, out.blue};
    for (int k = 0; k < 3; ++k) {
        // Goes by the rounded alpha, not the exact one: an exact alpha of 0.4 comes out as 0, and
        // the colour must then be 0 even though the reference still has one.
        if (out.alpha == 0) {
            EXPECT_EQ(got[k], 0) << "a transparent result has colour 0";
        } else {
            EXPECT_LE(std::abs(got[k] - e.colour[k]), tol)
                << "channel " << k + 1 << " at " << x / 65536.0 << "," << y / 65536.0;
        }
    }
}

TEST(Sample, RoundsTheExactBilinearMix) {
    for (int32_t pad : {0, 3}) {
        TestImage img(13, 9, pad);
        // The seed changes with the padding, so the two rounds see different pixels, yet each run
        // of the test repeats them.
        img.randomize(21 + static_cast<uint32_t>(pad));
        std::mt19937 rng(7);
        // Positions over the image and a little beyond every border.
        std::uniform_int_distribution<Fixed> px(-3 << 16, 16 << 16), py(-3 << 16, 12 << 16);
        for (int i = 0; i < 20000; ++i) {
            expectRoundsTo(img, px(rng), py(rng));
        }
    }
}

TEST(Sample, BlocksOfOneAlphaTakeTheirShortcutsCorrectly) {
    // Large regions of each kind, so that most samples have four alike neighbours.
    TestImage img(16, 16);
    // Bands four columns wide. Of the four columns that can be the left neighbour in a band, three
    // have their right neighbour in the same band. In the last band alpha climbs from 40 to 235,
    // so vertical neighbours differ there.
    for (int32_t y = 0; y < 16; ++y) {
        for (int32_t x = 0; x < 16; ++x) {
            // Transparent, opaque, one half-transparent alpha, then alpha varying by row.
            const uint8_t a = x < 4    ? 0
                              : x < 8  ? 255
                              : x < 12 ? 128
                                       : static_cast<uint8_t>(40 + 13 * y);
            img.set(x, y, a, static_cast<uint8_t>(17 * x), static_cast<uint8_t>(15 * y), 99);
        }
    }
    // Starts a full pixel before the image and ends a pixel past it. The steps are odd, so the
    // fraction keeps changing: 0x2B13 is 11027, about 0.17 of a pixel.
    for (Fixed y = -(1 << 16); y < (17 << 16); y += 0x3A71) {
        for (Fixed x = -(1 << 16); x < (17 << 16); x += 0x2B13) {
            expectRoundsTo(img, x, y);
        }
    }
}

// Four neighbours of one alpha: every channel is floor((sum of w c) / 2^32 + 1/2) with the
// weights (2^16 - fx)(2^16 - fy), fx (2^16 - fy), (2^16 - fx) fy and fx fy, worked out here in
// 64-bit integers. The fractions include both sides of 2^15 (where the mix splits them) and the
// channels both extremes, in every arrangement over the four neighbours.
TEST(Sample, OneAlphaMixMatchesTheIntegerFormula) {
    const uint32_t fractions[] = {0, 1, 0x3FFF, 0x7FFF, 0x8000, 0x8001, 0xC000, 0xFFFE, 0xFFFF};
    const uint8_t levels[] = {0, 1, 127, 128, 254, 255};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> any(0, 255);
    TestImage img(2, 2);
    for (int trial = 0; trial < 600; ++trial) {
        // Runs from 1 to 255 and starts over, so 600 trials use each alpha at least twice. It
        // leaves out 0, where the colour would be cleared and the formula would not hold.
        const uint8_t alpha = static_cast<uint8_t>(1 + trial % 255);
        uint8_t c[4][3];
        for (int n = 0; n < 4; ++n) {
            for (int k = 0; k < 3; ++k) {
                // The first trials walk the extremes, the rest are random.
                c[n][k] = trial < 216 ? levels[(trial / (n == 0   ? 1
                                                         : n == 1 ? 6
                                                                  : 36)) %
                                               6]
                                      : static_cast<uint8_t>(any(rng));
                // Each channel is the complement of the one before, for example 1, 254, 1, so the
                // channels of a pixel pull in opposite directions. It reads the value just set for
                // k - 1, so k has to go upwards.
                if (trial < 216 && k > 0) {
                    c[n][k] = static_cast<uint8_t>(255 - c[n][k - 1]);
                }
            }
            // Neighbours are numbered left to right, then down; the weights below must be listed
            // in the same order.
            img.set(n % 2, n / 2, alpha, c[n][0], c[n][1], c[n][2]);
        }
        // Both coordinates stay below 1, so the four neighbours are exactly the four pixels of
        // this image.
        for (uint32_t fx : fractions) {
            for (uint32_t fy : fractions) {
                Pixel8 out{};
                ASSERT_EQ(sample(out, img.record(), Fixed(fx), Fixed(fy)), ErrNone);
                // The products need 64 bits: with both fractions 0 the first weight is 2^32. The
                // four weights add up to 2^32.
                const uint64_t w[4] = {(65536 - fx) * uint64_t(65536 - fy),
                                       fx * uint64_t(65536 - fy), (65536 - fx) * uint64_t(fy),
                                       fx * uint64_t(fy)};
                const uint8_t got[3] = {out.red, out.green, out.blue};
                EXPECT_EQ(out.alpha, alpha);
                for (int k = 0; k < 3; ++k) {
                    // Starts at half of 2^32, so that the shift rounds to nearest with halves
                    // going up. Levels 0 and 1 mixed at fx = 0x8000, fy = 0 give 2^31 + 2^31 =
                    // 2^32, which shifts down to 1.
                    uint64_t sum = uint64_t(1) << 31;
                    for (int n = 0; n < 4; ++n) {
                        sum += w[n] * c[n][k];
                    }
                    EXPECT_EQ(got[k], sum >> 32) << "channel " << k + 1 << ", trial " << trial
                                                 << ", fx " << fx << ", fy " << fy;
                }
            }
        }
    }
}

// The last column and row matter as well: their missing neighbours have weight 0 and must not
// disturb the result.
TEST(Sample, WholeNumbersGiveThePixel) {
    TestImage img(7, 5, 1);
    img.randomize(5);
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 7; ++x) {
            Pixel8 out{};
            ASSERT_EQ(sample(out, img.record(), x << 16, y << 16), ErrNone);
            const unsigned char* p = img.at(x, y);
            // The random image leaves colour bytes under alpha 0, but a transparent sample comes
            // back with them cleared.
            if (p[0] == 0) {
                EXPECT_EQ(out.alpha | out.red | out.green | out.blue, 0);
            } else {
                EXPECT_EQ(out.alpha, p[0]);
                EXPECT_EQ(out.red, p[1]);
                EXPECT_EQ(out.green, p[2]);
                EXPECT_EQ(out.blue, p[3]);
            }
        }
    }
}

TEST(Sample, NamedCases) {
    struct Case {
        const char* name;
        int32_t w, h;
        Pixel8 pixels[4]; // row-major, first w * h used
        double x, y;
        Pixel8 want;
    };
    // Worked numbers: alphas 255 and 51 at the midpoint give 153, and colour 51 * 255 / (255 + 51)
    // = 42.5, rounded up to 43. Alphas 1 and 97 give 49, and colour 97 * 49 / 98 = 48.5, rounded
    // up to 49. At x = 1.75 the last column has weight 0.25, so alpha is 63.75, rounded to 64.
    const Case cases[] = {
        {"half a pixel beyond the left border fades alpha, not colour",
         1,
         1,
         {{255, 200, 100, 50}},
         -0.5,
         0,
         {128, 200, 100, 50}},
        {"a transparent neighbour does not tint",
         2,
         1,
         {{255, 255, 0, 0}, {0, 0, 255, 0}},
         0.5,
         0,
         {128, 255, 0, 0}},
        {"a half colour step rounds up (opaque)",
         2,
         1,
         {{255, 0, 0, 0}, {255, 1, 1, 1}},
         0.5,
         0,
         {255, 1, 1, 1}},
        {"a half colour step rounds up (semi-transparent)",
         2,
         1,
         {{100, 0, 0, 0}, {100, 1, 1, 1}},
         0.5,
         0,
         {100, 1, 1, 1}},
        {"a half step rounds up where a reciprocal falls just short",
         2,
         1,
         {{1, 0, 0, 0}, {97, 49, 49, 49}},
         0.5,
         0,
         {49, 49, 49, 49}},
        {"alpha weights colour",
         2,
         1,
         {{255, 0, 0, 0}, {51, 255, 255, 255}},
         0.5,
         0,
         {153, 43, 43, 43}},
        {"a quarter of alpha 1 rounds to 0 and clears colour",
         2,
         2,
         {{1, 9, 9, 9}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
         0.75,
         0.75,
         {0, 0, 0, 0}},
        {"one whole pixel outside is transparent",
         2,
         2,
         {{255, 1, 2, 3}, {255, 1, 2, 3}, {255, 1, 2, 3}, {255, 1, 2, 3}},
         -1,
         0,
         {0, 0, 0, 0}},
        {"just inside the last fade",
         2,
         2,
         {{255, 1, 2, 3}, {255, 1, 2, 3}, {255, 1, 2, 3}, {255, 1, 2, 3}},
         1.75,
         1,
         {64, 1, 2, 3}},
        {"far outside, negative",
         2,
         2,
         {{255, 1, 2, 3}, {255, 1, 2, 3}, {255, 1, 2, 3}, {255, 1, 2, 3}},
         -30000,
         -5,
         {0, 0, 0, 0}},
        {"far outside, positive",
         2,
         2,
         {{255, 1, 2, 3}, {255, 1, 2, 3}, {255, 1, 2, 3}, {255, 1, 2, 3}},
         30000,
         1,
         {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        TestImage img(c.w, c.h);
        for (int32_t i = 0; i < c.w * c.h; ++i) {
            const Pixel8& p = c.pixels[i];
            img.set(i % c.w, i / c.w, p.alpha, p.red, p.green, p.blue);
        }
        // Starts with a value that no case expects, so a result that was not written cannot pass.
        Pixel8 out{7, 7, 7, 7};
        // The table's coordinates are multiples of a quarter, so they convert without rounding:
        // 1.75 becomes 114688.
        ASSERT_EQ(sample(out, img.record(), static_cast<Fixed>(c.x * 65536),
                         static_cast<Fixed>(c.y * 65536)),
                  ErrNone)
            << c.name;
        EXPECT_EQ(out.alpha, c.want.alpha) << c.name;
        EXPECT_EQ(out.red, c.want.red) << c.name;
        EXPECT_EQ(out.green, c.want.green) << c.name;
        EXPECT_EQ(out.blue, c.want.blue) << c.name;
    }
}

TEST(Sample, RefusesAnInvalidImage) {
    TestImage img(4, 4);
    LayerImage rec = img.record();
    rec.data = nullptr;
    Pixel8 out{1, 2, 3, 4};
    EXPECT_EQ(sample(out, rec, 0, 0), ErrBadCallbackParam);
    // Taken afresh so that the null pointer from the first check does not hide the effect of the
    // second: 8 bytes is too short for a row of four pixels, which needs 16.
    rec = img.record();
    rec.rowBytes = 8;
    EXPECT_EQ(sample(out, rec, 0, 0), ErrBadCallbackParam);
}

} // namespace

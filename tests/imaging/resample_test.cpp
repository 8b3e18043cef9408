/*
 * Checks resample(), which scales one image into another of a different size. The main test
 * compares results with an area average worked out in double precision by expectAreaAverage; the
 * others cover equal sizes, colour under transparency, independence from the thread count and
 * refused arguments. Pixel bytes run alpha, red, green, blue, and images come from TestImage,
 * whose padding pattern reveals writes past a row's end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "minihost/imaging/imaging.h"
#include "test_image.h"

using namespace obs::minihost::imaging;
using imaging_test::TestImage;

namespace {

// Area average written out: destination pixel (x, y) covers the source rectangle
// [x * sw / dw, (x + 1) * sw / dw) by [y * sh / dh, (y + 1) * sh / dh), each source pixel weighted
// by its overlap, colours weighted by alpha.
void expectAreaAverage(const TestImage& src, const TestImage& dst) {
    // Source pixels per destination pixel. From 30 to 20 this is 1.5, so destination column 1
    // covers [1.5, 3): half of source column 1 and the whole of column 2.
    const double sx = double(src.width()) / dst.width(), sy = double(src.height()) / dst.height();
    for (int32_t y = 0; y < dst.height(); ++y) {
        for (int32_t x = 0; x < dst.width(); ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
            double a = 0, c[3] = {0, 0, 0};
            for (int32_t j = static_cast<int32_t>(y0); j < std::ceil(y1); ++j) {
                // The overlap of source row j with the cell, between 0 and 1; the columns below
                // work alike.
                const double wy = std::min<double>(y1, j + 1) - std::max<double>(y0, j);
                for (int32_t i = static_cast<int32_t>(x0); i < std::ceil(x1); ++i) {
                    const double w = wy * (std::min<double>(x1, i + 1) - std::max<double>(x0, i));
                    const unsigned char* p = src.at(i, j);
                    a += w * p[0];
                    for (int k = 0; k < 3; ++k) {
                        c[k] += w * p[0] * p[1 + k];
                    }
                }
            }
            // Alpha is divided by the cell's area, but colour by the summed alpha, so that
            // transparent parts lower the alpha without darkening the colour.
            const double area = sx * sy;
            const unsigned char* o = dst.at(x, y);
            const double tol = 0.5 + 1e-6;
            ASSERT_LE(std::abs(o[0] - a / area), tol) << x << "," << y;
            for (int k = 0; k < 3; ++k) {
                // Goes by the rounded alpha. A nonzero o[0] that passed the check above also means
                // that a is above 0, so the division below is defined.
                if (o[0] == 0) {
                    ASSERT_EQ(o[1 + k], 0);
                } else {
                    ASSERT_LE(std::abs(o[1 + k] - c[k] / a), tol)
                        << x << "," << y << " channel " << k;
                }
            }
        }
    }
}

TEST(Resample, MatchesTheAreaAverage) {
    struct Case {
        int32_t sw, sh, dw, dh;
    };
    const Case cases[] = {
        {40, 30, 20, 15}, // 1/2
        {40, 32, 10, 8},  // 1/4
        {30, 30, 20, 20}, // 2/3: cells straddle source pixels
        {37, 23, 11, 7},  // uneven
        {8, 6, 20, 15},   // 5/2: larger
        {50, 10, 7, 10},  // one axis only
    };
    ThreadPool pool(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
        TestImage src(c.sw, c.sh, 1), dst(c.dw, c.dh, 2);
        src.randomize(static_cast<uint32_t>(c.sw * 100 + c.dw));
        ASSERT_EQ(resample(dst.record(), src.record(), pool), ErrNone);
        expectAreaAverage(src, dst);
        for (int32_t y = 0; y < c.dh; ++y) {
            // For a 20-pixel row these are bytes 80 to 87, the two padding pixels.
            for (int32_t i = c.dw * 4; i < (c.dw + 2) * 4; ++i) {
                ASSERT_EQ(dst.row(y)[i], imaging_test::PadByte);
            }
        }
    }
}

// Even colour bytes under alpha 0 must survive here, though scaling clears them. Rows are compared
// one by one because the two images have different strides.
TEST(Resample, EqualSizesCopyExactly) {
    ThreadPool pool(2);
    TestImage src(31, 17, 1), dst(31, 17, 3);
    src.randomize(4);
    ASSERT_EQ(resample(dst.record(), src.record(), pool), ErrNone);
    for (int32_t y = 0; y < 17; ++y) {
        EXPECT_EQ(std::memcmp(src.row(y), dst.row(y), 31 * 4), 0) << "row " << y;
    }
}

TEST(Resample, TransparentPixelsDoNotTint) {
    // Opaque red beside transparent pixels that hold green bytes.
    TestImage src(2, 2), dst(1, 1);
    src.set(0, 0, 255, 255, 0, 0);
    src.set(1, 0, 0, 0, 255, 0);
    src.set(0, 1, 0, 0, 255, 0);
    src.set(1, 1, 0, 0, 255, 0);
    ThreadPool pool(1);
    ASSERT_EQ(resample(dst.record(), src.record(), pool), ErrNone);
    const unsigned char* o = dst.at(0, 0);
    // Alpha is 255 / 4 = 63.75, rounded to 64. Red keeps its full 255 because the green pixels
    // weigh nothing; a plain average would give red 64 and green 191.
    EXPECT_EQ(o[0], 64);
    EXPECT_EQ(o[1], 255);
    EXPECT_EQ(o[2], 0);
    EXPECT_EQ(o[3], 0);
}

TEST(Resample, SameBytesAtAnyThreadCount) {
    ThreadPool one(1), many(5);
    // 640 / 213 and 480 / 161 are not whole, so cells share source pixels, also across rows that
    // different threads may handle.
    TestImage src(640, 480);
    src.randomize(6);
    TestImage a(213, 161), b(213, 161);
    ASSERT_EQ(resample(a.record(), src.record(), one), ErrNone);
    ASSERT_EQ(resample(b.record(), src.record(), many), ErrNone);
    EXPECT_TRUE(a.bytes() == b.bytes());
}

TEST(Resample, RefusesInvalidImagesAndTouchesNothing) {
    ThreadPool pool(1);
    TestImage src(8, 8), dst(4, 4);
    src.randomize(1);
    dst.randomize(2);
    // Has to be a copy: bytes() returns a reference, which would follow any change and compare
    // equal to itself.
    const auto before = dst.bytes();
    LayerImage badSrc = src.record();
    badSrc.data = nullptr;
    EXPECT_EQ(resample(dst.record(), badSrc, pool), ErrBadCallbackParam);
    LayerImage badDst = dst.record();
    // Less than one 4-byte pixel. The data pointer still leads to dst, so a stray write would show
    // in the comparison.
    badDst.rowBytes = 3;
    EXPECT_EQ(resample(badDst, src.record(), pool), ErrBadCallbackParam);
    EXPECT_TRUE(dst.bytes() == before);
}

} // namespace

/*
 * Checks fill and copy byte for byte against plain pixel loops, for whole images and rectangles,
 * with and without row padding or a thread pool. The expected image starts as a copy of the
 * randomised target, so a write outside the rectangle shows up as well as a wrong one inside. A
 * null rectangle means the whole image and a null colour means four zero bytes. Calls with bad
 * rectangles or records must return ErrBadCallbackParam and leave the pixels alone; both services
 * share one table of bad records.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "minihost/imaging/imaging.h"
#include "test_image.h"

using namespace obs::minihost::imaging;
using imaging_test::TestImage;

namespace {

// Right and bottom are exclusive: {8, 6, 9, 7} holds just the pixel (8, 6), and equal left and
// right hold none.
bool inRect(int32_t x, int32_t y, const Rect& r) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

struct FillCase {
    const char* name;
    // The padding is counted in pixels, so a row takes (w + pad) * 4 bytes.
    int32_t w, h, pad;
    std::optional<Rect> rect; // none: whole image
    std::optional<Pixel8> color;
};

TEST(Fill, MatchesPlainLoop) {
    // The empty rectangle is a valid call that changes nothing. Four equal colour bytes get their
    // own case because such a fill can be done byte by byte, where a mix-up of channels would not
    // show.
    const FillCase cases[] = {
        {"whole, no colour", 9, 7, 0, std::nullopt, std::nullopt},
        {"whole, padded rows", 9, 7, 3, std::nullopt, std::nullopt},
        {"whole, colour", 9, 7, 0, std::nullopt, Pixel8{200, 1, 2, 3}},
        {"whole, grey colour (byte-wise)", 9, 7, 2, std::nullopt, Pixel8{7, 7, 7, 7}},
        {"inner rectangle", 9, 7, 1, Rect{2, 1, 6, 5}, Pixel8{255, 10, 20, 30}},
        {"full-width band", 9, 7, 0, Rect{0, 2, 9, 4}, std::nullopt},
        {"one pixel at the far corner", 9, 7, 0, Rect{8, 6, 9, 7}, Pixel8{1, 2, 3, 4}},
        {"empty rectangle", 9, 7, 0, Rect{3, 3, 3, 5}, Pixel8{1, 2, 3, 4}},
        // Over the size at which the work is split over threads.
        {"large, whole", 1500, 800, 0, std::nullopt, std::nullopt},
        {"large, padded, colour", 1500, 800, 5, Rect{1, 1, 1499, 799}, Pixel8{9, 8, 7, 6}},
    };
    ThreadPool pool(4);
    for (const FillCase& c : cases) {
        // The cast is needed because a bare nullptr and a ThreadPool pointer would not give the
        // list one type. Both runs must produce the same bytes.
        for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
            SCOPED_TRACE(testing::Message() << c.name << (p ? ", pool" : ", no pool"));
            TestImage img(c.w, c.h, c.pad);
            img.randomize(11);
            TestImage want = img;
            const Rect r = c.rect.value_or(Rect{0, 0, c.w, c.h});
            const Pixel8 col = c.color.value_or(Pixel8{0, 0, 0, 0});
            for (int32_t y = 0; y < c.h; ++y) {
                for (int32_t x = 0; x < c.w; ++x) {
                    if (inRect(x, y, r)) {
                        want.set(x, y, col.alpha, col.red, col.green, col.blue);
                    }
                }
            }
            // Turns the optional into a pointer to the value inside the case, or null; the table
            // outlives the call.
            const Pixel8* colArg = c.color ? &*c.color : nullptr;
            const Rect* rectArg = c.rect ? &*c.rect : nullptr;
            ASSERT_EQ(fill(img.record(), colArg, rectArg, p), ErrNone);
            EXPECT_TRUE(img.bytes() == want.bytes());
        }
    }
}

// Records that no service may accept, with the reason.
struct BadImage {
    const char* name;
    // Takes a good record by value and returns it spoilt, so the image's own record stays intact.
    LayerImage (*make)(LayerImage good);
};
// Each lambda changes one field and returns the record through the comma operator. For the 8-pixel
// images with one pixel of padding used below, the short row is 28 bytes where 32 are needed, and
// the odd stride is 36 + 2 = 38, long enough but not divisible by 4.
const BadImage badImages[] = {
    {"null data", [](LayerImage i) { return i.data = nullptr, i; }},
    {"width 0", [](LayerImage i) { return i.width = 0, i; }},
    {"negative height", [](LayerImage i) { return i.height = -3, i; }},
    {"row shorter than the width", [](LayerImage i) { return i.rowBytes = i.width * 4 - 4, i; }},
    {"row bytes not a multiple of 4", [](LayerImage i) { return i.rowBytes += 2, i; }},
};

TEST(Fill, RefusesBadCallsAndTouchesNothing) {
    // For an image of 8 by 7: the first four each pass one edge by a single pixel, the last two
    // are reversed in x and in y. Reversed is refused, whereas empty is accepted.
    const Rect outside[] = {{-1, 0, 3, 3}, {0, -1, 3, 3}, {0, 0, 9, 3},
                            {0, 0, 3, 8},  {4, 0, 3, 3},  {0, 4, 3, 3}};
    const Pixel8 col{1, 2, 3, 4};
    for (const Rect& r : outside) {
        TestImage img(8, 7, 1);
        img.randomize(3);
        const auto before = img.bytes();
        EXPECT_EQ(fill(img.record(), &col, &r), ErrBadCallbackParam)
            << r.left << "," << r.top << "," << r.right << "," << r.bottom;
        EXPECT_TRUE(img.bytes() == before);
    }
    for (const BadImage& b : badImages) {
        TestImage img(8, 7, 1);
        img.randomize(3);
        const auto before = img.bytes();
        LayerImage rec = b.make(img.record());
        EXPECT_EQ(fill(rec, &col, nullptr), ErrBadCallbackParam) << b.name;
        EXPECT_TRUE(img.bytes() == before) << b.name;
    }
}

struct CopyCase {
    const char* name;
    int32_t sw, sh, spad, dw, dh, dpad;
    std::optional<Rect> srcRect, dstRect;
};

TEST(Copy, MatchesPlainLoop) {
    // Paired rectangles have equal sizes, since copy does not scale. {5, 6, 9, 9} is 4 by 3 and
    // fills a 4 by 3 target; 1500 by 800 placed at 11 ends at 1511 and 811.
    const CopyCase cases[] = {
        {"whole to whole", 6, 5, 0, 6, 5, 0, std::nullopt, std::nullopt},
        {"whole, both padded differently", 6, 5, 2, 6, 5, 3, std::nullopt, std::nullopt},
        {"whole source into the centre", 6, 5, 0, 10, 9, 1, std::nullopt, Rect{2, 2, 8, 7}},
        {"part of the source to whole", 10, 9, 0, 4, 3, 0, Rect{5, 6, 9, 9}, std::nullopt},
        {"part to part", 10, 9, 1, 10, 9, 0, Rect{0, 0, 3, 2}, Rect{7, 7, 10, 9}},
        {"empty", 4, 4, 0, 4, 4, 0, Rect{1, 1, 1, 3}, Rect{2, 2, 2, 4}},
        {"large, contiguous", 1500, 800, 0, 1500, 800, 0, std::nullopt, std::nullopt},
        {"large into a margin", 1500, 800, 0, 1522, 822, 0, std::nullopt, Rect{11, 11, 1511, 811}},
    };
    ThreadPool pool(4);
    for (const CopyCase& c : cases) {
        for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
            SCOPED_TRACE(testing::Message() << c.name << (p ? ", pool" : ", no pool"));
            TestImage src(c.sw, c.sh, c.spad), dst(c.dw, c.dh, c.dpad);
            src.randomize(5);
            dst.randomize(6);
            TestImage want = dst;
            const Rect sr = c.srcRect.value_or(Rect{0, 0, c.sw, c.sh});
            const Rect dr = c.dstRect.value_or(Rect{0, 0, c.dw, c.dh});
            for (int32_t y = dr.top; y < dr.bottom; ++y) {
                for (int32_t x = dr.left; x < dr.right; ++x) {
                    // Moves the position from the target rectangle to the source one. For the
                    // target {2, 2, 8, 7} and a whole source, pixel (3, 4) reads (1, 2).
                    const unsigned char* s = src.at(x - dr.left + sr.left, y - dr.top + sr.top);
                    want.set(x, y, s[0], s[1], s[2], s[3]);
                }
            }
            // The target comes before the source, for the records and for the rectangles alike.
            ASSERT_EQ(copy(dst.record(), src.record(), c.dstRect ? &*c.dstRect : nullptr,
                           c.srcRect ? &*c.srcRect : nullptr, p),
                      ErrNone);
            EXPECT_TRUE(dst.bytes() == want.bytes());
        }
    }
}

TEST(Copy, MovesWithinOneImageAsThroughATemporary) {
    // Overlapping rectangles of one image, shifted every way.
    const Rect from{2, 2, 7, 6};
    // The source is 5 by 4 and stays inside the 10 by 9 image at each shift. The signs matter:
    // moving down by one, a copy from the top row on would overwrite row 3 before reading it, and
    // moving up has the same trouble from the bottom.
    const int32_t shifts[][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {2, 2}, {-2, -1}, {0, 0}};
    for (const auto& s : shifts) {
        TestImage img(10, 9, 1);
        img.randomize(8);
        TestImage want = img;
        const Rect to{from.left + s[0], from.top + s[1], from.right + s[0], from.bottom + s[1]};
        for (int32_t y = from.top; y < from.bottom; ++y) {
            for (int32_t x = from.left; x < from.right; ++x) {
                const unsigned char* p = img.at(x, y); // the original, untouched copy
                want.set(x + s[0], y + s[1], p[0], p[1], p[2], p[3]);
            }
        }
        // One record serves as both target and source, so copy itself has to cope with the
        // overlap.
        LayerImage& rec = img.record();
        ASSERT_EQ(copy(rec, rec, &to, &from), ErrNone);
        EXPECT_TRUE(img.bytes() == want.bytes()) << "shift " << s[0] << "," << s[1];
    }
}

TEST(Copy, RefusesBadCallsAndTouchesNothing) {
    struct Bad {
        const char* name;
        Rect src, dst;
    };
    // In the reversed case both rectangles have the same negative width, so comparing sizes alone
    // would not catch it.
    const Bad bad[] = {
        {"sizes differ in width", {0, 0, 3, 3}, {0, 0, 4, 3}},
        {"sizes differ in height", {0, 0, 3, 3}, {0, 0, 3, 2}},
        {"source outside", {6, 0, 9, 3}, {0, 0, 3, 3}},
        {"destination outside", {0, 0, 3, 3}, {-1, 0, 2, 3}},
        {"reversed rectangle", {3, 0, 0, 3}, {3, 0, 0, 3}},
    };
    for (const Bad& b : bad) {
        TestImage src(8, 7), dst(8, 7, 1);
        src.randomize(1);
        dst.randomize(2);
        const auto before = dst.bytes();
        EXPECT_EQ(copy(dst.record(), src.record(), &b.dst, &b.src), ErrBadCallbackParam) << b.name;
        EXPECT_TRUE(dst.bytes() == before) << b.name;
    }
    {
        // Whole images of different sizes.
        TestImage src(8, 7), dst(7, 8);
        const auto before = dst.bytes();
        // Both images hold 56 pixels, so width and height have to be compared separately.
        EXPECT_EQ(copy(dst.record(), src.record(), nullptr, nullptr), ErrBadCallbackParam);
        EXPECT_TRUE(dst.bytes() == before);
    }
    for (const BadImage& b : badImages) {
        TestImage src(8, 7, 1), dst(8, 7, 1);
        src.randomize(1);
        dst.randomize(2);
        const auto before = dst.bytes();
        EXPECT_EQ(copy(dst.record(), b.make(src.record()), nullptr, nullptr), ErrBadCallbackParam)
            << "source: " << b.name;
        // The spoilt record is a copy, and most of the spoilt ones still point at dst's pixels, so
        // the comparison below covers this call and the one before.
        LayerImage badDst = b.make(dst.record());
        EXPECT_EQ(copy(badDst, src.record(), nullptr, nullptr), ErrBadCallbackParam)
            << "destination: " << b.name;
        EXPECT_TRUE(dst.bytes() == before) << b.name;
    }
    {
        // Two records over one buffer with different strides: no meaningful order exists.
        TestImage img(8, 8);
        img.randomize(4);
        const auto before = img.bytes();
        LayerImage a = img.record();
        // This view fits the same 256 bytes: 16 rows of 16 instead of 8 rows of 32. Each record is
        // valid on its own and both rectangles are 4 by 4, but they overlap: source row 2 and
        // target row 3 both start at byte 64.
        LayerImage b = a;
        b.width = 4;
        b.height = 16;
        b.rowBytes = 16;
        const Rect ra{0, 0, 4, 4}, rb{0, 1, 4, 5};
        EXPECT_EQ(copy(b, a, &rb, &ra), ErrBadCallbackParam);
        EXPECT_TRUE(img.bytes() == before);
    }
}

} // namespace

/*
 * Checks how images store pixels, how key texts are split and how translation files are read.
 * Image cases create a buffer or import RGBA bytes, then read back single pixels, whole rows or
 * the packed export. Locale cases feed raw bytes to the parser and look entries up by key, either
 * from memory or through a file. Refusals come back as a status with a code and mostly a checked
 * message, so a result must be tested before it is dereferenced.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "minihost/host.h"

using namespace obs::minihost;

TEST(Image, RowsAreAlignedAndZeroed) {
    // Sixteen pixels of 4 bytes fill exactly 64 bytes, so 15, 16 and 17 sit on both sides of the
    // step: width 16 can use a 64-byte row, while 17 needs 68 bytes and so at least 128.
    for (int32_t w : {1, 15, 16, 17, 1000}) {
        auto img = Image::create(w, 3);
        ASSERT_TRUE(img) << img.status().message;
        EXPECT_EQ(0, img->rowBytes() % 64) << w;
        EXPECT_GE(img->rowBytes(), int64_t(w) * 4) << w;
        for (int32_t y = 0; y < 3; ++y) {
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(img->row(y)) % 64) << w;
            for (int32_t x = 0; x < w; ++x) {
                ASSERT_EQ(0u, img->at(x, y).alpha | img->at(x, y).red | img->at(x, y).blue);
            }
        }
    }
}

// Large blocks of freed images are handed out again: create must still clear them, and a
// smaller image must not get a block that was written past its end.
TEST(Image, RecycledBlocksComeBackZeroed) {
    struct Case {
        int32_t width, height;
    };
    // The third size needs 4096 * 520 = 2129920 bytes. That is more than the first size's 2097152
    // and less than the second's, which takes at least 4032 * 600 = 2419200, so a block left by
    // the first is too small for it.
    for (Case c : {Case{1024, 512}, Case{1000, 600}, Case{1024, 520}}) {
        // The image dies at the end of each round, so the second round can be given the very block
        // that was just filled with 0xAB.
        for (int round = 0; round < 2; ++round) {
            auto img = Image::create(c.width, c.height);
            ASSERT_TRUE(img) << img.status().message;
            for (int32_t y = 0; y < c.height; ++y) {
                const Pixel8* row = img->row(y);
                for (int32_t x = 0; x < c.width; ++x) {
                    ASSERT_EQ(0u, row[x].alpha | row[x].red | row[x].green | row[x].blue)
                        << c.width << "x" << c.height << " round " << round << " at " << x << ","
                        << y;
                }
            }
            // The fill covers rowBytes, not width * 4, so the padding after each row is dirtied as
            // well.
            std::memset(img->row(0), 0xAB, size_t(img->rowBytes()) * size_t(c.height));
        }
    }
}

TEST(Image, SizesOutsideTheLimitsAreRefused) {
    // The cap is 40000 bytes and counts padded rows: 100x100 needs 448 * 100 = 44800 and is
    // refused, while 64x100 needs 256 * 100 = 25600 and passes. A side out of range reports a
    // different code from a full cap.
    const Limits small{.maxSide = 100, .memoryCap = 100 * 100 * 4, .maxHandleBytes = 16};
    struct Case {
        int32_t w, h;
        int32_t code;
    } cases[] = {
        {0, 10, ErrBadCallbackParam},
        {10, 0, ErrBadCallbackParam},
        {-5, 10, ErrBadCallbackParam},
        {101, 1, ErrBadCallbackParam},
        {1, 101, ErrBadCallbackParam},
        {100, 100, ErrOutOfMemory}, // rows pad to 448 bytes
        {64, 100, ErrNone},
    };
    for (const Case& c : cases) {
        auto img = Image::create(c.w, c.h, small);
        EXPECT_EQ(c.code, img.ok() ? ErrNone : img.status().code) << c.w << "x" << c.h;
        if (!img.ok()) {
            EXPECT_FALSE(img.status().message.empty());
        }
    }
}

TEST(Image, Rgba8RoundTripKeepsChannelOrder) {
    // A stride beyond width * 4 must be honoured on the way in.
    const int32_t w = 3, h = 2;
    // A row of 3 pixels takes 12 bytes, so each ends in 4 filler bytes of 0xEE that must not turn
    // up as pixels.
    const int64_t stride = 16;
    std::vector<uint8_t> rgba(size_t(stride * h), 0xEE);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgba[size_t(y * stride + x * 4)];
            p[0] = uint8_t(10 * x + y); // r
            p[1] = uint8_t(100 + x);    // g
            p[2] = uint8_t(200 + y);    // b
            p[3] = uint8_t(50 * x + 1); // a
        }
    }
    auto img = Image::fromRgba8(rgba, w, h, stride);
    ASSERT_TRUE(img) << img.status().message;
    EXPECT_EQ(21, img->at(2, 1).red);
    EXPECT_EQ(102, img->at(2, 1).green);
    EXPECT_EQ(201, img->at(2, 1).blue);
    EXPECT_EQ(101, img->at(2, 1).alpha);
    // The export is packed: its rows start 12 bytes apart while the source rows start 16 apart, so
    // they are compared row by row with two different offsets.
    const std::vector<uint8_t> back = img->toRgba8();
    ASSERT_EQ(size_t(w * h * 4), back.size());
    for (int32_t y = 0; y < h; ++y) {
        EXPECT_EQ(0, std::memcmp(&back[size_t(y * w * 4)], &rgba[size_t(y * stride)], w * 4));
    }
    // The last row ends at 16 + 12 = 28, so 20 bytes cannot hold the image.
    EXPECT_FALSE(Image::fromRgba8(std::span(rgba).first(20), w, h, stride).ok());
    auto copy = img->clone();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->samePixels(*img));
    // Changing one bit of the clone must not reach the source, which shows that the two do not
    // share pixels.
    copy->at(0, 0).red ^= 1;
    EXPECT_FALSE(copy->samePixels(*img));
}

TEST(Image, Rgba8RefusesBuffersTooSmallForTheirStride) {
    // 64 bytes hold exactly 4 rows of 4 pixels. A stride of 0 stands for packed rows, here 16
    // bytes.
    std::vector<uint8_t> rgba(64, 0x55);
    struct Case {
        int32_t w, h;
        int64_t stride;
        bool ok;
    } cases[] = {
        {4, 4, 0, true},
        {4, 4, 16, true},
        {4, 4, 12, false},               // narrower than a row
        {4, 5, 0, false},                // one row short
        {4, 5, int64_t(1) << 62, false}, // stride * 4 wraps to 0
        {4, 2, int64_t(1) << 40, false}, // last row far past the end
        {1, 3, INT64_MAX, false},        // stride * 2 + 4 wraps to 2
    };
    // The bytes needed are stride * (h - 1) + w * 4. In wrapping 64-bit arithmetic the 1 << 62
    // case would come to 0 + 16 and seem to fit in 64, so the check has to hold before the product
    // can overflow.
    for (const Case& c : cases) {
        auto img = Image::fromRgba8(rgba, c.w, c.h, c.stride);
        EXPECT_EQ(c.ok, img.ok()) << c.w << "x" << c.h << " stride " << c.stride;
        if (!img.ok()) {
            EXPECT_EQ(ErrBadCallbackParam, img.status().code);
        }
    }
}

TEST(KeyText, SplitsAtTheFirstEquals) {
    struct Case {
        const char* text;
        bool ok;
        const char* key;
        const char* def;
    } cases[] = {
        {"$$$/A/B=Text", true, "$$$/A/B", "Text"},
        {"$$$/A=x=y", true, "$$$/A", "x=y"},
        {"$$$/A= ", true, "$$$/A", " "},
        {"$$$/A=", true, "$$$/A", ""},
        {"no equals", false, "", ""},
    };
    // Only the first '=' separates, so later ones belong to the text. An empty or blank default is
    // valid, and only a text without '=' gives no value.
    for (const Case& c : cases) {
        auto kv = splitKeyText(c.text);
        ASSERT_EQ(c.ok, kv.has_value()) << c.text;
        if (kv) {
            EXPECT_EQ(c.key, kv->first);
            EXPECT_EQ(c.def, kv->second);
        }
    }
}

TEST(Locale, ParsesKeysTextsCommentsAndLineEnds) {
    auto loc = Locale::parse("\xEF\xBB\xBF# comment\n\n$$$/K/1=Schattenfarbe\r\n$$$/K/2=a=b\n"
                             "$$$/K/3=\xC3\x84rger\n \t \n#$$$/K/4=hidden",
                             "t");
    ASSERT_TRUE(loc) << loc.status().message;
    // Three entries remain: the byte order mark does not hide the '#' of the first line, blank and
    // whitespace lines are skipped, and a '#' hides a line that otherwise looks like an entry.
    EXPECT_EQ(3u, loc->size());
    ASSERT_NE(nullptr, loc->find("$$$/K/1"));
    EXPECT_EQ("Schattenfarbe", *loc->find("$$$/K/1")); // no '\r' left
    EXPECT_EQ("a=b", *loc->find("$$$/K/2"));
    EXPECT_EQ("\xC3\x84rger", *loc->find("$$$/K/3"));
    EXPECT_EQ(nullptr, loc->find("$$$/K/4"));
    // Lookup needs the whole key; a prefix of existing keys finds nothing.
    EXPECT_EQ(nullptr, loc->find("$$$/K/"));
}

TEST(Locale, RefusesBadLinesAndOversizedInput) {
    const std::string longLine = "$$$/K=" + std::string(Locale::kMaxLineBytes, 'x');
    struct Case {
        std::string text;
        const char* where; // part of the message
    } cases[] = {
        {"$$$/K=a\nno equals here\n", "t:2"},
        {"=text\n", "t:1"},
        {"$$$/K=a\n$$$/K=b\n", "twice"},
        {"$$$/K=\xC3\n", "t:1"},         // cut sequence
        {"$$$/K=\xC0\xAF\n", "t:1"},     // overlong
        {"$$$/K=\xED\xA0\x80\n", "t:1"}, // surrogate
        {"$$$/K=\xFF\n", "t:1"},
        {"# ok\n" + longLine + "\n", "t:2"},
        {std::string(Locale::kMaxFileBytes + 1, '#'), "bytes"},
    };
    // The "t" passed to parse is the source name in messages, and lines are counted from 1 with
    // comment lines included, hence "t:2" for the long line after "# ok".
    for (const Case& c : cases) {
        auto loc = Locale::parse(c.text, "t");
        ASSERT_FALSE(loc.ok()) << c.where;
        EXPECT_EQ(ErrBadCallbackParam, loc.status().code);
        EXPECT_NE(std::string::npos, loc.status().message.find(c.where)) << loc.status().message;
    }
    // Exactly at the line cap is still accepted.
    const std::string atCap = "$$$/K=" + std::string(Locale::kMaxLineBytes - 6, 'x');
    EXPECT_TRUE(Locale::parse(atCap, "t").ok());
}

TEST(Locale, LoadsFilesAndNamesMissingOnes) {
    const std::string path = ::testing::TempDir() + "/minihost_locale.txt";
    {
        // The inner block closes the stream, so the text is on disk before load opens the file.
        std::ofstream f(path, std::ios::binary);
        f << "$$$/K=Wert\n";
    }
    auto loc = Locale::load(path);
    ASSERT_TRUE(loc) << loc.status().message;
    EXPECT_EQ("Wert", *loc->find("$$$/K"));
    std::remove(path.c_str());
    auto missing = Locale::load(path);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(std::string::npos, missing.status().message.find(path));

    auto pseudo = Locale::load(MINIHOST_PSEUDO_LOCALE);
    ASSERT_TRUE(pseudo) << pseudo.status().message;
    EXPECT_EQ(19u, pseudo->size()); // the 17 table keys and the two registration keys
}

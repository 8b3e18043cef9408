// The threaded PNG encoder on its own: the same bytes from any pool, a file libpng and zlib
// accept whole (every chunk's CRC, the stream's Adler-32) and the samples given back.
#include <gtest/gtest.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "png_writer.h"

namespace {

using obs::imageio::detail::PngFrame;
using obs::minihost::Status;
using obs::minihost::imaging::ThreadPool;

// Encodes made-up images through writePng and checks the result from outside. One set of layouts
// drives the main test: a one-row PNG written by OpenImageIO is turned into a PngFrame, encode
// feeds it computed samples through callbacks, and the bytes are compared across pool sizes, taken
// apart chunk by chunk, inflated and read back. Since the samples are a pure function of position,
// the writer and the final comparison compute them separately and store no reference image. A last
// test stops a write halfway.
struct Case {
    const char* name;
    int width, height, channels, sampleBytes, level;
};

// Smooth ramps, flat runs and noise, so that the pieces deflate to very different sizes.
uint16_t sample(const Case& c, int x, int y, int ch) {
    // A hash of the position, so a pixel has the same value whichever band or thread asks for it.
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(ch) * 83492791u;
    h ^= h >> 13;
    // The left third is a ramp; to its right each seventh row is zero and the others are noise.
    // The return then keeps the low 8 or 16 bits.
    const uint32_t v = x < c.width / 3 ? uint32_t(x + y * 3 + ch * 50) : y % 7 == 0 ? 0 : h;
    return uint16_t(c.sampleBytes == 1 ? v & 0xff : v & 0xffff);
}

// Gets the frame from a real PNG of the right width and format but one row high; pngFrame is then
// given the height wanted. The attribute and offsets set here are looked for again in the decoded
// file.
PngFrame frameFor(const Case& c) {
    OIIO::ImageSpec spec(c.width, 1, c.channels,
                         c.sampleBytes == 1 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16);
    spec.attribute("Artist", "someone");
    spec.x = -3;
    spec.y = 5;
    std::vector<uint8_t> file;
    OIIO::Filesystem::IOVecOutput vec(file);
    auto out = OIIO::ImageOutput::create("h.png", &vec);
    EXPECT_TRUE(out && out->open("h.png", spec));
    std::vector<uint8_t> row(size_t(c.width) * size_t(c.channels) * size_t(c.sampleBytes));
    // OpenImageIO numbers scanlines from spec.y, so the only row is 5, not 0.
    EXPECT_TRUE(out->write_scanlines(spec.y, spec.y + 1, 0, spec.format, row.data()));
    EXPECT_TRUE(out->close());
    auto frame = obs::imageio::detail::pngFrame(file, c.height);
    EXPECT_TRUE(frame.ok());
    frame->level = c.level;
    return *frame;
}

// Returns the whole file, or an empty vector when the write fails, which the caller must not take
// for output.
std::vector<uint8_t> encode(
    const Case& c, const PngFrame& frame, int threads,
    const std::function<Status()>& stop = [] { return Status::success(); }) {
    ThreadPool pool(threads);
    std::vector<uint8_t> bytes;
    const auto sink = [&](const void* p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(p),
                     static_cast<const uint8_t*>(p) + n);
    };
    const auto convert = [&](int y0, int y1, void* dest) {
        // The index restarts with each call because dest is the start of the band y0 to y1, not of
        // the image.
        size_t i = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = 0; x < c.width; ++x) {
                for (int ch = 0; ch < c.channels; ++ch, ++i) {
                    if (c.sampleBytes == 1) {
                        static_cast<uint8_t*>(dest)[i] = uint8_t(sample(c, x, y, ch));
                    } else {
                        static_cast<uint16_t*>(dest)[i] = sample(c, x, y, ch);
                    }
                }
            }
        }
    };
    const Status s = obs::imageio::detail::writePng(sink, frame, convert, stop, pool);
    EXPECT_TRUE(s.ok()) << s.message;
    return s.ok() ? bytes : std::vector<uint8_t>{};
}

// PNG integers are big-endian. Widening before the shift keeps a first byte of 128 or more out of
// the sign bit of an int.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The chunk types in order, each CRC checked; `idat` gets the image data joined.
std::vector<std::string> chunks(const std::vector<uint8_t>& file, std::vector<uint8_t>& idat) {
    std::vector<std::string> types;
    // Starts after the 8-byte signature. A chunk is 12 bytes plus its data: length, type and CRC
    // take 4 each. IHDR holds 13 bytes, so the second chunk starts at 8 + 12 + 13 = 33.
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t len = be32(&file[at]);
        EXPECT_LE(at + 12 + len, file.size());
        // The CRC covers the type and the data but not the length, hence 4 bytes in and 4 more
        // than len.
        const uLong crc = crc32(0L, &file[at + 4], uInt(len + 4));
        EXPECT_EQ(crc, be32(&file[at + 8 + len])) << "chunk " << types.size();
        types.emplace_back(reinterpret_cast<const char*>(&file[at + 4]), 4);
        if (types.back() == "IDAT") {
            idat.insert(idat.end(), &file[at + 8], &file[at + 8 + len]);
        }
        at += 12 + len;
    }
    return types;
}

class PngWriter : public testing::TestWithParam<Case> {};

TEST_P(PngWriter, SameBytesFromAnyPoolAndDecodesToTheSamples) {
    const Case& c = GetParam();
    const PngFrame frame = frameFor(c);
    const std::vector<uint8_t> one = encode(c, frame, 1);
    ASSERT_FALSE(one.empty());
    for (int threads : {3, 4, 16}) {
        // Compared as a bool, so a mismatch does not print both files.
        EXPECT_TRUE(encode(c, frame, threads) == one) << threads << " threads";
    }

    std::vector<uint8_t> idat;
    const std::vector<std::string> types = chunks(one, idat);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    // One zlib stream: uncompress checks its header and Adler-32.
    const size_t line = size_t(c.width) * size_t(c.channels) * size_t(c.sampleBytes) + 1;
    // Each row has one filter byte before its samples: rgba8_default gives 4001 bytes a row and
    // 3600900 in all. A longer stream fails uncompress, and a shorter one fails the size check
    // after it.
    std::vector<uint8_t> raw(line * size_t(c.height));
    uLongf rawSize = uLongf(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &rawSize, idat.data(), uLong(idat.size())), Z_OK);
    EXPECT_EQ(rawSize, raw.size());

    OIIO::Filesystem::IOMemReader mem(one.data(), one.size());
    OIIO::ImageSpec straight; // the samples as stored, not multiplied by alpha
    straight.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::create("png");
    ASSERT_TRUE(in && in->set_ioproxy(&mem));
    OIIO::ImageSpec opened;
    ASSERT_TRUE(in->open("x.png", opened, straight)) << in->geterror();
    const OIIO::ImageSpec& spec = in->spec();
    ASSERT_EQ(spec.width, c.width);
    ASSERT_EQ(spec.height, c.height);
    EXPECT_EQ(spec.x, -3);
    EXPECT_EQ(spec.y, 5);
    EXPECT_EQ(spec.get_string_attribute("Artist"), "someone");
    // Both depths are read as 16 bits, so one comparison serves all layouts.
    std::vector<uint16_t> got(size_t(c.width) * size_t(c.height) * size_t(c.channels));
    ASSERT_TRUE(in->read_image(0, 0, 0, c.channels, OIIO::TypeDesc::UINT16, got.data()));
    size_t i = 0, wrong = 0;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            for (int ch = 0; ch < c.channels; ++ch, ++i) {
                // Widening 8 bits to 16 multiplies by 257, which takes 255 to 65535.
                const uint16_t want =
                    c.sampleBytes == 1 ? uint16_t(sample(c, x, y, ch) * 257) : sample(c, x, y, ch);
                // Counted rather than checked one by one, so a bad file gives one failure instead
                // of millions.
                wrong += got[i] != want;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PngWriter,
    testing::Values(Case{"rgba8_default", 1000, 900, 4, 1, 6},
                    Case{"rgb8_fast", 777, 1201, 3, 1, 1}, Case{"rgba16_small", 640, 700, 4, 2, 9},
                    Case{"rgb16_default", 513, 999, 3, 2, 6},
                    // rows longer than a piece, and a single row
                    Case{"wide_rows", 50000, 7, 4, 2, 6}, Case{"one_row", 300, 1, 4, 1, 6}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(PngWriterStop, AStopBetweenBandsEndsTheWriteWithItsAnswer) {
    // 16 MB of samples, enough for the writer to ask stop a second time.
    const Case c{"stop", 2000, 2000, 4, 1, 6};
    const PngFrame frame = frameFor(c);
    ThreadPool pool(2);
    int looks = 0;
    size_t written = 0;
    const Status s = obs::imageio::detail::writePng(
        [&](const void*, size_t n) { written += n; }, frame,
        [&](int, int, void* dest) { std::memset(dest, 7, 1); },
        [&] {
            // Only the second look fails; a third would succeed, so the count of 2 below shows
            // that the writer does not ask again after a failure.
            return ++looks == 2
                       ? obs::imageio::detail::fail(obs::imageio::ErrorKind::Cancelled, "stopped")
                       : Status::success();
        },
        pool);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message, "stopped");
    EXPECT_EQ(looks, 2);
    // Output from before the stop has already reached the sink, so a caller that cancels is left
    // with a partial file.
    EXPECT_GT(written, 0u);
}

} // namespace

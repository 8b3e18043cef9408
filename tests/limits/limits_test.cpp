// Image sizes are checked in 64-bit arithmetic before anything is allocated: by the host's
// newWorld, by the render driver for the output FrameSetup asks for, by the image type and by
// image decoding. Sizes at the edge of the possible (one pixel wide or high, odd) render.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

#include "abi/interface.h"
#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"
#include "minihost/host.h"
#include "obscurandelle/param_index.h"

namespace {

namespace mh = obs::minihost;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
// With both sides at this value, width * height * 4 is 2^64, which is 0 in 64 bits. The sides
// therefore have to be checked before their product is formed.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Small limits, so that "over the cap" is cheap to ask for and a missed check shows at once.
mh::Limits smallLimits(int32_t maxSide = 4096) {
    mh::Limits l;
    l.maxSide = maxSide;
    // Room for 8,388,608 pixels of 4 bytes. A 4096 x 4096 image needs 64 MiB, so it passes the
    // default side limit and fails on the cap alone.
    l.memoryCap = uint64_t(32) << 20;
    l.workMargin = 0; // work images get the sides of layers; the margin is tested on its own
    return l;
}

// ---- an effect of a few lines that asks the host for what the case says

struct Ask {
    int32_t width, height;
};
// The effect is a pair of plain functions, so a case passes its request, and gets the answer back,
// through these globals. They keep their values from one test to the next within a process; a test
// must set the ones its calls depend on.
Ask gWorldAsk{1, 1};
Ask gFrameAsk{1, 1};
int32_t gWorldCode = 0;
// The record as newWorld left it, for the test to inspect after the call has returned.
LayerImage gWorldSeen{};

int32_t Register(void* ref, RegisterEffectFn reg) {
    return reg(ref, "$$$/Limits/Name=Limits", "LIMITS Probe", "$$$/Limits/Cat=Tests", "FilterMain",
               EffectKindEffect, InterfaceVersionMajor, InterfaceVersionMinor, 0);
}

// Answers three commands and accepts the others without doing anything. Sizes go to the host
// unchecked, so a refusal has to come from the host's own checks.
int32_t Probe(HostCommand cmd, EffectInput* in, EffectOutput* out, ParamRecord*[], LayerImage*) {
    if (cmd == HostCommand::ParamsSetup) {
        ParamRecord box{};
        box.id = 1;
        box.paramType = ParamTypeCheckbox;
        std::strcpy(box.name, "Box");
        // The host's answer is returned as the command's result, so a failed registration of the
        // box shows up as a failed setup.
        const int32_t err = in->interaction.addParam(in->effectRef, ParamIndexAppend, &box);
        out->paramCount = 2; // the input layer and the box
        return err;
    }
    if (cmd == HostCommand::FrameSetup) {
        out->width = gFrameAsk.width;
        out->height = gFrameAsk.height;
        return ErrNone;
    }
    if (cmd == HostCommand::Render) {
        // A record full of marks: a refused request must leave it as it was.
        std::memset(&gWorldSeen, 0xA5, sizeof gWorldSeen);
        // The answer is also returned from Render, so newWorld's refusal becomes the result of the
        // whole command. A test interested in something else must ask for a world that will be
        // granted.
        gWorldCode = in->utilities->newWorld(in->effectRef, gWorldAsk.width, gWorldAsk.height, 0,
                                             &gWorldSeen);
        // After a refusal the record holds nothing but marks, and its pointer must not be passed
        // to disposeWorld.
        if (gWorldCode == ErrNone) {
            // Disposal gets a copy, which keeps gWorldSeen's size and rowBytes as newWorld wrote
            // them whatever disposeWorld does to its argument.
            LayerImage w = gWorldSeen;
            in->utilities->disposeWorld(in->effectRef, &w);
        }
        return gWorldCode;
    }
    return ErrNone;
}

// Builds a started, single-threaded host around Probe. It uses EXPECT because gtest's ASSERT
// macros return without a value and so cannot be used in a function that returns one; the instance
// is moved out to the caller.
mh::InstancePtr probeInstance(const mh::Limits& limits) {
    auto lib = mh::Library::fromFunctions(Register, Probe);
    EXPECT_TRUE(lib.ok()) << lib.status().message;
    mh::InstanceOptions o;
    o.limits = limits;
    o.threads = 1;
    auto inst = mh::Instance::create(*lib, o);
    EXPECT_TRUE(inst.ok());
    EXPECT_TRUE((*inst)->start().ok());
    return std::move(*inst);
}

// One table serves three tests, so newWorld, the render driver and the image type must give the
// same code for the same size. The wrapping rows raise maxSide: at 4096 the side check would
// answer first and the byte count would go untested. For example, 65536 * 16384 * 4 is 2^32, which
// 32-bit arithmetic sees as 0 bytes, well under the cap.
struct SizeCase {
    const char* what;
    int32_t width, height;
    int32_t maxSide; // of the host's limits (cap 32 MiB)
    int32_t code;    // expected
};

// Sides of 0 or below and over the limit are malformed requests; a size whose bytes pass the
// cap, or would wrap in 32-bit arithmetic, is more than the host will give.
const std::vector<SizeCase> kSizes = {
    {"zero width", 0, 10, 4096, ErrBadCallbackParam},
    {"zero height", 10, 0, 4096, ErrBadCallbackParam},
    {"negative width", -1, 10, 4096, ErrBadCallbackParam},
    {"negative height", 10, -7, 4096, ErrBadCallbackParam},
    {"most negative sides", kMin, kMin, 4096, ErrBadCallbackParam},
    {"width over the side limit", 4097, 1, 4096, ErrBadCallbackParam},
    {"height over the side limit", 1, 4097, 4096, ErrBadCallbackParam},
    {"largest sides", kMax, kMax, 4096, ErrBadCallbackParam},
    {"bytes over the cap", 4096, 4096, 4096, ErrOutOfMemory},
    {"w*h*4 wraps to 0 in 32 bits", 65536, 16384, 1 << 20, ErrOutOfMemory},
    {"w*4 wraps to 0 in 32 bits", 1 << 30, 4, 1 << 30, ErrOutOfMemory},
    {"w*h beyond 2^40", 1 << 20, 1 << 20, 1 << 20, ErrOutOfMemory},
    {"1x1", 1, 1, 4096, ErrNone},
    {"1xN", 1, 4096, 4096, ErrNone},
    {"Nx1", 4096, 1, 4096, ErrNone},
    {"odd", 17, 9, 4096, ErrNone},
    {"just under the cap", 2048, 1024, 4096, ErrNone},
};

// Adds nothing to the gtest base; it ties the TEST_P bodies below to the rows of kSizes.
class Sizes : public testing::TestWithParam<SizeCase> {};

TEST_P(Sizes, NewWorldRefusesBeforeAllocating) {
    const SizeCase& c = GetParam();
    auto inst = probeInstance(smallLimits(c.maxSide));
    gWorldAsk = {c.width, c.height};
    mh::CallRecords rec = inst->prepareRecords();
    // Sending the command by rawCall instead of render() keeps the requested output size out of
    // this test: the code compared is the one Probe passed on from newWorld.
    const int32_t code = inst->rawCall(uint32_t(HostCommand::Render), rec);
    EXPECT_EQ(code, c.code);
    if (c.code == ErrNone) {
        EXPECT_EQ(gWorldSeen.width, c.width);
        EXPECT_EQ(gWorldSeen.height, c.height);
        // A lower bound, since rows may be padded.
        EXPECT_GE(gWorldSeen.rowBytes, int64_t(c.width) * 4);
    } else {
        LayerImage marks;
        // Filling by memset sets any padding inside the struct as well, so comparing the whole
        // record byte by byte is meaningful.
        std::memset(&marks, 0xA5, sizeof marks);
        EXPECT_EQ(std::memcmp(&gWorldSeen, &marks, sizeof marks), 0) << "the record was touched";
    }
    // Holds for both outcomes: a granted world has been disposed of by Probe, and a refused one
    // must not have been counted.
    const mh::Held held = inst->held();
    EXPECT_EQ(held.worlds, 0);
    EXPECT_EQ(held.bytes, 0u);
    EXPECT_TRUE(inst->leaks().empty());
}

TEST_P(Sizes, RenderDriverRefusesAnOutputBeforeAllocating) {
    const SizeCase& c = GetParam();
    auto inst = probeInstance(smallLimits(c.maxSide));
    gFrameAsk = {c.width, c.height};
    // Probe asks for a world on Render, and a size left over from another test could be refused
    // and fail the render for the wrong reason.
    gWorldAsk = {1, 1};
    // A small layer that is itself well within the limits, leaving the output size as the thing
    // being judged.
    auto layer = mh::Image::create(3, 3);
    ASSERT_TRUE(layer.ok());
    mh::RenderRequest r;
    r.layer = &*layer;
    const mh::RenderResult res = inst->render(r);
    EXPECT_EQ(res.status.code, c.code) << res.status.message;
    if (c.code == ErrNone) {
        EXPECT_EQ(res.output.width(), c.width);
        EXPECT_EQ(res.output.height(), c.height);
    } else {
        // A refused render must hand back no pixels and must say why.
        EXPECT_TRUE(res.output.empty());
        EXPECT_FALSE(res.status.message.empty());
    }
    // res.output is still alive here, so for the sizes that render, the finished image must not be
    // counted as held by the instance.
    EXPECT_EQ(inst->held().bytes, 0u);
}

TEST_P(Sizes, ImageTypeRefusesBeforeAllocating) {
    const SizeCase& c = GetParam();
    auto img = mh::Image::create(c.width, c.height, smallLimits(c.maxSide));
    // Success is mapped to ErrNone so that one comparison covers both outcomes; the status is read
    // on failure only.
    EXPECT_EQ(img.ok() ? ErrNone : img.status().code, c.code);
    if (img.ok()) {
        EXPECT_EQ(img->width(), c.width);
        EXPECT_EQ(img->height(), c.height);
    }
}

// gtest accepts only letters, digits and underscores in these names, and they must be unique.
// "w*h*4 wraps to 0 in 32 bits" becomes "w_h_4_wraps_to_0_in_32_bits"; two rows that differ in
// punctuation alone would collide.
INSTANTIATE_TEST_SUITE_P(Limits, Sizes, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<SizeCase>& i) {
                             std::string n = i.param.what;
                             for (char& ch : n) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return n;
                         });

TEST(Limits, PixelBytesShorterThanTheSizeClaimsAreRefused) {
    struct Case {
        const char* what;
        size_t bytes;
        int32_t width, height;
        int64_t stride;
        bool ok;
    };
    // Stride 0 means packed rows, here 12 bytes. The last row needs its pixels but not its
    // padding: with stride 16 and two rows, 16 + 12 = 28 bytes suffice and 27 do not. The last
    // case claims 2^32 bytes, which would wrap to 0 and make 16 bytes look like plenty.
    for (const Case& c : {Case{"exact", 4 * 3 * 2, 3, 2, 0, true},
                          Case{"one byte short", 4 * 3 * 2 - 1, 3, 2, 0, false},
                          Case{"stride below a row", 100, 3, 2, 8, false},
                          Case{"stride with padding", 16 + 12, 3, 2, 16, true},
                          Case{"last row cut", 16 + 11, 3, 2, 16, false},
                          Case{"claims wrap in 32 bits", 16, 65536, 16384, 0, false}}) {
        const std::vector<uint8_t> rgba(c.bytes, 0x7F);
        auto img = mh::Image::fromRgba8(rgba, c.width, c.height, c.stride, smallLimits(1 << 20));
        EXPECT_EQ(img.ok(), c.ok) << c.what;
    }
}

// ---- decoding: the header's claims are checked against the limits before the pixels

std::vector<uint8_t> pngChunk(const char* type, const std::vector<uint8_t>& body) {
    // Lays out a PNG chunk: length of the body, four-letter type, body, checksum. The checksum is
    // computed properly so that a refusal comes from what the header claims and not from a damaged
    // chunk.
    std::vector<uint8_t> c;
    auto be32 = [&](uint32_t v) {
        // PNG numbers are big-endian, so the top byte goes first: 5000 is written as 00 00 13 88.
        for (int s = 24; s >= 0; s -= 8) {
            c.push_back(uint8_t(v >> s));
        }
    };
    be32(uint32_t(body.size()));
    // Marks the type field, because the checksum covers type and body but not the length before
    // them.
    const size_t start = c.size();
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), body.begin(), body.end());
    be32(uint32_t(crc32(0, c.data() + start, uInt(c.size() - start))));
    return c;
}

// An RGBA PNG whose header claims width x height; `rows` rows of pixel data follow (all of
// them when negative).
std::vector<uint8_t> png(uint32_t width, uint32_t height, int64_t rows = -1) {
    std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    for (uint32_t v : {width, height}) {
        for (int s = 24; s >= 0; s -= 8) {
            ihdr.push_back(uint8_t(v >> s));
        }
    }
    // Bit depth 8 and colour type 6, which is RGBA, then zeros for compression, filter and
    // interlace: the usual methods, not interlaced.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    auto append = [&](const std::vector<uint8_t>& c) { f.insert(f.end(), c.begin(), c.end()); };
    append(pngChunk("IHDR", ihdr));
    // Headers that claim more than a test can hold get one row, enough to be read as a PNG.
    uint64_t n = rows < 0 ? height : uint64_t(rows);
    // Caps the generated data at about four million pixels. 4000 x 4000 is 16,000,000, so it gets
    // a single row; a width of 0x7FFFFFFF is too much even for one row and gets none. The product
    // is taken in 64 bits, where the largest PNG sides still fit.
    if (uint64_t(width) * n >= (uint64_t(1) << 22)) {
        n = uint64_t(width) < (uint64_t(1) << 22) ? 1 : 0;
    }
    if (n > 0) {
        std::vector<uint8_t> raw;
        for (uint64_t y = 0; y < n; ++y) {
            // Each PNG row starts with a filter byte, and 0 means the row is stored unfiltered. A
            // width of 0 therefore still yields one byte per row.
            raw.push_back(0);
            for (uint64_t x = 0; x < uint64_t(width) * 4; ++x) {
                raw.push_back(uint8_t(x * 7 + y));
            }
        }
        // compressBound gives the worst case. compress then overwrites size with the length really
        // used, and the buffer is trimmed to it so that no stray bytes enter the chunk.
        uLongf size = compressBound(uLong(raw.size()));
        std::vector<uint8_t> z(size);
        compress(z.data(), &size, raw.data(), uLong(raw.size()));
        z.resize(size);
        append(pngChunk("IDAT", z));
    }
    // A file asked for with a given number of rows gets no end chunk, so it stops in the middle of
    // the image like an interrupted download. With n at 0 there is no IDAT, and the end chunk
    // follows the header directly.
    if (rows < 0 || n == 0) {
        append(pngChunk("IEND", {}));
    }
    return f;
}

// The length must not exceed the file's, or resize would add zeros instead of cutting. For the
// header case, 20 bytes are the 8 of the signature, 8 of chunk length and type, and the width, so
// the file ends before the height.
std::vector<uint8_t> cut(std::vector<uint8_t> file, size_t bytes) {
    file.resize(bytes);
    return file;
}

TEST(Limits, DecodeChecksTheHeaderFirst) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        int32_t maxSide;
        bool ok;
        obs::imageio::ErrorKind kind;
        bool orRefused = false; // the format's reader may refuse the header itself, as corrupt
    };
    using K = obs::imageio::ErrorKind;
    const std::vector<Case> cases = {
        {"zero width", png(0, 5), 4096, false, K::Empty, true},
        {"zero height", png(5, 0), 4096, false, K::Empty, true},
        {"side over the limit", png(5000, 1), 4096, false, K::TooLarge},
        {"bytes over the cap", png(4000, 4000), 4096, false, K::TooLarge},
        {"claims 2^34 bytes", png(65536, 65536), 1 << 20, false, K::TooLarge},
        {"largest PNG sides", png(0x7FFFFFFF, 0x7FFFFFFF), 1 << 20, false, K::TooLarge, true},
        {"rows missing", png(16, 16, 3), 4096, false, K::Corrupt, true},
        {"cut inside the header", cut(png(4, 4), 20), 4096, false, K::Corrupt, true},
        {"1x1", png(1, 1), 4096, true, {}},
        {"1xN", png(1, 37), 4096, true, {}},
        {"Nx1", png(37, 1), 4096, true, {}},
        {"odd", png(5, 3), 4096, true, {}},
    };
    const obs::test::TempDir dir;
    const std::string path = dir.file("limits_case.png");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
        }
        // From a file and from memory alike.
        for (bool fromMemory : {false, true}) {
            SCOPED_TRACE(fromMemory ? "from memory" : "from a file");
            auto layer = fromMemory ? obs::imageio::decodeImage(c.file, smallLimits(c.maxSide))
                                    : obs::imageio::readImage(path, smallLimits(c.maxSide));
            ASSERT_EQ(layer.ok(), c.ok) << (layer.ok() ? "" : layer.status().message);
            if (!c.ok) {
                const K kind = obs::imageio::errorKind(layer.status());
                EXPECT_TRUE(kind == c.kind ||
                            (c.orRefused && (kind == K::Unreadable || kind == K::Corrupt)))
                    << layer.status().message;
                EXPECT_FALSE(layer.status().message.empty());
            }
        }
    }
    std::remove(path.c_str());
}

// ---- thin and odd layers through the real effect

struct RenderCase {
    const char* what;
    // Parameter index and value pairs, applied on top of the defaults.
    std::vector<std::pair<int32_t, mh::ParamValue>> values;
};

// Colour depends on both coordinates, so a layer drawn a pixel off would not match. The products
// wrap to a byte, for example x = 20 gives 260 - 256 = 4, and red repeats after 256 columns.
mh::Image opaqueLayer(int32_t w, int32_t h) {
    return obs::test::drawn(w, h, [](int32_t x, int32_t y) {
        return Pixel8{255, uint8_t(x * 13), uint8_t(y * 29), 200};
    });
}

TEST(Limits, ThinAndOddLayersRender) {
    auto lib = mh::Library::open(OBS_EFFECT_LIBRARY);
    ASSERT_TRUE(lib.ok()) << lib.status().message;
    auto inst = mh::Instance::create(*lib, {});
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE((*inst)->start().ok());
    const std::vector<RenderCase> settings = {
        {"defaults", {}},
        {"soft, resized", {{ParamSoftness, 7.0}, {ParamResizeLayer, true}}},
        {"glass edge, shadow only, soft",
         {{ParamRender, int32_t(2)}, {ParamShadowOnly, true}, {ParamSoftness, 3.0}}},
        {"far projection, resized", {{ParamProjectionDistance, 90.0}, {ParamResizeLayer, true}}},
    };
    const std::vector<std::pair<int32_t, int32_t>> sizes = {{1, 1},   {1, 9}, {9, 1}, {1, 257},
                                                            {257, 1}, {2, 2}, {3, 5}, {17, 31}};
    for (const auto& [w, h] : sizes) {
        const mh::Image layer = opaqueLayer(w, h);
        for (const RenderCase& s : settings) {
            (*inst)->params().resetToDefaults();
            // One instance serves all sizes and settings, so the reset above is what keeps the
            // previous setting's values out of this render.
            for (const auto& [index, value] : s.values) {
                ASSERT_TRUE((*inst)->setParam(index, value).ok()) << s.what;
            }
            mh::RenderRequest r;
            r.layer = &layer;
            const mh::RenderResult res = (*inst)->render(r);
            const std::string where = std::to_string(w) + "x" + std::to_string(h) + ", " + s.what;
            ASSERT_TRUE(res.status.ok()) << where << ": " << res.status.message;
            EXPECT_TRUE(res.leaks.empty()) << where;
            // The output must contain the whole layer at its origin: a layer 9 wide placed at
            // originX 4 needs an output at least 13 wide. These are ASSERTs because the pixel loop
            // below reads at origin plus x and y and would otherwise run outside the output.
            ASSERT_GE(res.output.width(), w) << where;
            ASSERT_GE(res.output.height(), h) << where;
            ASSERT_GE(res.originX, 0) << where;
            ASSERT_GE(res.originY, 0) << where;
            ASSERT_LE(res.originX + w, res.output.width()) << where;
            ASSERT_LE(res.originY + h, res.output.height()) << where;
            // Read back from the instance, so the check follows the value in force. With the
            // shadow alone there is no layer in the output to compare.
            const bool shadowOnly = (*inst)->params().checkbox(ParamShadowOnly).value_or(false);
            if (!shadowOnly) {
                // The opaque layer is laid over its shadow at full opacity, so it shows as it is.
                for (int32_t y = 0; y < h; ++y) {
                    for (int32_t x = 0; x < w; ++x) {
                        const Pixel8 a = res.output.at(res.originX + x, res.originY + y);
                        const Pixel8 b = layer.at(x, y);
                        ASSERT_EQ(std::memcmp(&a, &b, 4), 0) << where << " at " << x << "," << y;
                    }
                }
            }
        }
    }
    EXPECT_TRUE((*inst)->slips().empty());
}

// A work image may be larger than a layer by the margin, so a layer of the largest side can be
// blurred with a margin round it; beyond the margin it is refused like any side over the limit.
TEST(Limits, WorkImagesHaveTheMarginBeyondTheSideLimit) {
    struct Case {
        int32_t margin, width, height, code;
    };
    // The margin is added to the limit of each side: 1024 + 64 = 1088 is granted and 1089 is not,
    // in width or height, and with margin 0 already 1025 fails. One-pixel strips stay far below
    // the memory cap, so that cap cannot be what refuses them.
    for (const Case& c :
         {Case{64, 1024 + 64, 1, ErrNone}, Case{64, 1, 1024 + 64, ErrNone},
          Case{64, 1024 + 65, 1, ErrBadCallbackParam}, Case{64, 1, 1024 + 65, ErrBadCallbackParam},
          Case{0, 1025, 1, ErrBadCallbackParam}}) {
        mh::Limits l = smallLimits(1024);
        l.workMargin = c.margin;
        auto inst = probeInstance(l);
        gWorldAsk = {c.width, c.height};
        mh::CallRecords rec = inst->prepareRecords();
        EXPECT_EQ(inst->rawCall(uint32_t(HostCommand::Render), rec), c.code)
            << c.margin << ": " << c.width << "x" << c.height;
        EXPECT_EQ(inst->held().bytes, 0u);
    }
}

// Like probeInstance, but loads the built effect library and leaves the thread count at the host's
// default. Without an argument the host's default limits apply.
mh::InstancePtr realInstance(const mh::Limits& limits = {}) {
    auto lib = mh::Library::open(OBS_EFFECT_LIBRARY);
    EXPECT_TRUE(lib.ok()) << lib.status().message;
    mh::InstanceOptions o;
    o.limits = limits;
    auto inst = mh::Instance::create(*lib, o);
    EXPECT_TRUE(inst.ok());
    EXPECT_TRUE((*inst)->start().ok());
    return std::move(*inst);
}

// A layer accepted at the side limit renders at every Softness: the blurred copy with its margin
// is a work image, allowed beyond the side limit by the margin.
TEST(Limits, LayersAtTheSideLimitRenderAtEverySoftness) {
    auto inst = realInstance();
    const std::vector<std::pair<int32_t, int32_t>> sizes = {{32768, 1}, {1, 32768}, {32667, 2}};
    for (const auto& [w, h] : sizes) {
        const mh::Image layer = opaqueLayer(w, h);
        // A low and a high value stand for the range, each with and without resizing, which makes
        // twelve renders on one instance.
        for (const double softness : {1.0, 100.0}) {
            for (const bool resize : {false, true}) {
                inst->params().resetToDefaults();
                ASSERT_TRUE(inst->setParam(ParamSoftness, softness).ok());
                ASSERT_TRUE(inst->setParam(ParamResizeLayer, resize).ok());
                mh::RenderRequest r;
                r.layer = &layer;
                const mh::RenderResult res = inst->render(r);
                // EXPECT lets the remaining combinations run after a failure, and the message
                // tells which one it was.
                EXPECT_TRUE(res.status.ok())
                    << w << "x" << h << " softness " << softness << (resize ? " resized: " : ": ")
                    << res.status.message;
            }
        }
    }
}

// The output the host grants holds the layer here, with its shadow, is refused before anything is
// allocated when over the side limit or the memory budget, and is decided alike at every render
// scale.
TEST(Limits, OutputsAreRefusedOrGrantedAlikeAcrossScales) {
    struct Case {
        const char* what;
        double light;
        bool shadowOnly;
        uint64_t memoryCap;  // 0: the default
        int32_t maxSide;     // 0: the default
        const char* refusal; // nullptr: renders
    };
    // The effect cuts its box at 30000 a side, within the default limit.
    const Case cases[] = {
        {"light far away", 30000, false, 0, 16384, "over the limit of"},
        {"light near", 300, false, 0, 0, nullptr},
        {"light near, small budget", 300, false, uint64_t(2) << 20, 0,
         "over the memory budget of 2 MiB"},
    };
    const mh::Image layer = opaqueLayer(16, 16);
    const std::vector<Rational> scales = {{1, 1}, {1, 2}, {1, 4}};
    for (const Case& c : cases) {
        mh::Limits limits;
        if (c.memoryCap != 0) {
            limits.memoryCap = c.memoryCap;
        }
        if (c.maxSide != 0) {
            limits.maxSide = c.maxSide;
        }
        auto inst = realInstance(limits);
        ASSERT_TRUE(inst->setParam(ParamLightSource, mh::PointValue{c.light, c.light}).ok());
        ASSERT_TRUE(inst->setParam(ParamProjectionDistance, 100.0).ok());
        ASSERT_TRUE(inst->setParam(ParamResizeLayer, true).ok());
        ASSERT_TRUE(inst->setParam(ParamShadowOnly, c.shadowOnly).ok());
        int32_t fullWidth = 0;
        for (const Rational& s : scales) {
            const std::string where =
                std::string(c.what) + " at " + std::to_string(s.num) + "/" + std::to_string(s.den);
            mh::RenderRequest r;
            r.layer = &layer;
            r.scale = {s, s};
            const uint64_t heldBefore = inst->held().bytes;
            const mh::RenderResult res = inst->render(r);
            const auto frame = inst->frameSetup(layer, r.scale);
            EXPECT_EQ(frame.status.ok(), res.status.ok()) << where;
            if (c.refusal != nullptr) {
                EXPECT_FALSE(res.status.ok()) << where;
                EXPECT_NE(res.status.message.find(c.refusal), std::string::npos)
                    << where << ": " << res.status.message;
                EXPECT_NE(res.status.message.find("Light Source"), std::string::npos) << where;
                EXPECT_TRUE(res.output.empty()) << where;
                EXPECT_EQ(inst->held().bytes, heldBefore) << where;
                continue;
            }
            ASSERT_TRUE(res.status.ok()) << where << ": " << res.status.message;
            const int32_t side =
                std::max<int32_t>(1, (16 * s.num + int32_t(s.den) / 2) / int32_t(s.den));
            EXPECT_GE(res.originX, 0) << where;
            EXPECT_GE(res.originY, 0) << where;
            EXPECT_LE(res.originX + side, res.output.width()) << where;
            EXPECT_LE(res.originY + side, res.output.height()) << where;
            EXPECT_EQ(frame.width, res.output.width()) << where;
            EXPECT_EQ(frame.originX, res.originX) << where;
            if (s.num == int32_t(s.den)) {
                fullWidth = res.output.width();
            } else {
                // The margins are rounded at each scale, and the projection multiplies them.
                const double expected = double(fullWidth) * s.num / s.den;
                EXPECT_NEAR(res.output.width(), expected, 12.0) << where;
            }
        }
    }
}

// With Shadow Only and a far light the effect's box lies beside the layer; the host allocates that
// box exactly, at every scale, and the layer's position lies outside it.
TEST(Limits, ShadowOnlyOutputsAreExactlyWhatFrameSetupAsks) {
    struct Case {
        int32_t w, h;
        double lightX, lightY, distance;
    };
    const Case cases[] = {
        {75, 11, 23, 114, 100},
        {16, 16, 200, 200, 100},
        {40, 20, -300, 10, 80},
        {33, 7, 16, -250, 60},
    };
    const std::vector<Rational> scales = {{1, 1}, {1, 2}, {1, 4}};
    auto inst = realInstance();
    for (const Case& c : cases) {
        const mh::Image layer = opaqueLayer(c.w, c.h);
        inst->params().resetToDefaults();
        ASSERT_TRUE(inst->setParam(ParamLightSource, mh::PointValue{c.lightX, c.lightY}).ok());
        ASSERT_TRUE(inst->setParam(ParamProjectionDistance, c.distance).ok());
        ASSERT_TRUE(inst->setParam(ParamResizeLayer, true).ok());
        ASSERT_TRUE(inst->setParam(ParamShadowOnly, true).ok());
        // The effect's own answer at full scale, asked without the render driver.
        mh::CallRecords rec = inst->prepareRecords(&layer);
        ASSERT_EQ(inst->rawCall(uint32_t(HostCommand::FrameSetup), rec, &layer), ErrNone);
        for (const Rational& s : scales) {
            const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h) + " at " +
                                      std::to_string(s.num) + "/" + std::to_string(s.den);
            mh::RenderRequest r;
            r.layer = &layer;
            r.scale = {s, s};
            const mh::RenderResult res = inst->render(r);
            ASSERT_TRUE(res.status.ok()) << where << ": " << res.status.message;
            const auto frame = inst->frameSetup(layer, r.scale);
            EXPECT_EQ(res.output.width(), frame.width) << where;
            EXPECT_EQ(res.output.height(), frame.height) << where;
            EXPECT_EQ(res.originX, frame.originX) << where;
            EXPECT_EQ(res.originY, frame.originY) << where;
            const int32_t lw = mh::scaledSide(c.w, s), lh = mh::scaledSide(c.h, s);
            const bool meets = res.originX + lw > 0 && res.originX < res.output.width() &&
                               res.originY + lh > 0 && res.originY < res.output.height();
            EXPECT_FALSE(meets) << where << ": the layer at " << res.originX << ", " << res.originY
                                << " in " << res.output.width() << "x" << res.output.height();
            if (s.num == int32_t(s.den)) {
                EXPECT_EQ(res.output.width(), rec.out.width) << where;
                EXPECT_EQ(res.output.height(), rec.out.height) << where;
                EXPECT_EQ(res.originX, rec.out.originX) << where;
                EXPECT_EQ(res.originY, rec.out.originY) << where;
            } else {
                // The blur's margins are rounded at each scale, and the projection multiplies them.
                EXPECT_NEAR(res.output.width(), double(rec.out.width) * s.num / s.den, 16.0)
                    << where;
                EXPECT_NEAR(res.output.height(), double(rec.out.height) * s.num / s.den, 16.0)
                    << where;
            }
        }
    }
    // The worked example: 315x59 with the layer at (74, 347).
    const mh::Image layer = opaqueLayer(75, 11);
    inst->params().resetToDefaults();
    ASSERT_TRUE(inst->setParam(ParamLightSource, mh::PointValue{23, 114}).ok());
    ASSERT_TRUE(inst->setParam(ParamProjectionDistance, 100.0).ok());
    ASSERT_TRUE(inst->setParam(ParamResizeLayer, true).ok());
    ASSERT_TRUE(inst->setParam(ParamShadowOnly, true).ok());
    mh::RenderRequest r;
    r.layer = &layer;
    const mh::RenderResult res = inst->render(r);
    ASSERT_TRUE(res.status.ok()) << res.status.message;
    EXPECT_EQ(res.output.width(), 315);
    EXPECT_EQ(res.output.height(), 59);
    EXPECT_EQ(res.originX, 74);
    EXPECT_EQ(res.originY, 347);
}

} // namespace

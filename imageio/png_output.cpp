/*
 * Turns an image and its write options into a PNG, in a file or in a byte vector. Both entry
 * points first make a plan, which fixes the depth, the colour conversion and the header's fields,
 * and then encode with it: the PNG writer asks for rows by range and gets them converted on the
 * thread pool. The plan is const while encoding, so the pool's tasks share it without locks. The
 * file route also supplies a check that reads the start of the written file and compares its sides
 * with the image's.
 */
#include "png_output.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>

#include "builtin_colour.h"
#include "deep_samples.h"
#include "failures.h"
#include "file_commit.h"
#include "metadata.h"
#include "png_writer.h"

namespace obs::imageio::detail {
namespace {

using minihost::Result;
using minihost::Status;

// Borrows rather than owns: `linear` and the header's metadata point at what the options refer to,
// so those must live until encoding ends.
struct Plan {
    PngHeader header;
    Depth depth = Depth::Uint8;
    Colour colour;                       // from sRGB to the file's space
    const LinearImage* linear = nullptr; // the pixels in place of the image's
};

Result<Plan> plan(const minihost::Image& image, const WriteOptions& options,
                  const std::string& name, WriteReport& report) {
    // The caller's depth wins over the source's, with 8 bits when neither is set. Half and float
    // both become 16-bit, but the note below is for a depth the caller asked for, not for one
    // inherited from the source.
    const Depth asked = options.depth.value_or(options.sourceDepth.value_or(Depth::Uint8));
    const Depth depth = asked == Depth::Half || asked == Depth::Float ? Depth::Uint16 : asked;
    if (depth != asked && options.depth) {
        report.notes.push_back(name + ": png does not store " + depthName(asked) +
                               "-bit samples; written as " + depthName(depth));
    }
    auto colour = writeColour(name, options.colorspace.empty() ? "sRGB" : options.colorspace);
    if (!colour) {
        return colour.status();
    }
    // The report takes its values here, before `colour` is moved into the plan.
    report.depth = depth;
    report.colorspace = colour->space;
    report.converted = colour->converts();
    Plan p;
    p.depth = depth;
    p.colour = std::move(*colour);
    p.linear = options.linear;
    PngHeader& h = p.header;
    h.width = image.width();
    h.height = image.height();
    // Four channels even for an opaque image, since each row path below stores red, green, blue
    // and alpha.
    h.channels = 4;
    h.sampleBytes = depth == Depth::Uint16 ? 2 : 1;
    const std::string space = lower(p.colour.space);
    h.linear = space == "linear";
    // A config's spaces other than these two are told by name only, as the module's writer did.
    h.saysCurve = builtinConfig() || h.linear || space == "srgb";
    h.colorspace = p.colour.space;
    h.offsetX = options.offsetX;
    h.offsetY = options.offsetY;
    h.metadata = options.metadata.get();
    // The profile is kept only if neither the reading nor this writing converted the pixels;
    // otherwise it would describe values that are no longer there.
    h.keepProfile =
        !(options.metadata && options.metadata->fromConvertedPixels) && !report.converted;
    h.software = options.software;
    return p;
}

// Sample `i` of the packed rows at `dest`: 16 bits in the machine's order (the writer makes them
// big-endian), or 8.
void storeSample(void* dest, size_t i, uint32_t v, bool deep) {
    if (deep) {
        const uint16_t v16 = uint16_t(v);
        // Copied bytewise, since `dest` comes as a bare pointer with no promise of alignment.
        std::memcpy(static_cast<uint8_t*>(dest) + i * 2, &v16, 2);
    } else {
        static_cast<uint8_t*>(dest)[i] = uint8_t(v);
    }
}

// One row of linear pixels as the file's samples from sample `at` of `dest`.
void linearRow(const Plan& plan, const float* src, int w, void* dest, size_t at) {
    const bool deep = plan.depth == Depth::Uint16;
    const float top = deep ? 65535.0f : 255.0f;
    for (int x = 0; x < w; ++x, src += 4) {
        // A copy, because the conversion works in place and the source row is const.
        float px[4] = {src[0], src[1], src[2], src[3]};
        fromLinear(plan.colour, px);
        for (int c = 0; c < 4; ++c) {
            const float f = px[c];
            // NaN is replaced first: clamp would let it through, and lround has no defined value
            // for it. At 0.5 the 16-bit product is 32767.5, stored as 32768; the 8-bit one is
            // 127.5, stored as 128.
            const uint32_t v =
                uint32_t(std::lround(std::clamp(std::isnan(f) ? 0.0f : f, 0.0f, 1.0f) * top));
            storeSample(dest, at + size_t(x) * 4 + size_t(c), v, deep);
        }
    }
}

// A row of 8-bit samples as they are, red first: each pixel's word turned by one byte, which
// compilers make a vector shuffle (the per-sample path costs as much as the deflate's pieces).
void copyRow8(const Pixel8* src, int w, uint8_t* dest) {
    static_assert(offsetof(Pixel8, alpha) == 0 && offsetof(Pixel8, red) == 1);
    for (int x = 0; x < w; ++x) {
        uint32_t argb;
        std::memcpy(&argb, src + x, 4);
        // Memory holds alpha, red, green, blue. A little-endian load gives 0xBBGGRRAA, and turning
        // it right by 8 gives 0xAABBGGRR, which is stored as red, green, blue, alpha. A big-endian
        // load has the bytes the other way round and so turns left.
        const uint32_t rgba =
            std::endian::native == std::endian::little ? std::rotr(argb, 8) : std::rotl(argb, 8);
        std::memcpy(dest + size_t(x) * 4, &rgba, 4);
    }
}

// Rows [y0, y1) as the file's samples, tightly packed, on the pool.
void convertRows(const Plan& plan, const minihost::Image& image, int y0, int y1, void* dest,
                 minihost::imaging::ThreadPool& pool) {
    const int w = image.width();
    const bool deep = plan.depth == Depth::Uint16;
    // Two parts a thread even out uneven rows, and the cap at `n` keeps a part from being empty.
    // The bounds below share the rest out: 10 rows in 4 parts start at 0, 2, 5 and 7.
    const int64_t n = y1 - y0, parts = std::min<int64_t>(n, int64_t(pool.threads()) * 2);
    pool.run(parts, [&](int64_t part) {
        for (int64_t y = y0 + n * part / parts; y < y0 + n * (part + 1) / parts; ++y) {
            // Counted in samples, not bytes, from the band's first row; storeSample doubles it for
            // 16 bits, and for 8 bits the two counts agree.
            const size_t at = size_t(y - y0) * size_t(w) * 4;
            // When linear pixels are given they replace the image's own entirely, alpha included.
            if (plan.linear) {
                linearRow(plan, plan.linear->row(int32_t(y)), w, dest, at);
                continue;
            }
            const Pixel8* src = image.row(int32_t(y));
            const bool converts = plan.colour.converts();
            if (!deep && !converts) {
                copyRow8(src, w, static_cast<uint8_t*>(dest) + at);
                continue;
            }
            for (int x = 0; x < w; ++x) {
                const Pixel8 px = src[x];
                const uint8_t s[4] = {px.red, px.green, px.blue, px.alpha};
                float f[3] = {s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f};
                if (converts) {
                    plan.colour.apply(f);
                }
                for (int c = 0; c < 4; ++c) {
                    uint32_t v;
                    // Alpha is not a colour, so it skips the conversion and is only widened or
                    // copied.
                    if (converts && c < 3) {
                        v = uint32_t(
                            std::lround(std::clamp(f[c], 0.0f, 1.0f) * (deep ? 65535 : 255)));
                    } else {
                        // Times 257 repeats the byte in both halves, 0xAB becoming 0xABAB, so 255
                        // reaches exactly 65535.
                        v = deep ? s[c] * 257u : s[c];
                    }
                    storeSample(dest, at + size_t(x) * 4 + size_t(c), v, deep);
                }
            }
        }
    });
}

Status encode(const PngSink& sink, const minihost::Image& image, const WriteOptions& options,
              const Plan& plan, const std::function<Status()>& stop,
              minihost::imaging::ThreadPool& pool) {
    const PngFrame frame = pngFrame(plan.header, zlibLevel(options.compression));
    return writePng(
        sink, frame,
        [&](int y0, int y1, void* dest) { convertRows(plan, image, y0, y1, dest, pool); }, stop,
        pool);
}

// Each byte is widened before its shift, as a promoted int would overflow for a first byte of 128
// or more.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The written file's header, as a reader finds it: the signature and the sides of its IHDR.
Status readsBack(const CheckedWriter& file, const std::string& name, const minihost::Image& image) {
    uint8_t head[24] = {};
    if (Status e = writtenEmpty(file.size(), name); !e.ok()) {
        return e;
    }
    // The 24 bytes are the signature (8), the chunk's length (4) and type (4), the width and the
    // height. memcmp is needed as the expected bytes contain zeros, where a string comparison
    // would stop.
    if (file.pread(head, sizeof head, 0) != sizeof head ||
        std::memcmp(head, "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) != 0) {
        return notReadBack(name);
    }
    const uint32_t w = be32(head + 16), h = be32(head + 20);
    return readsBackAs(name, w, h, image);
}

} // namespace

// Supplies the three steps of a file's writing: the plan, the encoding through a sink that appends
// to the file, and the check of what was written. The path doubles as the name in messages.
Status writePngFile(const std::string& path, const minihost::Image& image,
                    const WriteOptions& options, minihost::imaging::ThreadPool& pool) {
    return writePlanned(
        path, options, [&](WriteReport& report) { return plan(image, options, path, report); },
        [&](CheckedWriter& file, const Plan& planned, WriteReport&,
            const std::function<Status()>& stop) {
            return encode([&](const void* p, size_t n) { file.write(p, n); }, image, options,
                          planned, stop, pool);
        },
        [&](const CheckedWriter& file, const Plan&) { return readsBack(file, path, image); });
}

// The same plan and encoding as for a file, with a sink that appends to the vector and no
// read-back. There is no path, so messages carry the name "encode".
Result<std::vector<uint8_t>> encodePngBytes(const minihost::Image& image,
                                            const WriteOptions& options,
                                            minihost::imaging::ThreadPool& pool) {
    return encodePlanned(
        options, [&](WriteReport& report) { return plan(image, options, "encode", report); },
        [&](std::vector<uint8_t>& bytes, const Plan& planned, WriteReport&,
            const std::function<Status()>& stop) {
            const auto sink = [&](const void* p, size_t n) {
                bytes.insert(bytes.end(), static_cast<const uint8_t*>(p),
                             static_cast<const uint8_t*>(p) + n);
            };
            return encode(sink, image, options, planned, stop, pool);
        });
}

} // namespace obs::imageio::detail

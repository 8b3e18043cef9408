// The threaded PNG encoder at 1, 4 and every thread beside OpenImageIO's own (one thread), the
// same "up" filter and zlib level, into memory, and libdeflate's whole-image stream on one
// thread at its levels (what a frame of several in flight could take): median time and size.
//
//   build/release/bench/imageio/png_threads [--runs N] [IMAGE...]
//
// The images are the ones named (8-bit RGBA as read), a 3840x2160 image of noise and a 1080p
// pattern that repeats along the rows. One warm-up
// encode, then the median of N (5); the output buffer is kept between runs.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "png_writer.h"

namespace {

using obs::imageio::detail::PngFrame;
using obs::minihost::imaging::ThreadPool;

struct Picture {
    std::string name;
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// The height is separate from the picture's own so that main can also ask for a one-row file with
// otherwise identical settings. Filter 0x20 is libpng's mask for "up" alone, which takes the
// adaptive choice per row out of the comparison.
OIIO::ImageSpec specOf(const Picture& p, int height, int level) {
    OIIO::ImageSpec spec(p.width, height, 4, OIIO::TypeDesc::UINT8);
    spec.alpha_channel = 3;
    // Marks the colours as not premultiplied, so OpenImageIO writes them as they are instead of
    // dividing them by alpha first.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    spec.attribute("png:filter", 0x20);
    spec.attribute("png:compressionLevel", level);
    return spec;
}

// The name "x.png" only selects the format by its extension; the bytes go to the vector through
// the proxy. clear() keeps the capacity, so runs after the warm-up seldom pay for growing the
// buffer.
void oiioEncode(std::vector<uint8_t>& bytes, const Picture& p, int level) {
    bytes.clear();
    OIIO::Filesystem::IOVecOutput vec(bytes);
    auto out = OIIO::ImageOutput::create("x.png", &vec);
    out->open("x.png", specOf(p, p.height, level));
    out->write_image(OIIO::TypeDesc::UINT8, p.rgba.data());
    out->close();
}

// writePng pulls pixels through one callback and pushes file bytes through another. The sink
// appends without a lock, so its calls must come one at a time and in file order. The source
// copies rows y0 up to but not including y1, tightly packed: at width 3840, 16 rows are 16 * 15360
// bytes.
void ourEncode(std::vector<uint8_t>& bytes, const Picture& p, const PngFrame& frame,
               ThreadPool& pool) {
    bytes.clear();
    const size_t row = size_t(p.width) * 4;
    obs::imageio::detail::writePng(
        [&](const void* d, size_t n) {
            bytes.insert(bytes.end(), static_cast<const uint8_t*>(d),
                         static_cast<const uint8_t*>(d) + n);
        },
        frame,
        [&](int y0, int y1, void* dest) {
            std::memcpy(dest, p.rgba.data() + size_t(y0) * row, size_t(y1 - y0) * row);
        },
        [] { return obs::minihost::Status::success(); }, pool);
}

// The image data as our writer filters it ("up"), deflated whole by libdeflate on this thread.
void libdeflateEncode(std::vector<uint8_t>& stream, const Picture& p, int level) {
    const size_t row = size_t(p.width) * 4, line = row + 1;
    std::vector<uint8_t> filtered(line * size_t(p.height));
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* cur = p.rgba.data() + size_t(y) * row;
        uint8_t* d = filtered.data() + size_t(y) * line;
        d[0] = 2;
        for (size_t i = 0; i < row; ++i) {
            d[i + 1] = uint8_t(cur[i] - (y > 0 ? cur[i - row] : 0));
        }
    }
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    stream.resize(libdeflate_zlib_compress_bound(c, filtered.size()));
    stream.resize(libdeflate_zlib_compress(c, filtered.data(), filtered.size(), stream.data(),
                                           stream.size()));
    libdeflate_free_compressor(c);
}

// The bytes of a PNG file's IDAT chunks' contents.
size_t idatBytes(const std::vector<uint8_t>& file) {
    size_t total = 0;
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t len = size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 |
                           size_t(file[at + 2]) << 8 | file[at + 3];
        total += std::memcmp(&file[at + 4], "IDAT", 4) == 0 ? len : 0;
        at += 12 + len;
    }
    return total;
}

// The first call is not timed. For an even count this takes the upper middle value, so 4 runs give
// the third smallest. runs must be at least 1, or there is no element to index. The last call's
// output stays in the caller's buffer, which is where main reads the size from.
double medianMs(int runs, const std::function<void()>& f) {
    f();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::vector<Picture> pictures;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        auto in = OIIO::ImageInput::open(argv[i]);
        if (!in) {
            std::fprintf(stderr, "%s: %s\n", argv[i], OIIO::geterror().c_str());
            return 1;
        }
        Picture p{argv[i], in->spec().width, in->spec().height, {}};
        p.rgba.resize(size_t(p.width) * size_t(p.height) * 4);
        in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, p.rgba.data());
        pictures.push_back(std::move(p));
    }
    Picture noise{"noise", 3840, 2160, {}};
    noise.rgba.resize(size_t(noise.width) * size_t(noise.height) * 4);
    std::mt19937 random(7);
    for (auto& b : noise.rgba) {
        b = uint8_t(random());
    }
    pictures.push_back(std::move(noise));
    // A pattern along the rows whose matches lie far back, where libdeflate's files grow.
    Picture periodic{"periodic", 1920, 1080, {}};
    periodic.rgba.resize(size_t(periodic.width) * size_t(periodic.height) * 4);
    for (int y = 0; y < periodic.height; ++y) {
        for (int x = 0; x < periodic.width; ++x) {
            uint8_t* px = &periodic.rgba[(size_t(y) * size_t(periodic.width) + size_t(x)) * 4];
            px[0] = uint8_t(255 - x % 256);
            px[1] = uint8_t(x * 7);
            px[2] = uint8_t(y * 2);
            px[3] = uint8_t(x ^ y);
        }
    }
    pictures.push_back(std::move(periodic));

    ThreadPool one(1), four(4), all(0);
    std::printf("%-40s %-6s %10s %12s\n", "image", "coder", "ms", "bytes");
    for (const Picture& p : pictures) {
        const std::string label = p.name.substr(p.name.rfind('/') + 1) + " " +
                                  std::to_string(p.width) + "x" + std::to_string(p.height);
        std::vector<uint8_t> bytes, header;
        const double oiio = medianMs(runs, [&] { oiioEncode(bytes, p, 6); });
        std::printf("%-40s %-6s %10.1f %12zu\n", label.c_str(), "oiio", oiio, bytes.size());
        {
            OIIO::Filesystem::IOVecOutput vec(header);
            auto out = OIIO::ImageOutput::create("h.png", &vec);
            out->open("h.png", specOf(p, 1, 6));
            out->write_scanlines(0, 1, 0, OIIO::TypeDesc::UINT8, p.rgba.data());
            out->close();
        }
        auto frame = obs::imageio::detail::pngFrame(header, p.height);
        frame->level = 6;
        for (auto [tag, pool] : {std::pair{"1", &one}, {"4", &four}, {"all", &all}}) {
            const double ms = medianMs(runs, [&] { ourEncode(bytes, p, *frame, *pool); });
            std::printf("%-40s %-6s %10.1f %12zu\n", label.c_str(),
                        (std::string("ours ") + tag).c_str(), ms, bytes.size());
        }
        // One frame of several in flight could take one core for the whole image data in one
        // libdeflate stream: the same filter, then the stream alone (the chunks around it add
        // the same few bytes to both).
        for (int level : {1, 2, 4, 6, 7, 8, 9, 10, 12}) {
            std::vector<uint8_t> stream;
            const double ms = medianMs(runs, [&] { libdeflateEncode(stream, p, level); });
            std::printf("%-40s %-6s %10.1f %12zu\n", label.c_str(),
                        ("libdeflate1 " + std::to_string(level)).c_str(), ms,
                        stream.size() + (bytes.size() - idatBytes(bytes)));
        }
        for (int level : {1, 9}) { // zlib in pieces on one thread, at the other settings
            frame->level = level;
            const double ms = medianMs(runs, [&] { ourEncode(bytes, p, *frame, one); });
            std::printf("%-40s %-6s %10.1f %12zu\n", label.c_str(),
                        ("zlib1 " + std::to_string(level)).c_str(), ms, bytes.size());
        }
    }
}

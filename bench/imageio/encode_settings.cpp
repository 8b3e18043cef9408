// The encoder settings the writer's defaults are chosen from: for each image, every PNG row
// filter at every zlib level, the TIFF compressions and the lossless OpenEXR ones, each encoded
// into memory through OpenImageIO (no disk in the figure), with its median time and its size.
// For PNG the rows' filter bytes are read back from the file, which shows whether the writer
// honoured the setting.
//
//   build/release/bench/imageio/encode_settings [--runs N] [--ours] [IMAGE...]
//
// The images are the ones named (scripts/bench.sh's outputs: the 4K reference shadow and a
// 1080p frame) and a 3840x2160 image of noise. One warm-up encode, then the median of N (3).
//
// Measured on the 15-thread machine of this project while other work ran on it (load 7-10, so
// read the ratios), 8-bit RGBA into memory, median of 3 after a warm-up:
//
//   image                    setting                        ms       bytes
//   5536x3136 4K shadow      PNG adaptive, zlib 6          840     347 947  (OpenImageIO's own)
//                            PNG up, zlib 6                418     338 355  (our default)
//                            PNG up, zlib 1                159     687 813  (our fast)
//                            PNG up, zlib 9               1158     333 138  (our small)
//                            PNG none, zlib 6              409     587 148
//                            PNG sub|up, zlib 6            544     337 960
//                            TIFF deflate 6 (its own)      137     407 656
//                            TIFF LZW                      251     610 192
//                            EXR zip, 15 threads           451     814 020  (its own)
//                            EXR zip, 1 thread            1148     814 020
//                            EXR piz / rle, 15 threads   439/407  1 334 283 / 3 180 555
//   the same, our own writer (half, zip chunks on 15 threads), on a quiet machine, median of 5:
//                            EXR zip (its own level)        74     897 798  (our default)
//                            EXR zip, zlib 1                59   1 521 232  (our fast)
//                            EXR zip, zlib 9               156     880 897  (our small)
//                            EXR piz                        86   1 555 983
//   2793x1593 1080p frame    PNG adaptive, zlib 6          300     153 487
//                            PNG up, zlib 6                136     148 207
//   3840x2160 noise          PNG adaptive, zlib 6         1141  33 238 581
//                            PNG up, zlib 6                849  33 238 581
//
// Filter "up" at level 6 is never larger than the adaptive default and takes half the time:
// the cost is the adaptive choice, not zlib (level 1 of it still takes 624 ms). Levels 1 and 3
// double the size. For TIFF and OpenEXR the usual settings (deflate 6, zip) stay the smallest
// lossless ones; OpenEXR's time is mostly the conversion to half, not the compression. Our
// whole writeImage (conversion, encode, read-back, rename) of the 4K shadow, median of 5 at load
// 12-19: PNG 410 ms, TIFF 156 ms, OpenEXR half 225 ms, OpenEXR float 436 ms (bands of whole
// TIFF strips: cut through, they cost 422 ms).
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imageio/imageio.h"

namespace {

struct Picture {
    std::string name;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    obs::minihost::Image image{};
};

Picture noise(int w, int h) {
    Picture p{"noise " + std::to_string(w) + "x" + std::to_string(h), w, h, {}};
    p.rgba.resize(size_t(w) * h * 4);
    std::mt19937 rng(7);
    for (size_t i = 0; i < p.rgba.size(); ++i) {
        p.rgba[i] = uint8_t(rng() >> 24);
    }
    p.image = std::move(*obs::minihost::Image::fromRgba8(p.rgba, w, h));
    return p;
}

struct Setting {
    std::string format; // "png", "tif", "exr"
    std::string label;
    int pngFilter = -1; // libpng's filter mask; -1: the writer's own
    int pngLevel = -1;
    std::string compression{};
    int exrThreads = -1;
};

// Counts of the five PNG row filters (none, sub, up, average, Paeth) in an 8-bit RGBA file.
std::vector<int> rowFilters(const std::vector<uint8_t>& png) {
    std::vector<uint8_t> idat;
    uint32_t width = 0, height = 0;
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const uint32_t n = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 |
                           uint32_t(png[pos + 2]) << 8 | png[pos + 3];
        const std::string type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
        const uint8_t* body = &png[pos + 8];
        if (type == "IHDR") {
            width = uint32_t(body[0]) << 24 | uint32_t(body[1]) << 16 | uint32_t(body[2]) << 8 |
                    body[3];
            height = uint32_t(body[4]) << 24 | uint32_t(body[5]) << 16 | uint32_t(body[6]) << 8 |
                     body[7];
        } else if (type == "IDAT") {
            idat.insert(idat.end(), body, body + n);
        }
        pos += 12 + n;
    }
    const size_t stride = size_t(width) * 4 + 1;
    std::vector<uint8_t> raw(stride * height);
    uLongf size = uLongf(raw.size());
    std::vector<int> counts(5, 0);
    if (uncompress(raw.data(), &size, idat.data(), uLong(idat.size())) != Z_OK) {
        return counts;
    }
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t f = raw[y * stride];
        if (f < 5) {
            ++counts[f];
        }
    }
    return counts;
}

bool encode(const Picture& p, const Setting& s, std::vector<uint8_t>& bytes) {
    bytes.clear();
    OIIO::Filesystem::IOVecOutput vec(bytes);
    const std::string name = "memory." + s.format;
    auto out = OIIO::ImageOutput::create(name, &vec);
    if (!out) {
        return false;
    }
    const bool exr = s.format == "exr";
    OIIO::ImageSpec spec(p.width, p.height, 4, exr ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT8);
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    if (s.pngFilter >= 0) {
        spec.attribute("png:filter", s.pngFilter);
    }
    if (s.pngLevel >= 0) {
        spec.attribute("png:compressionLevel", s.pngLevel);
    }
    if (!s.compression.empty()) {
        spec.attribute("compression", s.compression);
    }
    int threads = 0;
    OIIO::getattribute("exr_threads", threads);
    if (exr) {
        OIIO::attribute("exr_threads", s.exrThreads);
    }
    const bool ok = out->open(name, spec) &&
                    out->write_image(OIIO::TypeDesc::UINT8, p.rgba.data()) && out->close();
    OIIO::attribute("exr_threads", threads); // our writer's rows run with the default
    return ok;
}

void measure(const Picture& p, const Setting& s, int runs) {
    std::vector<uint8_t> bytes;
    if (!encode(p, s, bytes)) {
        std::printf("  %-4s %-22s fails\n", s.format.c_str(), s.label.c_str());
        return;
    }
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        encode(p, s, bytes);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-4s %-22s %8.0f ms %12zu bytes", s.format.c_str(), s.label.c_str(),
                ms[ms.size() / 2], bytes.size());
    if (s.format == "png") {
        const auto f = rowFilters(bytes);
        std::printf("   rows none/sub/up/avg/paeth %d/%d/%d/%d/%d", f[0], f[1], f[2], f[3], f[4]);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Our whole write (conversion from the working encoding, encode, checks, rename) to a file in
// $TMPDIR, at each of our compression settings.
void measureOurs(const Picture& p, const std::string& ext, obs::imageio::Compression c, int runs,
                 std::optional<obs::imageio::Depth> depth = std::nullopt) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/encode_settings." + ext;
    obs::imageio::WriteOptions o;
    o.compression = c;
    o.depth = depth;
    std::vector<double> ms;
    for (int r = 0; r <= runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        if (auto e = obs::imageio::writeImage(path, p.image, o); !e.ok()) {
            std::printf("  ours %s %s: %s\n", ext.c_str(), compressionName(c).c_str(),
                        e.message.c_str());
            return;
        }
        if (r > 0) {
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
    }
    std::sort(ms.begin(), ms.end());
    std::error_code ec;
    std::printf("  ours %-4s %-17s %8.0f ms %12ju bytes\n", ext.c_str(),
                ("writeImage, " + compressionName(c) + (depth ? ", float" : "")).c_str(),
                ms[ms.size() / 2], uintmax_t(std::filesystem::file_size(path, ec)));
    std::filesystem::remove(path, ec);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    bool oursOnly = false; // our writer's rows alone
    std::vector<Picture> pictures;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--ours") {
            oursOnly = true;
            continue;
        }
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        auto layer = obs::imageio::readImage(a);
        if (!layer) {
            std::fprintf(stderr, "encode_settings: %s\n", layer.status().message.c_str());
            return 1;
        }
        pictures.push_back({a, layer->image.width(), layer->image.height(), layer->image.toRgba8(),
                            std::move(layer->image)});
    }
    pictures.push_back(noise(3840, 2160));

    const int threads = int(std::thread::hardware_concurrency());
    int exrThreads = -2;
    OIIO::getattribute("exr_threads", exrThreads);
    std::printf("%d hardware threads; OpenImageIO's exr_threads: %d\n", threads, exrThreads);
    std::vector<Setting> settings;
    const std::pair<int, const char*> filters[] = {{-1, "adaptive"}, {8, "none"}, {16, "sub"},
                                                   {32, "up"},       {64, "avg"}, {128, "paeth"},
                                                   {48, "sub|up"}};
    for (const auto& [mask, fname] : filters) {
        for (int level : {1, 3, 6, 9}) {
            settings.push_back(
                {"png", std::string(fname) + ", zlib " + std::to_string(level), mask, level});
        }
    }
    // Whether "compression" with a level reaches the PNG writer's zlib.
    settings.push_back({"png", "compression zip:1", -1, -1, "zip:1"});
    settings.push_back({"tif", "the writer's own"});
    settings.push_back({"exr", "the writer's own", -1, -1, "", 0});
    for (const char* c : {"none", "lzw", "zip:1", "zip:4", "zip:6", "zip:9", "packbits"}) {
        settings.push_back({"tif", c, -1, -1, c});
    }
    for (const char* c : {"none", "rle", "zips", "zip", "zip:1", "zip:9", "piz", "pxr24"}) {
        for (int t : {1, 0}) {
            settings.push_back(
                {"exr",
                 std::string(c) +
                     (t == 1 ? ", 1 thread" : ", " + std::to_string(threads) + " threads"),
                 -1, -1, c, t});
        }
    }
    for (const Picture& p : pictures) {
        std::printf("%s (%dx%d), median of %d after one warm-up, into memory\n", p.name.c_str(),
                    p.width, p.height, runs);
        for (const char* ext : {"png", "tif", "exr"}) {
            for (auto c : {obs::imageio::Compression::Fast, obs::imageio::Compression::Default,
                           obs::imageio::Compression::Small}) {
                measureOurs(p, ext, c, runs);
            }
        }
        measureOurs(p, "exr", obs::imageio::Compression::Default, runs, obs::imageio::Depth::Float);
        if (oursOnly) {
            continue;
        }
        for (const Setting& s : settings) {
            measure(p, s, runs);
        }
    }
    return 0;
}

// Image files in and out: conversions to straight 8-bit, limits before allocation, atomic
// writes and the layer offset.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

namespace fs = std::filesystem;
using obs::imageio::ErrorKind;
using obs::imageio::errorKind;

// A small layer with every alpha class: opaque, semi-transparent and clear pixels.
obs::minihost::Image sampleLayer() {
    return obs::test::drawn(7, 5, [](int32_t x, int32_t y) {
        const uint8_t a = x == 0 ? 0 : (x < 4 ? 255 : uint8_t(60 * (x - 3)));
        return a == 0 ? Pixel8{0, 0, 0, 0}
                      : Pixel8{a, uint8_t(30 * x), uint8_t(40 * y), uint8_t(200 - 10 * x)};
    });
}

// The sRGB encoding of a linear value, by the standard's formula, as an 8-bit code.
int srgbByte(double linear) {
    const double v =
        linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return int(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

// Writes float RGBA samples through OpenImageIO directly, as another program would.
void writeFloat(const std::string& path, int w, int h, const std::vector<float>& rgba,
                OIIO::TypeDesc type, bool straight) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    OIIO::ImageSpec spec(w, h, 4, type);
    if (straight) {
        spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    ASSERT_TRUE(out->open(path, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, rgba.data()));
    out->close();
}

// A file as OpenImageIO reads it, in 8-bit RGBA, for the formats we write and do not read.
obs::minihost::Result<obs::imageio::Layer> readWithOiio(const std::string& path) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1); // straight, as written
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        return obs::minihost::Status::error(1, OIIO::geterror());
    }
    const OIIO::ImageSpec& spec = in->spec();
    std::vector<uint8_t> px(size_t(spec.width) * spec.height * 4);
    if (spec.nchannels != 4 || !in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, px.data())) {
        return obs::minihost::Status::error(1, path + ": not the 4 channels written");
    }
    obs::imageio::Layer layer;
    layer.image = obs::test::drawn(spec.width, spec.height, [&](int32_t x, int32_t y) {
        const uint8_t* p = &px[(size_t(y) * spec.width + x) * 4];
        return Pixel8{p[3], p[0], p[1], p[2]};
    });
    return layer;
}

TEST(ImageIo, RoundTripKeepsPixelsAndOffset) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    struct Case {
        std::string ext;
        bool exactPixels;
        bool keepsOffset;
        int32_t ox, oy;
        bool ourReader = true;
    } cases[] = {
        {"png", true, true, 12, 34},   {"png", true, true, -5, -9},       {"tif", true, true, 3, 8},
        {"exr", false, true, -20, 40}, {"tga", true, false, 6, 6, false},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("layer." + c.ext);
        auto err = obs::imageio::writeImage(path, layer, {.offsetX = c.ox, .offsetY = c.oy});
        ASSERT_TRUE(err.ok()) << c.ext << ": " << err.message;
        // Formats we write but do not read are read back by OpenImageIO itself.
        auto back = c.ourReader ? obs::imageio::readImage(path) : readWithOiio(path);
        ASSERT_TRUE(back.ok()) << c.ext << ": " << back.status().message;
        EXPECT_EQ(back->image.width(), 7);
        EXPECT_EQ(back->image.height(), 5);
        if (c.keepsOffset) {
            EXPECT_EQ(back->offsetX, c.ox) << c.ext;
            EXPECT_EQ(back->offsetY, c.oy) << c.ext;
        }
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 7; ++x) {
                const Pixel8 a = layer.at(x, y), b = back->image.at(x, y);
                // Half floats and premultiplying lose a little where alpha is small.
                const int tol = c.exactPixels ? 0 : (a.alpha < 100 ? 3 : 1);
                EXPECT_NEAR(b.alpha, a.alpha, tol) << c.ext << " " << x << "," << y;
                if (a.alpha > 0) {
                    EXPECT_NEAR(b.red, a.red, tol) << c.ext << " " << x << "," << y;
                    EXPECT_NEAR(b.green, a.green, tol) << c.ext << " " << x << "," << y;
                    EXPECT_NEAR(b.blue, a.blue, tol) << c.ext << " " << x << "," << y;
                }
            }
        }
    }
    EXPECT_EQ(dir.count(), std::size(cases) - 1) << "a temporary file was left behind";
}

TEST(ImageIo, ConvertsOtherFormsToStraight8Bit) {
    obs::test::TempDir dir;
    // Premultiplied float: (0.2, 0.1, 0, 0.5) is straight (0.4, 0.2, 0) at alpha 0.5, and
    // scene-linear (the rule for an untagged float file), so sRGB-encoded for the effect.
    const std::vector<float> px = {0.2f, 0.1f, 0.0f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f};
    writeFloat(dir.file("premul.exr"), 2, 1, px, OIIO::TypeDesc::HALF, false);
    auto exr = obs::imageio::readImage(dir.file("premul.exr"));
    ASSERT_TRUE(exr.ok()) << exr.status().message;
    EXPECT_NEAR(exr->image.at(0, 0).alpha, 128, 1);
    EXPECT_NEAR(exr->image.at(0, 0).red, srgbByte(0.4), 1);
    EXPECT_NEAR(exr->image.at(0, 0).green, srgbByte(0.2), 1);
    EXPECT_TRUE(exr->converted);
    EXPECT_EQ(exr->depth, obs::imageio::Depth::Half);
    EXPECT_EQ(exr->image.at(1, 0).red, 255);

    // 16-bit straight PNG: 0.4 of full scale, alpha 0.5.
    writeFloat(dir.file("deep.png"), 2, 1, {0.4f, 0.4f, 0.4f, 0.5f, 0, 0, 0, 1},
               OIIO::TypeDesc::UINT16, true);
    auto deep = obs::imageio::readImage(dir.file("deep.png"));
    ASSERT_TRUE(deep.ok()) << deep.status().message;
    EXPECT_NEAR(deep->image.at(0, 0).red, 102, 1);
    EXPECT_NEAR(deep->image.at(0, 0).alpha, 128, 1);

    // Grey without alpha: opaque.
    {
        auto out = OIIO::ImageOutput::create(dir.file("grey.png"));
        OIIO::ImageSpec spec(3, 1, 1, OIIO::TypeDesc::UINT8);
        ASSERT_TRUE(out->open(dir.file("grey.png"), spec));
        const uint8_t g[3] = {0, 100, 255};
        out->write_image(OIIO::TypeDesc::UINT8, g);
        out->close();
    }
    auto grey = obs::imageio::readImage(dir.file("grey.png"));
    ASSERT_TRUE(grey.ok());
    for (int x = 0; x < 3; ++x) {
        const Pixel8 p = grey->image.at(x, 0);
        EXPECT_EQ(p.alpha, 255);
        EXPECT_EQ(p.red, p.green);
        EXPECT_EQ(p.green, p.blue);
    }
    EXPECT_EQ(grey->image.at(1, 0).red, 100);
}

TEST(ImageIo, BadFilesAreRefusedWithTheirKind) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("good.png"), layer).ok());
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("good.tif"), layer).ok());
    const auto good = obs::test::readBytes(dir.file("good.png"));
    obs::test::writeBytes(dir.file("short.png"),
                          {good.begin(), good.begin() + long(good.size() / 2)});
    const auto tif = obs::test::readBytes(dir.file("good.tif"));
    obs::test::writeBytes(dir.file("short.tif"), {tif.begin(), tif.begin() + 40});
    obs::test::writeBytes(dir.file("junk.png"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i'});
    obs::test::writeBytes(dir.file("huge.png"), obs::test::pngHeader(40000, 16));
    obs::test::writeBytes(dir.file("wide.png"), obs::test::pngHeader(20000, 20000));
    fs::create_directory(dir.file("folder.png"));
    ASSERT_EQ(::mkfifo(dir.file("pipe.png").c_str(), 0600), 0); // would block a reader forever

    obs::minihost::Limits small;
    small.memoryCap = 1 << 20; // 20000 x 20000 x 4 bytes is far beyond it
    struct Case {
        std::string file;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {"absent.png", ErrorKind::Missing, "no such file"},
        {"folder.png", ErrorKind::Unreadable, "folder"},
        {"pipe.png", ErrorKind::Unreadable, "not a regular file"},
        {"junk.png", ErrorKind::Unreadable, "not an image format we read"},
        {"short.png", ErrorKind::Corrupt, "truncated"},
        {"short.tif", ErrorKind::Corrupt, "truncated"},
        {"huge.png", ErrorKind::TooLarge, "beyond the limit of 32768"},
        {"wide.png", ErrorKind::TooLarge, "memory cap"},
    };
    for (const auto& c : cases) {
        auto got = obs::imageio::readImage(dir.file(c.file), small);
        ASSERT_FALSE(got.ok()) << c.file;
        EXPECT_EQ(errorKind(got.status()), c.kind) << c.file << ": " << got.status().message;
        EXPECT_NE(got.status().message.find(c.message), std::string::npos)
            << c.file << ": " << got.status().message;
        EXPECT_EQ(got.status().message.find('\n'), std::string::npos) << c.file;
    }
}

TEST(ImageIo, DecodesFromMemoryWithTheSameLimits) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    auto bytes = obs::imageio::encodeImage(layer, "png", {.offsetX = 4, .offsetY = 2});
    ASSERT_TRUE(bytes.ok()) << bytes.status().message;
    auto back = obs::imageio::decodeImage(*bytes);
    ASSERT_TRUE(back.ok()) << back.status().message;
    EXPECT_TRUE(back->image.samePixels(layer));
    EXPECT_EQ(back->offsetX, 4);
    EXPECT_EQ(back->format, "png");

    // Formats other than PNG are told by their content, not by a name.
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("layer.tif"), layer).ok());
    auto tif = obs::imageio::decodeImage(obs::test::readBytes(dir.file("layer.tif")));
    ASSERT_TRUE(tif.ok()) << tif.status().message;
    EXPECT_TRUE(tif->image.samePixels(layer));

    const auto header = obs::test::pngHeader(40000, 16);
    auto huge = obs::imageio::decodeImage(header);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(errorKind(huge.status()), ErrorKind::TooLarge);
    std::vector<uint8_t> half(bytes->begin(), bytes->begin() + long(bytes->size() / 2));
    auto cut = obs::imageio::decodeImage(half);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(errorKind(cut.status()), ErrorKind::Corrupt) << cut.status().message;
    EXPECT_FALSE(obs::imageio::decodeImage({}).ok());
}

// Some readers ignore the bytes in memory and open their name: a file in the working folder
// with the name an upload goes by must never be what a junk upload decodes to.
TEST(ImageIo, MemoryDecodingNeverReadsAFile) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    const fs::path was = fs::current_path();
    fs::current_path(dir.path());
    const std::vector<uint8_t> junk(64, 'j');
    for (const std::string ext : {"fits", "ico", "sgi"}) {
        ASSERT_TRUE(obs::imageio::writeImage(dir.file("image." + ext), layer).ok()) << ext;
        fs::rename(dir.file("image." + ext), dir.file("upload"));
        auto got = obs::imageio::decodeImage(junk);
        EXPECT_FALSE(got.ok()) << ext << " was read from the folder";
        if (!got.ok()) {
            EXPECT_EQ(errorKind(got.status()), ErrorKind::Unreadable) << got.status().message;
            EXPECT_EQ(got.status().message.find("___"), std::string::npos) << got.status().message;
        }
        // Its own bytes are not a format we read.
        EXPECT_FALSE(obs::imageio::decodeImage(obs::test::readBytes(dir.file("upload"))).ok())
            << ext;
    }
    fs::current_path(was);
}

TEST(ImageIo, WritesAreAtomic) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    const std::string path = dir.file("out.png");
    obs::test::writeBytes(path, {'o', 'l', 'd'});

    // Cancelled after encoding: the old file stays and no temporary remains.
    std::atomic<bool> cancel{true};
    auto e = obs::imageio::writeImage(path, layer, {.cancel = &cancel});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(errorKind(e), ErrorKind::Cancelled);
    EXPECT_EQ(obs::test::readBytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir.count(), 1u);

    cancel = false;
    ASSERT_TRUE(obs::imageio::writeImage(path, layer, {.cancel = &cancel}).ok());
    auto back = obs::imageio::readImage(path);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->image.samePixels(layer));
    EXPECT_EQ(dir.count(), 1u);

    auto missing = obs::imageio::writeImage(dir.file("no/such/folder/out.png"), layer);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(errorKind(missing), ErrorKind::WriteFailed);
    auto unknown = obs::imageio::writeImage(dir.file("out.nosuchformat"), layer);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(errorKind(unknown), ErrorKind::WriteFailed);
    EXPECT_FALSE(obs::imageio::canWrite("out.nosuchformat"));
    // Known to the image library, but not writers we read back: refused, and a file already
    // there stays as it was.
    for (const char* ext : {"jp2", "j2k", "null", "term"}) {
        const std::string kept = dir.file(std::string("kept.") + ext);
        obs::test::writeBytes(kept, {'o', 'l', 'd'});
        EXPECT_FALSE(obs::imageio::canWrite(kept)) << ext;
        EXPECT_EQ(errorKind(obs::imageio::writeImage(kept, layer)), ErrorKind::WriteFailed) << ext;
        EXPECT_EQ(obs::test::readBytes(kept), (std::vector<uint8_t>{'o', 'l', 'd'})) << ext;
        fs::remove(kept);
    }
    EXPECT_TRUE(obs::imageio::canWrite("out.PNG")); // the case of an extension does not matter
    EXPECT_FALSE(obs::imageio::canWrite("noextension"));
    EXPECT_TRUE(obs::imageio::canWrite("out.exr"));
    EXPECT_EQ(dir.count(), 1u);

    // A format without alpha gets the image over black: clear left half, half-covered white
    // right half (blocks of 8 keep the compression from mixing the halves).
    auto halves = obs::minihost::Image::create(16, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 8; x < 16; ++x) {
            halves->at(x, y) = Pixel8{128, 255, 255, 255};
        }
    }
    // Without a background it is refused, since the clear parts would be lost; nothing is left.
    const auto refused = obs::imageio::writeImage(dir.file("flat.jpg"), *halves);
    EXPECT_EQ(errorKind(refused), ErrorKind::NeedsBackground) << refused.message;
    EXPECT_FALSE(fs::exists(dir.file("flat.jpg")));
    EXPECT_EQ(errorKind(obs::imageio::encodeImage(*halves, "jpg").status()),
              ErrorKind::NeedsBackground);
    EXPECT_FALSE(obs::imageio::keepsAlpha("x.jpg"));
    EXPECT_TRUE(obs::imageio::keepsAlpha("x.png"));
    struct {
        Pixel8 background;
        int clear, half; // red where the image is clear, and where it is half-covered white
    } flattenings[] = {{Pixel8{255, 0, 0, 0}, 0, 128}, {Pixel8{255, 200, 0, 0}, 200, 227}};
    for (const auto& f : flattenings) {
        ASSERT_TRUE(
            obs::imageio::writeImage(dir.file("flat.jpg"), *halves, {.background = f.background})
                .ok());
        auto flat = obs::imageio::readImage(dir.file("flat.jpg"));
        ASSERT_TRUE(flat.ok());
        EXPECT_EQ(flat->image.at(3, 4).alpha, 255);
        EXPECT_NEAR(flat->image.at(3, 4).red, f.clear, 4);
        EXPECT_NEAR(flat->image.at(12, 4).red, f.half, 4);
    }
}

// Every compression is lossless and reaches the encoder: the pixels come back as written, and
// the fast setting makes a larger file than the small one.
TEST(ImageIo, CompressionsKeepThePixelsAndChangeTheSize) {
    obs::test::TempDir dir;
    // Soft shapes over a ramp: compressible, as a shadow is, but not trivially.
    const obs::minihost::Image layer = obs::test::drawn(512, 256, [](int32_t x, int32_t y) {
        const int d = (x - 256) * (x - 256) + (y - 128) * (y - 128);
        return Pixel8{uint8_t(std::clamp(255 - d / 64, 0, 255)), uint8_t(x / 2), uint8_t(y),
                      uint8_t((x ^ y) & 0x3F)};
    });
    using obs::imageio::Compression;
    for (const char* ext : {"png", "tif", "exr"}) {
        std::uintmax_t sizes[3] = {};
        // OpenEXR's half samples round the colours, the same way whatever the compression.
        std::optional<obs::minihost::Image> first;
        for (Compression c : {Compression::Fast, Compression::Default, Compression::Small}) {
            const std::string path = dir.file(std::string("out.") + ext);
            ASSERT_TRUE(obs::imageio::writeImage(path, layer, {.compression = c}).ok()) << ext;
            sizes[int(c)] = fs::file_size(path);
            auto back = obs::imageio::readImage(path);
            ASSERT_TRUE(back.ok()) << back.status().message;
            if (!first) {
                first = std::move(back->image);
                EXPECT_TRUE(std::string_view(ext) == "exr" || first->samePixels(layer)) << ext;
            } else {
                EXPECT_TRUE(back->image.samePixels(*first))
                    << ext << " " << obs::imageio::compressionName(c);
            }
        }
        EXPECT_GT(sizes[int(Compression::Fast)], sizes[int(Compression::Small)]) << ext;
        EXPECT_GE(sizes[int(Compression::Default)], sizes[int(Compression::Small)]) << ext;
    }
    EXPECT_EQ(obs::imageio::compressionFromName("Small"), Compression::Small);
    EXPECT_FALSE(obs::imageio::compressionFromName("9"));
}

// True once a temporary beside the output holds bytes: its writer is encoding.
bool encoding(const obs::test::TempDir& dir) {
    for (const auto& e : fs::directory_iterator(dir.path())) {
        std::error_code ec;
        if (e.path().filename().string()[0] == '.' && fs::file_size(e.path(), ec) > 0 && !ec) {
            return true;
        }
    }
    return false;
}

// A write stopped from another thread while it encodes ends at the next band of rows: long
// before the whole write would have, with nothing beside the previous output. JPEG's encoder
// is left mid-image too, which it must survive.
TEST(ImageIo, ACancelledWriteStopsWhileEncoding) {
    obs::test::TempDir dir;
    const obs::minihost::Image big = obs::test::noise(4000, 3000);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const char* ext : {"png", "tif", "exr", "jpg"}) {
        const std::string path = dir.file(std::string("out.") + ext);
        const obs::imageio::WriteOptions plain{.background = Pixel8{255, 0, 0, 0}};
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(obs::imageio::writeImage(path, big, plain).ok()) << ext;
        const auto whole = std::chrono::steady_clock::now() - t0;
        obs::test::writeBytes(path, old);

        std::atomic<bool> cancel{false};
        obs::imageio::WriteOptions options = plain;
        options.cancel = &cancel;
        obs::minihost::Status result;
        std::thread writer([&] { result = obs::imageio::writeImage(path, big, options); });
        const auto deadline = std::chrono::steady_clock::now() + whole * 4;
        while (!encoding(dir) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto stopped = std::chrono::steady_clock::now();
        cancel = true;
        writer.join();
        const auto took = std::chrono::steady_clock::now() - stopped;
        EXPECT_EQ(errorKind(result), ErrorKind::Cancelled) << ext << ": " << result.message;
        EXPECT_LT(took, whole * 3 / 4) << ext; // a band or two, where the whole took 3 or more
        EXPECT_EQ(obs::test::readBytes(path), old) << ext;
        EXPECT_EQ(dir.count(), 1u) << ext;
        fs::remove(path);
    }
}

// A read stopped from another thread ends at the next band of rows, long before the whole
// read would have; one asked to stop before it starts decodes nothing.
TEST(ImageIo, ACancelledReadStops) {
    obs::test::TempDir dir;
    const std::string path = dir.file("big.png");
    ASSERT_TRUE(obs::imageio::writeImage(path, obs::test::noise(4000, 3000)).ok());
    ASSERT_TRUE(obs::imageio::readImage(path).ok()); // the reader's first use costs more
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(obs::imageio::readImage(path).ok());
    const auto whole = std::chrono::steady_clock::now() - t0;

    std::atomic<bool> cancel{true};
    auto before = obs::imageio::readImage(path, {}, {.cancel = &cancel});
    EXPECT_EQ(errorKind(before.status()), ErrorKind::Cancelled) << before.status().message;

    cancel = false;
    obs::minihost::Result<obs::imageio::Layer> during = obs::minihost::Status::success();
    std::thread reader([&] { during = obs::imageio::readImage(path, {}, {.cancel = &cancel}); });
    std::this_thread::sleep_for(whole / 8);
    const auto stopped = std::chrono::steady_clock::now();
    cancel = true;
    reader.join();
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_EQ(errorKind(during.status()), ErrorKind::Cancelled) << during.status().message;
    EXPECT_LT(took, whole / 2);
}

// A write the file system refuses (here past a file size limit, as a full disk refuses one)
// fails as a write failure in our words, whichever library encodes; no encoder may end the
// process, and nothing is left beside the previous output.
TEST(ImageIo, AFileSystemThatRefusesTheBytesFailsTheWrite) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = obs::test::noise(256, 256);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const char* ext : {"jpg", "png", "tif", "exr"}) {
        const std::string path = dir.file(std::string("out.") + ext);
        obs::test::writeBytes(path, old);
        obs::minihost::Status e;
        {
            obs::test::FileSizeLimit limit(8192);
            e = obs::imageio::writeImage(path, layer, {.background = Pixel8{255, 0, 0, 0}});
        }
        EXPECT_EQ(errorKind(e), ErrorKind::WriteFailed) << ext << ": " << e.message;
        EXPECT_NE(e.message.find(path + ": the file would be larger than"), std::string::npos)
            << e.message;
        EXPECT_NE(e.message.find("; nothing was written"), std::string::npos) << e.message;
        EXPECT_EQ(obs::test::readBytes(path), old) << ext;
        EXPECT_EQ(dir.count(), 1u) << ext;
        fs::remove(path);
    }
}

// Links planted at the temporary names an earlier scheme used (dot, name, ".tmp", pid, counter)
// must not be followed: the file they point at stays as it was and the output is a file of its
// own with the permissions a plain create gives. SGI is written by name, the others through
// the descriptor.
// The temporary name adds to the output's: an output name up to the longest a folder holds is
// still written, and what a killed writer of it left is still recognised as its own.
TEST(ImageIo, LongestOutputNamesAreWritten) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    for (size_t length : {200u, 238u, 239u, 250u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".png";
        auto e = obs::imageio::writeImage(dir.file(name), layer);
        ASSERT_TRUE(e.ok()) << length << ": " << e.message;
        auto back = obs::imageio::readImage(dir.file(name));
        ASSERT_TRUE(back.ok()) << length << ": " << back.status().message;
        EXPECT_TRUE(back->image.samePixels(layer)) << length;
        fs::remove(dir.file(name));
        EXPECT_EQ(dir.count(), 0u) << length; // no temporary left beside it

        // A leftover: the name cut to fit, then ".tmp" and twelve characters; unlocked.
        const std::string cut =
            "." + name.substr(0, std::min<size_t>(name.size(), 238)) + ".tmp" + "leftover0123";
        obs::test::writeBytes(dir.file(cut), {'x'});
        fs::permissions(dir.file(cut), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(obs::imageio::removeLeftovers(dir.file(name)), 1) << length;
        EXPECT_EQ(dir.count(), 0u) << length;
    }
}

// An existing output keeps its mode on the replacement; one without any write permission is
// not replaced (whoever runs the write, as a read-only file is for cp and mv).
TEST(ImageIo, ExistingOutputsKeepTheirModeOrAreRefusedWhenReadOnly) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    const std::pair<unsigned, bool> modes[] = {
        {0640, true}, {0600, true}, {0664, true}, {0644, true}, {0444, false}, {0400, false},
    };
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const auto& [mode, replaced] : modes) {
        const std::string path = dir.file("out.png");
        obs::test::writeBytes(path, old);
        fs::permissions(path, fs::perms(mode));
        auto e = obs::imageio::writeImage(path, layer);
        EXPECT_EQ(e.ok(), replaced) << std::oct << mode << ": " << e.message;
        EXPECT_EQ(unsigned(fs::status(path).permissions()) & 0777u, mode) << std::oct << mode;
        if (replaced) {
            EXPECT_TRUE(obs::imageio::readImage(path).ok()) << std::oct << mode;
        } else {
            EXPECT_EQ(errorKind(e), ErrorKind::WriteFailed);
            EXPECT_NE(e.message.find(path + ": is read-only"), std::string::npos) << e.message;
            EXPECT_EQ(obs::test::readBytes(path), old) << std::oct << mode;
        }
        fs::permissions(path, fs::perms::owner_all);
        fs::remove(path);
        EXPECT_EQ(dir.count(), 0u) << std::oct << mode;
    }
}

TEST(ImageIo, WritesDoNotFollowPlantedLinks) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p'};
    obs::test::writeBytes(dir.file("precious.txt"), precious);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const std::string name : {"shared.png", "shared.tif", "shared.exr", "shared.sgi"}) {
        for (int n = 0; n < 32; ++n) {
            fs::create_symlink(dir.file("precious.txt"),
                               dir.file("." + name + ".tmp" + std::to_string(::getpid()) + "-" +
                                        std::to_string(n)));
        }
    }
    const size_t before = dir.count();
    for (const std::string name : {"shared.png", "shared.tif", "shared.exr", "shared.sgi"}) {
        for (int round = 0; round < 2; ++round) { // the second one replaces the first
            const std::string path = dir.file(name);
            auto err = obs::imageio::writeImage(path, layer);
            ASSERT_TRUE(err.ok()) << name << ": " << err.message;
            EXPECT_EQ(obs::test::readBytes(dir.file("precious.txt")), precious) << name;
            const auto st = fs::symlink_status(path);
            EXPECT_EQ(st.type(), fs::file_type::regular) << name;
            EXPECT_EQ(unsigned(st.permissions()) & 0777u, 0666u & ~unsigned(mask)) << name;
            auto back = OIIO::ImageInput::open(path);
            ASSERT_TRUE(back) << name << ": " << OIIO::geterror();
            EXPECT_EQ(back->spec().width, layer.width()) << name;
        }
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind(".shared", 0) == 0) {
            EXPECT_TRUE(entry.is_symlink()) << entry.path() << " is left over";
            EXPECT_EQ(fs::read_symlink(entry.path()), dir.file("precious.txt"));
        }
    }
    EXPECT_EQ(dir.count(), before + 4); // the outputs, and no temporary left
}

} // namespace

namespace {

// An existing output stays when asked to (the last step, link(), refuses an existing name, so
// one that appears during the write stays too); a new one is written; no temporary remains.
TEST(ImageIo, KeepExistingNeverReplaces) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    const std::string path = dir.file("out.png");
    obs::test::writeBytes(path, {'o', 'l', 'd'});
    auto kept = obs::imageio::writeImage(path, layer, {.keepExisting = true});
    EXPECT_EQ(errorKind(kept), ErrorKind::Exists) << kept.message;
    EXPECT_EQ(obs::test::readBytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("new.png"), layer, {.keepExisting = true}).ok());
    EXPECT_TRUE(obs::imageio::readImage(dir.file("new.png"))->image.samePixels(layer));
    EXPECT_EQ(dir.count(), 2u);
}

// What a read reports and a write carries: depth, colour space, metadata and its Software tag.
// Writes `names.size()` channels of 0.5 (alpha, where named A, 1) through OpenImageIO.
void writeChannels(const std::string& path, const std::vector<std::string>& names,
                   OIIO::TypeDesc type) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(4, 3, int(names.size()), type);
    spec.channelnames = names;
    const auto a = std::find(names.begin(), names.end(), "A");
    spec.alpha_channel = a == names.end() ? -1 : int(a - names.begin());
    std::vector<float> px(size_t(4 * 3) * names.size(), 0.5f);
    for (size_t i = 0; i < px.size(); ++i) {
        if (int(i % names.size()) == spec.alpha_channel) {
            px[i] = 1.0f;
        }
    }
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    ASSERT_TRUE(out->close());
}

// Whatever reads the file, its own reader or the image module's (a TIFF of 32-bit integers), the
// layer says when alpha was made up and which channels it does not take.
TEST(ImageIo, AMissingAlphaAndTheChannelsLeftOutAreSaid) {
    obs::test::TempDir dir;
    const std::vector<std::string> rgb = {"R", "G", "B"}, rgba = {"R", "G", "B", "A"};
    struct Case {
        std::string file;
        std::vector<std::string> channels;
        OIIO::TypeDesc type;
        bool opaque;
        std::vector<std::string> leftOut;
    } cases[] = {
        {"rgba.exr", rgba, OIIO::TypeDesc::HALF, false, {}},
        {"depth.exr", {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::HALF, false, {"Z"}},
        {"rgb.exr", rgb, OIIO::TypeDesc::FLOAT, true, {}},
        {"grey.exr", {"Y"}, OIIO::TypeDesc::HALF, true, {}},
        {"rgba.png", rgba, OIIO::TypeDesc::UINT16, false, {}},
        {"rgb.png", rgb, OIIO::TypeDesc::UINT8, true, {}},
        {"rgb.jpg", rgb, OIIO::TypeDesc::UINT8, true, {}},
        {"rgb.tif", rgb, OIIO::TypeDesc::UINT16, true, {}},
        {"extra.tif", {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::UINT8, false, {"channel4"}},
        {"rgb32.tif", rgb, OIIO::TypeDesc::UINT32, true, {}},
        {"extra32.tif", {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::UINT32, false, {"channel4"}},
    };
    for (const auto& c : cases) {
        writeChannels(dir.file(c.file), c.channels, c.type);
        auto layer = obs::imageio::readImage(dir.file(c.file));
        ASSERT_TRUE(layer.ok()) << c.file << ": " << layer.status().message;
        EXPECT_EQ(layer->opaque, c.opaque) << c.file;
        EXPECT_EQ(layer->leftOut, c.leftOut) << c.file;
        EXPECT_EQ(layer->image.at(1, 1).alpha, 255) << c.file;
    }
}

TEST(ImageIo, DepthColourAndMetadataTravel) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = sampleLayer();
    {
        auto out = OIIO::ImageOutput::create(dir.file("in.tif"));
        OIIO::ImageSpec spec(7, 5, 4, OIIO::TypeDesc::UINT16);
        spec.attribute("Artist", "Someone");
        spec.attribute("XResolution", 300.0f);
        ASSERT_TRUE(out->open(dir.file("in.tif"), spec));
        std::vector<uint16_t> px(7 * 5 * 4, 65535);
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, px.data()));
        out->close();
    }
    auto in = obs::imageio::readImage(dir.file("in.tif"));
    ASSERT_TRUE(in.ok()) << in.status().message;
    EXPECT_EQ(in->depth, obs::imageio::Depth::Uint16);
    EXPECT_FALSE(in->converted);
    ASSERT_TRUE(in->metadata);
    EXPECT_EQ(obs::imageio::metadataValue(*in->metadata, "Artist"), "Someone");
    obs::imageio::WriteReport report;
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("out.exr"), layer,
                                         {.sourceDepth = in->depth,
                                          .metadata = in->metadata,
                                          .software = "Test 1",
                                          .report = &report})
                    .ok());
    EXPECT_EQ(report.depth, obs::imageio::Depth::Half); // nearest OpenEXR has, without a note
    EXPECT_TRUE(report.converted);
    EXPECT_TRUE(report.notes.empty());
    auto back = OIIO::ImageInput::open(dir.file("out.exr"));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->spec().get_string_attribute("Artist")), "Someone");
    EXPECT_EQ(std::string(back->spec().get_string_attribute("Software")), "Test 1");
    // Asked for a depth the format lacks: the nearest, with a note.
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("out.png"), layer,
                                         {.depth = obs::imageio::Depth::Float, .report = &report})
                    .ok());
    EXPECT_EQ(report.depth, obs::imageio::Depth::Uint16);
    EXPECT_EQ(report.notes.size(), 1u);
    EXPECT_EQ(errorKind(obs::imageio::writeImage(dir.file("x.png"), layer,
                                                 {.colorspace = "NoSuchSpace"})),
              ErrorKind::BadColorspace);
    EXPECT_EQ(
        errorKind(obs::imageio::readImage(dir.file("in.tif"), {}, {.colorspace = "Nope"}).status()),
        ErrorKind::BadColorspace);
}

} // namespace

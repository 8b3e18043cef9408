// Reading files we did not make: the content, not the name, chooses the reader, and only the
// readers we read with are ever run; every size a header declares is checked before a reader
// allocates it, so a small hostile file is refused quickly, from a path and from memory alike.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using obs::imageio::ErrorKind;
using obs::imageio::errorKind;

void be32(Bytes& out, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) {
        out.push_back(uint8_t(x >> s));
    }
}
void le32(Bytes& out, uint32_t x) {
    for (int s = 0; s < 32; s += 8) {
        out.push_back(uint8_t(x >> s));
    }
}
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes deflated(const Bytes& raw) {
    uLongf n = compressBound(uLong(raw.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), uLong(raw.size()), 9), Z_OK);
    out.resize(n);
    return out;
}

// A PNG chunk; `declared` overrides the length it claims.
Bytes chunk(const char* type, const Bytes& body, int64_t declared = -1) {
    Bytes out;
    be32(out, declared < 0 ? uint32_t(body.size()) : uint32_t(declared));
    Bytes typed = text(type) + body;
    out.insert(out.end(), typed.begin(), typed.end());
    be32(out, obs::test::crc32(typed.data(), typed.size()));
    return out;
}
Bytes ihdr(uint32_t w, uint32_t h, uint8_t bits = 8, uint8_t colour = 6, uint8_t interlace = 0) {
    Bytes body;
    be32(body, w);
    be32(body, h);
    body.insert(body.end(), {bits, colour, 0, 0, interlace});
    return chunk("IHDR", body);
}
const Bytes kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A 1x1 RGBA PNG with `extra` chunks between its header and its pixels.
Bytes png1x1(const Bytes& extra = {}) {
    return kPngSignature + ihdr(1, 1) + extra + chunk("IDAT", deflated({0, 10, 20, 30, 255})) +
           chunk("IEND", {});
}

// The error of reading `bytes` from a file named `name` and from memory; both must agree.
struct Refusal {
    ErrorKind kind;
    std::string fromFile, fromMemory;
};
Refusal refusal(const obs::test::TempDir& dir, const std::string& name, const Bytes& bytes,
                const obs::minihost::Limits& limits = {}) {
    const std::string path = dir.file(name);
    obs::test::writeBytes(path, bytes);
    auto file = obs::imageio::readImage(path, limits);
    auto memory = obs::imageio::decodeImage(bytes, limits);
    EXPECT_FALSE(file.ok()) << name << " was read";
    EXPECT_FALSE(memory.ok()) << name << " was decoded";
    if (file.ok() || memory.ok()) {
        return {ErrorKind::Missing, "", ""};
    }
    EXPECT_EQ(errorKind(file.status()), errorKind(memory.status())) << name;
    EXPECT_EQ(file.status().message.rfind(path + ": ", 0), 0u) << file.status().message;
    EXPECT_EQ(memory.status().message.rfind("upload: ", 0), 0u) << memory.status().message;
    EXPECT_EQ(file.status().message.find('\n'), std::string::npos) << file.status().message;
    return {errorKind(file.status()), file.status().message, memory.status().message};
}

// Damaged bytes and the failure they must give: its kind and words the message holds, read from
// a path and from memory alike.
struct Damaged {
    std::string what;
    Bytes bytes;
    ErrorKind kind;
    std::string says;
    std::optional<obs::minihost::Limits> limits{}; // when not the table's own
};
void expectRefused(const obs::test::TempDir& dir, const std::string& name,
                   std::span<const Damaged> cases, const obs::minihost::Limits& limits) {
    for (const Damaged& c : cases) {
        const Refusal r = refusal(dir, name, c.bytes, c.limits.value_or(limits));
        EXPECT_EQ(r.kind, c.kind) << c.what << ": " << r.fromFile;
        EXPECT_NE(r.fromFile.find(c.says), std::string::npos) << c.what << ": " << r.fromFile;
        EXPECT_NE(r.fromMemory.find(c.says), std::string::npos) << c.what << ": " << r.fromMemory;
        // The header alone is refused the same way, before any reader allocates.
        auto size = obs::imageio::readImageSize(dir.file(name), c.limits.value_or(limits));
        ASSERT_FALSE(size.ok()) << c.what;
        EXPECT_EQ(size.status().message, r.fromFile) << c.what;
        auto sized = obs::imageio::imageSize(c.bytes, c.limits.value_or(limits));
        ASSERT_FALSE(sized.ok()) << c.what;
        EXPECT_EQ(sized.status().message, r.fromMemory) << c.what;
    }
}

// An ICO holding a PNG without pixels made the image library's ICO reader divide by zero while
// it was being told apart from other formats, under any name; GIF headers made its GIF reader
// throw or ask for a gigabyte. Bytes of a format we do not read never reach a reader now.
TEST(ReadTrust, OtherFormatsAreRefusedWhateverTheirName) {
    obs::test::TempDir dir;
    const Bytes pngNoPixels = kPngSignature + ihdr(1, 1) + chunk("IEND", {});
    Bytes ico = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0};
    le32(ico, uint32_t(pngNoPixels.size()));
    le32(ico, 22);
    ico = ico + pngNoPixels;
    ASSERT_EQ(ico.size(), 67u);
    const Bytes gifHugeScreen = {0x47, 0x49, 0x46, 0x38, 0x89, 0xff, 0x63, 0xd5, 0x20,
                                 0x32, 0x32, 0x35, 0x35, 0x0a, 0x00, 0x01, 0x02, 0x0b,
                                 0x04, 0x05, 0x06, 0x07, 0x0a, 0x00, 0x01, 0x02, 0x0b};
    const Bytes gifThreeLetters = {0x47, 0x49, 0x46, 0x7e, 0x61, 0x20, 0x89, 0x63, 0x02, 0x35,
                                   0x32, 0x0a, 0x32, 0x35, 0x01, 0x47, 0x49, 0x46, 0x30};
    const obs::minihost::Image layer = obs::test::filled(3, 2, Pixel8{255, 10, 20, 30});
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("written.tga"), layer).ok());
    ASSERT_TRUE(obs::imageio::writeImage(dir.file("written.sgi"), layer).ok());
    struct Case {
        std::string what;
        Bytes bytes;
    } cases[] = {
        {"ico", ico},
        {"gif", gifHugeScreen},
        {"gif3", gifThreeLetters},
        {"tga", obs::test::readBytes(dir.file("written.tga"))},
        {"sgi", obs::test::readBytes(dir.file("written.sgi"))},
        {"ppm", text("P6\n2 2\n255\n") + Bytes(12, 7)},
        {"bmp", text("BM") + Bytes(60, 0)},
        {"text", text("not an image at all")},
        {"png signature cut short", {0x89, 'P', 'N', 'G', '\r', '\n'}},
    };
    for (const auto& c : cases) {
        for (const std::string ext : {".ico", ".png", ".exr", ".gif", ""}) {
            const Refusal r = refusal(dir, "file" + ext, c.bytes);
            EXPECT_EQ(r.kind, ErrorKind::Unreadable) << c.what << ext << ": " << r.fromFile;
            EXPECT_NE(r.fromFile.find("not an image format we read (we read PNG, JPEG, TIFF and "
                                      "OpenEXR"),
                      std::string::npos)
                << r.fromFile;
            EXPECT_NE(r.fromMemory.find("upload: not an image format we read"), std::string::npos)
                << r.fromMemory;
        }
    }
}

// A file of a format we read is read by that format's reader whatever its name says.
TEST(ReadTrust, TheContentChoosesTheReader) {
    obs::test::TempDir dir;
    const obs::minihost::Image layer = obs::test::drawn(5, 3, [](int32_t x, int32_t y) {
        return Pixel8{uint8_t(50 * x), uint8_t(80 * y), 9, 7};
    });
    const struct {
        std::string written, named, format;
    } cases[] = {
        {"a.png", "a.exr", "png"},
        {"b.tif", "b.jpg", "tiff"},
        {"c.exr", "c.ico", "openexr"},
        {"d.png", "d", "png"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(obs::imageio::writeImage(dir.file(c.written), layer).ok()) << c.written;
        std::filesystem::rename(dir.file(c.written), dir.file(c.named));
        auto got = obs::imageio::readImage(dir.file(c.named));
        ASSERT_TRUE(got.ok()) << c.named << ": " << got.status().message;
        EXPECT_EQ(got->format, c.format) << c.named;
        EXPECT_EQ(got->image.width(), 5);
    }
    // What we say we read is what the image library has readers of.
    const auto formats = obs::imageio::readableFormats();
    EXPECT_EQ(std::vector<std::string_view>(formats.begin(), formats.end()),
              (std::vector<std::string_view>{"png", "jpeg", "tiff", "openexr"}));
    for (std::string_view f : formats) {
        EXPECT_TRUE(OIIO::ImageInput::create(std::string(f))) << f;
    }
}

// Chunks declaring more than the file holds, metadata beyond its budget (inflated, when it is
// compressed) and decoder rows beyond the memory cap: refused from the chunks before the PNG
// reader runs. A 58-byte file whose text chunk claimed 2 GB made the reader take 2.2 GB.
TEST(ReadTrust, PngChunksAreWalkedFirst) {
    obs::test::TempDir dir;
    obs::minihost::Limits small;
    small.memoryCap = uint64_t(16) << 20; // a metadata budget of 1 MiB
    ASSERT_EQ(obs::imageio::metadataBudget(small), uint64_t(1) << 20);
    const Bytes bomb = deflated(Bytes(3 << 20, 'a')); // 3 MiB of text in a few kilobytes
    // The 58 bytes as found: a header, then a text chunk cut short after 17 of its bytes.
    Bytes claims2GB = kPngSignature + ihdr(1, 1);
    be32(claims2GB, 2000000000);
    claims2GB = claims2GB + text(std::string_view("tEXtComment\0abcdefghi", 21));
    ASSERT_EQ(claims2GB.size(), 58u);
    const Damaged cases[] = {
        {"text claiming 2 GB", claims2GB, ErrorKind::Corrupt,
         "truncated or corrupt PNG (chunk tEXt at byte 33 declares 2000000000 bytes, 13 remain)"},
        {"pixels claiming more than the file", png1x1(chunk("IDAT", {1, 2, 3}, 1 << 30)),
         ErrorKind::Corrupt, "chunk IDAT at byte 33 declares 1073741824 bytes"},
        {"no IEND", kPngSignature + ihdr(1, 1) + chunk("IDAT", deflated({0, 1, 2, 3, 4})),
         ErrorKind::Corrupt, "before its IEND chunk"},
        {"no header", kPngSignature + chunk("IEND", {}), ErrorKind::Corrupt, "IHDR"},
        {"plain text over budget",
         png1x1(chunk("tEXt", text("Comment") + Bytes(1, 0) + Bytes(1100000, 'x'))),
         ErrorKind::TooLarge, "1/16 of the memory cap"},
        {"many text chunks over budget in all",
         png1x1(chunk("tEXt", text("A") + Bytes(1, 0) + Bytes(600000, 'x')) +
                chunk("tEXt", text("B") + Bytes(1, 0) + Bytes(600000, 'x'))),
         ErrorKind::TooLarge, "beyond the budget of 1048576 bytes"},
        {"zTXt inflating over budget", png1x1(chunk("zTXt", text("Comment") + Bytes{0, 0} + bomb)),
         ErrorKind::TooLarge, "inflated"},
        {"iTXt inflating over budget",
         png1x1(chunk("iTXt", text("Comment") + Bytes{0, 1, 0} + Bytes{0, 0} + bomb)),
         ErrorKind::TooLarge, "inflated"},
        {"iCCP inflating over budget", png1x1(chunk("iCCP", text("icc") + Bytes{0, 0} + bomb)),
         ErrorKind::TooLarge, "inflated"},
        // Interlaced rows are decoded whole: 2000 x 2000 of 16-bit RGBA is 32 MB beside the layer.
        {"interlaced rows beyond the cap",
         kPngSignature + ihdr(2000, 2000, 16, 6, 1) + chunk("IEND", {}), ErrorKind::TooLarge,
         "the PNG decoder's rows need 32002000 bytes"},
        {"side beyond the cap", kPngSignature + ihdr(4000, 4000) + chunk("IEND", {}),
         ErrorKind::TooLarge, "memory cap"},
        {"no pixels", kPngSignature + ihdr(0, 0) + chunk("IEND", {}), ErrorKind::Empty,
         ": not a usable image: it is 0x0 pixels, an empty area"},
        {"no columns", kPngSignature + ihdr(0, 16) + chunk("IEND", {}), ErrorKind::Empty,
         "it is 0x16 pixels"},
    };
    expectRefused(dir, "damaged.png", cases, small);
    // Within budget, compressed or not, the same chunks read.
    for (const Bytes& fine :
         {png1x1(chunk("tEXt", text("Comment") + Bytes(1, 0) + text("hi"))),
          png1x1(chunk("zTXt", text("Comment") + Bytes{0, 0} + deflated(Bytes(1000, 'a'))))}) {
        auto got = obs::imageio::decodeImage(fine, small);
        ASSERT_TRUE(got.ok()) << got.status().message;
        EXPECT_EQ(got->image.at(0, 0), (Pixel8{255, 10, 20, 30}));
    }
}

// The JPEG's markers up to its first scan: a segment beyond the file, a frame beyond the limits
// and the whole-image coefficients of a progressive frame beyond the memory cap.
TEST(ReadTrust, JpegMarkersAreWalkedFirst) {
    obs::test::TempDir dir;
    // A frame header of three components, each sampled once a pixel.
    auto frame = [](uint8_t marker, uint16_t w, uint16_t h) {
        return Bytes{0xFF,       marker,
                     0,          17,
                     8,          uint8_t(h >> 8),
                     uint8_t(h), uint8_t(w >> 8),
                     uint8_t(w), 3,
                     1,          0x11,
                     0,          2,
                     0x11,       0,
                     3,          0x11,
                     0};
    };
    const Bytes soi = {0xFF, 0xD8}, sos = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0};
    obs::minihost::Limits small;
    small.memoryCap = uint64_t(9) << 20;
    obs::minihost::Limits tiny = small;
    tiny.memoryCap = uint64_t(1) << 20; // a metadata budget of 64 KiB
    const Damaged cases[] = {
        {"segment beyond the file", soi + Bytes{0xFF, 0xE1, 0xFF, 0xF0, 'E', 'x'},
         ErrorKind::Corrupt, "segment FFE1 at byte 2 goes beyond the end of the file"},
        {"no frame", soi + sos, ErrorKind::Corrupt, "no frame header"},
        {"frame beyond the side limit", soi + frame(0xC0, 65535, 65535) + sos, ErrorKind::TooLarge,
         "beyond the limit"},
        // Any number of fill bytes may stand before a marker.
        {"the same after 5000 fill bytes",
         soi + Bytes(5000, 0xFF) + frame(0xC0, 65535, 65535) + sos, ErrorKind::TooLarge,
         "beyond the limit"},
        // 1000 x 1000: a layer of 4 MB and 6 MB of coefficients.
        {"progressive coefficients", soi + frame(0xC2, 1000, 1000) + sos, ErrorKind::TooLarge,
         "the JPEG decoder's coefficients need"},
        {"comments over budget",
         soi + Bytes{0xFF, 0xFE, 0xFF, 0xFF} + Bytes(65533, 'c') + Bytes{0xFF, 0xFE, 0xFF, 0xFF} +
             Bytes(65533, 'c') + frame(0xC0, 8, 8) + sos,
         ErrorKind::TooLarge, "metadata", tiny},
        {"a frame of no rows", soi + frame(0xC0, 8, 0) + sos, ErrorKind::Empty,
         ": not a usable image: it is 8x0 pixels, an empty area"},
    };
    expectRefused(dir, "damaged.jpg", cases, small);
    // The same frame sequential needs a row of blocks, not all of them: the reader sees it (and
    // finds no scan data).
    const Refusal sequential = refusal(dir, "cut.jpg", soi + frame(0xC0, 1000, 1000) + sos, small);
    EXPECT_EQ(sequential.kind, ErrorKind::Corrupt) << sequential.fromFile;
    EXPECT_NE(sequential.fromMemory.find("upload: truncated or corrupt JPEG"), std::string::npos)
        << sequential.fromMemory;
}

// A TIFF of one 8-bit grey strip whose first directory declares `w` x `h`, in the byte order and
// the classic or big form asked.
Bytes tiff(uint32_t w, uint32_t h, bool bigEndian = false, bool bigTiff = false) {
    auto put = [&](Bytes& out, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(uint8_t(v >> (8 * (bigEndian ? bytes - 1 - i : i))));
        }
    };
    const int entryBytes = bigTiff ? 20 : 12, countBytes = bigTiff ? 8 : 2;
    const uint64_t directory = bigTiff ? 16 : 8;
    // ImageWidth, ImageLength, BitsPerSample, Compression, Photometric, StripOffsets,
    // SamplesPerPixel, RowsPerStrip, StripByteCounts: tag, type (3 short, 4 long), value.
    const uint64_t pixels = directory + countBytes + 9 * entryBytes + (bigTiff ? 8 : 4);
    const uint64_t entries[][3] = {{256, 4, w}, {257, 4, h}, {258, 3, 8},
                                   {259, 3, 1}, {262, 3, 1}, {273, 4, pixels},
                                   {277, 3, 1}, {278, 4, h}, {279, 4, uint64_t(w) * h}};
    Bytes out = text(bigEndian ? "MM" : "II");
    put(out, bigTiff ? 43 : 42, 2);
    if (bigTiff) {
        put(out, 8, 2);
        put(out, 0, 2);
    }
    put(out, directory, bigTiff ? 8 : 4);
    put(out, 9, countBytes);
    for (const auto& e : entries) {
        put(out, e[0], 2);
        put(out, e[1], 2);
        put(out, 1, bigTiff ? 8 : 4);
        const int valueBytes = bigTiff ? 8 : 4, used = e[1] == 3 ? 2 : 4;
        put(out, e[2], used); // a value sits at the start of its field
        put(out, 0, valueBytes - used);
    }
    put(out, 0, bigTiff ? 8 : 4);
    return out + Bytes(size_t(w) * h, 200);
}

// An image with no pixels is not a usable one, told apart from one too large: by its sides, or
// for a TIFF (whose reader refuses one for its strips) by its first directory, in every form.
TEST(ReadTrust, EmptyTiffIsNotUsable) {
    obs::test::TempDir dir;
    for (const bool bigEndian : {false, true}) {
        for (const bool bigTiff : {false, true}) {
            SCOPED_TRACE(std::string(bigEndian ? "MM" : "II") + (bigTiff ? " big" : " classic"));
            const Damaged cases[] = {
                {"no pixels", tiff(0, 0, bigEndian, bigTiff), ErrorKind::Empty,
                 ": not a usable image: it is 0x0 pixels, an empty area"},
                {"no rows", tiff(7, 0, bigEndian, bigTiff), ErrorKind::Empty, "it is 7x0 pixels"},
                {"beyond the side limit", tiff(70000, 1, bigEndian, bigTiff), ErrorKind::TooLarge,
                 "70000x1, beyond the limit"},
            };
            expectRefused(dir, "empty.tif", cases, {});
            // The same directory with pixels reads: the walk found its sides where they are.
            auto got = obs::imageio::decodeImage(tiff(3, 2, bigEndian, bigTiff));
            ASSERT_TRUE(got.ok()) << got.status().message;
            EXPECT_EQ(got->image.width(), 3);
            EXPECT_EQ(got->image.height(), 2);
            EXPECT_EQ(got->image.at(2, 1), (Pixel8{255, 200, 200, 200}));
        }
    }
}

// Channels and the reader's rows of TIFF and OpenEXR files: a 1 MB TIFF of 4096x64 with 1000
// float channels took 2.1 GB for a 1 MiB layer. The channel count is capped, and a strip of
// the channels there are must fit the memory cap beside the layer.
TEST(ReadTrust, ChannelsAndStripsFitTheBudget) {
    obs::test::TempDir dir;
    auto write = [&](const std::string& name, int w, int h, int channels, int rowsPerStrip) {
        auto out = OIIO::ImageOutput::create(dir.file(name));
        ASSERT_TRUE(out);
        OIIO::ImageSpec spec(w, h, channels, OIIO::TypeDesc::FLOAT);
        spec.attribute("compression", "zip");
        if (rowsPerStrip > 0) {
            spec.attribute("tiff:RowsPerStrip", rowsPerStrip);
        }
        ASSERT_TRUE(out->open(dir.file(name), spec)) << out->geterror();
        std::vector<float> px(size_t(w) * h * channels, 0.5f);
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
        out->close();
    };
    write("wide.tif", 4, 2, 1000, 0);
    write("wide.exr", 4, 2, 65, 0);
    write("deep.tif", 1024, 16, 64, 16);
    write("fits.tif", 1024, 16, 4, 16);
    {
        // One strip of 1-bit grey: small as stored, a byte a sample twice once unpacked.
        TIFF* t = TIFFOpen(dir.file("bits.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        for (const auto& [tag, value] : std::vector<std::pair<uint32_t, uint32_t>>{
                 {TIFFTAG_IMAGEWIDTH, 1024},
                 {TIFFTAG_IMAGELENGTH, 384},
                 {TIFFTAG_BITSPERSAMPLE, 1},
                 {TIFFTAG_SAMPLESPERPIXEL, 1},
                 {TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK},
                 {TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE},
                 {TIFFTAG_ROWSPERSTRIP, 384}}) {
            TIFFSetField(t, tag, value);
        }
        std::vector<uint8_t> strip(size_t(TIFFStripSize(t)), 0x5A);
        ASSERT_GE(TIFFWriteEncodedStrip(t, 0, strip.data(), tmsize_t(strip.size())), 0);
        TIFFClose(t);
    }
    obs::minihost::Limits small;
    small.memoryCap = uint64_t(2) << 20;
    const struct {
        std::string file;
        ErrorKind kind;
        std::string says;
    } cases[] = {
        {"wide.tif", ErrorKind::TooLarge, "the TIFF file has 1000 channels, beyond the 64"},
        {"wide.exr", ErrorKind::TooLarge, "the OpenEXR file has 65 channels, beyond the 64"},
        // 16 rows of 1024 pixels of 64 floats: 4 MiB a strip beside a 64 KiB layer.
        {"deep.tif", ErrorKind::TooLarge, "the decoder's buffers need"},
        // 48 KiB as stored, 768 KiB unpacked and as grey, beside a 1.5 MiB layer.
        {"bits.tif", ErrorKind::TooLarge, "the decoder's buffers need"},
    };
    for (const auto& c : cases) {
        const Refusal r = refusal(dir, c.file, obs::test::readBytes(dir.file(c.file)), small);
        EXPECT_EQ(r.kind, c.kind) << c.file << ": " << r.fromFile;
        EXPECT_NE(r.fromFile.find(c.says), std::string::npos) << c.file << ": " << r.fromFile;
        const bool saysWhatToChange =
            r.fromFile.find("raise the memory cap") != std::string::npos ||
            r.fromFile.find("oiiotool --ch") != std::string::npos;
        EXPECT_TRUE(saysWhatToChange)
            << c.file << ": the message says what to change: " << r.fromFile;
    }
    auto fits = obs::imageio::readImage(dir.file("fits.tif"), small);
    EXPECT_TRUE(fits.ok()) << fits.status().message;
}

// OpenEXR headers are walked as the library reads them, before it does: the library reads what
// a type holds whatever size is declared, so a channel list longer than its declared size put it
// elsewhere in the header than the walk, where it took 1.8 GB for an attribute's "size".
TEST(ReadTrust, OpenExrHeadersAreWalkedFirst) {
    obs::test::TempDir dir;
    struct Attr {
        std::string name, type;
        Bytes value;
        std::optional<int32_t> declared{};
    };
    auto exr = [](const std::vector<Attr>& attributes, uint8_t flags = 0) {
        Bytes out = {0x76, 0x2F, 0x31, 0x01, 2, flags, 0, 0};
        for (const Attr& a : attributes) {
            out = out + text(a.name) + Bytes{0} + text(a.type) + Bytes{0};
            le32(out, a.declared ? uint32_t(*a.declared) : uint32_t(a.value.size()));
            out = out + a.value;
        }
        out.push_back(0);
        return out + Bytes(64, 0);
    };
    auto box = [](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        Bytes b;
        for (int32_t v : {x0, y0, x1, y1}) {
            le32(b, uint32_t(v));
        }
        return b;
    };
    auto channels = [](std::initializer_list<const char*> names, uint32_t sampleType = 1) {
        Bytes list;
        for (const char* n : names) {
            list = list + text(n) + Bytes{0};
            // The sample type (1: half), linearity and reserved bytes, sampling 1 x 1.
            for (uint32_t v : {sampleType, 0u, 1u, 1u}) {
                le32(list, v);
            }
        }
        list.push_back(0);
        return list;
    };
    const Attr window{"dataWindow", "box2i", box(0, 0, 9, 9)};
    const Attr rgba{"channels", "chlist", channels({"A", "B", "G", "R"})};
    // `n` parts of one header in a multipart file.
    auto multipart = [&](int n, const std::vector<Attr>& attributes) {
        const Bytes one = exr(attributes);
        const Bytes header(one.begin() + 8, one.end() - 64); // its attributes and their null
        Bytes out = {0x76, 0x2F, 0x31, 0x01, 2, 0x10, 0, 0};
        for (int i = 0; i < n; ++i) {
            out = out + header;
        }
        out.push_back(0);
        return out + Bytes(64, 0);
    };
    // 1 x 32768: a table of 256 KiB a part, whose sum over 300 parts is beyond the cap.
    const std::vector<Attr> tall = {{"dataWindow", "box2i", box(0, 0, 0, 32767)},
                                    {"channels", "chlist", channels({"R"})},
                                    {"type", "string", text("scanlineimage")}};
    Bytes tiles;
    le32(tiles, 1);
    le32(tiles, 1);
    tiles.push_back(0);
    Bytes noTiles(9, 0);
    Bytes preview;
    le32(preview, 65535);
    le32(preview, 65535);
    Bytes strings;
    le32(strings, 1 << 30);
    Bytes manifest;
    le32(manifest, 0);
    le32(manifest, 1 << 8);
    le32(manifest, 0);
    obs::minihost::Limits small;
    small.memoryCap = uint64_t(64) << 20;
    const Damaged cases[] = {
        {"attribute beyond the file", exr({{"comments", "string", text("hello"), 0x7FFFFFF0}}),
         ErrorKind::Corrupt, "truncated or corrupt OpenEXR (attribute comments declares"},
        {"negative attribute size", exr({{"comments", "string", {}, -5}}), ErrorKind::Corrupt,
         "declares -5 bytes"},
        {"window beyond the limit", exr({{"dataWindow", "box2i", box(0, 0, 99999, 9)}}),
         ErrorKind::TooLarge, "100000x10, beyond the limit"},
        {"name without its end", Bytes{0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0, 'a', 'b'},
         ErrorKind::Corrupt, "a header ends before its attributes do"},
        {"channel list longer than declared",
         exr({window, {"channels", "chlist", channels({"A", "B"}), 19}}), ErrorKind::Corrupt,
         "a channel list"},
        // The image library stops the program at a sample type it does not know.
        {"unknown sample type", exr({window, {"channels", "chlist", channels({"R"}, 3)}}),
         ErrorKind::Corrupt, "channel R has the sample type 3"},
        {"parts whose tables add up beyond the cap", multipart(300, tall), ErrorKind::TooLarge,
         "the OpenEXR library's buffers need"},
        // Read as the library reads it: 8 bytes of inflated size (here 2^40), then the rest.
        {"an ID manifest inflating beyond the budget",
         exr({window, rgba, {"manifest", "idmanifest", manifest, 8}}), ErrorKind::TooLarge,
         "metadata"},
        {"fixed type of another size", exr({{"dataWindow", "box2i", box(0, 0, 9, 9), 3}}),
         ErrorKind::Corrupt, "declares 3 bytes, the type has 16"},
        {"preview larger than its value", exr({window, rgba, {"preview", "preview", preview}}),
         ErrorKind::Corrupt, "its pixels are not its size"},
        {"string beyond its vector", exr({window, rgba, {"names", "stringvector", strings}}),
         ErrorKind::Corrupt, "a string beyond its value"},
        // 4000 x 2000 tiles of one pixel: a table of 64 MB where each is.
        {"tiles of a pixel",
         exr({{"dataWindow", "box2i", box(0, 0, 3999, 1999)}, rgba, {"tiles", "tiledesc", tiles}},
             0x02),
         ErrorKind::TooLarge, "the OpenEXR library's buffers need"},
        // The library takes a tile description in a scanline part too, and divides by it.
        {"tiles of no pixel in a scanline part",
         exr({window, rgba, {"tiles", "tiledesc", noTiles}}), ErrorKind::Corrupt,
         "truncated or corrupt OpenEXR (tiles of 0x0)"},
        // The window's corners are its first and last pixels: a far corner before the near one
        // leaves no pixel, whatever the size its difference makes.
        {"an inverted window", exr({{"dataWindow", "box2i", box(5, 5, -4, -4)}, rgba}),
         ErrorKind::Empty,
         ": not a usable image: its data window runs from (5,5) to (-4,-4), an empty area"},
        {"a window of no columns", exr({{"dataWindow", "box2i", box(0, 0, -1, 9)}, rgba}),
         ErrorKind::Empty, "its data window runs from (0,0) to (-1,9)"},
    };
    expectRefused(dir, "damaged.exr", cases, small);
    // One such part is within the cap: what refuses 300 is their sum.
    const Refusal one = refusal(dir, "one-part.exr", multipart(1, tall), small);
    EXPECT_NE(one.kind, ErrorKind::TooLarge) << one.fromFile;
}

// A damaged upload says what is wrong in a line of its own: the format, and the reader's why.
TEST(ReadTrust, DamagedUploadsSayWhy) {
    const obs::minihost::Image layer = obs::test::filled(16, 16, Pixel8{255, 1, 2, 3});
    for (const std::string ext : {"png", "tif", "exr"}) {
        auto bytes = obs::imageio::encodeImage(layer, ext);
        ASSERT_TRUE(bytes.ok()) << bytes.status().message;
        const Bytes half(bytes->begin(), bytes->begin() + long(bytes->size() / 2));
        auto got = obs::imageio::decodeImage(half);
        ASSERT_FALSE(got.ok()) << ext;
        EXPECT_EQ(errorKind(got.status()), ErrorKind::Corrupt) << got.status().message;
        EXPECT_EQ(got.status().message.rfind("upload: truncated or corrupt ", 0), 0u)
            << got.status().message;
        EXPECT_EQ(got.status().message.find("___"), std::string::npos) << got.status().message;
        EXPECT_EQ(got.status().message.find('\n'), std::string::npos) << got.status().message;
    }
}

} // namespace

namespace {

// The fuzzer's seeds of each format we read are files other programs write in its variants
// (palette, interlaced, 16-bit, CMYK, separate planes, tiles, big-endian, half, several parts):
// each is read, by the reader its prefix names.
TEST(ReadTrust, EveryVariantOfTheFuzzSeedsReads) {
    const std::pair<std::string, std::string> prefixes[] = {
        {"png_", "png"}, {"jpeg_", "jpeg"}, {"tiff_", "tiff"}, {"exr_", "openexr"}};
    std::map<std::string, int> seen;
    for (const auto& entry : std::filesystem::directory_iterator(OBS_FUZZ_IMAGEIO_CORPUS)) {
        const std::string name = entry.path().filename().string();
        for (const auto& [prefix, format] : prefixes) {
            if (name.rfind(prefix, 0) == 0) {
                auto got = obs::imageio::readImage(entry.path().string());
                ASSERT_TRUE(got.ok()) << name << ": " << got.status().message;
                EXPECT_EQ(got->format, format) << name;
                // The header alone says the size the read gives (EXR data windows, tiles, ...).
                auto size = obs::imageio::readImageSize(entry.path().string());
                ASSERT_TRUE(size.ok()) << name << ": " << size.status().message;
                EXPECT_EQ(size->width, got->image.width()) << name;
                EXPECT_EQ(size->height, got->image.height()) << name;
                ++seen[format];
            }
        }
    }
    for (const auto& [prefix, format] : prefixes) {
        EXPECT_GE(seen[format], 4) << format << " has few seeds";
    }
}

// Inputs the fuzzer found that made a reader of the image library write past a buffer, stop the
// program or ask for gigabytes: each must be a damaged file, from a path and from memory alike,
// refused where the message says (the sanitizer builds catch a write).
TEST(ReadTrust, FilesThatBrokeAReaderAreDamagedFiles) {
    const struct {
        const char* file;
        std::string says;
    } cases[] = {
        {"exr-negative-chunk-length.exr", "the pixels do not decode"},
        {"exr-unknown-sample-type.exr", "channel R has the sample type 150"},
        // An ID manifest is read 4 bytes longer than it says: the walk that did not follow
        // read the rest of the header elsewhere than the library, which took 1.8 GB for an
        // attribute it found there.
        {"exr-idmanifest-shifts-the-header.exr", "attribute ring declares 1884225536 bytes"},
        // The walk read an attribute of no bytes from memory into no buffer.
        {"exr-empty-value-read-from-memory.exr", "truncated or corrupt OpenEXR (no data window)"},
    };
    for (const auto& c : cases) {
        const std::string path = std::string(OBS_IMAGEIO_TEST_DATA) + "/" + c.file;
        const auto bytes = obs::test::readBytes(path);
        ASSERT_FALSE(bytes.empty()) << c.file;
        auto fromFile = obs::imageio::readImage(path);
        auto fromMemory = obs::imageio::decodeImage(bytes);
        EXPECT_EQ(errorKind(fromFile.status()), ErrorKind::Corrupt) << fromFile.status().message;
        EXPECT_EQ(errorKind(fromMemory.status()), ErrorKind::Corrupt)
            << fromMemory.status().message;
        EXPECT_NE(fromFile.status().message.find(c.says), std::string::npos)
            << fromFile.status().message;
    }
}

} // namespace

// The linear samples a deep file keeps beside its layer (16 bytes a pixel) are counted with the
// decoder's buffers before anything is decoded: a file whose layer fits is refused when what it
// would keep does not, and read without keeping them.
TEST(ReadTrust, TheSamplesADeepFileKeepsFitTheBudget) {
    obs::test::TempDir dir;
    const auto layer = obs::test::filled(512, 512, Pixel8{255, 200, 100, 50});
    obs::minihost::Limits small;
    small.memoryCap = uint64_t(4) << 20; // a 1 MiB layer fits, and 4 MiB kept beside it do not
    for (const auto& [file, depth] : std::vector<std::pair<std::string, obs::imageio::Depth>>{
             {"half.exr", obs::imageio::Depth::Half},
             {"deep.png", obs::imageio::Depth::Uint16},
             {"deep.tif", obs::imageio::Depth::Uint16}}) {
        ASSERT_TRUE(obs::imageio::writeImage(dir.file(file), layer, {.depth = depth}).ok()) << file;
        auto kept = obs::imageio::readImage(dir.file(file), small, {.keepLinear = true});
        ASSERT_FALSE(kept.ok()) << file;
        EXPECT_EQ(obs::imageio::errorKind(kept.status()), ErrorKind::TooLarge) << file;
        EXPECT_NE(kept.status().message.find("the samples kept"), std::string::npos)
            << file << ": " << kept.status().message;
        EXPECT_TRUE(obs::imageio::readImage(dir.file(file), small).ok()) << file;
    }
}

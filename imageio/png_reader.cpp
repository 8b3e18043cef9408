/*
 * Decodes a PNG through libpng into 8-bit straight-alpha pixels, handing a 16-bit file's samples
 * to a DeepSamples store as well. The header and metadata are read first; then the colour space,
 * the sides and the memory needed are judged, and only after that is the image created and filled
 * in bands. libpng reports errors by a long jump, so the header and the rows are read in small
 * functions that set their own jump target, and the message comes back through the shared Io.
 */
#include "png_reader.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "builtin_colour.h"
#include "deep_samples.h"
#include "exif.h"
#include "failures.h"
#include "metadata.h"

namespace obs::imageio::detail {
namespace {

using minihost::Result;
using minihost::Status;

constexpr int kBandRows = 64; // rows between two looks at the cancel flag

// libpng holds this object's address twice, for reading and for errors, so it must stay in place
// for as long as the read struct is used.
struct Io {
    Source& source;
    uint64_t at = 0;
    std::string error{};
};

// Reads at an absolute offset and moves on only after a full read. png_error does not return, so a
// short read leaves `at` where it was.
void readBytes(png_structp png, png_bytep data, size_t size) {
    Io& io = *static_cast<Io*>(png_get_io_ptr(png));
    if (io.source.pread(data, size, int64_t(io.at)) != size) {
        png_error(png, "the file ends before its pixels do");
    }
    io.at += size;
}

// libpng forbids an error handler to return. The message is copied before the jump, which lands in
// the setjmp of readHeader or readRows, whichever is running.
void onError(png_structp png, png_const_charp message) {
    static_cast<Io*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

// An empty handler, as libpng would print warnings to stderr if it were given none.
void onWarning(png_structp, png_const_charp) {}

// Frees both structs on whichever return is taken. libpng does nothing when `png` is null, so a
// failed start needs no care of its own; a copy of this object would free them twice.
struct Png {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~Png() { png_destroy_read_struct(&png, &info, nullptr); }
};

// What the header says, read before any pixel.
struct Header {
    uint32_t width = 0, height = 0;
    int bits = 8, colour = 0, interlace = 0;
    int fileChannels = 0;     // as the image module counts them: tRNS adds alpha
    std::string tag = "sRGB"; // the colour space the file says it is in
    int32_t x = 0, y = 0;
    Metadata metadata{};
};

// The inverse of keywordOf in png_writer.cpp, so that the three renamed attributes survive a read
// followed by a write.
std::string keyName(const std::string& key) {
    if (key == "Author") {
        return "Artist";
    }
    if (key == "Description") {
        return "ImageDescription";
    }
    return key == "Title" ? "DocumentName" : key;
}

// The bytes of a profile ImageMagick's way: "\nexif\n   <length>\n" and the bytes in hex.
std::string rawProfile(const std::string& text) {
    // Finds the third newline, past the name and the length, whose own digits and letters (the "e"
    // of "exif") would pass for hex. In "\nexif\n   2\n4D4d" `at` goes 0, 5, 10; only the first
    // search may start on index 0 itself.
    size_t at = 0;
    for (int lines = 0; lines < 3 && at != std::string::npos; ++lines) {
        at = text.find('\n', at == 0 && lines == 0 ? 0 : at + 1);
    }
    std::string bytes;
    int high = -1;
    // With fewer than three newlines `at` is npos and the loop does not run, so the result is
    // empty.
    for (size_t i = at == std::string::npos ? text.size() : at; i < text.size(); ++i) {
        const char c = text[i];
        const int v = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        // Line breaks are skipped without dropping a pending high digit, so a pair may straddle
        // two lines. A lone digit at the end adds no byte.
        if (v < 0) {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(char(high << 4 | v));
            high = -1;
        }
    }
    return bytes;
}

void readMetadata(png_structp png, png_infop info, Header& h) {
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i) {
        const std::string key = text[i].key;
        const std::string value(text[i].text, text[i].text_length);
        // headerOf has looked at the sRGB and gAMA chunks before this runs, so the text has the
        // last word on the colour space. png_writer puts the space's name under this very key.
        if (key == "oiio:ColorSpace") {
            h.tag = value;
        } else if (key == "Raw profile type exif") {
            exifText(rawProfile(value), h.metadata);
        } else if (key.rfind("Raw profile type", 0) == 0) {
            continue; // XMP and IPTC are not carried
        } else if (carried(keyName(key))) {
            h.metadata.setText(keyName(key), value);
        }
    }
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    // Pixels a metre times 0.0254 metres an inch: 11811 becomes about 300. Without the metre unit
    // the chunk tells only the pixel's shape, and no resolution is carried.
    if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER) {
        h.metadata.setFloat("XResolution", float(rx * 0.0254));
        h.metadata.setFloat("YResolution", float(ry * 0.0254));
        h.metadata.setText("ResolutionUnit", "inch");
    }
    png_charp profileName = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    int method = 0;
    // The byte count stands in the type's name, so `count` stays 1: one value of an array type. An
    // empty profile is not carried.
    if (png_get_iCCP(png, info, &profileName, &method, &profile, &profileSize) && profileSize) {
        h.metadata.attributes.push_back({"ICCProfile", "uint8[" + std::to_string(profileSize) + "]",
                                         1, std::string(profile, profile + profileSize)});
    }
    png_bytep exif = nullptr;
    png_uint_32 exifSize = 0;
    if (png_get_eXIf_1(png, info, &exifSize, &exif) != 0 && exif != nullptr) {
        exifText(std::string_view(reinterpret_cast<const char*>(exif), exifSize), h.metadata);
    }
}

Header headerOf(png_structp png, png_infop info) {
    Header h;
    png_get_IHDR(png, info, &h.width, &h.height, &h.bits, &h.colour, &h.interlace, nullptr,
                 nullptr);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // A palette has the colour bit, so it counts 3, or 4 with tRNS. Grey counts 1 or 2 here
    // although decoding widens it to RGB; this number serves the memory estimate, while the pixel
    // loops ask libpng for theirs.
    h.fileChannels = (h.colour & PNG_COLOR_MASK_COLOR ? 3 : 1) +
                     (h.colour & PNG_COLOR_MASK_ALPHA || trns ? 1 : 0);
    double gamma = 0;
    int intent = 0;
    // An sRGB chunk wins over gAMA, and with neither the tag stays "sRGB". gAMA gives the encoding
    // exponent: 1.0 is linear, while 0.45455 inverts to about 2.2 and is tagged "GammaCorrected".
    if (png_get_sRGB(png, info, &intent)) {
        h.tag = "sRGB";
    } else if (png_get_gAMA(png, info, &gamma) && gamma > 0) {
        h.tag = std::abs(1 / gamma - 1) < 0.01 ? "linear" : "GammaCorrected";
    }
    png_int_32 x = 0, y = 0;
    int unit = 0;
    // An offset in micrometres is left out, as the layer's offset is in pixels.
    if (png_get_oFFs(png, info, &x, &y, &unit) && unit == PNG_OFFSET_PIXEL) {
        h.x = x;
        h.y = y;
    }
    readMetadata(png, info, h);
    return h;
}

// The header, with libpng's errors turned into `io.error`; no C++ object lives in this frame.
bool readHeader(Png& p, Header& h) {
    if (setjmp(png_jmpbuf(p.png))) {
        return false;
    }
    png_read_info(p.png, p.info);
    h = headerOf(p.png, p.info);
    // Every layout to 8 or 16-bit RGB(A), 16-bit samples in this machine's order.
    png_set_expand(p.png);
    // After the expansion of palettes, small depths and tRNS, this leaves three or four channels
    // in every case, which convertBand relies on.
    png_set_gray_to_rgb(p.png);
    if (h.bits == 16) {
        png_set_swap(p.png);
    }
    // Makes libpng merge each pass into the rows it is given, so those rows must still hold what
    // the earlier passes left.
    if (h.interlace != PNG_INTERLACE_NONE) {
        png_set_interlace_handling(p.png);
    }
    // Must follow the settings above: it brings the row size and channel count up to date with
    // them, and the band buffers are sized and indexed by those numbers.
    png_read_update_info(p.png, p.info);
    return true;
}

bool readRows(Png& p, uint8_t* band, size_t rowBytes, int rows) {
    // Set anew on each call, as the target set in readHeader ended with that function's frame.
    if (setjmp(png_jmpbuf(p.png))) {
        return false;
    }
    for (int r = 0; r < rows; ++r) {
        png_read_row(p.png, band + size_t(r) * rowBytes, nullptr);
    }
    return true;
}

uint8_t toByte(float v) {
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(v > 0.0f)) {
        return 0;
    }
    return v >= 1.0f ? 255 : static_cast<uint8_t>(std::lround(v * 255.0f));
}

// One band into straight-alpha pixels, converted to sRGB when `colour` converts; a 16-bit file's
// samples also into `kept`.
void convertBand(const uint8_t* band, int channels, bool deep, uint32_t width, int rows,
                 const Colour& colour, minihost::Image& image, int y0, DeepSamples& kept) {
    const bool converts = colour.converts();
    const float top = deep ? 65535.0f : 255.0f;
    // One range goes through all the band's samples and is handed to `kept` once, after the last
    // row.
    SampleRange range;
    for (int r = 0; r < rows; ++r) {
        Pixel8* dst = image.row(y0 + r);
        for (uint32_t x = 0; x < width; ++x) {
            // Rows are indexed as tightly packed, which holds because samples are whole bytes by
            // now: a row is width times channels times the sample's size.
            const size_t at = (size_t(r) * width + x) * size_t(channels);
            uint32_t s[4];
            for (int c = 0; c < channels; ++c) {
                if (deep) {
                    uint16_t v;
                    std::memcpy(&v, band + at * 2 + size_t(c) * 2, 2);
                    s[c] = v;
                } else {
                    s[c] = band[at + size_t(c)];
                }
            }
            // Alpha skips the colour conversion. A 16-bit 32768 comes to 127.502 on the byte scale
            // and rounds to 128; a file without alpha gets 255 throughout.
            const uint8_t a = channels == 4 ? (deep ? toByte(s[3] / top) : uint8_t(s[3])) : 255;
            uint8_t rgb[3];
            // Plain 8-bit samples are copied, so they stay exact. A 16-bit file takes the float
            // path even when nothing converts, since `kept` is given both the file's values and
            // the converted ones.
            if (!deep && !converts) {
                std::copy(s, s + 3, rgb);
            } else {
                const float file[3] = {s[0] / top, s[1] / top, s[2] / top};
                float v[3] = {file[0], file[1], file[2]};
                colour.apply(v);
                for (int c = 0; c < 3; ++c) {
                    rgb[c] = toByte(v[c]);
                }
                if (deep) {
                    kept.put(int32_t(x), y0 + r, file, channels == 4 ? s[3] / top : 1.0f, v, colour,
                             range);
                }
            }
            dst[x] = Pixel8{a, rgb[0], rgb[1], rgb[2]};
        }
    }
    kept.add(range);
}

Status corruptPixels(const std::string& name, const Io& io) {
    return fail(
        ErrorKind::Corrupt,
        name + ": truncated or corrupt PNG (the pixels do not decode: " + oneLine(io.error) + ")");
}

bool cancelled(const ReadOptions& options) {
    // Relaxed order is enough: the flag guards no other data, and seeing it late costs one more
    // band of work.
    return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

// Rows in bands, each converted once read.
Status readBands(Png& p, const Header& h, const Colour& colour, const std::string& name,
                 const Io& io, const ReadOptions& options, minihost::Image& image,
                 DeepSamples& kept) {
    const int channels = png_get_channels(p.png, p.info);
    const size_t rowBytes = png_get_rowbytes(p.png, p.info);
    const int64_t bandRows = std::min<int64_t>(h.height, kBandRows);
    std::vector<uint8_t> band(rowBytes * size_t(bandRows));
    for (int64_t y = 0; y < int64_t(h.height); y += bandRows) {
        if (cancelled(options)) {
            return fail(ErrorKind::Cancelled, name + ": reading interrupted");
        }
        // The last band may be short: 150 rows come as 64, 64 and 22.
        const int rows = int(std::min<int64_t>(bandRows, int64_t(h.height) - y));
        if (!readRows(p, band.data(), rowBytes, rows)) {
            return corruptPixels(name, io);
        }
        convertBand(band.data(), channels, h.bits == 16, h.width, rows, colour, image, int(y),
                    kept);
    }
    return Status::success();
}

// Interlaced rows: each of the seven passes adds to every row, so the whole image is held (the
// walk of the chunks has counted it), passes read in bands, then converted in bands.
Status readInterlaced(Png& p, const Header& h, const Colour& colour, const std::string& name,
                      const Io& io, const ReadOptions& options, minihost::Image& image,
                      DeepSamples& kept) {
    const int channels = png_get_channels(p.png, p.info);
    const size_t rowBytes = png_get_rowbytes(p.png, p.info);
    std::vector<uint8_t> whole(rowBytes * h.height);
    for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
        // Every pass asks for every row, including those it adds nothing to, because libpng counts
        // the calls to know where a pass ends.
        for (uint32_t y = 0; y < h.height; y += kBandRows) {
            if (cancelled(options)) {
                return fail(ErrorKind::Cancelled, name + ": reading interrupted");
            }
            const int rows = int(std::min<uint32_t>(kBandRows, h.height - y));
            if (!readRows(p, whole.data() + rowBytes * y, rowBytes, rows)) {
                return corruptPixels(name, io);
            }
        }
    }
    // Conversion waits for all the passes: the second row, for one, gets its pixels only in the
    // seventh.
    for (uint32_t y = 0; y < h.height; y += kBandRows) {
        const int rows = int(std::min<uint32_t>(kBandRows, h.height - y));
        convertBand(whole.data() + rowBytes * y, channels, h.bits == 16, h.width, rows, colour,
                    image, int(y), kept);
    }
    return Status::success();
}

// As the image module counts the decoder's buffers: a band of samples (floats where they are
// converted), and two rows as stored.
uint64_t decoderBytes(const Header& h, bool converts) {
    const bool deep = h.bits == 16;
    const bool is8 = !deep && !converts;
    const int64_t w = h.width, bandRows = std::min<int64_t>(h.height, kBandRows);
    // For 1000 by 1000 RGBA in 8 bits, unconverted, the band is 1000 × 64 × 4 = 256000 bytes and
    // the two rows add 8000. With conversion the samples count four bytes each, 1024000, and
    // another 16 bytes a pixel add the same again. This is an estimate to hold against the limits,
    // not the size of a buffer made here.
    const uint64_t bandSamples = uint64_t(w) * uint64_t(bandRows) * uint64_t(h.fileChannels);
    const uint64_t bandBytes =
        bandSamples * (is8 ? 1u : 4u) + (is8 ? 0u : uint64_t(w) * uint64_t(bandRows) * 16u);
    return bandBytes + 2 * uint64_t(w) * uint64_t(h.fileChannels) * (deep ? 2u : 1u);
}

} // namespace

Result<Layer> readPng(Source& source, const std::string& name, const minihost::Limits& limits,
                      const ReadOptions& options, bool& declined) {
    declined = false;
    // Declared before `p`, so it is destroyed after it; libpng keeps its address until then.
    Io io{source, 0};
    Png p;
    p.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, onError, onWarning);
    p.info = p.png ? png_create_info_struct(p.png) : nullptr;
    if (p.info == nullptr) {
        return fail(ErrorKind::Corrupt, name + ": the PNG reader cannot start");
    }
    png_set_read_fn(p.png, &io, readBytes);
    // The walk of the chunks has judged the sizes; libpng's own cap on them is ours.
    png_set_user_limits(p.png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(p.png, 0);
    // By libpng's default a bad checksum in a critical chunk is an error, while an ancillary chunk
    // with one is dropped with a warning, which onWarning swallows.
    png_set_crc_action(p.png, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT);
    Header h;
    if (!readHeader(p, h)) {
        return fail(ErrorKind::Corrupt,
                    name + ": truncated or corrupt PNG (" + oneLine(io.error) + ")");
    }
    // A colour space named in the options takes the place of the file's tag, and readColour is
    // told which of the two it was given.
    const bool asked = !options.colorspace.empty();
    auto colour = readColour(name, asked ? options.colorspace : h.tag, asked, "sRGB");
    if (!colour) {
        return colour.status();
    }
    // The checks come before what they guard: the sides, then the scratch memory with the kept
    // linear samples counted in, and only then the image and its buffers.
    if (Status e = sizeProblem(name, h.width, h.height, limits); !e.ok()) {
        return e;
    }
    const Depth depth = h.bits == 16 ? Depth::Uint16 : Depth::Uint8;
    const uint64_t keptSize = keptBytes(options.keepLinear, depth, h.width, h.height);
    if (Status e =
            scratchProblem(name, h.width, h.height, decoderBytes(h, colour->converts()) + keptSize,
                           scratchNamed(keptSize), limits);
        !e.ok()) {
        return e;
    }
    auto img = minihost::Image::create(int32_t(h.width), int32_t(h.height), limits);
    if (!img) {
        return fail(ErrorKind::TooLarge, name + ": " + img.status().message);
    }
    DeepSamples kept(options.keepLinear, depth, int32_t(h.width), int32_t(h.height));
    if (Status e = h.interlace != PNG_INTERLACE_NONE
                       ? readInterlaced(p, h, *colour, name, io, options, *img, kept)
                       : readBands(p, h, *colour, name, io, options, *img, kept);
        !e.ok()) {
        return e;
    }
    Layer layer;
    layer.image = std::move(*img);
    layer.offsetX = h.x;
    layer.offsetY = h.y;
    layer.format = "png";
    layer.depth = h.bits == 16 ? Depth::Uint16 : Depth::Uint8;
    kept.into(layer);
    // The count after expansion: three means the file had neither an alpha channel nor tRNS, and
    // convertBand then wrote 255 for every pixel.
    layer.opaque = png_get_channels(p.png, p.info) != 4;
    setLayerColour(layer, colour->space, colour->converts(), std::move(h.metadata));
    return layer;
}

} // namespace obs::imageio::detail

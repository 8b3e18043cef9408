/*
 * Decodes a JPEG held in a Source into an opaque 8-bit image, with its text, density and ICC
 * profile as metadata. Data flows from the Source through a 64 KiB buffer into libjpeg, then band
 * by band through the colour conversion into the image. The order is fixed: setSource, readHeader,
 * start, readRows until the last row, finish. Each of the last four sets its own jump target,
 * because a libjpeg failure leaves by longjmp and may only land in a frame that is still running.
 */
#include "jpeg_reader.h"

#include <cstdio>

#include <jpeglib.h>

#include <jerror.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "builtin_colour.h"
#include "exif.h"
#include "failures.h"
#include "iptc.h"
#include "jpeg_errors.h"
#include "metadata.h"

namespace obs::imageio::detail {
namespace {

using minihost::Result;
using minihost::Status;

constexpr int kBandRows = 64; // rows between two looks at the cancel flag
constexpr size_t kBufferBytes = 64 << 10;

// libjpeg's warnings (a file that ends early or whose data is damaged) end the read with the
// library's message, as its failures do.
using Errors = JpegErrors;

// libjpeg passes a negative level for a warning, which is handled as an error and so does not
// return; trace messages, at zero and above, are dropped.
void onMessage(j_common_ptr c, int level) {
    if (level < 0) {
        onJpegError(c);
    }
}

// Reads `source` from its start, a buffer at a time.
struct Input {
    // Must stay the first member: fill and skip cast libjpeg's `src` pointer back to the whole
    // Input.
    jpeg_source_mgr mgr;
    Source* source;
    // Offset in the source of the next refill, ahead of the decoder by the bytes still in the
    // buffer.
    uint64_t at;
    std::vector<uint8_t> buffer;
};

// Nothing to prepare: the zeroed manager starts with no bytes in its buffer, so the first read
// calls fill.
void initSource(j_decompress_ptr) {}

boolean fill(j_decompress_ptr d) {
    Input& in = *reinterpret_cast<Input*>(d->src);
    const size_t n = in.source->pread(in.buffer.data(), in.buffer.size(), int64_t(in.at));
    if (n == 0) {
        WARNMS(d, JWRN_JPEG_EOF); // a warning, so the read ends here
        static const uint8_t eoi[2] = {0xFF, JPEG_EOI};
        in.mgr.next_input_byte = eoi;
        in.mgr.bytes_in_buffer = 2;
        return TRUE;
    }
    in.at += n;
    in.mgr.next_input_byte = in.buffer.data();
    in.mgr.bytes_in_buffer = n;
    return TRUE;
}

// A skip may be longer than the buffer. With 1000 bytes left and 100000 to skip, it drops 1000,
// refills and drops 65536, then refills and drops 33464. Running past the end of the source fails
// in fill; a count of zero or less does nothing.
void skip(j_decompress_ptr d, long count) {
    Input& in = *reinterpret_cast<Input*>(d->src);
    while (count > 0) {
        if (in.mgr.bytes_in_buffer == 0) {
            fill(d);
        }
        const size_t n = std::min<size_t>(size_t(count), in.mgr.bytes_in_buffer);
        in.mgr.next_input_byte += n;
        in.mgr.bytes_in_buffer -= n;
        count -= long(n);
    }
}

void termSource(j_decompress_ptr) {}

// Holds pointers into itself (`d.err`, later `d.src`), so it must stay where it was built. `d`
// starts zeroed, which lets the destructor run even when the create was never reached.
struct Decoder {
    jpeg_decompress_struct d{};
    Errors errors{};
    Input input{};
    Decoder() { d.err = jpeg_std_error(&errors.mgr); }
    ~Decoder() { jpeg_destroy_decompress(&d); }
};

struct Header {
    Metadata metadata{};
};

// Needs the markers that readHeader asked libjpeg to save. They come in file order and each text
// is appended, so with two comments a lookup by name finds the first.
Header headerOf(j_decompress_ptr d) {
    Header h;
    for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
        const std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
        if (m->marker == JPEG_COM) {
            h.metadata.setText("ImageDescription", std::string(data.substr(0, data.find('\0'))));
        } else if (m->marker == JPEG_APP0 + 1) {
            exifText(data, h.metadata); // XMP, also in APP1, is not carried
        } else if (m->marker == JPEG_APP0 + 13) {
            photoshopText(data, h.metadata);
        }
    }
    if (d->saw_JFIF_marker && d->density_unit != 0) { // 0: an aspect ratio alone
        h.metadata.setFloat("XResolution", d->X_density);
        h.metadata.setFloat("YResolution", d->Y_density);
        h.metadata.setText("ResolutionUnit", d->density_unit == 1   ? "in"
                                             : d->density_unit == 2 ? "cm"
                                                                    : "none");
    }
    JOCTET* profile = nullptr;
    unsigned int size = 0;
    // Joined by the library from the saved APP2 markers into a malloc'd buffer that is ours to
    // free once copied. The size goes into the type, as in "uint8[3144]" with a count of 1.
    if (jpeg_read_icc_profile(d, &profile, &size) && profile != nullptr) {
        h.metadata.attributes.push_back({"ICCProfile", "uint8[" + std::to_string(size) + "]", 1,
                                         std::string(profile, profile + size)});
        std::free(profile);
    }
    return h;
}

void setSource(Decoder& dec, Source& source) {
    dec.input.source = &source;
    dec.input.buffer.resize(kBufferBytes);
    dec.input.mgr.init_source = initSource;
    dec.input.mgr.fill_input_buffer = fill;
    dec.input.mgr.skip_input_data = skip;
    dec.input.mgr.resync_to_restart = jpeg_resync_to_restart;
    dec.input.mgr.term_source = termSource;
}

// The header, with libjpeg's failures in `errors.message`; no C++ object lives in this frame.
bool readHeader(Decoder& dec, Header& h) {
    if (setjmp(dec.errors.jump)) {
        return false;
    }
    jpeg_create_decompress(&dec.d);
    dec.d.src = &dec.input.mgr; // after the create, which clears it
    dec.errors.mgr.error_exit = onJpegError;
    dec.errors.mgr.emit_message = onMessage;
    // Asked for before the header is read, since libjpeg discards markers it was not told to keep.
    // A segment's length field has 16 bits, so 0xFFFF cuts none short.
    jpeg_save_markers(&dec.d, JPEG_COM, 0xFFFF);
    jpeg_save_markers(&dec.d, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&dec.d, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&dec.d, JPEG_APP0 + 13, 0xFFFF);
    jpeg_read_header(&dec.d, TRUE);
    h = headerOf(&dec.d);
    return true;
}

// The output colour space must be set by now, as libjpeg lays out its conversion here.
bool start(Decoder& dec) {
    if (setjmp(dec.errors.jump)) {
        return false;
    }
    jpeg_start_decompress(&dec.d);
    return true;
}

bool readRows(Decoder& dec, uint8_t* band, size_t rowBytes, int rows) {
    if (setjmp(dec.errors.jump)) {
        return false;
    }
    for (int r = 0; r < rows;) {
        JSAMPROW row = band + size_t(r) * rowBytes;
        r += int(jpeg_read_scanlines(&dec.d, &row, 1));
    }
    return true;
}

bool finish(Decoder& dec) {
    if (setjmp(dec.errors.jump)) {
        return false;
    }
    // Reads on to the end marker, so a file cut off after its last row still fails.
    jpeg_finish_decompress(&dec.d);
    return true;
}

uint8_t toByte(float v) {
    // Written as a negation so that NaN gives 0 too. In range, 0.5 becomes 127.5 and rounds to
    // 128.
    if (!(v > 0.0f)) {
        return 0;
    }
    return v >= 1.0f ? 255 : static_cast<uint8_t>(std::lround(v * 255.0f));
}

// Ink stored inverted, as Adobe's writers store it and as the image module took every CMYK
// JPEG to be: each colour is its ink's sample times black's.
void inkToRgb(const uint8_t* s, uint8_t* rgb) {
    // A sample of 255 means no ink: {255, 128, 0, 128} gives black as about 0.502, and so RGB 128,
    // 64, 0.
    const float k = s[3] * (1.0f / 255);
    for (int c = 0; c < 3; ++c) {
        rgb[c] = toByte(s[c] * (1.0f / 255) * k);
    }
}

void convertBand(const uint8_t* band, int channels, uint32_t width, int rows, const Colour& colour,
                 minihost::Image& image, int y0) {
    const bool converts = colour.converts();
    for (int r = 0; r < rows; ++r) {
        Pixel8* dst = image.row(y0 + r);
        const uint8_t* s = band + size_t(r) * width * size_t(channels);
        for (uint32_t x = 0; x < width; ++x, s += channels) {
            // Grey repeats its one sample in all three colours.
            uint8_t rgb[3] = {s[0], s[channels == 1 ? 0 : 1], s[channels == 1 ? 0 : 2]};
            if (channels == 4) {
                inkToRgb(s, rgb);
            }
            if (converts) {
                float v[3] = {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f};
                colour.apply(v);
                for (int c = 0; c < 3; ++c) {
                    rgb[c] = toByte(v[c]);
                }
            }
            dst[x] = Pixel8{255, rgb[0], rgb[1], rgb[2]};
        }
    }
}

Status corrupt(const std::string& name, const std::string& why) {
    return fail(ErrorKind::Corrupt, name + ": truncated or corrupt JPEG (" + oneLine(why) + ")");
}

} // namespace

// `declined` stays false on every path, failures included: CMYK and YCCK are converted here, so a
// JPEG does not fall through to the module.
Result<Layer> readJpeg(Source& source, const std::string& name, const minihost::Limits& limits,
                       const ReadOptions& options, bool& declined) {
    declined = false;
    Decoder dec;
    setSource(dec, source);
    Header h;
    if (!readHeader(dec, h)) {
        return corrupt(name, dec.errors.message);
    }
    const bool cmyk = dec.d.jpeg_color_space == JCS_CMYK || dec.d.jpeg_color_space == JCS_YCCK;
    // The embedded ICC profile has no say in this choice; it only travels in the metadata.
    auto colour = readColour(name, options.colorspace.empty() ? "sRGB" : options.colorspace,
                             !options.colorspace.empty(), "sRGB");
    if (!colour) {
        return colour.status();
    }
    const uint32_t w = dec.d.image_width, ht = dec.d.image_height;
    if (Status e = sizeProblem(name, w, ht, limits); !e.ok()) {
        return e;
    }
    const int channels = cmyk ? 4 : dec.d.num_components == 1 ? 1 : 3;
    dec.d.out_color_space = cmyk ? JCS_CMYK : channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // As the image module counted the decoder's buffers: a band of samples (floats where they
    // are converted), and two rows as stored.
    const bool is8 = !colour->converts();
    const uint64_t bandRows = std::min<uint64_t>(ht, kBandRows);
    // For 1000 by 500 RGB this is 192000 bytes unconverted, or 768000 + 1024000 converted; the two
    // stored rows add 6000. It is checked before the image is allocated.
    const uint64_t band = uint64_t(w) * bandRows * uint64_t(channels) * (is8 ? 1u : 4u) +
                          (is8 ? 0u : uint64_t(w) * bandRows * 16u);
    if (Status e = scratchProblem(name, w, ht, band + 2 * uint64_t(w) * uint64_t(channels),
                                  "the decoder's buffers", limits);
        !e.ok()) {
        return e;
    }
    auto img = minihost::Image::create(int32_t(w), int32_t(ht), limits);
    if (!img) {
        return fail(ErrorKind::TooLarge, name + ": " + img.status().message);
    }
    if (!start(dec)) {
        return corrupt(name, dec.errors.message);
    }
    const size_t rowBytes = size_t(w) * size_t(channels);
    std::vector<uint8_t> rows(rowBytes * bandRows);
    // An image 150 rows high is read in bands of 64, 64 and 22.
    for (uint32_t y = 0; y < ht; y += uint32_t(bandRows)) {
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
            return fail(ErrorKind::Cancelled, name + ": reading interrupted");
        }
        const int n = int(std::min<uint64_t>(bandRows, ht - y));
        if (!readRows(dec, rows.data(), rowBytes, n)) {
            return corrupt(name, "the pixels do not decode: " + dec.errors.message);
        }
        convertBand(rows.data(), channels, w, n, *colour, *img, int(y));
    }
    if (!finish(dec)) {
        return corrupt(name, "the pixels do not decode: " + dec.errors.message);
    }
    Layer layer;
    layer.image = std::move(*img);
    layer.format = "jpeg";
    layer.depth = Depth::Uint8;
    layer.opaque = true;
    setLayerColour(layer, colour->space, colour->converts(), std::move(h.metadata));
    return layer;
}

Result<ImageSize> jpegSize(Source& source, const std::string& name,
                           const minihost::Limits& limits) {
    Decoder dec;
    setSource(dec, source);
    Header h;
    if (!readHeader(dec, h)) {
        return corrupt(name, dec.errors.message);
    }
    const uint32_t w = dec.d.image_width, ht = dec.d.image_height;
    if (Status e = sizeProblem(name, w, ht, limits); !e.ok()) {
        return e;
    }
    return ImageSize{int32_t(w), int32_t(ht)};
}

// Does not return, as libjpeg demands of its error exit. The text is stored in the error struct
// first, where it outlives the jump for the caller to report.
void onJpegError(j_common_ptr c) {
    JpegErrors& e = *reinterpret_cast<JpegErrors*>(c->err);
    char text[JMSG_LENGTH_MAX] = {};
    c->err->format_message(c, text);
    e.message = text;
    std::longjmp(e.jump, 1);
}

} // namespace obs::imageio::detail

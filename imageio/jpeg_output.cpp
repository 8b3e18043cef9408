/*
 * Encodes an image as an 8-bit RGB JPEG, flattened over a background colour, either to a file or
 * to a byte vector. Both entry points first let plan settle the colour conversion and the report,
 * then run encode with a sink that takes the compressed bytes. libjpeg fills a fixed buffer whose
 * callbacks pass it on to that sink, while rows are flattened one at a time. A libjpeg failure
 * jumps back into compress and becomes a Status in encode; a stop request comes back separately
 * through `stopped`. The file route also reads the sides back from the written header.
 */
#include "jpeg_output.h"

#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <optional>

#include "builtin_colour.h"
#include "failures.h"
#include "file_commit.h"
#include "jpeg_errors.h"
#include "metadata.h"

namespace obs::imageio::detail {
namespace {

using minihost::Result;
using minihost::Status;

constexpr int kQuality = 98;   // the image module's
constexpr int kBandRows = 256; // rows between two looks at the cancel flag
constexpr size_t kBufferBytes = 64 << 10;

struct Plan {
    Colour colour; // from sRGB to the file's space
    Pixel8 background{};
};

Result<Plan> plan(const WriteOptions& options, const std::string& name, WriteReport& report) {
    if (!options.background) {
        return fail(ErrorKind::NeedsBackground,
                    name + ": the jpeg format keeps no alpha, so the shadow and the clear parts "
                           "would be lost");
    }
    // An explicit depth wins over the source's, and only the explicit one earns a note: a
    // half-float input written without a depth option becomes 8 bits silently.
    const Depth asked = options.depth.value_or(options.sourceDepth.value_or(Depth::Uint8));
    if (asked != Depth::Uint8 && options.depth) {
        report.notes.push_back(name + ": jpeg does not store " + depthName(asked) +
                               "-bit samples; written as 8");
    }
    auto colour = writeColour(name, options.colorspace.empty() ? "sRGB" : options.colorspace);
    if (!colour) {
        return colour.status();
    }
    report.depth = Depth::Uint8;
    report.colorspace = colour->space;
    report.converted = colour->converts();
    Plan p;
    p.background = *options.background;
    // Moved last, since the report lines above still read the colour.
    p.colour = std::move(*colour);
    return p;
}

// One row flattened over the background, in the working encoding, as the module did.
void flattenRow(const Plan& plan, const Pixel8* src, int w, uint8_t* d) {
    const Pixel8 bg = plan.background;
    for (int x = 0; x < w; ++x, d += 3) {
        const Pixel8 p = src[x];
        const uint32_t a = p.alpha, b = 255 - a;
        if (!plan.colour.converts()) {
            // The weights a and b add up to 255, so the sum cannot exceed 255 * 255 + 127 and the
            // result stays within a byte; 127 makes the division round to nearest. Red 200 at
            // alpha 128 over 100 gives (25600 + 12700 + 127) / 255 = 150.
            d[0] = uint8_t((p.red * a + bg.red * b + 127) / 255);
            d[1] = uint8_t((p.green * a + bg.green * b + 127) / 255);
            d[2] = uint8_t((p.blue * a + bg.blue * b + 127) / 255);
            continue;
        }
        const float af = a / 255.0f;
        const uint8_t s[3] = {p.red, p.green, p.blue}, g[3] = {bg.red, bg.green, bg.blue};
        float v[3];
        // Blended before the conversion, so the mix happens in sRGB here too and only its result
        // is converted.
        for (int c = 0; c < 3; ++c) {
            v[c] = s[c] / 255.0f * af + g[c] / 255.0f * (1 - af);
        }
        plan.colour.apply(v);
        for (int c = 0; c < 3; ++c) {
            // A conversion can leave 0 to 1; without the clamp such a value would wrap around in
            // the cast to a byte.
            d[c] = uint8_t(std::lround(std::clamp(v[c], 0.0f, 1.0f) * 255.0f));
        }
    }
}

// A little-endian TIFF block of the text tags, as Exif's APP1 holds it.
std::vector<uint8_t> exifBlock(const Metadata* metadata, const std::string& software) {
    // Kept in ascending tag order, which TIFF requires of a directory's entries and which the
    // loops below preserve.
    static constexpr std::pair<const char*, uint16_t> kTags[] = {
        {"ImageDescription", 0x010E}, {"Make", 0x010F},     {"Model", 0x0110},
        {"Software", 0x0131},         {"DateTime", 0x0132}, {"Artist", 0x013B},
        {"Copyright", 0x8298},
    };
    std::vector<std::pair<uint16_t, std::string>> entries;
    for (const auto& [name, tag] : kTags) {
        const Metadata::Attribute* a = metadata ? metadata->find(name) : nullptr;
        // The caller's software name replaces the metadata's; when it is empty, the metadata's own
        // Software is carried like the other tags.
        if (std::string_view(name) == "Software" && !software.empty()) {
            entries.emplace_back(tag, software);
        } else if (a != nullptr && a->type == "string") {
            entries.emplace_back(tag, a->value);
        }
    }
    if (entries.empty()) {
        return {};
    }
    std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    put16(uint32_t(entries.size()));
    // Where the first long text lands: the 8-byte header, a 2-byte count, 12 bytes an entry and
    // the 4-byte link to a next directory. Two entries give 8 + 2 + 24 + 4 = 38. The 6 bytes of
    // "Exif" and its zeros in front are not counted.
    uint32_t data = 8 + 2 + uint32_t(entries.size()) * 12 + 4; // from the TIFF header
    std::vector<uint8_t> values;
    for (const auto& [tag, text] : entries) {
        const uint32_t count = uint32_t(text.size() + 1);
        put16(tag);
        put16(2); // ASCII
        put32(count);
        // A value of up to 4 bytes sits in the entry itself in place of an offset: "abc" with its
        // NUL just fits, "abcd" goes to the values behind the directory.
        if (count <= 4) {
            std::string v = text;
            v.resize(4, '\0');
            b.insert(b.end(), v.begin(), v.end());
        } else {
            put32(data + uint32_t(values.size()));
            values.insert(values.end(), text.begin(), text.end());
            values.push_back(0);
        }
    }
    // No further directory follows.
    put32(0);
    b.insert(b.end(), values.begin(), values.end());
    return b;
}

using Errors = JpegErrors;

// `mgr` has to stay the first member: libjpeg keeps a pointer to it, and the callbacks cast that
// pointer back to Output. `sink` is only borrowed and must outlive the encoding.
struct Output {
    jpeg_destination_mgr mgr;
    const std::function<void(const void*, size_t)>* sink;
    std::vector<uint8_t> buffer;
};

void initDestination(j_compress_ptr c) {
    Output& out = *reinterpret_cast<Output*>(c->dest);
    out.mgr.next_output_byte = out.buffer.data();
    out.mgr.free_in_buffer = out.buffer.size();
}

// libjpeg calls this when the buffer is full and expects all of it to be taken, whatever
// free_in_buffer says. TRUE tells it to go on; FALSE would suspend the compression.
boolean emptyBuffer(j_compress_ptr c) {
    Output& out = *reinterpret_cast<Output*>(c->dest);
    (*out.sink)(out.buffer.data(), out.buffer.size());
    initDestination(c);
    return TRUE;
}

void termDestination(j_compress_ptr c) {
    // The last buffer is usually part full, so only the bytes used are passed on.
    Output& out = *reinterpret_cast<Output*>(c->dest);
    (*out.sink)(out.buffer.data(), out.buffer.size() - out.mgr.free_in_buffer);
}

// Owns the libjpeg state, so that every way out of encode releases it, a failure or a stop
// included. `c` points into the object's own members, which is why an Encoder must not be copied
// or moved.
struct Encoder {
    jpeg_compress_struct c{};
    Errors errors{};
    Output output{};
    Encoder() { c.err = jpeg_std_error(&errors.mgr); }
    ~Encoder() { jpeg_destroy_compress(&c); }
};

// Must run after jpeg_set_defaults, which resets the density, and before jpeg_start_compress,
// which writes it into the header. Unless both resolutions are floats above 0 and below 65536, the
// default stays. 300 by 300 with unit "in" is stored as unit 1, 300, 300; an unknown or absent
// unit gives 0, where the numbers state only the pixel aspect.
void setDensity(j_compress_ptr c, const Metadata* m) {
    const Metadata::Attribute* x = m ? m->find("XResolution") : nullptr;
    const Metadata::Attribute* y = m ? m->find("YResolution") : nullptr;
    float xr = 0, yr = 0;
    if (x && y && x->type == "float" && y->type == "float") {
        std::memcpy(&xr, x->value.data(), sizeof xr);
        std::memcpy(&yr, y->value.data(), sizeof yr);
    }
    if (xr > 0 && yr > 0 && xr < 65536 && yr < 65536) {
        const Metadata::Attribute* unit = m->find("ResolutionUnit");
        const std::string u = unit && unit->type == "string" ? lower(unit->value) : "none";
        c->density_unit = u == "in" || u == "inch" ? 1 : u == "cm" ? 2 : 0;
        c->X_density = uint16_t(std::lround(xr));
        c->Y_density = uint16_t(std::lround(yr));
    }
}

// Compresses `image` to `sink`; libjpeg's failures in `errors.message`. What outlives a failure
// (the Exif block, the row) belongs to the caller: a failure jumps out of this frame.
bool compress(Encoder& e, const minihost::Image& image, const Plan& plan,
              const WriteOptions& options, const std::function<Status()>& stop, Status& stopped,
              const std::vector<uint8_t>& exif, std::vector<uint8_t>& row) {
    // Returns 0 when set and non-zero when onJpegError jumps back from a libjpeg call below. The
    // jump runs no destructors, so no local that owns something may be alive in this frame across
    // those calls.
    if (setjmp(e.errors.jump)) {
        return false;
    }
    jpeg_create_compress(&e.c);
    e.errors.mgr.error_exit = onJpegError;
    e.c.dest = &e.output.mgr;
    e.c.image_width = JDIMENSION(image.width());
    e.c.image_height = JDIMENSION(image.height());
    // Set before jpeg_set_defaults, which chooses the file's colour space from the input's; the
    // quality comes after it, as the defaults include one.
    e.c.input_components = 3;
    e.c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&e.c);
    jpeg_set_quality(&e.c, kQuality, TRUE);
    setDensity(&e.c, options.metadata.get());
    jpeg_start_compress(&e.c, TRUE);
    // Markers go between the start and the first row. The marker's 2-byte length counts itself,
    // which limits the payload; a larger block is left out and the image is written without it.
    if (!exif.empty() && exif.size() < 65533) {
        jpeg_write_marker(&e.c, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
    }
    const Metadata* m = options.metadata.get();
    const Metadata::Attribute* icc = m ? m->find("ICCProfile") : nullptr;
    // The profile describes the pixels as they came, so it is left out when they are converted
    // here or the metadata is marked as coming from converted ones. The type is matched by its
    // prefix, which lets an array type such as "uint8[560]" through.
    if (icc && !m->fromConvertedPixels && !plan.colour.converts() &&
        icc->type.rfind("uint8", 0) == 0) {
        jpeg_write_icc_profile(&e.c, reinterpret_cast<const JOCTET*>(icc->value.data()),
                               unsigned(icc->value.size()));
    }
    for (int y = 0; y < image.height(); ++y) {
        // Looked at on rows 0, 256, 512 and so on. True here means only that libjpeg did not fail;
        // encode tells a stop from success by `stopped`.
        if (y % kBandRows == 0 && !(stopped = stop()).ok()) {
            return true; // the encoder is destroyed unfinished
        }
        flattenRow(plan, image.row(y), image.width(), row.data());
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&e.c, &r, 1);
    }
    jpeg_finish_compress(&e.c);
    return true;
}

Status encode(const std::function<void(const void*, size_t)>& sink, const std::string& name,
              const minihost::Image& image, const Plan& plan, const WriteOptions& options,
              const std::function<Status()>& stop) {
    Encoder e;
    e.output.sink = &sink;
    // Sized before compress runs, because initDestination hands libjpeg raw pointers into it; it
    // must not be resized after that.
    e.output.buffer.resize(kBufferBytes);
    e.output.mgr.init_destination = initDestination;
    e.output.mgr.empty_output_buffer = emptyBuffer;
    e.output.mgr.term_destination = termDestination;
    Status stopped = Status::success();
    const std::vector<uint8_t> exif = exifBlock(options.metadata.get(), options.software);
    std::vector<uint8_t> row(size_t(image.width()) * 3);
    if (!compress(e, image, plan, options, stop, stopped, exif, row)) {
        return fail(ErrorKind::WriteFailed, name + ": cannot write: " + e.errors.message);
    }
    // One more look after the last row, so that a stop requested during the final band still
    // counts.
    return stopped.ok() ? stop() : stopped;
}

// The written file's sides, as libjpeg reads its header back.
Status readsBack(const CheckedWriter& file, const std::string& name, const minihost::Image& image) {
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(file.size(), 1 << 20)));
    file.pread(head.data(), head.size(), 0);
    // The frame header: its sides after the marker, length and precision.
    for (size_t at = 2; at + 9 < head.size();) {
        if (head[at] != 0xFF) {
            break;
        }
        const uint8_t marker = head[at + 1];
        const size_t length = size_t(head[at + 2]) << 8 | head[at + 3];
        if (marker == 0xC0 || marker == 0xC2) {
            const int h = head[at + 5] << 8 | head[at + 6], w = head[at + 7] << 8 | head[at + 8];
            if (w == image.width() && h == image.height()) {
                return Status::success();
            }
            return fail(ErrorKind::WriteFailed, name + ": the file written reads back as " +
                                                    std::to_string(w) + "x" + std::to_string(h) +
                                                    "; not written");
        }
        // A segment's length counts its own 2 bytes but not the 2 of the marker: one of length 16
        // at offset 2 leads to offset 20.
        at += 2 + length;
    }
    return notReadBack(name);
}

} // namespace

Status writeJpegFile(const std::string& path, const minihost::Image& image,
                     const WriteOptions& options) {
    return writePlanned(
        path, options, [&](WriteReport& report) { return plan(options, path, report); },
        [&](CheckedWriter& file, const Plan& planned, WriteReport&,
            const std::function<Status()>& stop) {
            const std::function<void(const void*, size_t)> sink = [&](const void* p, size_t n) {
                file.write(p, n);
            };
            return encode(sink, path, image, planned, options, stop);
        },
        [&](const CheckedWriter& file, const Plan&) { return readsBack(file, path, image); });
}

// The same plan and encoder as for a file, but the sink appends to the vector and no header is
// read back. With no path to name, messages begin with "encode".
Result<std::vector<uint8_t>> encodeJpegBytes(const minihost::Image& image,
                                             const WriteOptions& options) {
    return encodePlanned(
        options, [&](WriteReport& report) { return plan(options, "encode", report); },
        [&](std::vector<uint8_t>& bytes, const Plan& planned, WriteReport&,
            const std::function<Status()>& stop) {
            const std::function<void(const void*, size_t)> sink = [&](const void* p, size_t n) {
                bytes.insert(bytes.end(), static_cast<const uint8_t*>(p),
                             static_cast<const uint8_t*>(p) + n);
            };
            return encode(sink, "encode", image, planned, options, stop);
        });
}

} // namespace obs::imageio::detail

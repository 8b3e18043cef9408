/*
 * Writes an image as a four-sample RGBA TIFF in deflated strips, to a file or to a byte vector.
 * Both entry points first settle a Plan, which fixes depth, colour, position and compression, and
 * then hand it to encode. Strips are converted, predicted and deflated in parallel, one band at a
 * time, while libtiff is called from the encoding thread alone and receives finished strips in
 * order. Because it gets raw strips, the tags from setLayout must describe exactly what
 * encodeStrip did. A written file is also opened again to check its sides.
 */
#include "tiff_output.h"

#include <libdeflate.h>
#include <zlib.h>

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "builtin_colour.h"
#include "deep_samples.h"
#include "failures.h"
#include "file_commit.h"
#include "metadata.h"
#include "png_writer.h"
#include "tiff_io.h"

namespace obs::imageio::detail {
namespace {

using minihost::Result;
using minihost::Status;
using minihost::imaging::ThreadPool;

// Used both for the rows-per-strip tag and to cut the image, so the two agree. The last strip may
// be shorter: 100 rows make three strips of 32 and one of 4.
constexpr int kStripRows = 32;

// The choices that hold for a whole write, read by the strip threads and not changed once encoding
// starts. The linear pixels are borrowed from the write options, which must outlive the plan.
struct Plan {
    Depth depth = Depth::Uint8;
    Colour colour;        // from sRGB to the file's space
    int32_t x = 0, y = 0; // the position stored (never negative)
    int level = 6;
    bool libdeflate = false; // else zlib
    int sampleBytes = 1;
    bool floats = false;
    const LinearImage* linear = nullptr; // the pixels in place of the image's
};

// The depth is settled first, because it picks the default colour space: linear for float and
// half, sRGB for integers. An explicit depth wins over the source's, and 8 bits is the last
// resort. What was chosen also goes into the report, whose converted flag later decides whether an
// ICC profile may be kept.
Result<Plan> plan(const minihost::Image&, const WriteOptions& options, const std::string& name,
                  WriteReport& report) {
    Plan p;
    p.linear = options.linear;
    p.depth = options.depth.value_or(options.sourceDepth.value_or(Depth::Uint8));
    p.floats = p.depth == Depth::Float || p.depth == Depth::Half;
    auto colour = writeColour(name, !options.colorspace.empty() ? options.colorspace
                                    : p.floats                  ? "linear"
                                                                : "sRGB");
    if (!colour) {
        return colour.status();
    }
    p.colour = std::move(*colour);
    report.depth = p.depth;
    report.colorspace = p.colour.space;
    report.converted = p.colour.converts();
    p.x = options.offsetX;
    p.y = options.offsetY;
    if (p.x < 0 || p.y < 0) {
        report.notes.push_back(name + ": a TIFF position cannot be negative, so (" +
                               std::to_string(p.x) + ", " + std::to_string(p.y) +
                               ") is not stored; the image is at (0, 0)");
        // One negative coordinate drops both, so (-5, 10) is stored as (0, 0).
        p.x = p.y = 0;
    }
    // libdeflate's 9 makes strips no larger than zlib's 9 in half the time. Below it libdeflate
    // would blur the settings: at 6 and 7 up to 9 % larger than zlib's 6 on patterns whose
    // matches lie far back, at 8 the size of its 9; at 1 and 2 no faster than zlib's 1.
    p.libdeflate = options.compression == Compression::Small;
    p.level = p.libdeflate ? 9 : zlibLevel(options.compression);
    // Half samples stay 16-bit floats (SAMPLEFORMAT_IEEEFP, 16 bits): libtiff, oiiotool and
    // ImageMagick read them as they read 32-bit ones, at half the size.
    p.sampleBytes = p.depth == Depth::Uint8 ? 1 : p.depth == Depth::Float ? 4 : 2;
    return p;
}

// A float as a sample of type T: floats as they are, half within its range, integers clipped to
// 0-1 (a NaN as 0) and scaled to their full range.
template <typename T> T sampleOf(float v) {
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else if constexpr (std::is_same_v<T, Imath::half>) {
        // 65504 is the largest finite half, so brighter values stop there instead of becoming
        // infinity.
        return Imath::half(std::clamp(v, -65504.0f, 65504.0f));
    } else {
        constexpr float top = sizeof(T) == 1 ? 255.0f : 65535.0f;
        // The NaN test comes before the clamp, which would let a NaN through to lround, where the
        // result is unspecified. A value of 0.5 gives 128 at 8 bits and 32768 at 16.
        return T(std::lround(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f) * top));
    }
}

// One row as the file's samples: straight RGBA.
template <typename T> void convertRow(const Plan& plan, const Pixel8* src, int w, T* d) {
    const bool converts = plan.colour.converts();
    for (int x = 0; x < w; ++x, d += 4) {
        const Pixel8 p = src[x];
        const uint8_t s[4] = {p.red, p.green, p.blue, p.alpha};
        float v[4] = {s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f, s[3] / 255.0f};
        if (converts) {
            plan.colour.apply(v);
        }
        for (int c = 0; c < 4; ++c) {
            if constexpr (std::is_integral_v<T>) {
                constexpr uint32_t scale = sizeof(T) == 1 ? 1 : 257;
                // Integer samples skip the floats when the colour stays as it is, and alpha skips
                // them in any case, so these values are exact. At 16 bits the factor 257 spreads
                // the full range: 128 becomes 32896 and 255 becomes 65535.
                if (!converts || c == 3) {
                    d[c] = T(s[c] * scale);
                    continue;
                }
            }
            d[c] = sampleOf<T>(v[c]);
        }
    }
}

// One row of linear pixels as the file's samples.
template <typename T> void linearRow(const Plan& plan, const float* src, int w, T* d) {
    for (int x = 0; x < w; ++x, d += 4, src += 4) {
        // A copy, because fromLinear changes the values it is given and the source row must stay
        // as it is.
        float v[4] = {src[0], src[1], src[2], src[3]};
        fromLinear(plan.colour, v);
        for (int c = 0; c < 4; ++c) {
            d[c] = sampleOf<T>(v[c]);
        }
    }
}

// `row(dest)` with `dest` typed as the plan's samples.
template <typename Row> void asSamples(const Plan& plan, uint8_t* dest, Row row) {
    // The type of the pointer passed on selects the template instance. The last branch takes every
    // depth not tested above as 32-bit float, so a new depth needs a branch here as well as a
    // sample size in plan.
    if (plan.depth == Depth::Uint8) {
        row(dest);
    } else if (plan.depth == Depth::Uint16) {
        row(reinterpret_cast<uint16_t*>(dest));
    } else if (plan.depth == Depth::Half) {
        row(reinterpret_cast<Imath::half*>(dest));
    } else {
        row(reinterpret_cast<float*>(dest));
    }
}

void linearRowAs(const Plan& plan, const float* src, int w, uint8_t* dest) {
    asSamples(plan, dest, [&](auto* d) { linearRow(plan, src, w, d); });
}

void convertRowAs(const Plan& plan, const Pixel8* src, int w, uint8_t* dest) {
    asSamples(plan, dest, [&](auto* d) { convertRow(plan, src, w, d); });
}

// libtiff's predictors, applied as its encoder would: horizontal differences of integer
// samples, and for floats the bytes of each row split into planes (most significant first)
// and differenced.
template <typename T> void horizontal(uint8_t* row, size_t samples) {
    T* s = reinterpret_cast<T*>(row);
    // Runs from the end so that each sample is reduced by its left neighbour's original value;
    // going forwards would subtract differences. The step of 4 keeps to one channel: reds of 10,
    // 12, 15 become 10, 2, 3. The first pixel stays whole, and the row must hold at least one
    // sample.
    for (size_t i = samples - 1; i >= 4; --i) {
        s[i] = T(s[i] - s[i - 4]);
    }
}

void floatingPoint(uint8_t* row, size_t samples, int bytes, std::vector<uint8_t>& tmp) {
    // The planes overwrite the row while it is being read, so the bytes come from a copy. The
    // caller passes the same buffer for each row to save allocations.
    tmp.assign(row, row + samples * size_t(bytes));
    for (size_t i = 0; i < samples; ++i) {
        for (int b = 0; b < bytes; ++b) {
            // The highest byte is last in little-endian memory and goes to the first plane. In a
            // row of 8 floats, byte 3 of sample 5 lands at 5 and its byte 0 at 3 * 8 + 5 = 29.
            row[size_t(bytes - b - 1) * samples + i] = tmp[size_t(bytes) * i + size_t(b)];
        }
    }
    const size_t n = samples * size_t(bytes);
    // The differences are between bytes, with a step of 4 for the samples in a pixel whatever
    // their size, and they run across the borders between planes. Backwards again, to subtract
    // original values.
    for (size_t i = n - 1; i >= 4; --i) {
        row[i] = uint8_t(row[i] - row[i - 4]);
    }
}

// A strip is a zlib stream of its own, so each takes libdeflate on its own thread. A thread
// keeps its compressor.
bool deflateStrip(const std::vector<uint8_t>& raw, int level, std::vector<uint8_t>& out) {
    using Compressor =
        std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;
    thread_local Compressor compressor(nullptr, libdeflate_free_compressor);
    thread_local int compressorLevel = -1;
    // A level change replaces the thread's compressor. After a failed allocation the pointer is
    // null, so the next strip on this thread tries again.
    if (!compressor || compressorLevel != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        compressorLevel = level;
        if (!compressor) {
            return false;
        }
    }
    // Sized for the worst case, then cut to the length produced. libdeflate reports a result that
    // does not fit as 0, which the return value turns into a failure.
    out.resize(libdeflate_zlib_compress_bound(compressor.get(), raw.size()));
    const size_t size =
        libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), out.data(), out.size());
    out.resize(size);
    return size > 0;
}

// One strip: rows converted, predicted and deflated into `out`.
bool encodeStrip(const Plan& plan, const minihost::Image& image, int y0, int y1,
                 std::vector<uint8_t>& raw, std::vector<uint8_t>& out) {
    const int w = image.width();
    // At a width of 100 and 16 bits a row has 400 samples in 800 bytes, and a full strip 25,600
    // bytes.
    const size_t samples = size_t(w) * 4, rowBytes = samples * size_t(plan.sampleBytes);
    raw.resize(rowBytes * size_t(y1 - y0));
    std::vector<uint8_t> tmp;
    for (int y = y0; y < y1; ++y) {
        uint8_t* row = raw.data() + size_t(y - y0) * rowBytes;
        if (plan.linear) {
            linearRowAs(plan, plan.linear->row(y), w, row);
        } else {
            convertRowAs(plan, image.row(y), w, row);
        }
        // The predictor has to match the tag set by setLayout, since a reader undoes whichever one
        // the tag names. Half samples take the floating-point one with 2 bytes each.
        if (plan.floats) {
            floatingPoint(row, samples, plan.sampleBytes, tmp);
        } else if (plan.sampleBytes == 2) {
            horizontal<uint16_t>(row, samples);
        } else {
            horizontal<uint8_t>(row, samples);
        }
    }
    if (!plan.libdeflate) {
        // compress2 takes the room available in size and leaves the compressed length there, hence
        // the second resize.
        uLongf size = compressBound(uLong(raw.size()));
        out.resize(size);
        if (compress2(out.data(), &size, raw.data(), uLong(raw.size()), plan.level) != Z_OK) {
            return false;
        }
        out.resize(size);
        return true;
    }
    return deflateStrip(raw, plan.level, out);
}

// Gives 0 for an attribute of another type or length, which the caller's test for a positive
// resolution treats like a missing one.
float floatOf(const Metadata::Attribute& a) {
    float v = 0;
    if (a.type == "float" && a.value.size() == sizeof v) {
        std::memcpy(&v, a.value.data(), sizeof v);
    }
    return v;
}

void setMetadata(TIFF* t, const Plan& plan, const WriteOptions& options, bool converted) {
    static constexpr std::pair<const char*, uint32_t> kText[] = {
        {"Artist", TIFFTAG_ARTIST},
        {"ImageDescription", TIFFTAG_IMAGEDESCRIPTION},
        {"Copyright", TIFFTAG_COPYRIGHT},
        {"DocumentName", TIFFTAG_DOCUMENTNAME},
        {"Make", TIFFTAG_MAKE},
        {"Model", TIFFTAG_MODEL},
        {"HostComputer", TIFFTAG_HOSTCOMPUTER},
        {"PageName", TIFFTAG_PAGENAME},
    };
    const Metadata* m = options.metadata.get();
    // Stays at 1 when no usable resolution is found, so that the position below is then stored in
    // pixels.
    float xres = 1, yres = 1;
    if (m != nullptr) {
        for (const auto& [name, tag] : kText) {
            if (const Metadata::Attribute* a = m->find(name); a && a->type == "string") {
                TIFFSetField(t, tag, a->value.c_str());
            }
        }
        const Metadata::Attribute* x = m->find("XResolution");
        const Metadata::Attribute* y = m->find("YResolution");
        // The two resolutions are stored together or not at all. A missing or unknown unit counts
        // as inches.
        if (x && y && floatOf(*x) > 0 && floatOf(*y) > 0) {
            xres = floatOf(*x);
            yres = floatOf(*y);
            TIFFSetField(t, TIFFTAG_XRESOLUTION, xres);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, yres);
            const std::string unit =
                m->find("ResolutionUnit") && m->find("ResolutionUnit")->type == "string"
                    ? lower(m->find("ResolutionUnit")->value)
                    : "in";
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                         unit == "cm"     ? RESUNIT_CENTIMETER
                         : unit == "none" ? RESUNIT_NONE
                                          : RESUNIT_INCH);
        }
        const Metadata::Attribute* icc = m->find("ICCProfile");
        // A profile describes the pixels it came with, so it is dropped once they have been
        // converted, here or earlier. The type is tested by its prefix, so a longer type name that
        // starts with uint8 passes too.
        if (icc && !m->fromConvertedPixels && !converted && icc->type.rfind("uint8", 0) == 0) {
            TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc->value.size()), icc->value.data());
        }
    }
    const Metadata::Attribute* date = m ? m->find("DateTime") : nullptr;
    // The string from dateTimeNow lives until the end of this call, which is long enough because
    // libtiff keeps its own copy.
    TIFFSetField(t, TIFFTAG_DATETIME,
                 date && date->type == "string" ? date->value.c_str() : dateTimeNow().c_str());
    if (!options.software.empty()) {
        TIFFSetField(t, TIFFTAG_SOFTWARE, options.software.c_str());
    }
    // An offset of 300 pixels at 150 to the inch is stored as 2. If either coordinate is set, both
    // are written.
    if (plan.x != 0 || plan.y != 0) { // in the resolution's units
        TIFFSetField(t, TIFFTAG_XPOSITION, float(plan.x / xres));
        TIFFSetField(t, TIFFTAG_YPOSITION, float(plan.y / yres));
    }
}

void setLayout(TIFF* t, const minihost::Image& image, const Plan& plan,
               const WriteOptions& options) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(image.width()));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(image.height()));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(plan.sampleBytes * 8));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, plan.floats ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(4));
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA}; // our samples are straight
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(kStripRows));
    // Must come before the predictor: that tag belongs to the deflate codec, and libtiff does not
    // know it until the compression is set.
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PREDICTOR,
                 plan.floats ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
    const int32_t cw = options.canvasWidth, ch = options.canvasHeight;
    // The full size is stored only when it is known and differs from the image's own.
    if (cw > 0 && ch > 0 && (cw != image.width() || ch != image.height())) {
        TIFFSetField(t, TIFFTAG_PIXAR_IMAGEFULLWIDTH, uint32_t(cw));
        TIFFSetField(t, TIFFTAG_PIXAR_IMAGEFULLLENGTH, uint32_t(ch));
    }
}

// Strips a band holds: enough to deflate on every core, few enough that one band takes well
// under the half second a stop may wait.
int bandStrips(const minihost::Image& image, const Plan& plan, const ThreadPool& pool) {
    const size_t strip = size_t(image.width()) * 4 * size_t(plan.sampleBytes) * kStripRows;
    // About 4 MiB of raw samples, but at least a strip for each thread. An 8-bit image 1000 wide
    // has strips of 128,000 bytes, so 32 fit the budget; where one strip exceeds it, the thread
    // count decides. The inner maximum avoids a division by zero.
    const size_t byBudget = std::max<size_t>((size_t(4) << 20) / std::max<size_t>(strip, 1), 1);
    return int(std::max<size_t>(byBudget, size_t(pool.threads())));
}

Status encode(TiffIo& io, const std::string& name, const minihost::Image& image, const Plan& plan,
              const WriteOptions& options, bool converted, const std::function<Status()>& stop,
              ThreadPool& pool) {
    // The l asks for a little-endian file. Raw strips are stored without byte swapping, so 16-bit
    // integer samples go out in the order they have in memory.
    TiffHandle t = openTiff(io, name, "wl");
    if (!t) {
        return fail(ErrorKind::WriteFailed, name + ": cannot write: " + io.error);
    }
    setLayout(t.get(), image, plan, options);
    setMetadata(t.get(), plan, options, converted);
    const int strips = (image.height() + kStripRows - 1) / kStripRows;
    const int perBand = bandStrips(image, plan, pool);
    // One buffer for each strip of the largest band, used again by later bands, so memory does not
    // grow with the height of the image.
    std::vector<std::vector<uint8_t>> out(size_t(std::min(perBand, strips)));
    for (int s0 = 0; s0 < strips; s0 += perBand) {
        if (Status e = stop(); !e.ok()) {
            return e;
        }
        const int n = std::min(perBand, strips - s0);
        // Chars and not bools, because a vector of bool packs its flags into shared bytes and
        // threads setting neighbours would race. Each task touches only its own flag and buffer.
        std::vector<char> ok(size_t(n), 1);
        pool.run(n, [&](int64_t i) {
            if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
                return; // the band's end says so
            }
            std::vector<uint8_t> raw;
            const int y0 = (s0 + int(i)) * kStripRows;
            ok[size_t(i)] = encodeStrip(plan, image, y0, std::min(image.height(), y0 + kStripRows),
                                        raw, out[size_t(i)]);
        });
        // Must come before the writes: a strip skipped on cancel still has its flag at 1, while
        // its buffer is empty or holds a strip of the band before.
        if (Status e = stop(); !e.ok()) {
            return e;
        }
        for (int i = 0; i < n; ++i) {
            if (!ok[size_t(i)] ||
                TIFFWriteRawStrip(t.get(), uint32_t(s0 + i), out[size_t(i)].data(),
                                  tmsize_t(out[size_t(i)].size())) < 0) {
                // When libtiff has reported nothing, the compressor is named as the cause.
                return fail(ErrorKind::WriteFailed,
                            name + ": cannot write: " + (io.error.empty() ? "deflate" : io.error));
            }
        }
    }
    // Closing returns no status, so a failure to write the directory shows only in io.error, which
    // is read right after.
    t.reset(); // the directory goes after the strips
    if (!io.error.empty()) {
        return fail(ErrorKind::WriteFailed, name + ": cannot write: " + io.error);
    }
    return stop();
}

// The written file's first directory read back by libtiff, with the sides written.
Status readsBack(const CheckedWriter& file, const std::string& name, const minihost::Image& image) {
    if (Status e = writtenEmpty(file.size(), name); !e.ok()) {
        return e;
    }
    WrittenSource written(file);
    TiffIo io;
    io.source = &written;
    // The handle is declared after the source and the TiffIo, so it closes before they go. The m
    // turns memory mapping off. Only the directory is read here; no strip is decoded.
    TiffHandle t = openTiff(io, name, "rm");
    uint32_t w = 0, h = 0;
    if (!t || !TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h)) {
        return notReadBack(name, ": " + io.error);
    }
    return readsBackAs(name, w, h, image);
}

} // namespace

// Supplies the TIFF steps to writePlanned: one to plan, one to encode into the checked file and
// one to read it back. The path also serves as the name in messages.
Status writeTiffFile(const std::string& path, const minihost::Image& image,
                     const WriteOptions& options, ThreadPool& pool) {
    return writePlanned(
        path, options, [&](WriteReport& report) { return plan(image, options, path, report); },
        [&](CheckedWriter& file, const Plan& planned, WriteReport& report,
            const std::function<Status()>& stop) {
            TiffIo io;
            // libtiff gives an offset with each write and goes back to fill in the header, so the
            // sink must write at positions and not append.
            io.put = [&](const void* p, size_t n, uint64_t at) { file.pwrite(p, n, int64_t(at)); };
            return encode(io, path, image, planned, options, report.converted, stop, pool);
        },
        [&](const CheckedWriter& file, const Plan&) { return readsBack(file, path, image); });
}

// Takes the same route as the file writer but into memory and without reading back. With no path
// to show, messages carry the name "encode".
Result<std::vector<uint8_t>> encodeTiffBytes(const minihost::Image& image,
                                             const WriteOptions& options, ThreadPool& pool) {
    return encodePlanned(
        options, [&](WriteReport& report) { return plan(image, options, "encode", report); },
        [&](std::vector<uint8_t>& bytes, const Plan& planned, WriteReport& report,
            const std::function<Status()>& stop) {
            TiffIo io;
            io.put = [&](const void* p, size_t n, uint64_t at) { putAt(bytes, p, n, at); };
            return encode(io, "encode", image, planned, options, report.converted, stop, pool);
        });
}

} // namespace obs::imageio::detail

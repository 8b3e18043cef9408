#include "imageio/imageio.h"

#include <OpenImageIO/color.h>
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <Imath/half.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include "atomic_file.h"
#include "checked_proxy.h"
#include "common.h"
#include "file_commit.h"
#include "minihost/imaging/thread_pool.h"
#include "png_writer.h"

namespace obs::imageio {
namespace {

namespace fs = std::filesystem;
using minihost::Result;
using minihost::Status;
using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;
using namespace detail;

bool carriesOffset(ImageOutput& out) {
    return out.supports("origin") || std::string_view(out.format_name()) == "png";
}

// The depths a format stores; the one asked for, or the nearest it has.
Depth storableDepth(std::string_view format, Depth want) {
    if (format == "openexr") {
        return isFloat(want) ? want : Depth::Half;
    }
    if (format == "tiff") {
        return want;
    }
    if (format == "png") {
        return isFloat(want) ? Depth::Uint16 : want;
    }
    return Depth::Uint8;
}

// What a write will do, settled before anything is opened (OpenImageIO 2.4's JPEG writer
// crashes when it is given a proxy and destroyed unopened).
struct Plan {
    ImageSpec spec;
    OIIO::ColorProcessorHandle fromSrgb;
    Depth depth = Depth::Uint8;
    bool alpha = false;
    bool exr = false;
    bool threaded = false; // the encoder compresses a band on threads: OpenEXR chunks, TIFF strips
};

// The encoder's settings, as measured by bench/imageio/encode_settings on our outputs and on
// noise: PNG's "up" filter at zlib 6 makes files no larger than libpng's adaptive choice in half
// the time (the adaptive filter, not zlib, is what costs); TIFF's deflate and OpenEXR's zip
// (16-line chunks, compressed on OpenEXR's threads) stay the smallest of the lossless ones, and
// zlib's level trades their time for size as it does PNG's (piz and rle are neither faster nor
// smaller on our outputs).
constexpr int kStripRows = 32;

void encoderSettings(ImageSpec& spec, std::string_view format, Compression compression) {
    const int level = zlibLevel(compression);
    if (format == "tiff") {
        spec.attribute("compression", "zip:" + std::to_string(level));
        spec.attribute("tiff:RowsPerStrip", kStripRows);
    } else if (format == "openexr") {
        // Its own level by default, which makes smaller files here than zlib's 6.
        spec.attribute("compression", compression == Compression::Default
                                          ? std::string("zip")
                                          : "zip:" + std::to_string(level));
    }
}

Result<Plan> plan(ImageOutput& out, const minihost::Image& image, const WriteOptions& options,
                  const std::string& name, WriteReport& report) {
    const std::string_view format = out.format_name();
    const bool alpha = out.supports("alpha");
    const bool exr = format == "openexr";
    if (!alpha && !options.background) {
        return fail(ErrorKind::NeedsBackground,
                    name + ": the " + std::string(format) +
                        " format keeps no alpha, so the shadow and the clear parts would be lost");
    }
    const Depth asked =
        options.depth.value_or(options.sourceDepth.value_or(exr ? Depth::Half : Depth::Uint8));
    const Depth depth = storableDepth(format, asked);
    if (depth != asked && options.depth) {
        report.notes.push_back(name + ": " + std::string(format) + " does not store " +
                               depthName(asked) + "-bit samples; written as " + depthName(depth));
    }
    report.depth = depth;
    std::string space = resolveSpace(!options.colorspace.empty() ? options.colorspace
                                     : isFloat(depth)            ? "linear"
                                                                 : "sRGB");
    if (space.empty()) {
        return unknownSpace(name, options.colorspace.empty() ? "linear" : options.colorspace);
    }
    auto fromSrgb = processor(name, srgbSpace(), space);
    if (!fromSrgb) {
        return fromSrgb.status();
    }
    report.colorspace = space;
    report.converted = bool(*fromSrgb);

    const int nch = alpha ? 4 : 3;
    ImageSpec spec(image.width(), image.height(), nch, typeOf(depth));
    if (alpha) {
        spec.alpha_channel = 3;
    }
    if (options.metadata) {
        const bool recoloured = options.metadata->fromConvertedPixels || report.converted;
        for (const auto& p : toAttributes(*options.metadata)) {
            const std::string n = p.name().string();
            if (recoloured && (n == "ICCProfile" || n == "chromaticities")) {
                continue;
            }
            spec.extra_attribs.push_back(p);
        }
    }
    if (!options.software.empty()) {
        spec.attribute("Software", options.software);
    }
    encoderSettings(spec, format, options.compression);
    // OpenImageIO 2.4's TIFF writer makes a file its own reader refuses when given one.
    if (format != "tiff") {
        spec.attribute("oiio:ColorSpace", space);
    }
    if (!exr) {
        spec.attribute("oiio:UnassociatedAlpha", 1); // our samples are straight
    }
    if (format == "tiff" && depth == Depth::Half) {
        spec.attribute("tiff:half", 1); // else stored as 32-bit floats
    }
    if (carriesOffset(out)) {
        int32_t x = options.offsetX, y = options.offsetY;
        if (format == "tiff" && (x < 0 || y < 0)) {
            report.notes.push_back(name + ": a TIFF position cannot be negative, so (" +
                                   std::to_string(x) + ", " + std::to_string(y) +
                                   ") is not stored; the image is at (0, 0)");
            x = y = 0;
        }
        spec.x = x;
        spec.y = y;
        if (options.canvasWidth > 0 && options.canvasHeight > 0) {
            spec.full_x = spec.full_y = 0;
            spec.full_width = options.canvasWidth;
            spec.full_height = options.canvasHeight;
        } else { // the image is its own canvas, so only the position moves
            spec.full_x = spec.x;
            spec.full_y = spec.y;
        }
    }
    return Plan{spec, *fromSrgb, depth, alpha, exr, exr || format == "tiff"};
}

std::atomic<int32_t> gThreads{0}; // setThreads: 0 one per core

// The conversions' and compressions' threads, shared by every write of the process; where the
// system starts none, the writing thread does it all.
minihost::imaging::ThreadPool& pool() {
    using minihost::imaging::ThreadPool;
    static const std::unique_ptr<ThreadPool> workers = startPool(gThreads.load());
    return *workers;
}

// One band of rows in the file's sample type, converted from the working encoding.
class Converter {
public:
    Converter(const Plan& plan, const minihost::Image& image, const WriteOptions& options)
        : plan_(plan), image_(image), bg_(options.background.value_or(Pixel8{255, 0, 0, 0})),
          nch_(plan.spec.nchannels), w_(image.width()) {
        // Without a conversion 8 and 16 bits are exact integer arithmetic; the rest goes
        // through float as the colour processor needs.
        integer_ = !plan.fromSrgb && !isFloat(plan.depth);
    }

    TypeDesc type() const { return typeOf(plan_.depth); }
    size_t sampleBytes() const { return type().size(); }

    // Rows [y0, y1) into `dest`, rows tightly packed, on the pool: the colour conversion costs
    // more than most encoders.
    void convert(int y0, int y1, void* dest) {
        const size_t rowSamples = size_t(w_) * nch_;
        auto& workers = pool();
        const int64_t n = y1 - y0, parts = std::min<int64_t>(n, int64_t(workers.threads()) * 2);
        workers.run(parts, [&](int64_t part) {
            std::vector<float> scratch(integer_ ? 0 : size_t(w_) * 4);
            for (int64_t y = y0 + n * part / parts; y < y0 + n * (part + 1) / parts; ++y) {
                const size_t at = size_t(y - y0) * rowSamples;
                const Pixel8* src = image_.row(int32_t(y));
                if (plan_.depth == Depth::Uint8) {
                    row(src, static_cast<uint8_t*>(dest) + at, scratch);
                } else if (plan_.depth == Depth::Uint16) {
                    row(src, static_cast<uint16_t*>(dest) + at, scratch);
                } else if (plan_.depth == Depth::Half) {
                    row(src, static_cast<Imath::half*>(dest) + at, scratch);
                } else {
                    row(src, static_cast<float*>(dest) + at, scratch);
                }
            }
        });
    }

private:
    template <typename T> void row(const Pixel8* src, T* d, std::vector<float>& rgba) const {
        if constexpr (sizeof(T) <= 2 && !std::is_same_v<T, Imath::half>) {
            if (integer_) {
                integerRow(src, d);
                return;
            }
        }
        floatRow(src, d, rgba);
    }
    // (c * a + bg * (255 - a)) / 255 never falls on a half, so the rounding is the float one's.
    template <typename T> void integerRow(const Pixel8* src, T* d) const {
        constexpr uint32_t scale = sizeof(T) == 1 ? 1 : 257;
        if (plan_.alpha) {
            for (int x = 0; x < w_; ++x, d += 4) {
                const Pixel8 p = src[x];
                d[0] = T(p.red * scale);
                d[1] = T(p.green * scale);
                d[2] = T(p.blue * scale);
                d[3] = T(p.alpha * scale);
            }
            return;
        }
        for (int x = 0; x < w_; ++x, d += 3) {
            const Pixel8 p = src[x];
            const uint32_t a = p.alpha, b = 255 - a;
            d[0] = T(((p.red * a + bg_.red * b) * scale + 127) / 255);
            d[1] = T(((p.green * a + bg_.green * b) * scale + 127) / 255);
            d[2] = T(((p.blue * a + bg_.blue * b) * scale + 127) / 255);
        }
    }

    template <typename T> void floatRow(const Pixel8* src, T* out, std::vector<float>& rgba) const {
        const bool alpha = plan_.alpha, exr = plan_.exr, floats = isFloat(plan_.depth);
        for (int x = 0; x < w_; ++x) {
            const Pixel8 p = src[x];
            float* d = &rgba[size_t(x) * 4];
            const float a = p.alpha / 255.0f;
            d[0] = p.red / 255.0f;
            d[1] = p.green / 255.0f;
            d[2] = p.blue / 255.0f;
            d[3] = a;
            if (!alpha) { // flattened over the background, in the working encoding
                d[0] = d[0] * a + bg_.red / 255.0f * (1 - a);
                d[1] = d[1] * a + bg_.green / 255.0f * (1 - a);
                d[2] = d[2] * a + bg_.blue / 255.0f * (1 - a);
                d[3] = 1;
            }
        }
        if (plan_.fromSrgb) {
            plan_.fromSrgb->apply(rgba.data(), w_, 1, 4, sizeof(float), 4 * sizeof(float),
                                  OIIO::stride_t(w_) * 4 * OIIO::stride_t(sizeof(float)));
        }
        for (int x = 0; x < w_; ++x) {
            float* d = &rgba[size_t(x) * 4];
            if (exr) { // associated, as the format stores it
                d[0] *= d[3];
                d[1] *= d[3];
                d[2] *= d[3];
            }
            for (int c = 0; c < nch_; ++c) {
                T& o = out[size_t(x) * nch_ + c];
                if constexpr (std::is_same_v<T, Imath::half>) {
                    o = T(floats ? std::clamp(d[c], -65504.0f, 65504.0f)
                                 : std::clamp(d[c], 0.0f, 1.0f));
                } else if constexpr (std::is_same_v<T, float>) {
                    o = floats ? d[c] : std::clamp(d[c], 0.0f, 1.0f);
                } else {
                    constexpr float top = sizeof(T) == 1 ? 255.0f : 65535.0f;
                    o = T(std::lround(std::clamp(d[c], 0.0f, 1.0f) * top));
                }
            }
        }
    }

    const Plan& plan_;
    const minihost::Image& image_;
    const Pixel8 bg_;
    const int nch_;
    const int w_;
    bool integer_ = false;
};

// Rows handed to the encoder at once: enough for OpenEXR and TIFF to compress on all their
// threads, few enough that one band takes well under the half second a stop may wait, even 16K
// wide with the slowest settings (PNG at zlib 9 encodes some 30 MB of samples a second on its
// one thread). Whole TIFF strips and OpenEXR chunks (16 or 32 lines): the writers compress
// those in parallel, and a band that cuts one goes line by line, at three times the time.
int bandRows(const Plan& plan, int width, size_t sampleBytes) {
    const size_t budget = size_t(plan.threaded ? 16 : 4) << 20;
    const size_t row = size_t(width) * size_t(plan.spec.nchannels) * sampleBytes;
    const int rows = int(std::clamp<size_t>(budget / std::max<size_t>(row, 1), 1, 1 << 16));
    return rows > kStripRows ? rows - rows % kStripRows : rows;
}

// Writes `image` through an opened-for-create `out` into `target` (a file name, or the proxy's),
// in bands; `stop` is asked between them and ends the write early with its answer.
Status encode(ImageOutput& out, const std::string& target, const minihost::Image& image,
              const WriteOptions& options, const std::string& name, const Plan& plan,
              const std::function<Status()>& stop) {
    const ImageSpec& spec = plan.spec;
    if (!out.open(target, spec)) {
        return fail(ErrorKind::WriteFailed, name + ": cannot write: " + out.geterror());
    }
    Converter convert(plan, image, options);
    const int rows = bandRows(plan, image.width(), convert.sampleBytes());
    std::vector<uint8_t> band(size_t(std::min(rows, image.height())) * size_t(image.width()) *
                              size_t(spec.nchannels) * convert.sampleBytes());
    for (int y = 0; y < image.height(); y += rows) {
        if (Status e = stop(); !e.ok()) {
            return e; // the caller drops the writer, whose close finishes into the void
        }
        const int y1 = std::min(image.height(), y + rows);
        convert.convert(y, y1, band.data());
        if (!out.write_scanlines(spec.y + y, spec.y + y1, 0, convert.type(), band.data())) {
            out.close();
            return fail(ErrorKind::WriteFailed, name + ": cannot write: " + out.geterror());
        }
    }
    // Only the answers count: some writers leave a note (a TIFF's empty Exif block) on success.
    const bool closed = out.close();
    const std::string note = out.geterror();
    if (!closed) {
        return fail(ErrorKind::WriteFailed, name + ": cannot write: " + note);
    }
    return stop();
}

// PNG's image data is deflated here on the pool (OpenImageIO's writer does it on one thread);
// the chunks around it are the ones OpenImageIO writes for the same header, taken from its
// one-row file.
Status encodePng(const PngSink& sink, const minihost::Image& image, const WriteOptions& options,
                 const std::string& name, const Plan& plan, const std::function<Status()>& stop) {
    ImageSpec spec = plan.spec;
    spec.height = 1;
    std::vector<uint8_t> header;
    OIIO::Filesystem::IOVecOutput vec(header);
    auto out = ImageOutput::create("header.png", &vec);
    if (!out || !out->open("header.png", spec)) {
        OIIO::geterror();
        return fail(ErrorKind::WriteFailed,
                    name + ": cannot write: " + (out ? out->geterror() : std::string("no PNG")));
    }
    Converter convert(plan, image, options);
    std::vector<uint8_t> row(size_t(spec.width) * size_t(spec.nchannels) * convert.sampleBytes());
    if (!out->write_scanlines(spec.y, spec.y + 1, 0, convert.type(), row.data()) || !out->close()) {
        return fail(ErrorKind::WriteFailed, name + ": cannot write: " + out->geterror());
    }
    out.reset();
    auto frame = pngFrame(header, image.height());
    if (!frame) {
        return frame.status();
    }
    frame->level = zlibLevel(options.compression);
    return writePng(
        sink, *frame, [&](int y0, int y1, void* dest) { convert.convert(y0, y1, dest); }, stop,
        pool());
}

// A writer that reported success may still have left nothing usable: before the file replaces
// anything, its header must read back with the size written.
Status readsBack(const std::string& temporary, const std::string& name,
                 const minihost::Image& image) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(temporary, ec);
    if (Status e = writtenEmpty(ec ? 0 : size, name); !e.ok()) {
        return e;
    }
    // The temporary's name has no extension of its own: the reader is the target's format's,
    // named bare so that no file of that name is looked at.
    std::string ext = fs::path(name).extension().string();
    ext = lower(std::string_view(ext).substr(std::min<size_t>(ext.size(), 1)));
    auto in = ImageInput::create(ext);
    ImageSpec spec;
    if (!in || !in->open(temporary, spec)) {
        return notReadBack(name, ": " + oneLine(in ? in->geterror() : OIIO::geterror()));
    }
    in->close();
    return readsBackAs(name, spec.width, spec.height, image);
}

// Writers that take a proxy write through the checked file; the others open the temporary's
// exclusive name themselves. The file reads back before the caller renames it.
Status encodeFile(std::unique_ptr<ImageOutput>& out, CheckedWriter& file,
                  const std::string& temporary, const std::string& path,
                  const minihost::Image& image, const WriteOptions& options, const Plan& plan,
                  const std::function<Status()>& stop) {
    std::optional<CheckedProxy> proxy;
    if (out->supports("ioproxy")) {
        proxy.emplace(file);
        out->set_ioproxy(&*proxy);
    }
    const Status encoded = std::string_view(out->format_name()) == "png" && proxy
                               ? encodePng([&](const void* p, size_t n) { proxy->write(p, n); },
                                           image, options, path, plan, stop)
                               : encode(*out, temporary, image, options, path, plan, stop);
    out.reset(); // before the proxy it may still hold; a stopped one finishes into the void
    if (!encoded.ok() || file.error() != 0) {
        return encoded;
    }
    return readsBack(temporary, path, image);
}

} // namespace

void setThreads(int32_t threads) {
    gThreads.store(std::max(threads, 0));
    if (threads > 0) { // the image library's own, which OpenEXR's and TIFF's encoders use
        OIIO::attribute("threads", threads);
        OIIO::attribute("exr_threads", threads);
    }
}

void discardTemporaries() noexcept {
    discardLiveTemporaries();
}

std::span<const std::string_view> writableExtensions() {
    // Only writers whose files are read back in the tests: some others report success and
    // leave an empty file (JPEG 2000 in some builds), write nowhere (null) or to the terminal.
    static constexpr std::string_view kWritable[] = {"png",  "tif", "tiff", "exr",  "jpg",
                                                     "jpeg", "tga", "sgi",  "fits", "ico"};
    return kWritable;
}

bool canWrite(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    if (ext.empty()) {
        return false;
    }
    ext = lower(std::string_view(ext).substr(1));
    const auto allowed = writableExtensions();
    if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) {
        return false;
    }
    auto out = ImageOutput::create(path);
    OIIO::geterror(); // clear what a failed lookup left
    return out != nullptr;
}

bool keepsAlpha(const std::string& path) {
    auto out = ImageOutput::create(path);
    OIIO::geterror();
    return out && out->supports("alpha");
}

int removeLeftovers(const std::string& path) {
    return AtomicFile::removeLeftovers(path);
}

Status writeImage(const std::string& path, const minihost::Image& image,
                  const WriteOptions& options) {
    if (image.empty()) {
        return fail(ErrorKind::WriteFailed, path + ": nothing to write");
    }
    auto out = canWrite(path) ? ImageOutput::create(path) : nullptr;
    if (!out) {
        OIIO::geterror();
        return fail(ErrorKind::WriteFailed, path +
                                                ": no image format is known for the extension \"" +
                                                fs::path(path).extension().string() + "\"");
    }
    WriteReport local;
    WriteReport& report = freshReport(options, local);
    auto planned = plan(*out, image, options, path, report);
    if (!planned) {
        return planned.status();
    }
    return commitFile(path, options,
                      NamedEncoder([&](CheckedWriter& file, const std::string& temporary,
                                       const std::function<Status()>& stop) {
                          return encodeFile(out, file, temporary, path, image, options, *planned,
                                            stop);
                      }));
}

Result<std::vector<uint8_t>> encodeImage(const minihost::Image& image, std::string_view extension,
                                         const WriteOptions& options) {
    if (image.empty()) {
        return fail(ErrorKind::WriteFailed, "encode: nothing to write");
    }
    const std::string name = "memory." + std::string(extension);
    // Planned on a writer without the proxy, which may be destroyed unopened.
    WriteReport local;
    std::optional<Plan> planned;
    if (auto probe = ImageOutput::create(name)) {
        auto p = plan(*probe, image, options, "encode", options.report ? *options.report : local);
        if (!p) {
            return p.status();
        }
        planned = std::move(*p);
    }
    OIIO::geterror();
    std::vector<uint8_t> bytes;
    OIIO::Filesystem::IOVecOutput vec(bytes);
    auto out = planned ? ImageOutput::create(name, &vec) : nullptr;
    if (!out) {
        OIIO::geterror();
        return fail(ErrorKind::WriteFailed,
                    "encode: no image format is known for \"" + std::string(extension) + "\"");
    }
    if (!out->supports("ioproxy")) {
        return fail(ErrorKind::WriteFailed,
                    "encode: " + std::string(extension) + " cannot be written to memory");
    }
    const auto stop = encodeStop(options);
    const auto sink = [&](const void* p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(p),
                     static_cast<const uint8_t*>(p) + n);
    };
    if (Status e = std::string_view(out->format_name()) == "png"
                       ? encodePng(sink, image, options, "encode", *planned, stop)
                       : encode(*out, name, image, options, "encode", *planned, stop);
        !e.ok()) {
        return e;
    }
    return bytes;
}

} // namespace obs::imageio

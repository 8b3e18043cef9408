/*
 * Writes an image, or the linear pixels given in its place, as a scan-line OpenEXR with R, G, B
 * and A channels in half or float. plan settles depth, colour, windows and attributes first and
 * fills the report; encode then converts one band of rows at a time on the pool and passes it to
 * the library, which writes through a SinkStream. The file and memory entry points share both
 * steps and differ in where the bytes go, and only the file is read back. Library exceptions in
 * encoding and reading back become a Status here.
 */
#include "exr_output.h"

#include <ImfChannelList.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfIntAttribute.h>
#include <ImfOutputFile.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "atomic_file.h"
#include "builtin_colour.h"
#include "deep_samples.h"
#include "exr_names.h"
#include "exr_stream.h"
#include "failures.h"
#include "file_commit.h"
#include "metadata.h"
#include "png_writer.h"

namespace obs::imageio::detail {
namespace {

using minihost::Result;
using minihost::Status;
using minihost::imaging::ThreadPool;

// What encoding needs, settled before a byte is written. `linear` is borrowed from the options, so
// they must outlive the plan.
struct Plan {
    Imf::Header header;
    Depth depth = Depth::Half;
    Colour colour;                       // from sRGB to the file's space
    const LinearImage* linear = nullptr; // the pixels in place of the image's
};

// OpenEXR windows include their last pixel, hence the - 1: 1920 by 1080 at 0, 0 is (0, 0) to
// (1919, 1079).
Imath::Box2i box(int64_t x0, int64_t y0, int64_t w, int64_t h) {
    return {{int32_t(x0), int32_t(y0)}, {int32_t(x0 + w - 1), int32_t(y0 + h - 1)}};
}

void carryMetadata(Imf::Header& header, const Metadata& metadata) {
    for (const Metadata::Attribute& a : metadata.attributes) {
        const std::string name = exrName(a.name);
        // carried is asked with the module's name and isStructural with OpenEXR's. Structural
        // attributes are set by plan from the pixels being written, so a source's must not replace
        // them.
        if (!carried(a.name) || isStructural(name) || a.count != 1) {
            continue;
        }
        if (a.type == "string") {
            // The value holds raw bytes for numbers, so the size is checked before the memcpy, and
            // the copy avoids reading a float or int from an unaligned address.
            header.insert(name, Imf::StringAttribute(a.value));
        } else if (a.type == "float" && a.value.size() == sizeof(float)) {
            float v;
            std::memcpy(&v, a.value.data(), sizeof v);
            header.insert(name, Imf::FloatAttribute(v));
        } else if (a.type == "int" && a.value.size() == sizeof(int32_t)) {
            int32_t v;
            std::memcpy(&v, a.value.data(), sizeof v);
            header.insert(name, Imf::IntAttribute(v));
        }
    }
}

Result<Plan> plan(const minihost::Image& image, const WriteOptions& options,
                  const std::string& name, WriteReport& report) {
    // An explicit depth comes before the source's, and half is the fallback. Whatever is not float
    // becomes half, but the note is added only when the caller asked for the depth: an 8-bit
    // source becomes half without one.
    const Depth asked = options.depth.value_or(options.sourceDepth.value_or(Depth::Half));
    const Depth depth = asked == Depth::Float ? Depth::Float : Depth::Half;
    if (depth != asked && options.depth) {
        report.notes.push_back(name + ": openexr does not store " + depthName(asked) +
                               "-bit samples; written as " + depthName(depth));
    }
    const std::string asked_space = options.colorspace.empty() ? "linear" : options.colorspace;
    auto found = writeColour(name, asked_space);
    if (!found) {
        return found.status();
    }
    Colour colour = std::move(*found);
    // The report is filled before colour is moved into the plan below.
    report.depth = depth;
    report.colorspace = colour.space;
    report.converted = colour.converts();
    const int64_t w = image.width(), h = image.height();
    const Imath::Box2i data = box(options.offsetX, options.offsetY, w, h);
    // With a canvas the display window is the canvas and the data window sits in it at the offset;
    // without one both are the image's own rectangle.
    const Imath::Box2i display = options.canvasWidth > 0 && options.canvasHeight > 0
                                     ? box(0, 0, options.canvasWidth, options.canvasHeight)
                                     : data;
    Plan p{Imf::Header(display, data), depth, std::move(colour), options.linear};
    const Imf::PixelType type = depth == Depth::Float ? Imf::FLOAT : Imf::HALF;
    for (const char* c : {"R", "G", "B", "A"}) {
        p.header.channels().insert(c, Imf::Channel(type));
    }
    p.header.compression() = Imf::ZIP_COMPRESSION;
    // The library's own level by default, which makes smaller files here than zlib's 6.
    if (options.compression != Compression::Default) {
        p.header.zipCompressionLevel() = zlibLevel(options.compression);
    }
    if (options.metadata) {
        carryMetadata(p.header, *options.metadata);
    }
    // DateTime is carried under the name capDate, so the current time goes in only when the
    // metadata has none; otherwise it would replace the source's date.
    if (!options.metadata || !options.metadata->find("DateTime")) {
        p.header.insert("capDate", Imf::StringAttribute(dateTimeNow()));
    }
    // Inserted after the metadata, so this text replaces a Software string carried from the
    // source.
    if (!options.software.empty()) {
        p.header.insert("Software", Imf::StringAttribute(options.software));
    }
    return p;
}

// Rows [y0, y1) as associated RGBA samples of the file's type, on the pool.
template <typename T>
void convertRows(const Plan& plan, const minihost::Image& image, int y0, int y1, T* dest,
                 ThreadPool& pool) {
    const int w = image.width();
    // Twice as many parts as threads evens out the load, but never more parts than rows. With 100
    // rows and 8 threads there are 16 parts, and part 1 takes rows 6 to 11; neighbouring parts
    // share a bound, so each row is converted once.
    const int64_t n = y1 - y0, parts = std::min<int64_t>(n, int64_t(pool.threads()) * 2);
    pool.run(parts, [&](int64_t part) {
        for (int64_t y = y0 + n * part / parts; y < y0 + n * (part + 1) / parts; ++y) {
            const Pixel8* src = image.row(int32_t(y));
            const float* linear = plan.linear ? plan.linear->row(int32_t(y)) : nullptr;
            T* d = dest + size_t(y - y0) * size_t(w) * 4;
            for (int x = 0; x < w; ++x, d += 4) {
                float rgb[3], a;
                if (linear) {
                    const float* l = linear + size_t(x) * 4;
                    // Linear pixels skip the 8-bit image altogether, alpha included; only the
                    // image's width is still used.
                    rgb[0] = l[0], rgb[1] = l[1], rgb[2] = l[2], a = l[3];
                    fromLinear(plan.colour, rgb);
                } else {
                    const Pixel8 px = src[x];
                    a = px.alpha / 255.0f;
                    rgb[0] = px.red / 255.0f, rgb[1] = px.green / 255.0f, rgb[2] = px.blue / 255.0f;
                    plan.colour.apply(rgb);
                }
                for (int c = 0; c < 3; ++c) {
                    const float v = rgb[c] * a; // associated, as the format stores it
                    // 65504 is the largest finite half, and a larger value could turn into
                    // infinity. Float samples are stored as they are.
                    d[c] = T(std::is_same_v<T, float> ? v : std::clamp(v, -65504.0f, 65504.0f));
                }
                d[3] = T(a);
            }
        }
    });
}

// Rows a band holds: enough for OpenEXR to compress 16-line chunks on all its threads, few
// enough that one band takes well under the half second a stop may wait.
int bandRows(int width, size_t sampleBytes) {
    // A band aims at 16 MiB of samples. At 1920 pixels in half a row is 15360 bytes, so 1092 rows
    // fit, and rounding down to a multiple of 32 gives 1088. The multiple keeps band ends on the
    // borders of the 16-line ZIP chunks; very wide images fall back to fewer rows, at least one.
    const size_t row = size_t(width) * 4 * sampleBytes;
    const int rows =
        int(std::clamp<size_t>((size_t(16) << 20) / std::max<size_t>(row, 1), 1, 1 << 16));
    return rows > 32 ? rows - rows % 32 : rows;
}

void startThreads(ThreadPool& pool) {
    // OpenEXR's thread count is global to the process, so the first pool to arrive sets it and
    // later pools leave it as it is.
    static std::once_flag once;
    std::call_once(once, [&] { Imf::setGlobalThreadCount(int(pool.threads())); });
}

// T is float or Imath::half and has to match the channel type plan put in the header, as the
// slices below are typed by its size.
template <typename T>
Status encodeAs(Imf::OStream& stream, const minihost::Image& image, const Plan& plan,
                const std::function<Status()>& stop, ThreadPool& pool) {
    Imf::OutputFile out(stream, plan.header, Imf::globalThreadCount());
    const int w = image.width(), rows = bandRows(w, sizeof(T));
    const Imf::PixelType type = sizeof(T) == 4 ? Imf::FLOAT : Imf::HALF;
    // One buffer serves all bands, sized for the largest; an image shorter than a band takes only
    // its own height.
    std::vector<T> band(size_t(std::min(rows, image.height())) * size_t(w) * 4);
    const Imath::Box2i& data = plan.header.dataWindow();
    for (int y = 0; y < image.height(); y += rows) {
        // Asked before each band, so a stop waits for one band at most.
        if (Status e = stop(); !e.ok()) {
            return e;
        }
        const int y1 = std::min(image.height(), y + rows);
        convertRows(plan, image, y, y1, band.data(), pool);
        Imf::FrameBuffer fb;
        // The window is in the file's coordinates, not the image's: with data.min.y at 10, the
        // band from y = 1088 starts at row 1098. Slice::Make uses it to work out the base address
        // from the start of the buffer.
        const Imath::Box2i window({data.min.x, data.min.y + y}, {data.max.x, data.min.y + y1 - 1});
        const char* names[] = {"R", "G", "B", "A"};
        for (int c = 0; c < 4; ++c) {
            // The channels are interleaved: each starts one sample after the last and steps 4
            // samples per pixel, which is 8 bytes for half.
            fb.insert(names[c], Imf::Slice::Make(type, band.data() + c, window, 4 * sizeof(T),
                                                 size_t(w) * 4 * sizeof(T)));
        }
        out.setFrameBuffer(fb);
        // writePixels continues from the scan line it reached, so the bands must come in order
        // from the top.
        out.writePixels(y1 - y);
    }
    // Asked once more so that a stop during the last band still counts. The library completes its
    // line offset table when `out` is destroyed, so the stream must outlive this function.
    return stop();
}

Status encode(Imf::OStream& stream, const std::string& name, const minihost::Image& image,
              const Plan& plan, const std::function<Status()>& stop, ThreadPool& pool) {
    // Comes before the OutputFile is made, which takes its thread count from the global one.
    startThreads(pool);
    try {
        return plan.depth == Depth::Float ? encodeAs<float>(stream, image, plan, stop, pool)
                                          : encodeAs<Imath::half>(stream, image, plan, stop, pool);
    } catch (const std::exception& e) {
        return fail(ErrorKind::WriteFailed, name + ": cannot write: " + oneLine(e.what()));
    }
}

// The written file's header read back by the library, with the window written.
Status readsBack(const CheckedWriter& file, const std::string& name, const Plan& plan) {
    if (Status e = writtenEmpty(file.size(), name); !e.ok()) {
        return e;
    }
    WrittenSource written(file);
    SourceStream stream(written, name);
    try {
        Imf::InputFile in(stream, 1);
        if (in.header().dataWindow() != plan.header.dataWindow()) {
            return fail(ErrorKind::WriteFailed,
                        name + ": the file written reads back with another window; not written");
        }
    } catch (const std::exception& e) {
        return notReadBack(name, ": " + oneLine(e.what()));
    }
    return Status::success();
}

} // namespace

Status writeExrFile(const std::string& path, const minihost::Image& image,
                    const WriteOptions& options, ThreadPool& pool) {
    return writePlanned(
        path, options, [&](WriteReport& report) { return plan(image, options, path, report); },
        [&](CheckedWriter& file, const Plan& planned, WriteReport&,
            const std::function<Status()>& stop) {
            // Each write carries its own position, because the library goes back to fill in the
            // offset table near the start.
            SinkStream stream(
                [&](const void* p, size_t n, uint64_t at) { file.pwrite(p, n, int64_t(at)); });
            return encode(stream, path, image, planned, stop, pool);
        },
        [&](const CheckedWriter& file, const Plan& planned) {
            return readsBack(file, path, planned);
        });
}

Result<std::vector<uint8_t>> encodeExrBytes(const minihost::Image& image,
                                            const WriteOptions& options, ThreadPool& pool) {
    return encodePlanned(
        options, [&](WriteReport& report) { return plan(image, options, "encode", report); },
        [&](std::vector<uint8_t>& bytes, const Plan& planned, WriteReport&,
            const std::function<Status()>& stop) {
            // "encode" takes the place of a path in messages.
            SinkStream stream(
                [&](const void* p, size_t n, uint64_t at) { putAt(bytes, p, n, at); });
            return encode(stream, "encode", image, planned, stop, pool);
        });
}

} // namespace obs::imageio::detail

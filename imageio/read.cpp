#include "imageio/imageio.h"

#include <OpenImageIO/color.h>
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "common.h"
#include "prescan.h"

namespace obs::imageio {
namespace {

namespace fs = std::filesystem;
using minihost::Result;
using minihost::Status;
using OIIO::ImageInput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;
namespace Filesystem = OIIO::Filesystem;
using namespace detail;

// Rows are decoded in bands so that the conversion buffer stays small whatever the image size.
constexpr int kBandRows = 64;

struct Channels {
    int color[3] = {0, 0, 0}; // source channel of red, green, blue
    int alpha = -1;           // -1: opaque
    std::vector<std::string> leftOut;
};

Channels channelsOf(const ImageSpec& spec) {
    Channels c;
    const int n = spec.nchannels;
    c.alpha = spec.alpha_channel;
    if (c.alpha < 0 && (n == 2 || n == 4)) {
        c.alpha = n - 1;
    }
    if (c.alpha >= n) {
        c.alpha = -1;
    }
    std::vector<int> colour;
    for (int i = 0; i < n && colour.size() < 3; ++i) {
        if (i != c.alpha) {
            colour.push_back(i);
        }
    }
    if (colour.size() < 3) { // grey
        const int g = colour.empty() ? 0 : colour[0];
        c.color[0] = c.color[1] = c.color[2] = g;
    } else {
        std::copy(colour.begin(), colour.end(), c.color);
    }
    for (int i = 0; i < n; ++i) {
        if (i != c.alpha &&
            std::find(std::begin(c.color), std::end(c.color), i) == std::end(c.color)) {
            c.leftOut.push_back(spec.channelnames.size() > size_t(i)
                                    ? spec.channelnames[size_t(i)]
                                    : "channel " + std::to_string(i));
        }
    }
    return c;
}

uint8_t toByte(float v) {
    if (!(v > 0.0f)) { // also NaN
        return 0;
    }
    if (v >= 1.0f) {
        return 255;
    }
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

// One band of 8-bit sRGB samples into straight-alpha pixels.
void convertBand8(const uint8_t* src, int nch, int width, int rows, const Channels& ch,
                  bool associated, minihost::Image& image, int y0) {
    for (int r = 0; r < rows; ++r) {
        Pixel8* dst = image.row(y0 + r);
        const uint8_t* s = src + size_t(r) * size_t(width) * size_t(nch);
        for (int x = 0; x < width; ++x, s += nch) {
            const uint8_t a = ch.alpha >= 0 ? s[ch.alpha] : 255;
            uint8_t rgb[3] = {s[ch.color[0]], s[ch.color[1]], s[ch.color[2]]};
            if (associated && a != 255) {
                for (uint8_t& v : rgb) {
                    v = a == 0 ? 0 : uint8_t(std::min(255u, (unsigned(v) * 255u + a / 2) / a));
                }
            }
            dst[x] = Pixel8{a, rgb[0], rgb[1], rgb[2]};
        }
    }
}

// One band of float samples into straight RGBA in `rgba`, converted to sRGB by `toSrgb` (on
// straight colour: a transfer curve on premultiplied colour would shift every edge), then into
// pixels.
void convertBandF(const float* src, int nch, int width, int rows, const Channels& ch,
                  bool associated, const OIIO::ColorProcessor* toSrgb, std::vector<float>& rgba,
                  minihost::Image& image, int y0) {
    const size_t n = size_t(width) * size_t(rows);
    rgba.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
        const float* s = src + i * size_t(nch);
        float* d = &rgba[i * 4];
        const float a = ch.alpha >= 0 ? std::clamp(s[ch.alpha], 0.0f, 1.0f) : 1.0f;
        for (int c = 0; c < 3; ++c) {
            const float v = s[ch.color[c]];
            d[c] = associated ? (a > 0.0f ? v / a : 0.0f) : v;
        }
        d[3] = a;
    }
    if (toSrgb) {
        toSrgb->apply(rgba.data(), width, rows, 4, sizeof(float), 4 * sizeof(float),
                      OIIO::stride_t(width) * 4 * OIIO::stride_t(sizeof(float)));
    }
    for (int r = 0; r < rows; ++r) {
        Pixel8* dst = image.row(y0 + r);
        const float* s = &rgba[size_t(r) * size_t(width) * 4];
        for (int x = 0; x < width; ++x, s += 4) {
            dst[x] = Pixel8{toByte(s[3]), toByte(s[0]), toByte(s[1]), toByte(s[2])};
        }
    }
}

// The rows of the file's one strip (TIFF) or chunk (OpenEXR, by its compression) a reader of
// scanlines decodes at once.
int64_t storedRows(const ImageSpec& spec) {
    if (const int strip = spec.get_int_attribute("tiff:RowsPerStrip", 0); strip > 0) {
        return strip;
    }
    const std::string compression = lower(spec.get_string_attribute("compression"));
    if (compression == "zip") {
        return 16;
    }
    if (compression == "piz" || compression == "pxr24" || compression.rfind("b44", 0) == 0 ||
        compression == "dwaa") {
        return 32;
    }
    return compression == "dwab" ? 256 : 1;
}

Result<Layer> decode(ImageInput& in, const std::string& name, const std::string& title,
                     const minihost::Limits& limits, const ReadOptions& options) {
    const ImageSpec& spec = in.spec();
    const int64_t w = spec.width, h = spec.height;
    const int nch = spec.nchannels;
    const Depth depth = depthOf(spec.format);
    const std::string tagged = spec.get_string_attribute("oiio:ColorSpace");
    const std::string given = !options.colorspace.empty() ? options.colorspace
                              : !tagged.empty()           ? tagged
                              : isFloat(depth)            ? "linear"
                                                          : "sRGB";
    std::string space = resolveSpace(given);
    if (space.empty()) {
        if (!options.colorspace.empty()) {
            return unknownSpace(name, given);
        }
        // A tag the config does not know ("GammaCorrected", a camera's name): the depth's rule.
        space = resolveSpace(isFloat(depth) ? "linear" : "sRGB");
    }
    const std::string& srgb = srgbSpace();
    if (space.empty() || srgb.empty()) {
        return unknownSpace(name, space.empty() ? given : "sRGB");
    }
    auto toSrgb = processor(name, space, srgb);
    if (!toSrgb) {
        return toSrgb.status();
    }
    const bool is8 = spec.format == TypeDesc::UINT8 && !*toSrgb;
    const Channels ch = channelsOf(spec);
    // With unassociated alpha asked for, readers that keep straight colour say so; the others
    // (OpenEXR, associated TIFF) hand premultiplied colour.
    const bool associated =
        ch.alpha >= 0 && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;

    const bool tiled = spec.tile_width > 0 && spec.tile_height > 0;
    // Tiles are read a row of them at a time, so a band is a whole number of tile rows.
    const int64_t bandRows =
        std::min<int64_t>(h, tiled ? int64_t(spec.tile_height) *
                                         ((kBandRows + spec.tile_height - 1) / spec.tile_height)
                                   : kBandRows);
    const uint64_t bandSamples = uint64_t(w) * uint64_t(bandRows) * uint64_t(nch);
    const uint64_t bandBytes =
        bandSamples * (is8 ? 1u : 4u) + (is8 ? 0u : uint64_t(w) * bandRows * 16u);
    // The reader's own: the rows of one strip or chunk, or one row of whole tiles, in the file's
    // samples, held twice (as stored and decompressed), and for tiles where each is and how long
    // (two 8-byte numbers a tile). In floating point: a tile's sides may each be 2^31.
    const double tileRows = double(spec.tile_height) * std::max(1, spec.tile_depth);
    const double across = tiled ? std::ceil(double(w) / spec.tile_width) : 1.0;
    const double nativeRows =
        tiled ? tileRows : double(std::clamp<int64_t>(storedRows(spec), 1, h));
    const double nativeWidth = tiled ? across * spec.tile_width : double(w);
    const double tables = tiled ? across * std::ceil(double(h) / spec.tile_height) * 16 : 0;
    const uint64_t nativeBytes = uint64_t(
        std::min(2 * nativeRows * nativeWidth * double(spec.pixel_bytes(true)) + tables, 1e18));
    if (Status e =
            scratchProblem(name, w, h, bandBytes + nativeBytes, "the decoder's buffers", limits);
        !e.ok()) {
        return e;
    }
    auto img = minihost::Image::create(int32_t(w), int32_t(h), limits);
    if (!img) {
        return fail(ErrorKind::TooLarge, name + ": " + img.status().message);
    }
    std::vector<uint8_t> band8;
    std::vector<float> bandF, rgba;
    (is8 ? band8.resize(bandSamples) : bandF.resize(bandSamples));
    for (int y = 0; y < h; y += int(bandRows)) {
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
            return fail(ErrorKind::Cancelled, name + ": reading interrupted");
        }
        const int rows = int(std::min<int64_t>(bandRows, h - y));
        void* data = is8 ? static_cast<void*>(band8.data()) : static_cast<void*>(bandF.data());
        const TypeDesc type = is8 ? TypeDesc::UINT8 : TypeDesc::FLOAT;
        const int y0 = spec.y + y;
        bool ok = tiled ? in.read_tiles(0, 0, spec.x, spec.x + int(w), y0, y0 + rows, spec.z,
                                        spec.z + 1, 0, nch, type, data)
                        : in.read_scanlines(0, 0, y0, y0 + rows, 0, 0, nch, type, data);
        // Some readers report a short file and still answer true.
        if (!ok || in.has_error()) {
            return fail(ErrorKind::Corrupt, name + ": truncated or corrupt " + title +
                                                " (the pixels do not decode: " + in.geterror() +
                                                ")");
        }
        if (is8) {
            convertBand8(band8.data(), nch, int(w), rows, ch, associated, *img, y);
        } else {
            convertBandF(bandF.data(), nch, int(w), rows, ch, associated, toSrgb->get(), rgba, *img,
                         y);
        }
    }
    Layer layer;
    layer.image = std::move(*img);
    layer.offsetX = spec.x;
    layer.offsetY = spec.y;
    layer.format = in.format_name();
    layer.depth = depth;
    layer.colorspace = space;
    layer.converted = bool(*toSrgb);
    layer.opaque = ch.alpha < 0;
    layer.leftOut = ch.leftOut;
    auto meta = std::make_shared<Metadata>();
    fromAttributes(spec.extra_attribs, *meta);
    meta->fromConvertedPixels = layer.converted;
    layer.metadata = std::move(meta);
    return layer;
}

// What the opened header says that no layer can be made of: the reader's spec checked as the
// walk of the bytes checks it (its window by its corners where the format stores one).
Status specProblem(const ImageSpec& spec, std::string_view format, const std::string& name,
                   const std::string& title, const minihost::Limits& limits) {
    if (spec.depth > 1) {
        return fail(ErrorKind::TooLarge, name + ": a volume image cannot be a layer");
    }
    const int64_t x1 = int64_t(spec.x) + spec.width - 1, y1 = int64_t(spec.y) + spec.height - 1;
    if (Status e = format == "openexr" ? windowProblem(name, spec.x, spec.y, x1, y1, limits)
                                       : sizeProblem(name, spec.width, spec.height, limits);
        !e.ok()) {
        return e;
    }
    if (spec.nchannels < 1) {
        return fail(ErrorKind::Corrupt, name + ": the image has no channels");
    }
    if (spec.nchannels > kMaxChannels) {
        return channelProblem(name, title, spec.nchannels);
    }
    return Status::success();
}

ImageSpec readConfig() {
    ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1); // keep straight colour where the file has it
    return config;
}

// Readers that open their name rather than take the bytes in memory would find a file of it, so
// an upload goes by a name no file can have: a component beyond the longest a folder holds.
const std::string& uploadName() {
    static const std::string name = "upload" + std::string(300, '_');
    return name;
}

std::string named(std::string text, const std::string& name) {
    for (size_t at; (at = text.find(uploadName())) != std::string::npos;) {
        text.replace(at, uploadName().size(), name);
    }
    return text;
}

// The bytes of `io`, recognised by their content and opened by the reader of that format alone:
// a name's extension never chooses the reader, and bytes of no format we read never reach one.
// What the OpenEXR reader reads through: lengths a reader never means read nothing, and no read
// goes past the end. Its stream hands OpenEXR's int lengths on unchecked, so a negative one from
// a damaged file arrives as a length near 2^64, which the image library's own proxies let
// through to a memcpy. (Other readers accept only the library's own proxy types.)
class BoundedReader final : public Filesystem::IOProxy {
public:
    explicit BoundedReader(Filesystem::IOProxy& inner)
        : IOProxy(inner.filename(), Read), inner_(inner), end_(inner.size()) {}
    const char* proxytype() const override { return "bounded"; }
    bool seek(int64_t offset) override {
        if (offset < 0) {
            return false;
        }
        m_pos = offset;
        return true;
    }
    size_t read(void* buf, size_t size) override {
        const size_t n = pread(buf, size, m_pos);
        m_pos += int64_t(n);
        return n;
    }
    size_t pread(void* buf, size_t size, int64_t offset) override {
        if (size > size_t(std::numeric_limits<int32_t>::max()) || offset < 0 ||
            uint64_t(offset) >= end_) {
            return 0;
        }
        return inner_.pread(buf, std::min<uint64_t>(size, end_ - uint64_t(offset)), offset);
    }
    size_t size() const override { return size_t(end_); }

private:
    Filesystem::IOProxy& inner_;
    uint64_t end_;
};

// The walk reads through the same proxy the reader will.
class ProxySource final : public Source {
public:
    explicit ProxySource(Filesystem::IOProxy& io) : io_(io) {}
    size_t pread(void* into, size_t size, int64_t offset) override {
        return io_.pread(into, size, offset);
    }
    uint64_t size() const override { return io_.size(); }

private:
    Filesystem::IOProxy& io_;
};

struct Opened {
    std::unique_ptr<BoundedReader> bounded; // outlives the reader that reads through it
    std::unique_ptr<ImageInput> in;
    ImageSpec spec;
    std::string title;
};

// The reader the content names, opened over `io` once the bytes before the pixels are checked.
Result<Opened> openFrom(Filesystem::IOProxy& io, const std::string& name, const std::string& opened,
                        const minihost::Limits& limits) {
    uint8_t head[kHeadBytes] = {};
    const size_t got = io.pread(head, sizeof head, 0);
    if (io.size() == 0) {
        return fail(ErrorKind::Corrupt, name + ": truncated or corrupt: the file is empty");
    }
    const ReadFormat* format = formatOf({head, got});
    if (!format) {
        return fail(ErrorKind::Unreadable, name + ": not an image format we read (we read " +
                                               readableTitles() + ", told by their content)");
    }
    ProxySource source(io);
    if (Status e = prescan(*format, source, name, limits); !e.ok()) {
        return e;
    }
    auto in = ImageInput::create(std::string(format->name));
    if (!in || !in->supports("ioproxy")) {
        OIIO::geterror();
        return fail(ErrorKind::Unreadable,
                    name + ": this build has no " + std::string(format->title) + " reader");
    }
    const std::string title(format->title);
    std::unique_ptr<BoundedReader> bounded;
    Filesystem::IOProxy* through = &io;
    if (std::string_view(format->name) == "openexr") {
        bounded = std::make_unique<BoundedReader>(io);
        through = bounded.get();
    }
    through->seek(0);
    in->set_ioproxy(through);
    ImageSpec config = readConfig();
    void* proxy = through; // with a config, the readers find the proxy only inside it
    config.attribute("oiio:ioproxy", TypeDesc::PTR, &proxy);
    ImageSpec spec;
    if (!in->open(opened, spec, config)) {
        const std::string why = named(in->geterror(), name);
        OIIO::geterror();
        return fail(ErrorKind::Corrupt, name + ": truncated or corrupt " + title + " (" +
                                            (why.empty() ? "its header does not decode" : why) +
                                            ")");
    }
    if (Status e = specProblem(spec, format->name, name, title, limits); !e.ok()) {
        in->close();
        return e;
    }
    return Opened{std::move(bounded), std::move(in), std::move(spec), title};
}

Result<Layer> readFrom(Filesystem::IOProxy& io, const std::string& name, const std::string& opened,
                       const minihost::Limits& limits, const ReadOptions& options) {
    auto o = openFrom(io, name, opened, limits);
    if (!o) {
        return o.status();
    }
    auto layer = decode(*o->in, name, o->title, limits, options);
    o->in->close();
    if (!layer.ok()) {
        return Status::error(layer.status().code, named(layer.status().message, name));
    }
    return layer;
}

} // namespace

std::span<const std::string_view> readableFormats() {
    static constexpr std::string_view names[] = {"png", "jpeg", "tiff", "openexr"};
    return names;
}

// The file at `path` opened for reading, once it is known to be a regular file.
using OpenFile = std::unique_ptr<FILE, int (*)(FILE*)>;
static Result<OpenFile> openFile(const std::string& path) {
    if (Status e = regularFile(path); !e.ok()) {
        return e;
    }
    OpenFile file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return fail(ErrorKind::Unreadable, path + ": cannot be opened: " + std::strerror(errno));
    }
    return file;
}

static Result<Layer> readUnguarded(const std::string& path, const minihost::Limits& limits,
                                   const ReadOptions& options) {
    // One open file for the look at its content and for the reader, so what is judged is what
    // is read.
    auto file = openFile(path);
    if (!file) {
        return file.status();
    }
    Filesystem::IOFile io(file->get(), Filesystem::IOProxy::Read);
    return readFrom(io, path, path, limits, options);
}

static Result<Layer> decodeUnguarded(std::span<const uint8_t> bytes,
                                     const minihost::Limits& limits) {
    if (bytes.empty()) {
        return fail(ErrorKind::Corrupt, "upload: truncated or corrupt: no bytes");
    }
    Filesystem::IOMemReader memory(bytes.data(), bytes.size());
    return readFrom(memory, "upload", uploadName(), limits, {});
}

// Some readers of the image library throw on damaged files (a GIF header can make one ask for
// an impossible string length); a damaged file must stay an error, never end the program.
template <class Read> static Result<Layer> guarded(const std::string& name, Read&& read) {
    try {
        return read();
    } catch (const std::exception& e) {
        return fail(ErrorKind::Corrupt,
                    name + ": truncated or corrupt (the reader gave up: " + e.what() + ")");
    } catch (...) {
        return fail(ErrorKind::Corrupt, name + ": truncated or corrupt (the reader gave up)");
    }
}

Result<Layer> readImage(const std::string& path, const minihost::Limits& limits,
                        const ReadOptions& options) {
    return guarded(path, [&] { return readUnguarded(path, limits, options); });
}

Result<Layer> decodeImage(std::span<const uint8_t> bytes, const minihost::Limits& limits) {
    return guarded("upload", [&] { return decodeUnguarded(bytes, limits); });
}

Result<ImageSize> imageSize(std::span<const uint8_t> bytes, const minihost::Limits& limits) {
    try {
        Filesystem::IOMemReader memory(bytes.data(), bytes.size());
        auto o = openFrom(memory, "upload", uploadName(), limits);
        if (!o) {
            return o.status();
        }
        o->in->close();
        return ImageSize{o->spec.width, o->spec.height};
    } catch (...) {
        return fail(ErrorKind::Corrupt, "upload: truncated or corrupt (the reader gave up)");
    }
}

Result<ImageSize> readImageSize(const std::string& path, const minihost::Limits& limits) {
    try {
        auto file = openFile(path);
        if (!file) {
            return file.status();
        }
        Filesystem::IOFile io(file->get(), Filesystem::IOProxy::Read);
        auto o = openFrom(io, path, path, limits);
        if (!o) {
            return o.status();
        }
        o->in->close();
        return ImageSize{o->spec.width, o->spec.height};
    } catch (...) {
        return fail(ErrorKind::Corrupt, path + ": truncated or corrupt (the reader gave up)");
    }
}

} // namespace obs::imageio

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
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"

namespace obs::imageio {

struct Metadata {
    OIIO::ParamValueList attributes;
    bool fromConvertedPixels = false; // an ICC profile or chromaticities no longer describe them
};

namespace {

namespace fs = std::filesystem;
using minihost::Result;
using minihost::Status;
using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

// OpenImageIO joins the messages of one failure with newlines; ours are one line.
std::string oneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    size_t at = 0;
    while ((at = text.find('\n', at)) != std::string::npos) {
        text.replace(at, 1, "; ");
    }
    return text.empty() ? std::string("unknown error") : text;
}

Status fail(ErrorKind kind, std::string message) {
    return Status::error(int32_t(kind), oneLine(std::move(message)));
}

// The colour config and the names it gives the two spaces every conversion goes through.
struct Colour {
    OIIO::ColorConfig config; // $OCIO, else the built-in one
    std::string srgb;         // display-encoded sRGB: the working encoding
    std::string linear;       // scene-linear
    std::mutex mutex;         // the config is asked by one caller at a time
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

Colour& colour() {
    static Colour c;
    static std::once_flag named;
    std::call_once(named, [] {
        const auto names = c.config.getColorSpaceNames();
        auto find = [&](auto&& fits) -> std::string {
            for (const auto& n : names) {
                if (fits(lower(n))) {
                    return n;
                }
            }
            return "";
        };
        c.srgb = find([](const std::string& n) { return n == "srgb"; });
        if (c.srgb.empty()) { // configs name it "sRGB - Texture", "srgb_tx", "Utility - sRGB - ..."
            c.srgb = find([](const std::string& n) {
                return n.find("srgb") != n.npos && n.find("lin") == n.npos &&
                       n.find("display") == n.npos;
            });
        }
        const char* role = c.config.getColorSpaceNameByRole("scene_linear");
        c.linear = role ? role : find([](const std::string& n) { return n == "linear"; });
    });
    return c;
}

// The config's own name for `name` (a colour space, an alias or a role), or "" when unknown.
// OpenImageIO's readers say "Linear" and "sRGB" whatever the config calls them.
std::string resolveSpace(std::string_view name) {
    Colour& c = colour();
    std::lock_guard<std::mutex> lock(c.mutex);
    const std::string want = lower(name);
    if (want == "linear" || want == "scene_linear" || want == "scene-linear") {
        return c.linear;
    }
    if (want == "srgb") {
        return c.srgb;
    }
    for (const auto& n : c.config.getColorSpaceNames()) {
        if (lower(n) == want) {
            return n;
        }
        for (const auto& a : c.config.getAliases(n)) {
            if (lower(a) == want) {
                return n;
            }
        }
    }
    if (const char* r = c.config.getColorSpaceNameByRole(name)) {
        return r;
    }
    return "";
}

Status unknownSpace(const std::string& name, std::string_view space) {
    std::string known;
    Colour& c = colour();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& n : c.config.getColorSpaceNames()) {
        known += (known.empty() ? "" : ", ") + n;
    }
    return fail(ErrorKind::BadColorspace, name + ": the colour space \"" + std::string(space) +
                                              "\" is not in the colour config (it knows " + known +
                                              "; set $OCIO for another config)");
}

// A processor from one space to another, or null when they are the same.
Result<OIIO::ColorProcessorHandle> processor(const std::string& name, const std::string& from,
                                             const std::string& to) {
    if (from == to) {
        return OIIO::ColorProcessorHandle();
    }
    Colour& c = colour();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto p = c.config.createColorProcessor(from, to);
    c.config.geterror();
    if (!p) {
        return fail(ErrorKind::BadColorspace,
                    name + ": no colour conversion from " + from + " to " + to + " in the config");
    }
    return p;
}

Depth depthOf(TypeDesc t) {
    switch (t.basetype) {
    case TypeDesc::UINT8:
    case TypeDesc::INT8:
        return Depth::Uint8;
    case TypeDesc::HALF:
        return Depth::Half;
    case TypeDesc::FLOAT:
    case TypeDesc::DOUBLE:
        return Depth::Float;
    default:
        return Depth::Uint16; // 10, 12 and 16 bits, 32-bit integers
    }
}

TypeDesc typeOf(Depth d) {
    switch (d) {
    case Depth::Uint8:
        return TypeDesc::UINT8;
    case Depth::Uint16:
        return TypeDesc::UINT16;
    case Depth::Half:
        return TypeDesc::HALF;
    case Depth::Float:
        return TypeDesc::FLOAT;
    }
    return TypeDesc::UINT8;
}

bool isFloat(Depth d) {
    return d == Depth::Half || d == Depth::Float;
}

// The file's own attributes worth carrying: not how it was encoded (compression, strips,
// chunking, the reader's notes), which belongs to the file that is written.
bool carried(std::string_view name) {
    static const std::string_view kEncoding[] = {
        "oiio:",    "tiff:", "openexr:", "png:", "jpeg:",       "exr:",
        "targa:",   "bmp:",  "dpx:",     "gif:", "compression", "planarconfig",
        "Software", "webp:", "heif:",    "sgi:", "pnm:",        "fits:",
    };
    for (auto p : kEncoding) {
        if (name.substr(0, p.size()) == p) {
            return false;
        }
    }
    return true;
}

// Rows are decoded in bands so that the conversion buffer stays small whatever the image size.
constexpr int kBandRows = 64;

struct Channels {
    int color[3] = {0, 0, 0}; // source channel of red, green, blue
    int alpha = -1;           // -1: opaque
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

// Why an image of w x h pixels cannot be a layer, or success when it can.
Status sizeProblem(const std::string& name, int64_t w, int64_t h, const minihost::Limits& limits) {
    if (w <= 0 || h <= 0) {
        return fail(ErrorKind::TooLarge, name + ": the image is " + std::to_string(w) + "x" +
                                             std::to_string(h) + ", a side of 0 cannot be a layer");
    }
    if (w > limits.maxSide || h > limits.maxSide) {
        return fail(ErrorKind::TooLarge, name + ": the image is " + std::to_string(w) + "x" +
                                             std::to_string(h) + ", beyond the limit of " +
                                             std::to_string(limits.maxSide) + " pixels a side");
    }
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4u;
    if (bytes > limits.memoryCap) {
        return fail(ErrorKind::TooLarge, name + ": the image is " + std::to_string(w) + "x" +
                                             std::to_string(h) + ", " + std::to_string(bytes) +
                                             " bytes beyond the memory cap of " +
                                             std::to_string(limits.memoryCap));
    }
    return Status::success();
}

// The GIF reader allocates its canvas at the logical screen size of the header before anything
// is checked, so that size is checked first from the header's own bytes (16-bit little-endian
// width and height at bytes 6 to 9).
Status gifScreenProblem(const std::string& name, std::span<const uint8_t> head,
                        const minihost::Limits& limits) {
    if (head.size() < 10 || std::memcmp(head.data(), "GIF", 3) != 0) { // the reader wants no more
        return Status::success();
    }
    const int64_t w = head[6] | (head[7] << 8);
    const int64_t h = head[8] | (head[9] << 8);
    return sizeProblem(name, w, h, limits);
}

Result<Layer> decode(ImageInput& in, const std::string& name, const minihost::Limits& limits,
                     const ReadOptions& options) {
    const ImageSpec& spec = in.spec();
    const int64_t w = spec.width, h = spec.height;
    if (spec.depth > 1) {
        return fail(ErrorKind::TooLarge, name + ": a volume image cannot be a layer");
    }
    if (Status e = sizeProblem(name, w, h, limits); !e.ok()) {
        return e;
    }
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4u;
    if (spec.nchannels < 1) {
        return fail(ErrorKind::Corrupt, name + ": the image has no channels");
    }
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
    const std::string& srgb = colour().srgb;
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

    auto img = minihost::Image::create(int32_t(w), int32_t(h), limits);
    if (!img) {
        return fail(ErrorKind::TooLarge, name + ": " + img.status().message);
    }
    const int tileRows = spec.tile_width > 0 ? int(h) : kBandRows;
    const uint64_t bandSamples = uint64_t(w) * uint64_t(std::min<int64_t>(tileRows, h)) * nch;
    const uint64_t bandBytes = bandSamples * (is8 ? 1u : 4u);
    if (bandBytes > limits.memoryCap - std::min(limits.memoryCap, bytes)) {
        return fail(ErrorKind::TooLarge, name + ": decoding needs " + std::to_string(bandBytes) +
                                             " bytes beyond the memory cap");
    }
    std::vector<uint8_t> band8;
    std::vector<float> bandF, rgba;
    (is8 ? band8.resize(bandSamples) : bandF.resize(bandSamples));
    for (int y = 0; y < h; y += tileRows) {
        const int rows = int(std::min<int64_t>(tileRows, h - y));
        void* data = is8 ? static_cast<void*>(band8.data()) : static_cast<void*>(bandF.data());
        const TypeDesc type = is8 ? TypeDesc::UINT8 : TypeDesc::FLOAT;
        bool ok = spec.tile_width > 0 ? in.read_image(0, 0, 0, nch, type, data)
                                      : in.read_scanlines(0, 0, spec.y + y, spec.y + y + rows, 0, 0,
                                                          nch, type, data);
        // Some readers report a short file and still answer true.
        if (!ok || in.has_error()) {
            return fail(ErrorKind::Corrupt,
                        name +
                            ": the pixels do not decode (truncated or corrupt): " + in.geterror());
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
    auto meta = std::make_shared<Metadata>();
    for (const auto& p : spec.extra_attribs) {
        if (carried(p.name().string())) {
            meta->attributes.push_back(p);
        }
    }
    meta->fromConvertedPixels = layer.converted;
    layer.metadata = std::move(meta);
    return layer;
}

ImageSpec readConfig() {
    ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1); // keep straight colour where the file has it
    return config;
}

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
};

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
    auto fromSrgb = processor(name, colour().srgb, space);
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
        for (const auto& p : options.metadata->attributes) {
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
    // OpenImageIO 2.4's TIFF writer makes a file its own reader refuses when given one.
    if (format != "tiff") {
        spec.attribute("oiio:ColorSpace", space);
    }
    if (!exr) {
        spec.attribute("oiio:UnassociatedAlpha", 1); // our samples are straight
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
    return Plan{spec, *fromSrgb, depth, alpha, exr};
}

// Writes `image` through an opened-for-create `out` into `target` (a file name, or the proxy's).
Status encode(ImageOutput& out, const std::string& target, const minihost::Image& image,
              const WriteOptions& options, const std::string& name, const Plan& plan) {
    const ImageSpec& spec = plan.spec;
    const bool alpha = plan.alpha, exr = plan.exr;
    const Depth depth = plan.depth;
    const int nch = spec.nchannels;
    const OIIO::ColorProcessorHandle& fromSrgb = plan.fromSrgb;
    if (!out.open(target, spec)) {
        return fail(ErrorKind::WriteFailed, name + ": cannot write: " + out.geterror());
    }
    const int w = image.width();
    const Pixel8 bg = options.background.value_or(Pixel8{255, 0, 0, 0});
    std::vector<float> rgba(size_t(w) * 4);
    std::vector<float> rowF(size_t(w) * nch);
    std::vector<uint8_t> row8(size_t(w) * nch);
    std::vector<uint16_t> row16(size_t(w) * nch);
    for (int y = 0; y < image.height(); ++y) {
        const Pixel8* src = image.row(y);
        for (int x = 0; x < w; ++x) {
            const Pixel8 p = src[x];
            float* d = &rgba[size_t(x) * 4];
            const float a = p.alpha / 255.0f;
            d[0] = p.red / 255.0f;
            d[1] = p.green / 255.0f;
            d[2] = p.blue / 255.0f;
            d[3] = a;
            if (!alpha) { // flattened over the background, in the working encoding
                d[0] = d[0] * a + bg.red / 255.0f * (1 - a);
                d[1] = d[1] * a + bg.green / 255.0f * (1 - a);
                d[2] = d[2] * a + bg.blue / 255.0f * (1 - a);
                d[3] = 1;
            }
        }
        if (fromSrgb) {
            fromSrgb->apply(rgba.data(), w, 1, 4, sizeof(float), 4 * sizeof(float),
                            OIIO::stride_t(w) * 4 * OIIO::stride_t(sizeof(float)));
        }
        for (int x = 0; x < w; ++x) {
            float* d = &rgba[size_t(x) * 4];
            if (exr) { // associated, as the format stores it
                d[0] *= d[3];
                d[1] *= d[3];
                d[2] *= d[3];
            }
            for (int c = 0; c < nch; ++c) {
                const size_t i = size_t(x) * nch + c;
                const float v = std::clamp(d[c], isFloat(depth) ? -65504.0f : 0.0f,
                                           isFloat(depth) ? 65504.0f : 1.0f);
                rowF[i] = isFloat(depth) ? d[c] : v;
                row8[i] = uint8_t(std::lround(v * 255.0f));
                row16[i] = uint16_t(std::lround(v * 65535.0f));
            }
        }
        bool ok = false;
        if (depth == Depth::Uint8) {
            ok = out.write_scanline(spec.y + y, 0, TypeDesc::UINT8, row8.data());
        } else if (depth == Depth::Uint16) {
            ok = out.write_scanline(spec.y + y, 0, TypeDesc::UINT16, row16.data());
        } else {
            ok = out.write_scanline(spec.y + y, 0, TypeDesc::FLOAT, rowF.data());
        }
        if (!ok) {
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
    return Status::success();
}

// A writer that reported success may still have left nothing usable: before the file replaces
// anything, its header must read back with the size written.
Status readsBack(const std::string& temporary, const std::string& name,
                 const minihost::Image& image) {
    std::error_code ec;
    if (fs::file_size(temporary, ec) == 0 || ec) {
        return fail(ErrorKind::WriteFailed, name + ": the writer left an empty file; not written");
    }
    // The temporary's name has no extension of its own: the reader is the target's format's,
    // named bare so that no file of that name is looked at.
    std::string ext = fs::path(name).extension().string();
    ext = lower(std::string_view(ext).substr(std::min<size_t>(ext.size(), 1)));
    auto in = ImageInput::create(ext);
    ImageSpec spec;
    if (!in || !in->open(temporary, spec)) {
        return fail(ErrorKind::WriteFailed,
                    name + ": the file written does not read back; not written: " +
                        oneLine(in ? in->geterror() : OIIO::geterror()));
    }
    if (spec.width != image.width() || spec.height != image.height()) {
        return fail(ErrorKind::WriteFailed,
                    name + ": the file written reads back as " + std::to_string(spec.width) + "x" +
                        std::to_string(spec.height) + ", not " + std::to_string(image.width()) +
                        "x" + std::to_string(image.height()) + "; not written");
    }
    in->close();
    return Status::success();
}

// The signatures of the common formats: bytes that carry one and do not open are damaged. The
// format's name, or empty when none matches.
std::string_view formatByContent(std::span<const uint8_t> b) {
    const std::string_view head(reinterpret_cast<const char*>(b.data()),
                                std::min<size_t>(b.size(), 12));
    const std::pair<std::string_view, std::string_view> signatures[] = {
        {std::string_view("\x89PNG", 4), "png"},     {std::string_view("\xFF\xD8\xFF", 3), "jpeg"},
        {std::string_view("II*\0", 4), "tiff"},      {std::string_view("MM\0*", 4), "tiff"},
        {std::string_view("v/1\x01", 4), "openexr"}, {std::string_view("GIF8", 4), "gif"},
    };
    for (auto [sig, name] : signatures) {
        if (head.substr(0, sig.size()) == sig) {
            return name;
        }
    }
    return head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP" ? "webp"
                                                                                           : "";
}

bool startsLikeAnImage(std::span<const uint8_t> b) {
    return !formatByContent(b).empty();
}

} // namespace

static Result<Layer> readUnguarded(const std::string& path, const minihost::Limits& limits,
                                   const ReadOptions& options) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) {
        return fail(ErrorKind::Missing, path + ": no such file");
    }
    if (fs::is_directory(status)) {
        return fail(ErrorKind::Unreadable, path + ": is a folder, not an image");
    }
    // A device or a pipe may never end (/dev/zero) or be read only once; nothing is read.
    if (!fs::is_regular_file(status)) {
        return fail(ErrorKind::Unreadable, path + ": is not a regular file, not an image");
    }
    {
        uint8_t head[10] = {};
        std::ifstream f(path, std::ios::binary);
        f.read(reinterpret_cast<char*>(head), sizeof head);
        if (Status e = gifScreenProblem(path, {head, size_t(f.gcount())}, limits); !e.ok()) {
            return e;
        }
    }
    const ImageSpec config = readConfig();
    auto in = ImageInput::open(path, &config);
    if (!in) {
        const std::string why = OIIO::geterror();
        // A file that starts like its format and still does not open is cut short or damaged.
        auto probe = ImageInput::create(path);
        OIIO::geterror();
        if (probe && probe->valid_file(path)) {
            return fail(ErrorKind::Corrupt,
                        path + ": the header does not decode (truncated or corrupt): " + why);
        }
        return fail(ErrorKind::Unreadable, path + ": not a readable image: " + why);
    }
    auto layer = decode(*in, path, limits, options);
    in->close();
    return layer;
}

static Result<Layer> decodeUnguarded(std::span<const uint8_t> bytes,
                                     const minihost::Limits& limits) {
    if (bytes.empty()) {
        return fail(ErrorKind::Corrupt, "upload: no bytes");
    }
    if (Status e = gifScreenProblem("upload", bytes, limits); !e.ok()) {
        return e;
    }
    OIIO::Filesystem::IOMemReader memory(bytes.data(), bytes.size());
    ImageSpec config = readConfig();
    // With a config, the readers find the proxy only inside it.
    void* proxy = &memory;
    config.attribute("oiio:ioproxy", TypeDesc::PTR, &proxy);
    // Readers that cannot take the proxy open the name instead, so the name is one no file can
    // have: a component beyond the longest name a folder holds. Without an extension the
    // readers recognise the format from the content.
    static const std::string kName = "upload" + std::string(300, '_');
    auto in = ImageInput::open(kName, &config, &memory);
    auto named = [](std::string text) {
        for (size_t at; (at = text.find(kName)) != std::string::npos;) {
            text.replace(at, kName.size(), "upload");
        }
        return text;
    };
    if (!in) {
        std::string why = named(OIIO::geterror());
        const bool cut = startsLikeAnImage(bytes);
        // Every reader was tried, so the error names none: the reader of the format the bytes
        // start like says what is wrong with them.
        if (auto reader = cut ? ImageInput::create(std::string(formatByContent(bytes))) : nullptr;
            reader && reader->supports("ioproxy")) {
            memory.seek(0);
            reader->set_ioproxy(&memory);
            ImageSpec spec;
            if (!reader->open(kName, spec, config)) {
                why = named(reader->geterror());
            }
        }
        OIIO::geterror();
        return fail(cut ? ErrorKind::Corrupt : ErrorKind::Unreadable,
                    std::string("upload: ") +
                        (cut ? "truncated or corrupt: " : "not a readable image: ") + why);
    }
    if (!in->supports("ioproxy")) {
        return fail(ErrorKind::Unreadable, std::string("upload: this format (") +
                                               in->format_name() + ") cannot be uploaded");
    }
    auto layer = decode(*in, "upload", limits, {});
    in->close();
    if (!layer.ok()) {
        return Status::error(layer.status().code, named(layer.status().message));
    }
    return layer;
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

std::string depthName(Depth depth) {
    switch (depth) {
    case Depth::Uint8:
        return "8";
    case Depth::Uint16:
        return "16";
    case Depth::Half:
        return "half";
    case Depth::Float:
        return "float";
    }
    return "8";
}

std::optional<Depth> depthFromName(std::string_view name) {
    for (Depth d : {Depth::Uint8, Depth::Uint16, Depth::Half, Depth::Float}) {
        if (depthName(d) == name) {
            return d;
        }
    }
    return std::nullopt;
}

std::string metadataValue(const Metadata& metadata, std::string_view name) {
    for (const auto& p : metadata.attributes) {
        if (p.name() == name) {
            return p.get_string();
        }
    }
    return "";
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
    WriteReport& report = options.report ? *options.report : local;
    report = {};
    auto planned = plan(*out, image, options, path, report);
    if (!planned) {
        return planned.status();
    }
    // As cp and mv users expect: a file its owner made read-only (no write permission for
    // anyone) is not replaced, whoever runs this; a replaced one keeps its mode and owner.
    struct stat existing {};
    const bool replaces = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (replaces && !options.keepExisting &&
        ((existing.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)) {
        return fail(ErrorKind::WriteFailed,
                    path + ": is read-only, not replaced (make it writable to replace it)");
    }
    AtomicFile tmp(path);
    if (!tmp.ok()) {
        return fail(ErrorKind::WriteFailed,
                    path + ": cannot create a file beside it: " + tmp.why());
    }
    // Writers that take a proxy write through our descriptor; the others open the exclusive
    // name themselves.
    std::unique_ptr<FILE, int (*)(FILE*)> stream(nullptr, &std::fclose);
    std::optional<OIIO::Filesystem::IOFile> proxy;
    if (out->supports("ioproxy")) {
        const int fd = ::dup(tmp.fd());
        stream.reset(fd >= 0 ? ::fdopen(fd, "w+b") : nullptr);
        if (!stream) {
            if (fd >= 0) {
                ::close(fd);
            }
            return fail(ErrorKind::WriteFailed, path + ": cannot write: " + std::strerror(errno));
        }
        proxy.emplace(stream.get(), OIIO::Filesystem::IOProxy::Write);
        out->set_ioproxy(&*proxy);
    }
    if (Status e = encode(*out, tmp.temporaryPath(), image, options, path, *planned); !e.ok()) {
        out.reset(); // before the proxy it may still hold
        return e;
    }
    out.reset();
    proxy.reset();
    if (stream && std::fclose(stream.release()) != 0) {
        return fail(ErrorKind::WriteFailed, path + ": cannot write: " + std::strerror(errno));
    }
    if (Status e = readsBack(tmp.temporaryPath(), path, image); !e.ok()) {
        return e;
    }
    if (replaces) {
        // The owner only where permitted (it fails quietly for others); the mode after it,
        // since a change of owner clears the set-id bits.
        if (::fchown(tmp.fd(), existing.st_uid, existing.st_gid) != 0) {
            errno = 0;
        }
        if (::fchmod(tmp.fd(), existing.st_mode & 07777) != 0) {
            return fail(ErrorKind::WriteFailed,
                        path + ": cannot keep its permissions: " + std::strerror(errno));
        }
    }
    // The last moment a stop can still keep the previous output: everything before the rename
    // (the encode, reading it back, its permissions) takes time a signal may arrive in.
    if (options.cancel && options.cancel->load()) {
        return fail(ErrorKind::Cancelled, path + ": cancelled, not written");
    }
    if (!tmp.commit(options.keepExisting)) {
        if (options.keepExisting && errno == EEXIST) {
            return fail(ErrorKind::Exists, path + ": exists, kept");
        }
        return fail(ErrorKind::WriteFailed,
                    path + ": cannot put the file in place: " + std::strerror(errno));
    }
    return Status::success();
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
    if (Status e = encode(*out, name, image, options, "encode", *planned); !e.ok()) {
        return e;
    }
    return bytes;
}

} // namespace obs::imageio

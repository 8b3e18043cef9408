#include "imageio/imageio.h"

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
#include <optional>
#include <system_error>

#include <unistd.h>

#include "atomic_file.h"

namespace obs::imageio {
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

// One band of decoded samples into straight-alpha pixels.
template <class T>
void convertBand(const T* src, int nch, int width, int rows, const Channels& ch, bool associated,
                 minihost::Image& image, int y0) {
    for (int r = 0; r < rows; ++r) {
        Pixel8* dst = image.row(y0 + r);
        const T* s = src + size_t(r) * size_t(width) * size_t(nch);
        for (int x = 0; x < width; ++x, s += nch) {
            Pixel8 p;
            if constexpr (std::is_same_v<T, uint8_t>) {
                const uint8_t a = ch.alpha >= 0 ? s[ch.alpha] : 255;
                uint8_t rgb[3] = {s[ch.color[0]], s[ch.color[1]], s[ch.color[2]]};
                if (associated && a != 255) {
                    for (uint8_t& v : rgb) {
                        v = a == 0 ? 0 : uint8_t(std::min(255u, (unsigned(v) * 255u + a / 2) / a));
                    }
                }
                p = Pixel8{a, rgb[0], rgb[1], rgb[2]};
            } else {
                const float a = ch.alpha >= 0 ? std::clamp(s[ch.alpha], 0.0f, 1.0f) : 1.0f;
                float rgb[3] = {s[ch.color[0]], s[ch.color[1]], s[ch.color[2]]};
                if (associated) {
                    for (float& v : rgb) {
                        v = a > 0.0f ? v / a : 0.0f;
                    }
                }
                p = Pixel8{toByte(a), toByte(rgb[0]), toByte(rgb[1]), toByte(rgb[2])};
            }
            dst[x] = p;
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

Result<Layer> decode(ImageInput& in, const std::string& name, const minihost::Limits& limits) {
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
    const bool is8 = spec.format == TypeDesc::UINT8;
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
    std::vector<float> bandF;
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
            convertBand(band8.data(), nch, int(w), rows, ch, associated, *img, y);
        } else {
            convertBand(bandF.data(), nch, int(w), rows, ch, associated, *img, y);
        }
    }
    Layer layer;
    layer.image = std::move(*img);
    layer.offsetX = spec.x;
    layer.offsetY = spec.y;
    layer.format = in.format_name();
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

// Writes `image` through an opened-for-create `out` into `target` (a file name, or the proxy's).
Status encode(ImageOutput& out, const std::string& target, const minihost::Image& image,
              const WriteOptions& options, const std::string& name) {
    const bool alpha = out.supports("alpha");
    const bool exr = std::string_view(out.format_name()) == "openexr";
    const int nch = alpha ? 4 : 3;
    ImageSpec spec(image.width(), image.height(), nch, exr ? TypeDesc::HALF : TypeDesc::UINT8);
    if (alpha) {
        spec.alpha_channel = 3;
    }
    if (!exr) {
        spec.attribute("oiio:UnassociatedAlpha", 1); // our samples are straight
    }
    if (carriesOffset(out)) {
        spec.x = options.offsetX;
        spec.y = options.offsetY;
        // The display window is the output itself, so only the position moves.
        spec.full_x = spec.x;
        spec.full_y = spec.y;
    }
    if (!out.open(target, spec)) {
        return fail(ErrorKind::WriteFailed, name + ": cannot write: " + out.geterror());
    }
    const int w = image.width();
    std::vector<uint8_t> row8;
    std::vector<float> rowF;
    (exr ? rowF.resize(size_t(w) * nch) : row8.resize(size_t(w) * nch));
    for (int y = 0; y < image.height(); ++y) {
        const Pixel8* src = image.row(y);
        for (int x = 0; x < w; ++x) {
            const Pixel8 p = src[x];
            if (exr) { // premultiplied, as the format stores it
                const float a = p.alpha / 255.0f;
                float* d = &rowF[size_t(x) * nch];
                d[0] = p.red / 255.0f * a;
                d[1] = p.green / 255.0f * a;
                d[2] = p.blue / 255.0f * a;
                d[3] = a;
            } else if (alpha) {
                uint8_t* d = &row8[size_t(x) * 4];
                d[0] = p.red;
                d[1] = p.green;
                d[2] = p.blue;
                d[3] = p.alpha;
            } else { // flattened over black
                uint8_t* d = &row8[size_t(x) * 3];
                d[0] = uint8_t((p.red * p.alpha + 127) / 255);
                d[1] = uint8_t((p.green * p.alpha + 127) / 255);
                d[2] = uint8_t((p.blue * p.alpha + 127) / 255);
            }
        }
        const bool ok = exr ? out.write_scanline(spec.y + y, 0, TypeDesc::FLOAT, rowF.data())
                            : out.write_scanline(spec.y + y, 0, TypeDesc::UINT8, row8.data());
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

static Result<Layer> readUnguarded(const std::string& path, const minihost::Limits& limits) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) {
        return fail(ErrorKind::Missing, path + ": no such file");
    }
    if (fs::is_directory(status)) {
        return fail(ErrorKind::Unreadable, path + ": is a folder, not an image");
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
    auto layer = decode(*in, path, limits);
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
    auto layer = decode(*in, "upload", limits);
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

Result<Layer> readImage(const std::string& path, const minihost::Limits& limits) {
    return guarded(path, [&] { return readUnguarded(path, limits); });
}

Result<Layer> decodeImage(std::span<const uint8_t> bytes, const minihost::Limits& limits) {
    return guarded("upload", [&] { return decodeUnguarded(bytes, limits); });
}

bool canWrite(const std::string& path) {
    if (fs::path(path).extension().empty()) {
        return false;
    }
    auto out = ImageOutput::create(path);
    OIIO::geterror(); // clear what a failed lookup left
    return out != nullptr;
}

Status writeImage(const std::string& path, const minihost::Image& image,
                  const WriteOptions& options) {
    if (image.empty()) {
        return fail(ErrorKind::WriteFailed, path + ": nothing to write");
    }
    auto out = ImageOutput::create(path);
    if (!out) {
        OIIO::geterror();
        return fail(ErrorKind::WriteFailed, path +
                                                ": no image format is known for the extension \"" +
                                                fs::path(path).extension().string() + "\"");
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
    if (Status e = encode(*out, tmp.temporaryPath(), image, options, path); !e.ok()) {
        out.reset(); // before the proxy it may still hold
        return e;
    }
    out.reset();
    proxy.reset();
    if (stream && std::fclose(stream.release()) != 0) {
        return fail(ErrorKind::WriteFailed, path + ": cannot write: " + std::strerror(errno));
    }
    if (options.cancel && options.cancel->load()) {
        return fail(ErrorKind::Cancelled, path + ": cancelled, not written");
    }
    if (!tmp.commit()) {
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
    std::vector<uint8_t> bytes;
    OIIO::Filesystem::IOVecOutput vec(bytes);
    auto out = ImageOutput::create(name, &vec);
    if (!out) {
        OIIO::geterror();
        return fail(ErrorKind::WriteFailed,
                    "encode: no image format is known for \"" + std::string(extension) + "\"");
    }
    if (!out->supports("ioproxy")) {
        return fail(ErrorKind::WriteFailed,
                    "encode: " + std::string(extension) + " cannot be written to memory");
    }
    if (Status e = encode(*out, name, image, options, "encode"); !e.ok()) {
        return e;
    }
    return bytes;
}

} // namespace obs::imageio

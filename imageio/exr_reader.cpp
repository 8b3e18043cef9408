/*
 * Reads an OpenEXR file into an 8-bit sRGB layer with straight alpha, keeping the linear samples
 * and their range on request. readExr opens the file, settles the colour space and calls decode,
 * which checks the header and the memory needed before it allocates. Pixels then go through in
 * bands: the library fills float planes, and the pool's workers divide by alpha, convert and store
 * them. exrSize stops after the same header checks. Library exceptions are turned into a Corrupt
 * status.
 */
#include "exr_reader.h"

#include <ImfChannelList.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfIntAttribute.h>
#include <ImfStringAttribute.h>
#include <ImfTileDescriptionAttribute.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "builtin_colour.h"
#include "deep_samples.h"
#include "exr_names.h"
#include "exr_stream.h"
#include "failures.h"
#include "metadata.h"

namespace obs::imageio::detail {
namespace {

using minihost::Result;
using minihost::Status;

constexpr int kBandRows = 64; // rows between two looks at the cancel flag

int channelCount(const Imf::ChannelList& list) {
    int n = 0;
    for (auto i = list.begin(); i != list.end(); ++i) {
        ++n;
    }
    return n;
}

// Which of the file's channels make the layer, as the image module chose them: R, G and B (or
// Y for grey, else the first others by name) and A; alpha is the last of 2 or 4 unnamed ones.
struct Channels {
    std::string colour[3];
    std::string alpha; // "": opaque
    std::vector<std::string> leftOut;
    int count = 0;
    bool floats = false; // some channel is 32-bit (float or uint)
};

// Lists the channels that are neither alpha nor colour, in the file's order. A grey channel is in
// `colour` three times but is still matched by name.
Channels withLeftOut(Channels c, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        if (n != c.alpha &&
            std::find(std::begin(c.colour), std::end(c.colour), n) == std::end(c.colour)) {
            c.leftOut.push_back(n);
        }
    }
    return c;
}

// The list is iterated in name order, so "first" and "last" here go by name. It must not be empty,
// since names.front() is used below; decode makes sure with headerProblem.
Channels channelsOf(const Imf::ChannelList& list) {
    std::vector<std::string> names;
    Channels c;
    for (auto i = list.begin(); i != list.end(); ++i) {
        names.emplace_back(i.name());
        // UINT counts as 32-bit along with FLOAT, so one such channel makes the whole layer Float,
        // even if the layer leaves that channel out.
        c.floats = c.floats || i.channel().type != Imf::HALF;
    }
    c.count = int(names.size());
    auto has = [&](const char* n) { return list.findChannel(n) != nullptr; };
    if (has("A")) {
        c.alpha = "A";
    } else if (c.count == 2 || c.count == 4) {
        // Channels U and V alone make V the alpha and U the grey.
        c.alpha = names.back();
    }
    if (has("R") && has("G") && has("B")) {
        c.colour[0] = "R", c.colour[1] = "G", c.colour[2] = "B";
        return withLeftOut(c, names);
    }
    std::vector<std::string> others;
    if (has("Y")) {
        others.push_back("Y");
    }
    for (const auto& n : names) {
        if (n != c.alpha && n != "Y") {
            others.push_back(n);
        }
    }
    // With fewer than three colour channels the first is repeated as grey. When nothing but alpha
    // is present, as in a file with the single channel A, that channel serves as grey too.
    if (others.size() < 3) {
        const std::string grey = others.empty() ? names.front() : others.front();
        c.colour[0] = c.colour[1] = c.colour[2] = grey;
    } else {
        std::copy(others.begin(), others.begin() + 3, c.colour);
    }
    return withLeftOut(c, names);
}

// The rows of one chunk, as its compression stores them.
int64_t chunkRows(Imf::Compression c) {
    switch (c) {
    case Imf::ZIP_COMPRESSION:
        return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::PXR24_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
        return 32;
    case Imf::DWAB_COMPRESSION:
        return 256;
    default:
        return 1;
    }
}

// The decoder's buffers as the image module counted them: a band of float samples and the
// straight copy, and the rows of one chunk (or one row of tiles) held twice as stored.
uint64_t decoderBytes(const Imf::Header& header, int64_t w, int64_t h, int64_t bandRows) {
    uint64_t pixelBytes = 0;
    for (auto i = header.channels().begin(); i != header.channels().end(); ++i) {
        pixelBytes += i.channel().type == Imf::HALF ? 2 : 4;
    }
    const int nch = channelCount(header.channels());
    // Each channel is counted as a 4-byte float, plus 16 bytes a pixel for the straight copy. Four
    // half channels, 1920 pixels wide with 64 band rows, make 1920 * 64 * 32 = 3932160 bytes; ZIP
    // chunks add 2 * 16 * 1920 * 8 = 491520.
    const uint64_t band = uint64_t(w) * uint64_t(bandRows) * (uint64_t(nch) * 4u + 16u);
    // A chunk has no more rows than the image, so a small image is not charged for a full one.
    double rows = double(std::clamp<int64_t>(chunkRows(header.compression()), 1, h));
    double width = double(w), tables = 0;
    if (header.hasTileDescription()) {
        const Imf::TileDescription& t = header.tileDescription();
        // Tiles are counted whole: a width of 100 with 64-pixel tiles is 2 across and 128 pixels
        // held. The tables add 16 bytes for each tile.
        const double across = std::ceil(double(w) / t.xSize);
        rows = t.ySize;
        width = across * t.xSize;
        tables = across * std::ceil(double(h) / t.ySize) * 16;
    }
    // Held as doubles, so a side the walk let by cannot wrap the sum; NaN counts as beyond.
    const double held = 2 * rows * width * double(pixelBytes) + tables;
    return band + (held < 1e18 ? uint64_t(held) : uint64_t(1e18));
}

Metadata metadataOf(const Imf::Header& header) {
    Metadata m;
    for (auto i = header.begin(); i != header.end(); ++i) {
        const std::string name = ourName(i.name());
        // The structural test takes the file's name for the attribute and the carried test takes
        // the module's, so both names are needed here.
        if (isStructural(i.name()) || !carried(name)) {
            continue;
        }
        const Imf::Attribute& a = i.attribute();
        // Only string, float and int attributes are kept; other types match no cast and are passed
        // over.
        if (auto* s = dynamic_cast<const Imf::StringAttribute*>(&a)) {
            m.setText(name, s->value());
        } else if (auto* f = dynamic_cast<const Imf::FloatAttribute*>(&a)) {
            // Every header has an aspect; square pixels say nothing another format must keep.
            if (name != "PixelAspectRatio" || f->value() != 1.0f) {
                m.setFloat(name, f->value());
            }
        } else if (auto* n = dynamic_cast<const Imf::IntAttribute*>(&a)) {
            // The int is kept as its raw bytes in native order, the form the OpenEXR writer copies
            // back out.
            std::string bytes(sizeof(int32_t), '\0');
            const int32_t v = n->value();
            std::memcpy(bytes.data(), &v, sizeof v);
            m.attributes.push_back({name, "int", 1, std::move(bytes)});
        }
    }
    return m;
}

std::string tagOf(const Imf::Header& header) {
    // A file without the tag, or with one that is not a string, counts as linear.
    const auto* tag = header.findTypedAttribute<Imf::StringAttribute>("oiio:ColorSpace");
    return tag ? tag->value() : "linear";
}

uint8_t toByte(float v) {
    // Written as a negated test so that NaN gives 0 as well. Above it 0.5 gives 127.5, which
    // rounds to 128.
    if (!(v > 0.0f)) {
        return 0;
    }
    return v >= 1.0f ? 255 : static_cast<uint8_t>(std::lround(v * 255.0f));
}

// The planes of one band: one float plane for each distinct channel the layer takes.
struct Band {
    // The planes are reused from band to band. The frame buffer holds raw pointers into them, so
    // none may be resized between frameBuffer and readPixels.
    std::map<std::string, std::vector<float>> planes;
    int64_t width = 0;
};

void frameBuffer(Band& band, const Channels& ch, int32_t x0, int32_t y0, int rows,
                 Imf::FrameBuffer& fb) {
    const Imath::Box2i window({x0, y0}, {int32_t(x0 + band.width - 1), y0 + rows - 1});
    for (const std::string* n : {&ch.colour[0], &ch.colour[1], &ch.colour[2], &ch.alpha}) {
        // A grey file names the same channel three times but needs one plane; an empty name means
        // there is no alpha to read.
        if (n->empty() || fb.findSlice(*n) != nullptr) {
            continue;
        }
        auto& plane = band.planes[*n];
        plane.resize(size_t(band.width) * size_t(rows));
        // Asking for FLOAT makes the library convert half and uint samples while reading, so the
        // code after this handles a single type. The window is in the file's coordinates, which
        // may start below zero.
        fb.insert(*n, Imf::Slice::Make(Imf::FLOAT, plane.data(), window));
    }
}

void convertRows(const float* const c[3], const float* a, int64_t width, int r0, int r1,
                 const Colour& colour, minihost::Image& image, int y, DeepSamples& deep);

// One band of premultiplied samples into straight-alpha pixels, converted to sRGB from `from`,
// its rows shared out on the pool: the curve costs more than the decoding.
void convertBand(const Band& band, const Channels& ch, int rows, const Colour& colour,
                 minihost::Image& image, int y, DeepSamples& deep,
                 minihost::imaging::ThreadPool& pool) {
    // at() relies on frameBuffer having run with the same channels, which made a plane for each
    // name. Grey gives three equal pointers.
    const float* c[3] = {band.planes.at(ch.colour[0]).data(), band.planes.at(ch.colour[1]).data(),
                         band.planes.at(ch.colour[2]).data()};
    const float* a = ch.alpha.empty() ? nullptr : band.planes.at(ch.alpha).data();
    // Each row falls in exactly one part, so workers never write the same pixels. With 64 rows and
    // 6 threads, part 1 takes rows 10 to 20.
    const int64_t parts = std::min<int64_t>(rows, int64_t(pool.threads()));
    pool.run(parts, [&](int64_t part) {
        convertRows(c, a, band.width, int(rows * part / parts), int(rows * (part + 1) / parts),
                    colour, image, y, deep);
    });
}

void convertRows(const float* const c[3], const float* a, int64_t width, int r0, int r1,
                 const Colour& colour, minihost::Image& image, int y, DeepSamples& deep) {
    // Each part gathers its own range and merges it once at the end, so the lock is not taken for
    // every pixel.
    SampleRange range;
    for (int r = r0; r < r1; ++r) {
        Pixel8* dst = image.row(y + r);
        for (int64_t x = 0; x < width; ++x) {
            // r counts rows within the band, which index the planes; y + r is the row in the
            // image.
            const size_t i = size_t(r) * size_t(width) + size_t(x);
            const float alpha = a ? std::clamp(a[i], 0.0f, 1.0f) : 1.0f;
            float rgb[3];
            for (int k = 0; k < 3; ++k) {
                const float v = c[k][i];
                // OpenEXR stores colour multiplied by alpha: 0.25 at alpha 0.5 becomes 0.5. Zero
                // alpha gives black instead of a division by zero, and without an alpha channel
                // the value is taken as it is.
                rgb[k] = a ? (alpha > 0.0f ? v / alpha : 0.0f) : v;
            }
            // Copied before apply changes rgb in place, because put needs the values in the file's
            // space as well as the sRGB ones.
            const float file[3] = {rgb[0], rgb[1], rgb[2]};
            colour.apply(rgb);
            dst[x] = Pixel8{toByte(alpha), toByte(rgb[0]), toByte(rgb[1]), toByte(rgb[2])};
            // put gets the alpha as stored, not the clamped one, so the range shows values outside
            // 0 to 1.
            deep.put(int32_t(x), y + r, file, a ? a[i] : 1.0f, rgb, colour, range);
        }
    }
    deep.add(range);
}

Status corrupt(const std::string& name, const std::string& why) {
    return fail(ErrorKind::Corrupt, name + ": truncated or corrupt OpenEXR (" + oneLine(why) + ")");
}

// What the header says that no layer can be made of, as the walk says it.
Status headerProblem(const Imf::Header& header, const std::string& name,
                     const minihost::Limits& limits) {
    const Imath::Box2i& d = header.dataWindow();
    // The window is checked first, as the sizes decode and exrSize work out come from it.
    if (Status e = windowProblem(name, d.min.x, d.min.y, d.max.x, d.max.y, limits); !e.ok()) {
        return e;
    }
    const int n = channelCount(header.channels());
    if (n < 1) {
        return fail(ErrorKind::Corrupt, name + ": the image has no channels");
    }
    if (n > kMaxChannels) {
        return channelProblem(name, "OpenEXR", n);
    }
    return Status::success();
}

Result<Layer> decode(Imf::InputFile& file, const std::string& name, const minihost::Limits& limits,
                     const ReadOptions& options, const Colour& colour,
                     minihost::imaging::ThreadPool& pool) {
    const Imf::Header& header = file.header();
    if (Status e = headerProblem(header, name, limits); !e.ok()) {
        return e;
    }
    const Imath::Box2i& d = header.dataWindow();
    // Widened before subtracting, so distant corners cannot overflow 32 bits. Both ends belong to
    // the window: -10 to 1909 is 1920 pixels.
    const int64_t w = int64_t(d.max.x) - d.min.x + 1, h = int64_t(d.max.y) - d.min.y + 1;
    const int64_t bandRows = std::min<int64_t>(h, kBandRows);
    const Channels ch = channelsOf(header.channels());
    const Depth depth = ch.floats ? Depth::Float : Depth::Half;
    const uint64_t kept = keptBytes(options.keepLinear, depth, w, h);
    // The decoder's buffers and the kept samples are counted together before the image or any
    // plane is allocated, so a file over the limits fails early.
    if (Status e = scratchProblem(name, w, h, decoderBytes(header, w, h, bandRows) + kept,
                                  scratchNamed(kept), limits);
        !e.ok()) {
        return e;
    }
    auto img = minihost::Image::create(int32_t(w), int32_t(h), limits);
    if (!img) {
        return fail(ErrorKind::TooLarge, name + ": " + img.status().message);
    }
    DeepSamples deep(options.keepLinear, depth, int32_t(w), int32_t(h));
    Band band;
    band.width = w;
    for (int64_t y = 0; y < h; y += bandRows) {
        // The flag is read once a band, so a cancel waits for at most 64 rows; what was decoded so
        // far is dropped.
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
            return fail(ErrorKind::Cancelled, name + ": reading interrupted");
        }
        // The last band may be shorter: 150 rows go as 64, 64 and 22.
        const int rows = int(std::min<int64_t>(bandRows, h - y));
        // The library counts rows from the data window's top, while the image counts from 0, so y0
        // goes to the library and y to convertBand.
        const int32_t y0 = int32_t(d.min.y + y);
        Imf::FrameBuffer fb;
        frameBuffer(band, ch, d.min.x, y0, rows, fb);
        try {
            file.setFrameBuffer(fb);
            file.readPixels(y0, y0 + rows - 1);
        } catch (const std::exception& e) {
            // Caught here and not only in readExr, so that the message says it was the pixels that
            // failed and not the header.
            return corrupt(name, std::string("the pixels do not decode: ") + e.what());
        }
        convertBand(band, ch, rows, colour, *img, int(y), deep, pool);
    }
    Layer layer;
    layer.image = std::move(*img);
    // The data window's corner becomes the layer's offset, so an image cropped within its display
    // window keeps its place.
    layer.offsetX = d.min.x;
    layer.offsetY = d.min.y;
    layer.format = "openexr";
    layer.depth = depth;
    // Comes after the last band, because it moves the linear samples out of `deep`.
    deep.into(layer);
    // Opaque means that there is no alpha channel; one that is 1 throughout does not count.
    layer.opaque = ch.alpha.empty();
    layer.leftOut = ch.leftOut;
    setLayerColour(layer, colour.space, colour.converts(), metadataOf(header));
    return layer;
}

// The constructor reads the header and throws on a bad one. The file goes on reading through
// `stream`, so the stream must outlive the returned pointer; callers declare it first.
Result<std::unique_ptr<Imf::InputFile>> open(SourceStream& stream, const std::string& name) {
    try {
        return std::make_unique<Imf::InputFile>(stream, Imf::globalThreadCount());
    } catch (const std::exception& e) {
        return corrupt(name, e.what());
    }
}

} // namespace

Result<Layer> readExr(Source& source, const std::string& name, const minihost::Limits& limits,
                      const ReadOptions& options, bool& declined) {
    // Stays false on every path: this reader either returns a layer or fails.
    declined = false;
    SourceStream stream(source, name);
    auto file = open(stream, name);
    if (!file) {
        return file.status();
    }
    // A space the caller names comes before the file's own tag, and readColour is told which of
    // the two it was given.
    const std::string given =
        !options.colorspace.empty() ? options.colorspace : tagOf((*file)->header());
    auto colour = readColour(name, given, !options.colorspace.empty(), "linear");
    // The colour is settled before decoding, so a space that cannot be used fails without reading
    // the pixels.
    if (!colour) {
        return colour.status();
    }
    // Covers what the try around readPixels does not, such as a throw while the header's
    // attributes are read.
    try {
        return decode(**file, name, limits, options, *colour, writerPool());
    } catch (const std::exception& e) {
        return corrupt(name, e.what());
    }
}

Result<ImageSize> exrSize(Source& source, const std::string& name, const minihost::Limits& limits) {
    SourceStream stream(source, name);
    auto file = open(stream, name);
    if (!file) {
        return file.status();
    }
    const Imf::Header& header = (*file)->header();
    // The same checks as decode makes, so a header that decode would refuse yields its error here
    // and not a size.
    if (Status e = headerProblem(header, name, limits); !e.ok()) {
        return e;
    }
    const Imath::Box2i& d = header.dataWindow();
    return ImageSize{d.max.x - d.min.x + 1, d.max.y - d.min.y + 1};
}

} // namespace obs::imageio::detail

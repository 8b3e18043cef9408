/*
 * Decodes the first directory of a TIFF into a Layer of 8-bit pixels with its text metadata,
 * position and colour space, and passes the unrounded samples to DeepSamples on the way.
 * openChecked turns the tags into a Header, and readTiff then either declines the layout or goes
 * on to decode. There the memory is checked before anything large is allocated, and rows arrive
 * from Blocks, or from libtiff's RGBA interface for YCbCr, to meet again in convertRows. Two
 * headers travel together: h describes the samples as stored, x as they stand after expansion, and
 * each row buffer must be read with the one that matches it.
 */
#include "tiff_reader.h"

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "builtin_colour.h"
#include "deep_samples.h"
#include "exif.h"
#include "failures.h"
#include "iptc.h"
#include "metadata.h"
#include "tiff_io.h"
#include "tiff_layout.h"

namespace obs::imageio::detail {
namespace {

using minihost::Result;
using minihost::Status;

// Also the height of a band on the RGBA path and in the memory estimates, so a change here moves
// both the delay before a cancel is noticed and the scratch size that is reckoned.
constexpr int kBandRows = 64; // rows between two looks at the cancel flag

// The initial values matter: TIFFGetField leaves its argument untouched when a tag is absent, so a
// missing width or height stays 0 and a missing Exif pointer stays 0.
struct Header {
    uint32_t width = 0, height = 0;
    uint16_t spp = 1, bits = 8, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_RGB;
    uint16_t planar = PLANARCONFIG_CONTIG;
    bool tiled = false;
    uint32_t tileWidth = 0, tileHeight = 0, rowsPerStrip = 0;
    int alpha = -1;          // the channel of alpha, -1: opaque
    bool associated = false; // the colour is premultiplied by it
    TiffLayout layout = TiffLayout::Plain;
    uint16_t inkset = INKSET_CMYK;
    uint64_t exifAt = 0; // the Exif directory, 0 for none
};

// What the photometric tag asks of the samples before they are colour. JPEG's YCbCr is made RGB
// by the library as it decodes.
TiffLayout layoutOf(TIFF* t, Header& h) {
    // Needs h.photometric and h.bits to be filled in already, which is why headerOf calls this
    // after reading them.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    switch (h.photometric) {
    case PHOTOMETRIC_YCBCR:
        if (compression == COMPRESSION_JPEG &&
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
            // The rewritten photometric keeps the rest of the reader consistent: readsLayout sees
            // RGB, and the blocks come out as ordinary RGB samples. If the library refuses the
            // colour mode, the file falls through to the YCbCr path instead.
            h.photometric = PHOTOMETRIC_RGB;
            return TiffLayout::Plain;
        }
        return TiffLayout::Ycc;
    case PHOTOMETRIC_PALETTE:
        return TiffLayout::Palette;
    case PHOTOMETRIC_SEPARATED:
        return TiffLayout::Ink;
    case PHOTOMETRIC_MINISWHITE:
        return TiffLayout::Grey;
    case PHOTOMETRIC_MINISBLACK:
        // Grey of 1, 2 or 4 bits has to be widened and scaled first; from 8 bits up the samples
        // can be used as they are.
        return h.bits < 8 ? TiffLayout::Grey : TiffLayout::Plain;
    default:
        return TiffLayout::Plain;
    }
}

// Runs before any check of the sizes or channels, so nothing here may assume sane values. The
// caller checks them afterwards.
Header headerOf(TIFF* t) {
    Header h;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &h.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &h.spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &h.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &h.format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &h.planar);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &h.photometric)) {
        // With no photometric tag the channel count decides: three or more are taken as RGB, one
        // or two as grey.
        h.photometric = h.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    h.layout = layoutOf(t, h);
    h.tiled = TIFFIsTiled(t) != 0;
    if (h.tiled) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &h.tileWidth);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &h.tileHeight);
    } else {
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &h.rowsPerStrip);
        // The tag's default is the largest 32-bit number, meaning one strip for the whole image.
        // Clamping to the height keeps the buffer sizes and the row arithmetic in range, and the
        // floor of 1 makes the block loop advance. The inner max keeps the bounds in order when
        // the height is 0.
        h.rowsPerStrip = std::clamp<uint32_t>(h.rowsPerStrip, 1, std::max<uint32_t>(h.height, 1));
    }
    uint16_t extras = 0;
    uint16_t* info = nullptr;
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extras, &info) && extras > 0) {
        // Extra samples come last in a pixel. With 5 samples of which 2 are extra, the first extra
        // is channel 3, and an alpha listed second is channel 4. The loop stops at the first alpha
        // found, so a later one stays an ordinary channel.
        const int first = int(h.spp) - int(extras);
        for (int i = 0; i < extras && h.alpha < 0; ++i) {
            if (info[i] == EXTRASAMPLE_ASSOCALPHA || info[i] == EXTRASAMPLE_UNASSALPHA) {
                h.alpha = first + i;
                h.associated = info[i] == EXTRASAMPLE_ASSOCALPHA;
            }
        }
    }
    // An unnamed fourth (or second) channel is alpha, premultiplied, as the module took it.
    if (h.alpha < 0 && (h.spp == 2 || h.spp == 4) && h.layout != TiffLayout::Ink) {
        // Separated images are kept out of this because their fourth channel is an ink, not
        // coverage.
        h.alpha = h.spp - 1;
        h.associated = true;
    }
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &h.inkset);
    TIFFGetField(t, TIFFTAG_EXIFIFD, &h.exifAt);
    return h;
}

// The layouts read here: grey or RGB of 8, 16 or 32-bit integers, signed or not, or 16 or 32-bit
// floats; grey of fewer bits, palettes of up to 8 and CMYK or YCbCr of 8.
bool readsLayout(const Header& h) {
    // Sample format and bit depth are tested together, as the same width can be an integer or a
    // float: 32 bits passes as either, 8 bits as an integer alone.
    const bool ints = (h.format == SAMPLEFORMAT_UINT || h.format == SAMPLEFORMAT_INT) &&
                      (h.bits == 8 || h.bits == 16 || h.bits == 32);
    const bool floats = h.format == SAMPLEFORMAT_IEEEFP && (h.bits == 16 || h.bits == 32);
    const bool small =
        h.format == SAMPLEFORMAT_UINT && (h.bits == 1 || h.bits == 2 || h.bits == 4 || h.bits == 8);
    switch (h.layout) {
    case TiffLayout::Plain:
        // layoutOf also gives Plain to photometrics it has no case for, such as Lab, so the
        // photometric is tested again here to turn those away.
        return (h.photometric == PHOTOMETRIC_MINISBLACK ||
                (h.photometric == PHOTOMETRIC_RGB && h.spp >= 3)) &&
               (ints || floats);
    case TiffLayout::Grey:
        // Min-is-white grey of 16 bits lands here and is refused, since the expansion takes
        // samples of 8 bits or fewer. The second channel allowed is an alpha.
        return small && h.spp <= 2;
    case TiffLayout::Palette:
        return small && h.spp == 1;
    case TiffLayout::Ink:
        return h.format == SAMPLEFORMAT_UINT && h.bits == 8 && h.spp >= 4 &&
               h.inkset == INKSET_CMYK;
    case TiffLayout::Ycc:
        // JPEG YCbCr normally does not get here, having been relabelled as RGB by layoutOf; this
        // is for the other compressions.
        return h.format == SAMPLEFORMAT_UINT && h.bits == 8 && h.spp == 3;
    }
    return false;
}

// The depth of the file's own samples, so it is asked of h and not of the expanded header. 1, 2
// and 4-bit samples count as Uint8.
Depth depthOf(const Header& h) {
    if (h.format == SAMPLEFORMAT_IEEEFP) {
        return h.bits == 16 ? Depth::Half : Depth::Float;
    }
    return h.bits >= 16 ? Depth::Uint16 : Depth::Uint8; // 32-bit integers: the nearest we keep
}

// An absent tag adds no entry, so the metadata does not tell a missing tag from one that could not
// be fetched.
void text(TIFF* t, uint32_t tag, const char* name, Metadata& m) {
    const char* value = nullptr;
    if (TIFFGetField(t, tag, &value) && value != nullptr) {
        m.setText(name, value);
    }
}

// The position in pixels: libtiff's is in the resolution's units.
void positionOf(TIFF* t, Layer& layer) {
    // When one of the two tags is present the other coordinate stays 0; when neither is, the layer
    // keeps its default offset.
    float x = 0, y = 0, xres = 1, yres = 1;
    const bool hasX = TIFFGetField(t, TIFFTAG_XPOSITION, &x) != 0;
    const bool hasY = TIFFGetField(t, TIFFTAG_YPOSITION, &y) != 0;
    if (!hasX && !hasY) {
        return;
    }
    // Written as a negated comparison so that a NaN resolution, as well as zero or a negative one,
    // falls back to 1 and the position is then taken as pixels.
    if (!TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres) || !(xres > 0)) {
        xres = 1;
    }
    if (!TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres) || !(yres > 0)) {
        yres = 1;
    }
    // An X position of 2 at 300 pixels per unit gives an offset of 600. The clamp to 2^30 either
    // way keeps the cast to int32_t in range and leaves headroom for later sums.
    layer.offsetX = int32_t(std::clamp(std::lround(x * xres), -(1L << 30), 1L << 30));
    layer.offsetY = int32_t(std::clamp(std::lround(y * yres), -(1L << 30), 1L << 30));
}

Metadata metadataOf(TIFF* t) {
    Metadata m;
    text(t, TIFFTAG_ARTIST, "Artist", m);
    text(t, TIFFTAG_IMAGEDESCRIPTION, "ImageDescription", m);
    text(t, TIFFTAG_COPYRIGHT, "Copyright", m);
    text(t, TIFFTAG_DATETIME, "DateTime", m);
    text(t, TIFFTAG_DOCUMENTNAME, "DocumentName", m);
    text(t, TIFFTAG_MAKE, "Make", m);
    text(t, TIFFTAG_MODEL, "Model", m);
    text(t, TIFFTAG_HOSTCOMPUTER, "HostComputer", m);
    text(t, TIFFTAG_PAGENAME, "PageName", m);
    float xres = 0, yres = 0;
    // Both resolutions must be there, or neither they nor the unit are recorded.
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres) &&
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres)) {
        m.setFloat("XResolution", xres);
        m.setFloat("YResolution", yres);
        uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
        m.setText("ResolutionUnit", unit == RESUNIT_CENTIMETER ? "cm"
                                    : unit == RESUNIT_NONE     ? "none"
                                                               : "in");
    }
    uint32_t count = 0;
    void* records = nullptr;
    if (TIFFGetField(t, TIFFTAG_RICHTIFFIPTC, &count, &records) && records != nullptr) {
        iptcText({static_cast<const char*>(records), count}, m);
    }
    uint32_t size = 0;
    void* profile = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &size, &profile) && size > 0 && profile != nullptr) {
        const char* p = static_cast<const char*>(profile);
        // The value is built from a pointer pair, not a C string, because a profile is binary and
        // holds zero bytes that would cut it short.
        m.attributes.push_back(
            {"ICCProfile", "uint8[" + std::to_string(size) + "]", 1, std::string(p, p + size)});
    }
    return m;
}

// The decoder's buffers as the image module counted them: a band of samples (floats where they
// are converted), and one strip (or one row of tiles) held twice as stored.
uint64_t decoderBytes(const Header& h, bool is8) {
    // Divides by the tile sides, so a tiled header with a zero side must have been declined before
    // this is called.
    const int64_t w = h.width, ht = h.height;
    // The band is rounded up to whole rows of tiles: 48-row tiles give 48 * 2 = 96 rows, 256-row
    // tiles give 256. Strips use 64 rows, or the height if that is less.
    const int64_t bandRows = std::min<int64_t>(
        ht, h.tiled ? int64_t(h.tileHeight) * ((kBandRows + h.tileHeight - 1) / h.tileHeight)
                    : kBandRows);
    const uint64_t bandSamples = uint64_t(w) * uint64_t(bandRows) * h.spp;
    // 8-bit samples cost a byte each. Otherwise each is a 4-byte float, and every pixel costs 16
    // bytes more: 1000 columns by 64 rows of RGB come to 768000 + 1024000 bytes.
    const uint64_t band = bandSamples * (is8 ? 1u : 4u) + (is8 ? 0u : uint64_t(w) * bandRows * 16u);
    const double across = h.tiled ? std::ceil(double(w) / h.tileWidth) : 1.0;
    const double rows = h.tiled ? double(h.tileHeight) : double(h.rowsPerStrip);
    const double width = h.tiled ? across * h.tileWidth : double(w);
    const double tables = h.tiled ? across * std::ceil(double(ht) / h.tileHeight) * 16 : 0;
    const double pixelBytes = double(h.spp) * h.bits / 8;
    // Worked out in double and capped at 1e18, because huge sides could overflow integer products,
    // and casting a double beyond the range of uint64_t is undefined.
    return band + uint64_t(std::min(2 * rows * width * pixelBytes + tables, 1e18));
}

// What the layouts that are not yet colour hold beside: a block's samples a byte each and as
// colour, or the RGBA interface's band twice.
uint64_t expansionBytes(const Header& h, const Header& x) {
    if (h.layout == TiffLayout::Plain) {
        return 0;
    }
    if (h.layout == TiffLayout::Ycc) {
        // RGBA is 4 bytes a pixel, and the band is counted twice: 1000 columns by 64 rows make
        // 512000 bytes.
        return uint64_t(h.width) * std::min<uint32_t>(h.height, kBandRows) * 8;
    }
    const double rows = h.tiled ? double(h.tileHeight) : double(h.rowsPerStrip);
    const double width =
        h.tiled ? std::ceil(double(h.width) / h.tileWidth) * h.tileWidth : double(h.width);
    // A pixel costs one byte for each sample before expansion and one for each after, so one
    // palette index that becomes three colours counts as 4 bytes.
    return uint64_t(std::min(rows * width * (h.spp + x.spp), 1e18));
}

// Reads the file's blocks (strips, or rows of tiles) into rows of interleaved samples.
class Blocks {
public:
    // Keeps a reference to the header, which must outlive this object. Samples under 8 bits count
    // as one byte because they are unpacked to a byte each before they reach scatter. With
    // separate planes a stored block holds one channel, otherwise all of them.
    Blocks(TIFF* t, const Header& h)
        : t_(t), h_(h), sampleBytes_(h.bits < 8 ? 1 : h.bits / 8),
          perPlane_(h.planar == PLANARCONFIG_SEPARATE ? 1 : h.spp),
          blockRows_(h.tiled ? h.tileHeight : h.rowsPerStrip) {}

    uint32_t blockRows() const { return blockRows_; }

    // The rows of block `b` (from row b * blockRows()) into `rows`, each of width * spp samples.
    bool read(uint32_t b, std::vector<uint8_t>& rows, std::string& why) {
        // Block b must start inside the image; past the end, height - y0 would wrap around. The
        // last block is cut to the rows left: 100 rows in strips of 64 give 64 and then 36.
        const uint32_t y0 = b * blockRows_;
        const uint32_t n = std::min(blockRows_, h_.height - y0);
        const size_t pixel = size_t(h_.spp) * sampleBytes_;
        rows.resize(size_t(n) * h_.width * pixel);
        const uint16_t planes = h_.planar == PLANARCONFIG_SEPARATE ? h_.spp : 1;
        // Each pass decodes one plane into block_ and scatters it into its channel's place, so
        // rows is complete only after the last plane. On failure it holds a partial result that
        // must not be used.
        for (uint16_t p = 0; p < planes; ++p) {
            if (!(h_.tiled ? readTileRow(y0, p) : readStrip(b, p))) {
                why = "the pixels do not decode";
                return false;
            }
            scatter(n, p, rows);
        }
        return true;
    }

private:
    bool readStrip(uint32_t b, uint16_t plane) {
        // libtiff numbers the strips of separate planes one plane after another and counts them
        // all. With 30 strips and 3 planes there are 10 to a plane, and block 2 of plane 1 is
        // strip 12.
        const uint32_t strips =
            TIFFNumberOfStrips(t_) / (h_.planar == PLANARCONFIG_SEPARATE ? h_.spp : 1);
        const tmsize_t size = TIFFStripSize(t_);
        // Packed samples are decoded into their own buffer, as unpacking makes them larger and
        // cannot be done in place here.
        std::vector<uint8_t>& into = h_.bits < 8 ? packed_ : block_;
        into.resize(size_t(size));
        blockWidth_ = h_.width;
        if (TIFFReadEncodedStrip(t_, b + uint32_t(plane) * strips, into.data(), size) < 0) {
            return false;
        }
        if (h_.bits < 8) {
            // The last strip may hold fewer rows than the others, so only those inside the image
            // are unpacked.
            const uint32_t rows = std::min(blockRows_, h_.height - b * blockRows_);
            block_.resize(size_t(rows) * h_.width * perPlane_);
            unpackBits(packed_.data(), rows, h_.width * perPlane_, h_.bits, block_.data());
        }
        return true;
    }

    bool readTileRow(uint32_t y0, uint16_t plane) {
        const tmsize_t size = TIFFTileSize(t_);
        // Rounded up to whole tiles: 1000 columns in 256-wide tiles need 4 tiles and a blockWidth_
        // of 1024. Tiles at the edges are stored full size, and scatter drops the 24 columns and
        // any rows beyond the image.
        const uint32_t across = (h_.width + h_.tileWidth - 1) / h_.tileWidth;
        blockWidth_ = across * h_.tileWidth;
        const size_t pixel = size_t(perPlane_) * sampleBytes_;
        block_.resize(size_t(blockWidth_) * h_.tileHeight * pixel);
        // From 8 bits up the tile is decoded straight into tile_; below that it goes through
        // packed_. Either way the copy below finds byte-sized or larger samples in tile_.
        std::vector<uint8_t>& into = h_.bits < 8 ? packed_ : tile_;
        into.resize(size_t(size));
        for (uint32_t i = 0; i < across; ++i) {
            const ttile_t tile = TIFFComputeTile(t_, i * h_.tileWidth, y0, 0, plane);
            if (TIFFReadEncodedTile(t_, tile, into.data(), size) < 0) {
                return false;
            }
            if (h_.bits < 8) {
                tile_.resize(size_t(h_.tileHeight) * h_.tileWidth * perPlane_);
                unpackBits(packed_.data(), h_.tileHeight, h_.tileWidth * perPlane_, h_.bits,
                           tile_.data());
            }
            const size_t tileRow = size_t(h_.tileWidth) * pixel;
            for (uint32_t r = 0; r < h_.tileHeight; ++r) {
                // Places row r of tile i beside its neighbours, so that block_ ends up as one wide
                // strip that scatter can treat like any other.
                std::memcpy(block_.data() +
                                (size_t(r) * blockWidth_ + size_t(i) * h_.tileWidth) * pixel,
                            tile_.data() + r * tileRow, tileRow);
            }
        }
        return true;
    }

    // Copies the image's own columns out of block_, whose rows are blockWidth_ wide, into rows
    // that are exactly the image's width. Relies on blockWidth_ as set by the read just before.
    void scatter(uint32_t n, uint16_t plane, std::vector<uint8_t>& rows) const {
        const size_t in = size_t(perPlane_) * sampleBytes_, out = size_t(h_.spp) * sampleBytes_;
        for (uint32_t r = 0; r < n; ++r) {
            const uint8_t* src = block_.data() + size_t(r) * blockWidth_ * in;
            uint8_t* dst = rows.data() + size_t(r) * h_.width * out + size_t(plane) * sampleBytes_;
            // The block already has all the channels side by side, which is also true of a
            // separate-plane file with a single channel.
            if (perPlane_ == h_.spp) {
                std::memcpy(dst, src, size_t(h_.width) * out);
                continue;
            }
            for (uint32_t x = 0; x < h_.width; ++x) {
                // Steps over the other channels in the output: for plane 1 of 16-bit RGB the
                // samples land at bytes 2, 8 and 14 of a row.
                std::memcpy(dst + x * out, src + x * in, sampleBytes_);
            }
        }
    }

    TIFF* t_;
    const Header& h_;
    const size_t sampleBytes_;
    const uint16_t perPlane_;
    const uint32_t blockRows_;
    // Set by each strip or tile read, in pixels. The buffers below are members so that their
    // memory is reused from block to block.
    uint32_t blockWidth_ = 0;
    std::vector<uint8_t> block_, tile_, packed_; // packed_: samples of under 8 bits
};

uint8_t toByte(float v) {
    // Negated so that NaN gives 0 along with the negatives; it must not reach lround. In between,
    // values round to the nearest: 0.5 becomes 127.5 and then 128.
    if (!(v > 0.0f)) {
        return 0;
    }
    return v >= 1.0f ? 255 : static_cast<uint8_t>(std::lround(v * 255.0f));
}

// Which channels of a pixel make red, green, blue and alpha (-1 for none). The conversion is
// pointed to, not owned, so the Colour must outlive the pick.
struct Pick {
    int colour[3];
    int alpha;
    bool associated;
    const Colour* conversion;
};

// Takes the first three channels that are not alpha. Four channels with alpha at 3 give 0, 1, 2;
// with alpha at 0 they give 1, 2, 3. With fewer than three, the first is used for all of red,
// green and blue, so grey with alpha gives 0, 0, 0.
Pick pickOf(const Header& h, const Colour& conversion) {
    Pick p{{0, 0, 0}, h.alpha, h.alpha >= 0 && h.associated, &conversion};
    std::vector<int> colour;
    for (int i = 0; i < h.spp && colour.size() < 3; ++i) {
        if (i != h.alpha) {
            colour.push_back(i);
        }
    }
    if (colour.size() < 3) {
        p.colour[0] = p.colour[1] = p.colour[2] = colour.empty() ? 0 : colour[0];
    } else {
        std::copy(colour.begin(), colour.end(), p.colour);
    }
    return p;
}

// The samples neither colour nor alpha, by the names the image module gives them.
std::vector<std::string> leftOutOf(const Header& h, const Pick& p) {
    std::vector<std::string> names;
    for (int i = 0; i < h.spp; ++i) {
        if (i != p.alpha &&
            std::find(std::begin(p.colour), std::end(p.colour), i) == std::end(p.colour)) {
            // Six channels with alpha at 3 use 0, 1 and 2 for colour, so this names channel4 and
            // channel5.
            names.push_back("channel" + std::to_string(i));
        }
    }
    return names;
}

// 8-bit sRGB samples into pixels in integers, as the module did.
void convert8(const uint8_t* s, const Header& h, const Pick& p, uint32_t rows,
              minihost::Image& image, int y0) {
    // The source pointer runs on from row to row, so the samples must be tightly packed with no
    // padding between rows.
    for (uint32_t r = 0; r < rows; ++r) {
        Pixel8* dst = image.row(y0 + int(r));
        for (uint32_t x = 0; x < h.width; ++x, s += h.spp) {
            const uint8_t a = p.alpha >= 0 ? s[p.alpha] : 255;
            uint8_t rgb[3] = {s[p.colour[0]], s[p.colour[1]], s[p.colour[2]]};
            if (p.associated && a != 255) {
                for (uint8_t& v : rgb) {
                    // Divides the alpha back out, rounding to nearest: 100 at alpha 200 gives
                    // (25500 + 100) / 200 = 128. A colour above its alpha would pass 255 and is
                    // capped: 210 at 200 comes to 268. Zero alpha gives black and avoids the
                    // division.
                    v = a == 0 ? 0 : uint8_t(std::min(255u, (unsigned(v) * 255u + a / 2) / a));
                }
            }
            dst[x] = Pixel8{a, rgb[0], rgb[1], rgb[2]};
        }
    }
}

// Reads sample i (an index, not a byte offset) by memcpy, because the byte buffer makes no promise
// of alignment for T. Integers are scaled by their type's maximum, so 65535 in 16 bits is 1.0 and
// a signed 8-bit -128 falls slightly below -1. Floats pass unscaled and may lie outside 0 to 1.
template <typename T> float sampleAt(const uint8_t* row, size_t i) {
    T v;
    std::memcpy(&v, row + i * sizeof(T), sizeof(T));
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, Imath::half>) {
        return float(v);
    } else {
        return float(v) * (1.0f / float(std::numeric_limits<T>::max()));
    }
}

template <typename T>
void convertF(const uint8_t* s, const Header& h, const Pick& p, uint32_t rows,
              minihost::Image& image, int y0, DeepSamples& deep) {
    SampleRange range;
    for (uint32_t r = 0; r < rows; ++r) {
        Pixel8* dst = image.row(y0 + int(r));
        for (uint32_t x = 0; x < h.width; ++x) {
            const size_t at = (size_t(r) * h.width + x) * h.spp;
            // Two alphas are kept: the one given goes to the deep samples as read, the clamped one
            // divides the colour and fills the pixel.
            const float given = p.alpha >= 0 ? sampleAt<T>(s, at + size_t(p.alpha)) : 1.0f;
            const float a = std::clamp(given, 0.0f, 1.0f);
            float rgb[3];
            for (int c = 0; c < 3; ++c) {
                const float v = sampleAt<T>(s, at + size_t(p.colour[c]));
                // The alpha is divided out before the colour conversion, which must see the true
                // colour: 0.25 at alpha 0.5 is converted as 0.5. Zero alpha gives 0 and not an
                // infinity.
                rgb[c] = p.associated ? (a > 0.0f ? v / a : 0.0f) : v;
            }
            // A copy from before the conversion, since apply changes rgb in place and the deep
            // samples are handed both.
            const float file[3] = {rgb[0], rgb[1], rgb[2]};
            p.conversion->apply(rgb);
            dst[x] = Pixel8{toByte(a), toByte(rgb[0]), toByte(rgb[1]), toByte(rgb[2])};
            deep.put(int32_t(x), y0 + int(r), file, given, rgb, *p.conversion, range);
        }
    }
    // The range is gathered locally over the whole call and added once, after its last row.
    deep.add(range);
}

Status corrupt(const std::string& name, const std::string& why) {
    return fail(ErrorKind::Corrupt, name + ": truncated or corrupt TIFF (" + oneLine(why) + ")");
}

// One block's rows of samples as `h` lays them out into pixels.
void convertRows(const uint8_t* rows, const Header& h, const Pick& pick, bool is8, uint32_t n,
                 minihost::Image& image, int y, DeepSamples& deep) {
    const bool floats = h.format == SAMPLEFORMAT_IEEEFP, signs = h.format == SAMPLEFORMAT_INT;
    // The header must describe these rows as they now are, so expanded rows come with the expanded
    // one. 8-bit samples that need a colour conversion or are signed go through floats below.
    // Floats are tested before the widths because a width alone does not tell them from integers.
    if (is8) {
        convert8(rows, h, pick, n, image, y);
    } else if (floats) {
        h.bits == 16 ? convertF<Imath::half>(rows, h, pick, n, image, y, deep)
                     : convertF<float>(rows, h, pick, n, image, y, deep);
    } else if (h.bits == 32) {
        signs ? convertF<int32_t>(rows, h, pick, n, image, y, deep)
              : convertF<uint32_t>(rows, h, pick, n, image, y, deep);
    } else if (h.bits == 16) {
        signs ? convertF<int16_t>(rows, h, pick, n, image, y, deep)
              : convertF<uint16_t>(rows, h, pick, n, image, y, deep);
    } else {
        signs ? convertF<int8_t>(rows, h, pick, n, image, y, deep)
              : convertF<uint8_t>(rows, h, pick, n, image, y, deep);
    }
}

// The samples as they are once expanded to 8-bit grey or RGB: RGBA, premultiplied, from the RGBA
// interface.
Header expandedHeader(const Header& h, const TiffExpansion& e) {
    // Starts as a copy so that the sides carry over, then replaces what the expansion changes. The
    // planar and tile fields still tell of the file, so Blocks must be given the original header.
    Header x = h;
    x.bits = 8;
    x.format = SAMPLEFORMAT_UINT;
    x.spp = uint16_t(h.layout == TiffLayout::Ycc ? 4 : e.outSpp());
    // The RGBA interface puts alpha in channel 3 whatever its place in the file; without an alpha
    // in the file that channel is ignored and the layer counts as opaque.
    x.alpha = h.layout == TiffLayout::Ycc ? (e.alpha >= 0 ? 3 : -1) : e.outAlpha();
    x.associated = h.layout == TiffLayout::Ycc ? true : h.associated;
    return x;
}

bool cancelled(const ReadOptions& options) {
    return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

// The rows through the RGBA interface, a band at a time.
Status decodeRgba(TIFF* t, const Header& x, const Pick& pick, bool is8, const std::string& name,
                  const ReadOptions& options, TiffIo& io, minihost::Image& image,
                  DeepSamples& deep) {
    TiffRgbaRows rgba;
    std::string why;
    if (!rgba.begin(t, why)) {
        return corrupt(name, why);
    }
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < x.height; y += kBandRows) {
        if (cancelled(options)) {
            return fail(ErrorKind::Cancelled, name + ": reading interrupted");
        }
        const uint32_t n = std::min<uint32_t>(kBandRows, x.height - y);
        if (!rgba.read(y, n, rows)) {
            // libtiff's own message, when one was caught in io, is added to the reason.
            return corrupt(name,
                           "the pixels do not decode" + (io.error.empty() ? "" : ": " + io.error));
        }
        convertRows(rows.data(), x, pick, is8, n, image, int(y), deep);
    }
    return Status::success();
}

// The rows a block at a time, expanded to colour where the layout asks.
Status decodeBlocks(TIFF* t, const Header& h, const Header& x, const TiffExpansion& e,
                    const Pick& pick, bool is8, const std::string& name, const ReadOptions& options,
                    TiffIo& io, minihost::Image& image, DeepSamples& deep) {
    Blocks blocks(t, h);
    std::vector<uint8_t> rows, expanded;
    // Starts full so that the flag is looked at before the first block.
    uint32_t sinceLook = kBandRows;
    for (uint32_t b = 0, y = 0; y < h.height; ++b, y += blocks.blockRows()) {
        if (sinceLook >= kBandRows) {
            if (cancelled(options)) {
                return fail(ErrorKind::Cancelled, name + ": reading interrupted");
            }
            sinceLook = 0;
        }
        std::string why;
        if (!blocks.read(b, rows, why)) {
            return corrupt(name, why + (io.error.empty() ? "" : ": " + io.error));
        }
        const uint32_t n = std::min(blocks.blockRows(), h.height - y);
        const uint8_t* samples = rows.data();
        if (h.layout != TiffLayout::Plain) {
            expanded.resize(size_t(n) * h.width * size_t(x.spp));
            // Takes a count of pixels, not bytes; the output was sized above with the expanded
            // header's channel count.
            e.apply(rows.data(), size_t(n) * h.width, expanded.data());
            samples = expanded.data();
        }
        convertRows(samples, x, pick, is8, n, image, int(y), deep);
        // Counts rows, not blocks: strips of 16 rows look at the flag every fourth strip, strips
        // or tiles of 64 or more rows at each one.
        sinceLook += n;
    }
    return Status::success();
}

// The Exif directory's text, read where the file says it is.
void exifOf(TIFF* t, const Header& h, TiffIo& io, Metadata& m) {
    if (h.exifAt == 0 || TIFFIsBigTIFF(t)) { // BigTIFF's directories are laid out otherwise
        return;
    }
    Source& source = *io.source;
    const ExifRead read = [&](uint64_t at, size_t size, void* into) {
        // The offset comes from the file, so it is held against the source's size before the cast
        // to a signed one. A read that comes back short counts as a failure.
        return at < source.size() && source.pread(into, size, int64_t(at)) == size;
    };
    exifDirectoryText(read, !TIFFIsBigEndian(t), h.exifAt, m);
}

Result<Layer> decode(TIFF* t, const Header& h, const std::string& name,
                     const minihost::Limits& limits, const ReadOptions& options,
                     const Colour& colour, TiffIo& io) {
    TiffExpansion ex;
    if (std::string why; !expansionOf(t, h.layout, h.bits, h.spp, h.alpha, ex, why)) {
        return corrupt(name, why);
    }
    const Header x = h.layout == TiffLayout::Plain ? h : expandedHeader(h, ex);
    // The integer path needs unsigned 8-bit samples after expansion and no colour conversion; a
    // palette image can take it, a signed 8-bit one cannot.
    const bool is8 = x.bits == 8 && x.format == SAMPLEFORMAT_UINT && !colour.converts();
    const uint64_t kept = keptBytes(options.keepLinear, depthOf(h), h.width, h.height);
    // The whole need (decoder buffers, expansion and the kept deep samples) is held against the
    // limits before the image is created, so an oversized file is refused without the allocation.
    if (Status e = scratchProblem(name, h.width, h.height,
                                  decoderBytes(h, is8) + expansionBytes(h, x) + kept,
                                  scratchNamed(kept), limits);
        !e.ok()) {
        return e;
    }
    auto img = minihost::Image::create(int32_t(h.width), int32_t(h.height), limits);
    if (!img) {
        return fail(ErrorKind::TooLarge, name + ": " + img.status().message);
    }
    // Made from the expanded header, because the channel numbers must be those of the rows that
    // convertRows receives.
    const Pick pick = pickOf(x, colour);
    // The layouts that are not yet colour are of 8 bits or fewer: they keep none.
    DeepSamples deep(options.keepLinear, depthOf(h), int32_t(h.width), int32_t(h.height));
    if (Status s = h.layout == TiffLayout::Ycc
                       ? decodeRgba(t, x, pick, is8, name, options, io, *img, deep)
                       : decodeBlocks(t, h, x, ex, pick, is8, name, options, io, *img, deep);
        !s.ok()) {
        return s;
    }
    Layer layer;
    layer.image = std::move(*img);
    positionOf(t, layer);
    layer.format = "tiff";
    layer.depth = depthOf(h);
    deep.into(layer);
    layer.opaque = x.alpha < 0;
    if (h.layout == TiffLayout::Plain) {
        // For a Plain layout x equals h, so the pick's channel numbers are the file's own. After
        // an expansion they would not match, and nothing is listed.
        layer.leftOut = leftOutOf(h, pick);
    }
    Metadata m = metadataOf(t);
    exifOf(t, h, io, m);
    setLayerColour(layer, colour.space, colour.converts(), std::move(m));
    return layer;
}

// The first directory opened, its sides and channels checked as the walk checks them.
Result<Header> openChecked(TiffIo& io, TiffHandle& t, const std::string& name,
                           const minihost::Limits& limits) {
    // The "m" keeps libtiff from memory-mapping, so it fetches its data through read calls. The
    // handle goes out through t because the caller needs it open for the decoding.
    t = openTiff(io, name, "rm");
    if (!t) {
        return corrupt(name, io.error.empty() ? "its header does not decode" : io.error);
    }
    const Header h = headerOf(t.get());
    if (Status e = sizeProblem(name, h.width, h.height, limits); !e.ok()) {
        return e;
    }
    if (h.spp > kMaxChannels) {
        return channelProblem(name, "TIFF", h.spp);
    }
    return h;
}

} // namespace

// Reads no pixels and does not ask whether the layout can be read, so it gives a size even for a
// file that readTiff declines.
Result<ImageSize> tiffSize(Source& source, const std::string& name,
                           const minihost::Limits& limits) {
    TiffIo io;
    // The source must be set before the file is opened. With io declared ahead of the handle, the
    // handle is destroyed first, while io still exists.
    io.source = &source;
    TiffHandle t;
    auto h = openChecked(io, t, name, limits);
    if (!h) {
        return h.status();
    }
    return ImageSize{int32_t(h->width), int32_t(h->height)};
}

Result<Layer> readTiff(Source& source, const std::string& name, const minihost::Limits& limits,
                       const ReadOptions& options, bool& declined) {
    // Cleared first, so that a failure for any other reason leaves it false and the caller can
    // tell the two apart.
    declined = false;
    TiffIo io;
    io.source = &source;
    TiffHandle t;
    auto checked = openChecked(io, t, name, limits);
    if (!checked) {
        return checked.status();
    }
    const Header& h = *checked;
    const Depth depth = depthOf(h);
    const bool floats = depth == Depth::Float || depth == Depth::Half;
    // A colour space named by the caller wins; otherwise floats are taken as linear and integers
    // as sRGB.
    const std::string given =
        !options.colorspace.empty() ? options.colorspace : (floats ? "linear" : "sRGB");
    // Zero tile sides are turned away here because later steps divide by them. Declining comes
    // before the colour space is looked up, so a file left to the module does not fail over its
    // colour first.
    if (!readsLayout(h) || (h.tiled && (h.tileWidth == 0 || h.tileHeight == 0))) {
        declined = true;
        return fail(ErrorKind::Unreadable, name + ": left to the image module");
    }
    auto colour = readColour(name, given, !options.colorspace.empty(), floats ? "linear" : "sRGB");
    if (!colour) {
        return colour.status();
    }
    return decode(t.get(), h, name, limits, options, *colour, io);
}

} // namespace obs::imageio::detail

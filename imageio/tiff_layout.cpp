/*
 * Turns stored TIFF samples into 8-bit grey or RGB. expansionOf records the layout, the sample
 * positions and any palette, and apply then converts pixels that hold one byte a sample, which is
 * why packed bits go through unpackBits first. Subsampled YCbCr takes another path: TiffRgbaRows
 * must begin successfully before read fetches bands of RGBA rows.
 */
#include "tiff_layout.h"

#include <algorithm>
#include <cmath>

namespace obs::imageio::detail {
namespace {

uint8_t roundByte(float v) {
    return uint8_t(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f));
}

// An ink's sample and black's, both as coverage, into the light left.
uint8_t light(uint8_t ink, uint8_t black) {
    return roundByte((1.0f - ink / 255.0f) * (1.0f - black / 255.0f));
}

} // namespace

void unpackBits(const uint8_t* src, uint32_t rows, uint32_t samplesPerRow, int bits, uint8_t* dst) {
    // Rounded up to whole bytes: five 2-bit samples take 10 bits, so a row fills 2 bytes and the
    // next starts on a fresh one.
    const size_t rowBytes = (size_t(samplesPerRow) * size_t(bits) + 7) / 8;
    const unsigned mask = (1u << bits) - 1;
    for (uint32_t r = 0; r < rows; ++r, src += rowBytes) {
        for (uint32_t i = 0; i < samplesPerRow; ++i) {
            // Sample 5 at 2 bits starts at bit 10: byte 1, offset 2, so a right shift of 4 brings
            // it to the low bits.
            const size_t bit = size_t(i) * size_t(bits);
            *dst++ = uint8_t(src[bit / 8] >> (8 - bits - int(bit % 8)) & mask);
        }
    }
}

int TiffExpansion::outSpp() const {
    switch (layout) {
    case TiffLayout::Palette:
        return 3;
    case TiffLayout::Ink:
        return alpha >= 0 ? 4 : 3;
    case TiffLayout::Grey:
        return alpha >= 0 ? 2 : 1;
    default:
        return spp;
    }
}

int TiffExpansion::outAlpha() const {
    if (layout == TiffLayout::Palette || alpha < 0) {
        return -1;
    }
    return outSpp() - 1;
}

void TiffExpansion::apply(const uint8_t* in, size_t pixels, uint8_t* out) const {
    // The largest value at the file's depth, scaled to 255 with rounding: at 4 bits top is 15, and
    // a grey of 7 gives (1785 + 7) / 15 = 119.
    const unsigned top = (1u << bits) - 1;
    for (size_t i = 0; i < pixels; ++i, in += spp) {
        switch (layout) {
        case TiffLayout::Grey: {
            const unsigned v = minIsWhite ? top - std::min<unsigned>(in[0], top) : in[0];
            *out++ = uint8_t((v * 255 + top / 2) / top);
            if (alpha >= 0) { // as many bits as the grey
                *out++ = uint8_t((std::min<unsigned>(in[alpha], top) * 255 + top / 2) / top);
            }
            continue;
        }
        case TiffLayout::Palette:
            // Colour map entries are 16-bit, and dividing by 257 takes 65535 to 255. An index past
            // the map gives black instead of a read out of bounds.
            for (const auto& channel : map) {
                *out++ = uint8_t(in[0] < channel.size() ? (channel[in[0]] + 128u) / 257u : 0);
            }
            break;
        case TiffLayout::Ink:
            for (int c = 0; c < 3; ++c) {
                *out++ = light(in[c], in[3]);
            }
            break;
        default:
            std::copy(in, in + spp, out);
            out += spp;
            continue;
        }
        // Only ink gets here with an alpha to copy; grey and plain samples have continued already.
        if (alpha >= 0 && layout != TiffLayout::Palette) {
            *out++ = in[alpha];
        }
    }
}

bool expansionOf(TIFF* t, TiffLayout layout, int bits, int spp, int alpha, TiffExpansion& e,
                 std::string& why) {
    e = TiffExpansion{layout, bits, spp, alpha};
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    e.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    if (layout != TiffLayout::Palette) {
        return true;
    }
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) {
        why = "a palette image without its colour map";
        return false;
    }
    // One entry for each index, so 16 at 4 bits. The arrays belong to libtiff and are copied to
    // stay valid once it moves to another directory or closes.
    const size_t n = size_t(1) << bits;
    e.map = {std::vector<uint16_t>(r, r + n), std::vector<uint16_t>(g, g + n),
             std::vector<uint16_t>(b, b + n)};
    return true;
}

TiffRgbaRows::~TiffRgbaRows() {
    if (started_) {
        TIFFRGBAImageEnd(&image_);
    }
}

bool TiffRgbaRows::begin(TIFF* t, std::string& why) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(t, message) || !TIFFRGBAImageBegin(&image_, t, 0, message)) {
        why = message;
        return false;
    }
    started_ = true;
    image_.req_orientation = image_.orientation; // rows as stored, as every other layout
    alpha_ = image_.alpha != 0;
    return true;
}

bool TiffRgbaRows::read(uint32_t y0, uint32_t rows, std::vector<uint8_t>& rgba) {
    const uint32_t w = image_.width;
    raster_.assign(size_t(w) * rows, 0);
    image_.row_offset = int(y0);
    image_.col_offset = 0;
    // On failure rgba keeps what it held before the call.
    if (!TIFFRGBAImageGet(&image_, raster_.data(), w, rows)) {
        return false;
    }
    rgba.resize(raster_.size() * 4);
    for (size_t i = 0; i < raster_.size(); ++i) {
        const uint32_t p = raster_[i];
        rgba[i * 4] = uint8_t(TIFFGetR(p));
        rgba[i * 4 + 1] = uint8_t(TIFFGetG(p));
        rgba[i * 4 + 2] = uint8_t(TIFFGetB(p));
        rgba[i * 4 + 3] = uint8_t(TIFFGetA(p));
    }
    return true;
}

} // namespace obs::imageio::detail

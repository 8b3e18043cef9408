// The TIFF layouts whose samples are not yet colour: packed grey, palette indices, inks, and
// subsampled YCbCr, each made into 8-bit grey or RGB samples (with alpha where the file has it)
// as the image module made them.
#pragma once

#include <tiffio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace obs::imageio::detail {

enum class TiffLayout {
    Plain,   // grey or RGB samples as they are
    Grey,    // grey of 1, 2, 4 or 8 bits, black or white at zero
    Palette, // indices into the colour map
    Ink,     // CMYK
    Ycc,     // YCbCr other than JPEG's, through libtiff's RGBA interface
};

// Samples of 1, 2 or 4 bits, packed from the high bit with each row starting on a byte, into a
// byte each.
void unpackBits(const uint8_t* src, uint32_t rows, uint32_t samplesPerRow, int bits, uint8_t* dst);

struct TiffExpansion {
    TiffLayout layout = TiffLayout::Plain;
    int bits = 8;
    int spp = 1;    // samples a pixel in the file
    int alpha = -1; // the file's sample of alpha
    bool minIsWhite = false;
    std::array<std::vector<uint16_t>, 3> map{}; // the palette's red, green, blue

    int outSpp() const;   // samples a pixel once expanded
    int outAlpha() const; // their alpha, -1 for none
    // `pixels` of the file's samples, a byte each, into outSpp() bytes each.
    void apply(const uint8_t* in, size_t pixels, uint8_t* out) const;
};

// The expansion of the open directory's layout, or false with `why` when its colour map is
// missing.
bool expansionOf(TIFF* t, TiffLayout layout, int bits, int spp, int alpha, TiffExpansion& e,
                 std::string& why);

// Bands of rows through TIFFRGBAImage in the file's own order of rows, as RGBA bytes with the
// colour premultiplied.
class TiffRgbaRows {
public:
    ~TiffRgbaRows();
    bool begin(TIFF* t, std::string& why);
    bool read(uint32_t y0, uint32_t rows, std::vector<uint8_t>& rgba);
    bool hasAlpha() const { return alpha_; }

private:
    TIFFRGBAImage image_{};
    bool started_ = false, alpha_ = false;
    std::vector<uint32_t> raster_;
};

} // namespace obs::imageio::detail

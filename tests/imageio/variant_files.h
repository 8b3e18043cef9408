// Files of the four formats in the layouts and with the metadata other programs write (palette,
// ink and YCbCr TIFF, grey of few bits, CMYK and YCCK JPEG, interlaced PNG, Exif, XMP and IPTC),
// made with each format's own library or the image library as those programs make them.
#pragma once

#include <png.h>
#include <stdio.h>
#include <tiffio.h>

#include <jpeglib.h>

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace obs::test {

// Neither side is a multiple of 8 or 16, so tiles, strips and JPEG blocks end on partial ones, and
// rows of 1, 2 or 4 bit single samples end in padding bits: 37 pixels of 4 bits fill 19 bytes with
// half a byte over.
constexpr uint32_t kVariantWidth = 37, kVariantHeight = 29;

// Gives the byte at position i of the ramp shared by the writers. Steps of 37 alone would repeat
// after 256 bytes; the integer division adds 5 more for each 11 positions passed, so i = 10 gives
// 114 and i = 11 gives 156 (407 + 5, modulo 256).
inline uint8_t variantByte(size_t i) {
    return uint8_t((i * 37 + i / 11 * 5) & 0xff);
}

// An aggregate filled by position in tiffLayouts(), so a field added anywhere but at the end
// shifts the values of the cases there.
struct TiffLayoutCase {
    std::string name;
    uint16_t photometric, bits, spp;
    uint16_t compression = COMPRESSION_NONE;
    // As 0 stands for none, EXTRASAMPLE_UNSPECIFIED, which is also 0, can't be asked for. The
    // sample is counted in spp: four inks and an alpha make 5.
    uint16_t extra = 0; // EXTRASAMPLE_* of the last sample, 0: none
    // Side of a square tile in pixels, where 0 means strips. TIFF wants a multiple of 16.
    uint32_t tile = 0;
    // One value serves both directions, so 2 keeps one Cb and Cr pair for each 2 by 2 pixels.
    uint16_t subsampling = 1; // YCbCr's, across and down
    uint16_t order = ORIENTATION_TOPLEFT;
    // An expectation for the tests to read; writeTiffLayout ignores it.
    bool moduleTookInks = false; // the image module read the inks as colour and dropped alpha
    bool xmpAndIptc = false;     // with an XMP packet and IPTC records, as editors write them
};

inline const std::vector<TiffLayoutCase>& tiffLayouts() {
    // Static, so the returned reference stays valid for the whole run.
    static const std::vector<TiffLayoutCase> cases = {
        {"palette8.tif", PHOTOMETRIC_PALETTE, 8, 1, COMPRESSION_LZW},
        {"palette4.tif", PHOTOMETRIC_PALETTE, 4, 1},
        {"palette1-tiled.tif", PHOTOMETRIC_PALETTE, 1, 1, COMPRESSION_NONE, 0, 16},
        {"grey1.tif", PHOTOMETRIC_MINISBLACK, 1, 1, COMPRESSION_PACKBITS},
        {"grey2.tif", PHOTOMETRIC_MINISBLACK, 2, 1},
        {"grey4-tiled.tif", PHOTOMETRIC_MINISBLACK, 4, 1, COMPRESSION_ADOBE_DEFLATE, 0, 16},
        {"white1.tif", PHOTOMETRIC_MINISWHITE, 1, 1},
        {"grey-alpha4.tif", PHOTOMETRIC_MINISBLACK, 4, 2, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA},
        {"white8.tif", PHOTOMETRIC_MINISWHITE, 8, 1},
        {"cmyk.tif", PHOTOMETRIC_SEPARATED, 8, 4, COMPRESSION_LZW},
        {"cmyk-alpha.tif", PHOTOMETRIC_SEPARATED, 8, 5, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA, 0,
         1, ORIENTATION_TOPLEFT, true},
        {"ycbcr-jpeg.tif", PHOTOMETRIC_YCBCR, 8, 3, COMPRESSION_JPEG, 0, 0, 2},
        {"ycbcr-jpeg-tiled.tif", PHOTOMETRIC_YCBCR, 8, 3, COMPRESSION_JPEG, 0, 16, 2},
        {"ycbcr-444.tif", PHOTOMETRIC_YCBCR, 8, 3, COMPRESSION_NONE, 0, 0, 1},
        {"ycbcr-422.tif", PHOTOMETRIC_YCBCR, 8, 3, COMPRESSION_NONE, 0, 0, 2},
        {"rgb-bottom-up.tif", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_NONE, 0, 0, 1,
         ORIENTATION_BOTLEFT},
        {"rgb-xmp-iptc.tif", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_LZW, 0, 0, 1, ORIENTATION_TOPLEFT,
         false, true},
    };
    return cases;
}

// The case written by libtiff at `path`: samples of a ramp as stored (indices, inks, packed bits).
inline void writeTiffLayout(const std::string& path, const TiffLayoutCase& c) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // A failed ASSERT returns from this function only, so the caller goes on unless it checks for
    // a fatal failure itself.
    ASSERT_NE(t, nullptr) << path;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kVariantWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kVariantHeight);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Has to come before the JPEG colour mode below, a tag libtiff knows only once the JPEG codec
    // is chosen.
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(t, TIFFTAG_ORIENTATION, c.order);
    if (c.extra != 0) {
        const uint16_t extra[] = {c.extra};
        // Set after the samples per pixel, because libtiff checks the number of extra samples
        // against it.
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (c.xmpAndIptc) {
        static const std::string xmp =
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/"
            "02/22-rdf-syntax-ns#\"><rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/"
            "\" dc:format=\"image/tiff\"/></rdf:RDF></x:xmpmeta>";
        // TIFFSetField is variadic, so nothing converts the size to the 32-bit count it reads;
        // hence the cast.
        TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(xmp.size()), xmp.data());
        static const uint8_t iptc[] = {0x1C, 2, 90, 0, 4, 'L', 'y', 'o', 'n', 0, 0, 0};
        TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(sizeof iptc), iptc);
    }
    std::vector<uint16_t> map[3];
    if (c.photometric == PHOTOMETRIC_PALETTE) {
        for (int k = 0; k < 3; ++k) {
            for (size_t i = 0; i < (size_t(1) << c.bits); ++i) {
                // Times 257 repeats the byte in both halves of the 16-bit entry, and k * 31 then
                // sets the low half apart by channel. Entry 1 of the second channel:
                // variantByte(4) is 148, which gives 38036 + 31 = 38067.
                map[k].push_back(uint16_t(variantByte(i * 3 + size_t(k)) * 257 + k * 31));
            }
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    if (c.photometric == PHOTOMETRIC_YCBCR) {
        // Set before any strip size is asked for, as the size depends on it. Uncompressed at 2 by
        // 2, a pair of rows takes 19 blocks of 6 bytes, so a strip of 16 rows is 912 bytes,
        // against 1776 without subsampling.
        TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, c.subsampling, c.subsampling);
        if (c.compression == COMPRESSION_JPEG) {
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB); // RGB in, YCbCr stored
        }
    }
    // Runs on from one tile or strip to the next, so the ramp follows the order of storage, not
    // the rows of the picture.
    size_t at = 0;
    std::vector<uint8_t> block;
    if (c.tile > 0) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, c.tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, c.tile);
        // Tiles of 16 make 3 across and 2 down. Those at the right and bottom edges are stored
        // whole too, so the ramp also fills their part outside the picture.
        for (ttile_t i = 0; i < TIFFNumberOfTiles(t); ++i) {
            block.resize(size_t(TIFFTileSize(t)));
            for (uint8_t& b : block) {
                b = variantByte(at++);
            }
            ASSERT_GE(TIFFWriteEncodedTile(t, i, block.data(), tmsize_t(block.size())), 0);
        }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16); // a whole number of JPEG's blocks
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
            // The second strip has only 29 - 16 = 13 rows, and its buffer must be sized for those.
            const uint32_t rows = std::min<uint32_t>(16, kVariantHeight - s * 16);
            block.resize(size_t(TIFFVStripSize(t, rows)));
            for (uint8_t& b : block) {
                b = variantByte(at++);
            }
            ASSERT_GE(TIFFWriteEncodedStrip(t, s, block.data(), tmsize_t(block.size())), 0);
        }
    }
    TIFFClose(t);
}

// A ramp in ink (CMYK, or YCCK when `ycck`), as Adobe's writers store it, with their APP14.
inline void writeInkJpeg(const std::string& path, bool ycck) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it. The standard one ends the process on a fatal error, so no call below returns a
    // failure to test.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_stdio_dest(&c, f);
    c.image_width = kVariantWidth;
    c.image_height = kVariantHeight;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    // Reads in_color_space, so that is set first; it also picks a stored colour space, which the
    // next call then replaces.
    jpeg_set_defaults(&c);
    // For both of these spaces libjpeg also turns on the Adobe marker, whose transform code tells
    // a reader CMYK from YCCK. With YCCK the library converts the CMYK rows itself, and K passes
    // through unchanged.
    jpeg_set_colorspace(&c, ycck ? JCS_YCCK : JCS_CMYK);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(kVariantWidth * 4);
    for (uint32_t y = 0; y < kVariantHeight; ++y) {
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] = variantByte(y * row.size() + i);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    // Writes out what is still buffered, so it must precede fclose, and it needs all the rows
    // declared in image_height to have been given.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    fclose(f);
}

// An interlaced (Adam7) PNG of `colour` (PNG_COLOR_TYPE_*) at `bits`, written by libpng.
inline void writeInterlacedPng(const std::string& path, int colour, int bits) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, kVariantWidth, kVariantHeight, bits, colour, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[256];
        for (int i = 0; i < 256; ++i) {
            palette[i] = {variantByte(size_t(i) * 3), variantByte(size_t(i) * 3 + 1),
                          variantByte(size_t(i) * 3 + 2)};
        }
        // Only the first 1 << bits entries are stored, 16 at 4 bits, so every index the packed
        // ramp can hold has a colour.
        png_set_PLTE(png, info, palette, 1 << bits);
    }
    png_write_info(png, info);
    // Valid only after the header is set; it counts packed bytes rounded up, whatever the colour
    // type and depth.
    const size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<uint8_t> pixels(rowBytes * kVariantHeight);
    // Adam7 goes over the picture in several passes, so libpng needs all rows at hand at once. The
    // pointers lead into pixels, which must not be resized after this.
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < kVariantHeight; ++y) {
        rows.push_back(pixels.data() + y * rowBytes);
    }
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = variantByte(i);
    }
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// A ramp written by the image library with the Exif, IPTC and XMP it writes for a camera's
// fields (a TIFF, a JPEG, a PNG, by the extension).
inline void writeWithCameraFields(const std::string& path, int channels) {
    // Chooses the format by the extension and gives null when no writer handles it.
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(int(kVariantWidth), int(kVariantHeight), channels, OIIO::TypeDesc::UINT8);
    spec.attribute("Artist", "A. Painter");
    spec.attribute("ImageDescription", "a ramp");
    spec.attribute("Make", "Camera Maker");
    spec.attribute("Exif:DateTimeOriginal", "2026:05:06 07:08:09");
    spec.attribute("Exif:LensModel", "50mm");
    spec.attribute("Exif:ExposureTime", 0.004f);
    spec.attribute("Exif:ISOSpeedRatings", 400);
    spec.attribute("IPTC:Caption", "a ramp");
    // One string holds two keywords, split at the semicolon.
    spec.attribute("IPTC:Keywords", "test; ramp");
    spec.attribute("IPTC:City", "Lyon");
    // The attributes must be in the spec by now, as open() takes the metadata from it.
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    std::vector<uint8_t> px(size_t(kVariantWidth * kVariantHeight) * size_t(channels));
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = variantByte(i);
    }
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
    out->close();
}

} // namespace obs::test

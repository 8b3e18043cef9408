// PNG image data deflated in row bands on many threads, pigz-style: each band is a raw deflate
// stream primed with the 32 KiB before it, so the file is one zlib stream and the ratio holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "minihost/imaging/thread_pool.h"
#include "minihost/status.h"

namespace obs {
namespace imageio {
struct Metadata;
}
namespace imageio::detail {

// zlib's level for each setting: the one place PNG's (and TIFF's and OpenEXR's zip) comes from.
int zlibLevel(Compression compression);

struct PngFrame {
    std::vector<uint8_t> head; // the signature and every chunk before the image data
    std::vector<uint8_t> tail; // every chunk after it, IEND last
    int width = 0;
    int height = 0;
    int channels = 0;    // 3 or 4
    int sampleBytes = 1; // 1 or 2; samples come native-endian
    int level = 6;       // zlib's
};

// What goes in the chunks around the image data.
struct PngHeader {
    int width = 0;
    int height = 0;
    int channels = 4;                // 3 or 4
    int sampleBytes = 1;             // 1 or 2
    bool linear = false;             // gAMA 1.0, else sRGB with its gAMA and cHRM
    bool saysCurve = true;           // false: a config's space, named in the text alone
    std::string colorspace = "sRGB"; // the config's name, in a text chunk readers look for
    int32_t offsetX = 0;             // oFFs, signed
    int32_t offsetY = 0;
    const Metadata* metadata = nullptr; // text, resolution (pHYs) and an ICC profile (iCCP)
    bool keepProfile = true;            // false once the pixels were converted
    std::string software{};
};
// The frame for `header`, at `level`; the chunks OpenImageIO's writer makes for the same image.
PngFrame pngFrame(const PngHeader& header, int level);

// True when every attribute of `metadata` has a place in the chunks pngFrame writes.

// Splits a PNG file (the encoder's own output for the same header and metadata) into the chunks
// around its image data, with the header's height set to `height`.
minihost::Result<PngFrame> pngFrame(const std::vector<uint8_t>& file, int height);

// Writes the whole file to `sink`. `convert(y0, y1, dest)` fills rows [y0, y1) tightly packed;
// `stop` is asked between bands and ends the write with its answer. The bytes do not depend
// on the pool's size.
using PngSink = std::function<void(const void* data, size_t size)>;
minihost::Status writePng(const PngSink& sink, const PngFrame& frame,
                          const std::function<void(int y0, int y1, void* dest)>& convert,
                          const std::function<minihost::Status()>& stop,
                          minihost::imaging::ThreadPool& pool);

} // namespace imageio::detail
} // namespace obs

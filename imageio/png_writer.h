// PNG image data deflated in row bands on many threads, pigz-style: each band is a raw deflate
// stream primed with the 32 KiB before it, so the file is one zlib stream and the ratio holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "minihost/imaging/thread_pool.h"
#include "minihost/status.h"

namespace obs::imageio::detail {

struct PngFrame {
    std::vector<uint8_t> head; // the signature and every chunk before the image data
    std::vector<uint8_t> tail; // every chunk after it, IEND last
    int width = 0;
    int height = 0;
    int channels = 0;    // 3 or 4
    int sampleBytes = 1; // 1 or 2; samples come native-endian
    int level = 6;       // zlib's
};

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

} // namespace obs::imageio::detail

/*
 * Measures how fast memory can be streamed by copying a layer into an output image and zeroing the
 * rest, with no other work per pixel. StreamBench owns both buffers and times streamPass, which
 * checks the sizes and hands row ranges to streamRows, directly for one thread or in bands through
 * TBB. Each output row depends only on the layer, so bands share no written data and need no
 * locks. streamBytes gives the matching byte count for turning seconds into a bandwidth.
 */
#include "bench/peer/bandwidth.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "bench/common/timing.h"

namespace obs::bench {

namespace {

// Negative sides count as 0, and widening before the product avoids 32-bit overflow.
size_t imageBytes(int32_t width, int32_t height) {
    return size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 4;
}

void streamRows(std::span<const uint8_t> layer, std::span<uint8_t> output, const StreamGeometry& g,
                int32_t y0, int32_t y1) {
    const size_t outRow = size_t(g.outputWidth) * 4;
    // The layer's columns clipped to the output. With origin -10, layer width 100 and output width
    // 50 they are 0 to 50, and reading starts at layer column 10.
    const int32_t x0 = std::clamp(g.originX, 0, g.outputWidth);
    const int32_t x1 = std::clamp(g.originX + g.layerWidth, 0, g.outputWidth);
    for (int32_t y = y0; y < y1; ++y) {
        uint8_t* out = output.data() + size_t(y) * outRow;
        const int32_t ly = y - g.originY;
        if (ly < 0 || ly >= g.layerHeight || x0 >= x1) {
            std::memset(out, 0, outRow);
            continue;
        }
        const uint8_t* in = layer.data() + (size_t(ly) * g.layerWidth + (x0 - g.originX)) * 4;
        // Zeros, copy, zeros: each byte of the row is written exactly once, so the traffic matches
        // the output's size.
        std::memset(out, 0, size_t(x0) * 4);
        std::memcpy(out + size_t(x0) * 4, in, size_t(x1 - x0) * 4);
        std::memset(out + size_t(x1) * 4, 0, size_t(g.outputWidth - x1) * 4);
    }
}

} // namespace

// Nominal traffic: the whole layer is counted as read, even where the geometry clips it.
double streamBytes(const StreamGeometry& g) {
    return double(imageBytes(g.layerWidth, g.layerHeight)) +
           double(imageBytes(g.outputWidth, g.outputHeight));
}

bool streamPass(std::span<const uint8_t> layer, std::span<uint8_t> output, const StreamGeometry& g,
                int threads) {
    if (layer.size() < imageBytes(g.layerWidth, g.layerHeight) ||
        output.size() < imageBytes(g.outputWidth, g.outputHeight) || g.outputWidth <= 0 ||
        g.outputHeight <= 0) {
        return false;
    }
    if (threads == 1) {
        streamRows(layer, output, g, 0, g.outputHeight);
        return true;
    }
    // Zero or less asks for all hardware threads; hardware_concurrency may return 0 when unknown,
    // hence the floor of 1.
    const int n = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
    tbb::task_arena arena(n);
    arena.execute([&] {
        // Bands of 16 rows keep each thread streaming through whole pages.
        tbb::parallel_for(
            tbb::blocked_range<int32_t>(0, g.outputHeight, 16),
            [&](const tbb::blocked_range<int32_t>& r) {
                streamRows(layer, output, g, r.begin(), r.end());
            },
            tbb::static_partitioner());
    });
    return true;
}

// Sized from the same geometry that runSeconds passes on, so streamPass's size checks hold.
StreamBench::StreamBench(const StreamGeometry& g)
    : geometry_(g), layer_(imageBytes(g.layerWidth, g.layerHeight), 0x5a),
      output_(imageBytes(g.outputWidth, g.outputHeight), 0) {}

double StreamBench::runSeconds(int threads) {
    return timeOnce([&] { streamPass(layer_, output_, geometry_, threads); });
}

} // namespace obs::bench

// The memory-bandwidth floor of a render: one streaming pass that reads every byte of the layer
// once and writes every byte of the output once (the layer's rows at the output origin, zeros
// elsewhere). No render can move less memory, so its time shows how far from the machine's
// limit a render is.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace obs::bench {

struct StreamGeometry {
    int32_t layerWidth = 3840;
    int32_t layerHeight = 2160;
    int32_t outputWidth = 5536;
    int32_t outputHeight = 3136;
    int32_t originX = 429; // the layer's top-left corner in the output
    int32_t originY = 249;
};

// Bytes read plus bytes written by one pass.
double streamBytes(const StreamGeometry& g);

// One pass from `layer` (layerWidth * layerHeight * 4 bytes) into `output` (outputWidth *
// outputHeight * 4 bytes), in row bands on `threads` threads (0: all cores). The layer is
// clipped to the output at any origin. Returns false when a buffer is too small.
bool streamPass(std::span<const uint8_t> layer, std::span<uint8_t> output, const StreamGeometry& g,
                int threads);

// Owns the two buffers, touched once so that page faults stay out of the timing.
class StreamBench {
public:
    explicit StreamBench(const StreamGeometry& g = {});
    double runSeconds(int threads); // one timed pass
    const StreamGeometry& geometry() const { return geometry_; }

private:
    StreamGeometry geometry_;
    std::vector<uint8_t> layer_;
    std::vector<uint8_t> output_;
};

} // namespace obs::bench

// What a reader keeps of a file deeper than 8 bits beside the 8-bit layer, and what a writer
// makes of linear pixels: the samples in scene-linear float and the range of those read.
#pragma once

#include <mutex>

#include "builtin_colour.h"
#include "imageio/imageio.h"

namespace obs::imageio::detail {

class DeepSamples {
public:
    // `keep`: the reader was asked to keep the linear pixels of a file of `depth`.
    DeepSamples(bool keep, Depth depth, int32_t width, int32_t height);
    bool keeping() const { return linear_ != nullptr; }
    // One pixel: straight colour in the file's space, its alpha, and the colour converted to sRGB
    // by `colour` (the reader's). Rows of one part go to one `range`, merged by `add`.
    void put(int32_t x, int32_t y, const float file[3], float alpha, const float srgb[3],
             const Colour& colour, SampleRange& range);
    void add(const SampleRange& part);
    void into(Layer& layer);

private:
    bool deep_;
    std::shared_ptr<LinearImage> linear_;
    SampleRange range_;
    std::mutex mutex_;
};

// What DeepSamples(keep, depth, width, height) holds beside the layer: a reader counts it with its
// decoder's buffers before it decodes.
inline uint64_t keptBytes(bool keep, Depth depth, int64_t width, int64_t height) {
    return keep && depth != Depth::Uint8 ? uint64_t(width) * uint64_t(height) * 4 * sizeof(float)
                                         : 0;
}

inline const char* scratchNamed(uint64_t kept) {
    return kept != 0 ? "the decoder's buffers and the samples kept" : "the decoder's buffers";
}

// Linear samples into the space of `colour`, a writer's from sRGB to its file's.
void fromLinear(const Colour& colour, float rgb[3]);
// A linear image in the working encoding, for the writers that take 8 bits.
minihost::Result<minihost::Image> toWorking(const LinearImage& linear,
                                            const minihost::Limits& limits = {});

} // namespace obs::imageio::detail

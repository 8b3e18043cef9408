// The layer in its own precision over the effect's shadow: the frame an input deeper than 8 bits
// gives by default. The effect's output with Shadow Only off is the layer laid over the shadow at
// full opacity at the place FrameSetup chose; this is the same picture with the layer untouched,
// composited over the shadow in linear float.
#pragma once

#include <cstdint>

#include "imageio/imageio.h"
#include "minihost/host.h"
#include "minihost/imaging/thread_pool.h"

namespace obs::cli {

// An image of width x height holding the layer's top-left corner at (originX, originY).
struct Placement {
    int32_t width = 0, height = 0;
    int32_t originX = 0, originY = 0;
};

// `shadow` (the effect's output before the layer went onto it, the layer's corner at
// shadowAt's origin) in linear float with `layer` (at the render's scale) over it, into
// `target`: clear where neither reaches. Rows in bands on `pool`; the same at any thread count.
imageio::LinearImage layerOverShadow(const minihost::Image& shadow, const Placement& shadowAt,
                                     const imageio::LinearImage& layer, const Placement& target,
                                     minihost::imaging::ThreadPool& pool);

// `layer` at `scale` (not 1/1): each pixel the alpha-weighted mean of the area it covers, as the
// host scales the 8-bit layer, so the two cover the same places.
imageio::LinearImage scaleLinear(const imageio::LinearImage& layer, minihost::RenderScale scale,
                                 minihost::imaging::ThreadPool& pool);

} // namespace obs::cli

// Whether a rendered output cuts its shadow off at its edge, as the tools tell the user.
#pragma once

#include <cstdint>
#include <string>

#include "minihost/image.h"

namespace obs::minihost {

// True when a pixel on the output's border holds shadow: it differs from what the layer alone
// leaves there (the layer over nothing, clear outside its box, the layer's top-left at
// (originX, originY) in the output). A shadow under an opaque part of the layer is hidden and does
// not count. `layer` is the layer at the output's render scale; null counts as clear.
bool shadowCutOff(const Image& output, const Image* layer, int32_t originX, int32_t originY);

// The edges of the output where shadow is cut off, as CutEdge bits; 0 when none.
enum CutEdge : uint8_t { CutTop = 1, CutBottom = 2, CutLeft = 4, CutRight = 8 };
uint8_t cutOffEdges(const Image& output, const Image* layer, int32_t originX, int32_t originY);

// "the top edge", "the left and bottom edges", ...: the edges of `edges` as words.
std::string cutEdgeNames(uint8_t edges);

} // namespace obs::minihost

// One canvas for every frame of a sequence: with a keyframed light and Resize Layer each frame's
// output has its own size and puts the layer at its own position, which encoders and compositors
// cannot stack. The canvas is found from each frame's FrameSetup alone (no render) before the
// first frame renders; every rendered frame is then placed onto it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "minihost/host.h"

namespace obs::cli {

// WxH+X+Y as parseCanvas reads it back.
std::string formatCanvas(const Canvas& canvas);

// The smallest rectangle holding both.
Canvas unite(const Canvas& a, const Canvas& b);

// Each side rounded up to a multiple of `multiple`, the room added right and below, so the
// canvas's top-left (the offset the files carry) and the layer's place in it stay.
Canvas roundUp(const Canvas& canvas, int multiple);

// The output of a render (the layer's top-left at originX, originY in it) on `canvas`: clear
// where the output does not reach, clipped where the canvas is smaller.
minihost::Image placeOnCanvas(const minihost::Image& output, int32_t originX, int32_t originY,
                              const Canvas& canvas);

// Sets every track's value at `frame` on the instance, popups and checkboxes first (a change
// there may enable or disable other controls).
minihost::Status applyTracks(minihost::Instance& inst, const std::vector<Track>& tracks,
                             int64_t frame, int32_t layerWidth, int32_t layerHeight);

// The canvas `render` uses for `frames`, its sides rounded up to options.canvasMultiple: nullopt
// when each frame keeps its own output (a single frame, or no --canvas, no keyframed parameter
// and no --canvas-multiple, where every output is the same anyway).
// Each geometry is found once: a plain input's header is read once, and FrameSetup runs once
// for the frames that share their values (before, after and at each key, and between keys that
// hold) and at each frame where a keyframed value moves; a pattern's every header is read.
// More than 10 million frames to look at is refused (ErrBadCallbackParam), and a long search
// reports its progress on stderr unless options.quiet. The parameter values it leaves on the
// instance are those of the last frame it looked at.
Result<std::optional<Canvas>> sequenceCanvas(minihost::Instance& inst, const RenderOptions& options,
                                             const FrameSet& frames);

} // namespace obs::cli

// A sequence on the preview's timeline: the frames of a pattern that exist, keys per parameter
// and the values between them, interpolated as `render` does (cli::evaluate) and written as its
// keyframed options take them ("1:100,80 24:900,500").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "minihost/host.h"
#include "preview/sequence.h"

namespace obs::preview {

// One parameter's keys: frame -> value.
using KeyTrack = std::map<int64_t, minihost::ParamValue>;

// The value at `frame` between the keys (held outside them), for a layer of the given size.
minihost::ParamValue valueAt(const minihost::ParamInfo& param, const KeyTrack& keys, int64_t frame,
                             int32_t layerWidth, int32_t layerHeight);

// A value as its command-line option takes it (points in pixels, or in percent of the layer).
std::string valueText(const minihost::ParamInfo& param, const minihost::ParamValue& value,
                      int32_t layerWidth, int32_t layerHeight, bool pointsInPercent);

// The keys as the option's keyframe list: "1:100,80 24:900,500".
std::string keysText(const minihost::ParamInfo& param, const KeyTrack& keys, int32_t layerWidth,
                     int32_t layerHeight, bool pointsInPercent);

} // namespace obs::preview

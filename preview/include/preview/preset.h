// Presets: a small JSON file of parameter values, saved and loaded by the preview and read by
// `render --preset FILE`. One format for both: each value is the text its command-line option
// takes, by the option's name, so a preset holds what a person could have typed:
//
//   {
//     "obscurandelle-preset": 1,
//     "values": {
//       "opacity": "60%",
//       "light-source": "25%,10%",
//       "softness": "12",
//       "shadow-color": "#203040",
//       "render": "glass-edge",
//       "resize-layer": "on"
//     }
//   }
//
// A value may be keyframed as on the command line ("1:100,80 240:900,500"). Points are written
// in percent of the layer, so a preset suits a layer of any size. Options a preset names that
// the effect does not have are refused with the name, as on the command line.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minihost/host.h"

namespace obs::preview {

struct Preset {
    std::vector<std::pair<std::string, std::string>> values; // option name (no "--"), text
};

// The preset of these values: those that differ from their defaults and have a say (enabled),
// and those with keys (frame -> value, by index) as keyframe lists; points in percent of a
// layer of the given size.
Preset presetOf(std::span<const minihost::ParamInfo> params, int32_t layerWidth,
                int32_t layerHeight,
                const std::map<int32_t, std::map<int64_t, minihost::ParamValue>>& keys = {});
std::string presetJson(const Preset& preset);
minihost::Result<Preset> parsePreset(std::string_view json);
minihost::Result<Preset> readPresetFile(const std::string& path);

// The preset as command-line arguments ("--opacity=60%"), for `render` to put before its own
// options, so that an option typed on the command line wins over the preset's.
std::vector<std::string> presetArguments(const Preset& preset);

} // namespace obs::preview

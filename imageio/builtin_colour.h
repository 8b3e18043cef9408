// The built-in colour config's spaces (the image module's, when $OCIO is unset), converted here
// without a colour library: its scene-linear space and its names for it, sRGB and Rec709.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config_colour.h"

namespace obs::imageio::detail {

enum class Curve { Linear, Srgb, Rec709 };

// True when $OCIO names no config, so the built-in spaces are the whole config.
bool builtinConfig();
// The built-in space `name` names (a name or alias, any case), if any.
std::optional<Curve> builtinSpace(std::string_view name);
// Why the built-in config has no space `space`, in the words of the image library's own
// account of it.
minihost::Status builtinSpaceProblem(const std::string& file, std::string_view space);
// The config's name for it: "linear", "sRGB", "Rec709".
std::string curveName(Curve c);
// One colour sample from one curve's encoding to another's.
float convertSample(float v, Curve from, Curve to);

// A conversion of straight RGB a reader or writer applies: between two built-in curves, or
// through the config $OCIO names.
struct Colour {
    std::string space;             // the file's, by the config's name
    std::optional<Curve> from, to; // built-in: the curves
    std::shared_ptr<const ConfigConversion> config{};
    bool sceneLinear = false; // through the config: the file's space is its scene-linear one
    bool converts() const { return config != nullptr || (from && to && *from != *to); }
    void apply(float* rgb) const {
        if (config) {
            config->apply(rgb);
        } else if (converts()) {
            for (int c = 0; c < 3; ++c) {
                rgb[c] = convertSample(rgb[c], *from, *to);
            }
        }
    }
};

// A reader's conversion to sRGB from `given` (asked for when `asked`, else the file's tag: a tag
// the config lacks falls back on scene-linear) in the config $OCIO names, or why there is none.
minihost::Result<Colour> configColour(const std::string& file, const std::string& given, bool asked,
                                      std::string_view fallback = "linear");
// A writer's conversion from sRGB to `space` in that config.
minihost::Result<Colour> configOutput(const std::string& file, const std::string& space);

// The same in whichever config is in use.
minihost::Result<Colour> readColour(const std::string& file, const std::string& given, bool asked,
                                    std::string_view fallback);
// A writer's, in whichever config is in use.
minihost::Result<Colour> writeColour(const std::string& file, const std::string& space);

} // namespace obs::imageio::detail

// The built-in colour config's spaces (the image module's, when $OCIO is unset), converted here
// without a colour library: its scene-linear space and its names for it, sRGB and Rec709.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace obs::imageio::detail {

enum class Curve { Linear, Srgb, Rec709 };

// True when $OCIO names no config, so the built-in spaces are the whole config.
bool builtinConfig();
// The built-in space `name` names (a name or alias, any case), if any.
std::optional<Curve> builtinSpace(std::string_view name);
// The config's name for it: "linear", "sRGB", "Rec709".
std::string curveName(Curve c);
// One colour sample from one curve's encoding to another's.
float convertSample(float v, Curve from, Curve to);

} // namespace obs::imageio::detail

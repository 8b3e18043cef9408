#include "builtin_colour.h"

#include <cmath>
#include <cstdlib>

#include "failures.h"

namespace obs::imageio::detail {

bool builtinConfig() {
    const char* v = std::getenv("OCIO");
    return v == nullptr || *v == 0;
}

std::optional<Curve> builtinSpace(std::string_view name) {
    const std::string n = lower(name);
    if (n == "linear" || n == "scene_linear" || n == "scene-linear" || n == "default" ||
        n == "rgb") {
        return Curve::Linear;
    }
    if (n == "srgb") {
        return Curve::Srgb;
    }
    if (n == "rec709") {
        return Curve::Rec709;
    }
    return std::nullopt;
}

std::string curveName(Curve c) {
    return c == Curve::Linear ? "linear" : c == Curve::Srgb ? "sRGB" : "Rec709";
}

namespace {
float toLinear(float v, Curve c) {
    if (c == Curve::Srgb) {
        return v <= 0.04045f ? v * (1.0f / 12.92f) : std::pow((v + 0.055f) * (1.0f / 1.055f), 2.4f);
    }
    if (c == Curve::Rec709) {
        return v <= 0.081f ? v * (1.0f / 4.5f)
                           : std::pow((v + 0.099f) * (1.0f / 1.099f), 1.0f / 0.45f);
    }
    return v;
}
float fromLinear(float v, Curve c) {
    if (c == Curve::Srgb) {
        return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    }
    if (c == Curve::Rec709) {
        return v <= 0.018f ? 4.5f * v : 1.099f * std::pow(v, 0.45f) - 0.099f;
    }
    return v;
}
} // namespace

float convertSample(float v, Curve from, Curve to) {
    return from == to ? v : fromLinear(toLinear(v, from), to);
}

} // namespace obs::imageio::detail

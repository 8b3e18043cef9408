/*
 * Picks the conversion for a file's pixels, to sRGB on reading and from sRGB on writing.
 * readColour and writeColour ask builtinConfig first: with $OCIO unset or empty they match the
 * name against three curves and return a Colour holding a pair of them. Otherwise configColour and
 * configOutput resolve the name in the loaded config and return a Colour holding its
 * ConfigConversion. An unknown name becomes a failed Result, except that a reader's unasked tag
 * first gives way to the fallback.
 */
#include "builtin_colour.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "failures.h"

namespace obs::imageio::detail {

bool builtinConfig() {
    const char* v = std::getenv("OCIO");
    return v == nullptr || *v == 0;
}

std::optional<Curve> builtinSpace(std::string_view name) {
    const std::string n = lower(name);
    // The lower-cased copy lets "RGB" match "rgb", which means linear here, not sRGB.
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
// Negative samples take the straight segment, so pow never gets a negative base, which would give
// NaN. Values above 1 are not clamped. sRGB 0.5 becomes (0.555 / 1.055)^2.4, about 0.214.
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
// The thresholds are toLinear's seen from the other side: 12.92 * 0.0031308 is about 0.04045 and
// 4.5 * 0.018 is 0.081. Change both functions together.
float fromLinear(float v, Curve c) {
    if (c == Curve::Srgb) {
        return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    }
    if (c == Curve::Rec709) {
        return v <= 0.018f ? 4.5f * v : 1.099f * std::pow(v, 0.45f) - 0.099f;
    }
    return v;
}
// `conversion` may be null, when the file's space is already sRGB; from and to stay unset, so
// converts() is then false.
Colour configured(const std::string& space, std::shared_ptr<const ConfigConversion> conversion) {
    Colour c;
    c.space = space;
    c.config = std::move(conversion);
    c.sceneLinear = !space.empty() && space == configSpace("linear");
    return c;
}
} // namespace

minihost::Status builtinSpaceProblem(const std::string& file, std::string_view space) {
    return fail(ErrorKind::BadColorspace,
                file + ": the colour space \"" + std::string(space) +
                    "\" is not in the built-in colour config (it knows linear, default, rgb, RGB, "
                    "sRGB, Rec709; set $OCIO for another config)");
}

float convertSample(float v, Curve from, Curve to) {
    return from == to ? v : fromLinear(toLinear(v, from), to);
}

minihost::Result<Colour> configColour(const std::string& file, const std::string& given, bool asked,
                                      std::string_view fallback) {
    std::string space = configSpace(given);
    if (space.empty()) {
        if (asked) {
            return configSpaceProblem(file, given);
        }
        space = configSpace(fallback);
    }
    const std::string& srgb = configSrgb();
    // Reached with an empty space when the fallback is unknown too; the message names whichever of
    // the two spaces is missing.
    if (space.empty() || srgb.empty()) {
        return configSpaceProblem(file, space.empty() ? given : "sRGB");
    }
    auto conversion = configConversion(file, space, srgb);
    if (!conversion) {
        return conversion.status();
    }
    return configured(space, *conversion);
}

minihost::Result<Colour> configOutput(const std::string& file, const std::string& asked) {
    const std::string space = configSpace(asked);
    if (space.empty()) {
        return configSpaceProblem(file, asked);
    }
    auto conversion = configConversion(file, configSrgb(), space);
    if (!conversion) {
        return conversion.status();
    }
    return configured(space, *conversion);
}

// Without `asked`, `fallback` must be a name builtinSpace knows: value_or's argument is evaluated,
// and so dereferenced, even when `given` is found.
minihost::Result<Colour> readColour(const std::string& file, const std::string& given, bool asked,
                                    std::string_view fallback) {
    if (!builtinConfig()) {
        return configColour(file, given, asked, fallback);
    }
    // A tag the config lacks ("GammaCorrected", a camera's name): the depth's rule.
    const std::optional<Curve> curve =
        asked ? builtinSpace(given) : builtinSpace(given).value_or(*builtinSpace(fallback));
    if (!curve) {
        return builtinSpaceProblem(file, given);
    }
    return Colour{curveName(*curve), *curve, Curve::Srgb};
}

minihost::Result<Colour> writeColour(const std::string& file, const std::string& space) {
    if (!builtinConfig()) {
        return configOutput(file, space);
    }
    const std::optional<Curve> curve = builtinSpace(space);
    if (!curve) {
        return builtinSpaceProblem(file, space);
    }
    return Colour{curveName(*curve), Curve::Srgb, *curve};
}

} // namespace obs::imageio::detail

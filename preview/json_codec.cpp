/*
 * Translates effect parameters between the host's typed values and the JSON exchanged with the
 * page. Outgoing, a parameter becomes one object holding its current and default values, plus
 * extra keys that depend on its type. Incoming, the parameter's type decides which JSON form is
 * accepted, and a mismatch comes back as an error status led by the parameter's display name.
 * Nothing is stored here: the caller gets a value and must apply it, and slider and popup limits
 * are not checked on the way in.
 */
#include "json_codec.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "minihost/param_text.h"

namespace obs::preview {

using minihost::ParamInfo;
using minihost::ParamValue;
using minihost::Result;
using minihost::Status;

// The visitor needs an overload for each alternative of ParamValue, or std::visit does not
// compile. An empty value becomes null, so the key is still present in the output.
json valueJson(const ParamValue& value) {
    struct Visitor {
        json operator()(std::monostate) const { return nullptr; }
        json operator()(const Pixel8& p) const { return minihost::colorText(p); }
        json operator()(double d) const { return d; }
        json operator()(const minihost::PointValue& p) const { return {{"x", p.x}, {"y", p.y}}; }
        json operator()(int32_t i) const { return i; }
        json operator()(bool b) const { return b; }
    };
    return std::visit(Visitor{}, value);
}

json paramJson(const ParamInfo& p) {
    json j = {
        {"index", p.index},
        {"type", std::string(minihost::paramTypeName(p.type))},
        {"name", p.name},
        {"label", p.label},
        {"uiFlags", p.uiFlags},
        {"disabled", (p.uiFlags & UiFlagDisabled) != 0},
        {"startCollapsed", (p.flags & ParamFlagStartCollapsed) != 0},
        {"supervised", (p.flags & ParamFlagSupervise) != 0},
        {"value", valueJson(p.value)},
        {"default", valueJson(p.defaultValue)},
    };
    // These keys exist only for the matching type, so a reader must look at "type" before using
    // them.
    if (p.type == ParamTypeFixedSlider) {
        j["validMin"] = p.validMin;
        j["validMax"] = p.validMax;
        j["sliderMin"] = p.sliderMin;
        j["sliderMax"] = p.sliderMax;
        j["precision"] = p.precision;
        j["percent"] = p.percent;
    } else if (p.type == ParamTypePopup) {
        j["choices"] = p.choices;
    } else if (p.type == ParamTypePoint) {
        j["restrictBounds"] = p.restrictBounds;
    }
    return j;
}

// A value from the page for parameter `p`, in the JSON form that paramJson writes.
Result<ParamValue> valueFromJson(const ParamInfo& p, const json& v) {
    const auto refused = [](std::string message) {
        return Status::error(ErrBadCallbackParam, std::move(message));
    };
    const std::string who = minihost::displayName(p);
    switch (p.type) {
    case ParamTypeColor: {
        const std::string* s = v.get_ptr<const std::string*>();
        // get_ptr gives null for anything but a string, so the one test below covers both a wrong
        // JSON type and unparsable text.
        std::optional<Pixel8> px = s ? minihost::colorFromText(*s) : std::nullopt;
        if (!px) {
            return refused(who + ": a colour is a text #rrggbb");
        }
        if (const Pixel8* old = std::get_if<Pixel8>(&p.value)) {
            px->alpha = old->alpha; // the page edits colour only
        }
        return ParamValue{*px};
    }
    case ParamTypeFixedSlider:
        if (!v.is_number()) {
            return refused(who + ": a slider value is a number");
        }
        return ParamValue{v.get<double>()};
    case ParamTypePoint:
        // The order matters: operator[] on a const json must not be given a missing key, so
        // contains() has to pass first.
        if (!v.is_object() || !v.contains("x") || !v.contains("y") || !v["x"].is_number() ||
            !v["y"].is_number()) {
            return refused(who + ": a point is an object {x, y} of numbers");
        }
        return ParamValue{minihost::PointValue{v["x"].get<double>(), v["y"].get<double>()}};
    case ParamTypePopup: {
        // A number written as 2.0 is stored as floating point and refused too.
        if (!v.is_number_integer()) {
            return refused(who + ": a popup value is a whole number");
        }
        // Beyond int32 it cannot be a choice; the store names the accepted range.
        const int64_t i = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)
                              ? INT64_MAX
                              : v.get<int64_t>();
        const int32_t clamped = int32_t(std::clamp<int64_t>(i, INT32_MIN, INT32_MAX));
        return ParamValue{clamped};
    }
    case ParamTypeCheckbox:
        if (!v.is_boolean()) {
            return refused(who + ": a checkbox value is true or false");
        }
        return ParamValue{v.get<bool>()};
    default:
        return refused(who + ": this parameter cannot be set");
    }
}

} // namespace obs::preview

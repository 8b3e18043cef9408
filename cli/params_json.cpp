/*
 * Turns the effect's registered parameters into one JSON document. paramsJson walks the list in
 * its given order and paramJson builds one object for each entry: first the option's names, then
 * the fields shared by every kind, then those only a slider, popup or point has. Slider numbers
 * all pass through typed, so defaults and ranges agree with the reported unit. Nothing is kept
 * between calls.
 */
#include "params_json.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app.h"
#include "minihost/param_text.h"

namespace obs::cli {
namespace {

using json = nlohmann::ordered_json; // in the order written: the option first
using minihost::ParamInfo;

// What a bare number typed for the option is in: "%", "px" or "" (a plain number).
std::string unitOf(const ParamInfo& p) {
    if (p.type == ParamTypePoint) {
        return "px";
    }
    if (p.type != ParamTypeFixedSlider) {
        return "";
    }
    // A percent slider reports "%" whatever its alias says; without an alias the unit is empty.
    const ParamAlias* alias = aliasOf(p);
    return p.percent ? "%" : std::string(alias ? alias->unit : "");
}

// A slider's real value in the unit the option takes; twelve digits drop the binary noise of
// the product (0.1 * 100).
double typed(const ParamInfo& p, double v) {
    if (!p.percent) {
        return v;
    }
    char buf[32];
    // For example 0.07 * 100.0 gives 7.000000000000001, which prints as "7" and reads back as
    // exactly 7.
    std::snprintf(buf, sizeof buf, "%.12g", v * 100.0);
    return std::strtod(buf, nullptr);
}

json range(const ParamInfo& p, double lo, double hi) {
    return {{"min", typed(p, lo)}, {"max", typed(p, hi)}};
}

json names(const ParamInfo& p) {
    json j = {{"option", "--" + optionName(p)}};
    const ParamAlias* alias = aliasOf(p);
    if (alias && alias->shortName) {
        j["short"] = std::string("-") + alias->shortName;
    }
    // Set before the loop so that a parameter without aliases still shows an empty array.
    j["aliases"] = json::array();
    for (std::string_view a : alias ? alias->aliases : std::span<const std::string_view>()) {
        if (!a.empty()) {
            j["aliases"].push_back("--" + std::string(a));
        }
    }
    return j;
}

json choices(const ParamInfo& p) {
    json list = json::array();
    for (size_t i = 0; i < p.choices.size(); ++i) {
        // Numbers count from 1, as the popup's default value does.
        list.push_back(
            {{"value", choiceName(p.choices[i])}, {"text", p.choices[i]}, {"number", i + 1}});
    }
    return list;
}

// The default as the option would take it; null when the effect registered none of its type.
json defaultOf(const ParamInfo& p) {
    const auto& d = p.defaultValue;
    switch (p.type) {
    case ParamTypeColor:
        return std::holds_alternative<Pixel8>(d) ? json(minihost::colorText(std::get<Pixel8>(d)))
                                                 : json();
    case ParamTypeFixedSlider:
        return std::holds_alternative<double>(d) ? json(typed(p, std::get<double>(d))) : json();
    case ParamTypePoint:
        // The default is in percent while the option's bare numbers are pixels, so it carries its
        // own unit.
        return {{"x", p.xDefaultPercent}, {"y", p.yDefaultPercent}, {"unit", "%"}};
    case ParamTypePopup:
        // With three choices, 3 picks p.choices[2], while 0 and 4 fall through to null.
        if (const int32_t* i = std::get_if<int32_t>(&d);
            i && *i >= 1 && size_t(*i) <= p.choices.size()) {
            return choiceName(p.choices[size_t(*i) - 1]);
        }
        return json();
    case ParamTypeCheckbox:
        return std::holds_alternative<bool>(d) ? json(std::get<bool>(d)) : json();
    default:
        return json();
    }
}

json paramJson(const ParamInfo& p) {
    json j = names(p);
    j["index"] = p.index;
    j["name"] = p.name;
    j["label"] = p.label;
    j["kind"] = std::string(minihost::paramTypeName(p.type));
    j["unit"] = unitOf(p);
    j["default"] = defaultOf(p);
    j["enabled"] = (p.uiFlags & UiFlagDisabled) == 0;
    if (p.type == ParamTypeFixedSlider) {
        j["accepted"] = range(p, p.validMin, p.validMax);
        j["slider"] = range(p, p.sliderMin, p.sliderMax);
        j["decimals"] = p.precision;
    } else if (p.type == ParamTypePopup) {
        j["choices"] = choices(p);
    } else if (p.type == ParamTypePoint) {
        j["insideLayer"] = p.restrictBounds;
    }
    return j;
}

} // namespace

std::string paramsJson(const std::string& effectPath, std::span<const ParamInfo> params) {
    json list = json::array();
    for (const ParamInfo& p : params) {
        // Layer parameters are left out, so an entry's place in the list can differ from its place
        // in params.
        if (p.type != ParamTypeLayer) {
            list.push_back(paramJson(p));
        }
    }
    const json doc = {{"effect", effectPath}, {"parameters", list}};
    // dump throws on a string that is not valid UTF-8, the effect path included.
    return doc.dump(2) + "\n";
}

} // namespace obs::cli

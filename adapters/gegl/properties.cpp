/*
 * Translates the effect's parameter list into GParamSpecs and turns the GValues stored under them
 * back into parameter values. makeProperties runs once over the list and emits one Property per
 * parameter, or two for a point; make picks the kind of spec by parameter type. paramValue is the
 * way back and has to undo exactly what make did: the slider scale, the split of points into axes
 * and the popup numbering. The texts and enum tables handed to GLib are never freed, because GLib
 * keeps pointers to them.
 */
#include "properties.h"

#include <gegl-paramspecs.h>
#include <gegl.h>

#include <string>

#include "cli/options.h"
#include "minihost/param_text.h"

namespace obs::adapters::gegl {

namespace {

// With static strings GLib does not copy names and nicks, so those passed beside these flags go
// through keep(). The construct flag has GObject set each property to its default when an
// operation is created.
constexpr auto kFlags = GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);

// Property names and texts live as long as the class: GLib keeps the pointers.
const char* keep(std::string text) {
    // Interning copies the text for the life of the process and returns the same pointer for equal
    // texts.
    return g_intern_string(text.c_str());
}

// Without a colour object the result is opaque black. Pixel8 takes alpha first, so the RGBA bytes
// move one place along.
Pixel8 colourOf(const GValue& value) {
    uint8_t rgba[4] = {0, 0, 0, 255};
    if (auto* c = static_cast<GeglColor*>(g_value_get_object(&value))) {
        gegl_color_get_pixel(c, babl_format("R'G'B'A u8"), rgba);
    }
    return Pixel8{255, rgba[0], rgba[1], rgba[2]}; // the colour control carries no alpha
}

GParamSpec* sliderSpec(const minihost::ParamInfo& p, const char* name, const char* nick,
                       double scale) {
    // Default, limits and slider range all take the same scale: with scale 100 a stored 0.5 is
    // shown as 50, and paramValue divides it back to 0.5.
    const double def = std::get<double>(p.defaultValue) * scale;
    GParamSpec* spec =
        gegl_param_spec_double(name, nick, nullptr, p.validMin * scale, p.validMax * scale, def,
                               p.sliderMin * scale, p.sliderMax * scale, 1.0, kFlags);
    gegl_param_spec_double_set_digits(GEGL_PARAM_SPEC_DOUBLE(spec), p.precision);
    const auto* alias = cli::aliasOf(p);
    // A pixel unit from the command line's table wins over the percent flag.
    if (alias && alias->unit == "px") {
        gegl_param_spec_set_property_key(spec, "unit", "pixel-distance");
    } else if (p.percent) {
        gegl_param_spec_set_property_key(spec, "unit", "percent");
    }
    return spec;
}

// The point's axis as a fraction of the layer's side, as relative coordinates are in GEGL.
GParamSpec* axisSpec(const minihost::ParamInfo& p, int axis, const char* name, const char* nick) {
    const double def = (axis == 0 ? p.xDefaultPercent : p.yDefaultPercent) / 100.0;
    // An unrestricted point may lie up to 100 sides outside the layer, from -100 to 101; a
    // restricted one stays within 0 to 1. The visible slider covers 0 to 1 in both cases.
    const double reach = p.restrictBounds ? 0.0 : 100.0;
    GParamSpec* spec = gegl_param_spec_double(name, nick, nullptr, -reach, 1.0 + reach, def, 0.0,
                                              1.0, 1.0, kFlags);
    gegl_param_spec_double_set_digits(GEGL_PARAM_SPEC_DOUBLE(spec), 3);
    gegl_param_spec_set_property_key(spec, "unit", "relative-coordinate");
    gegl_param_spec_set_property_key(spec, "axis", axis == 0 ? "x" : "y");
    return spec;
}

// A GEnum of the popup's choices, nicks as the command line types them ("glass-edge").
GType choiceEnum(const minihost::ParamInfo& p) {
    const std::string typeName = "ObscurandelleChoice" + std::to_string(p.index);
    // GLib refuses to register a type name twice, so an enum made earlier is reused.
    if (GType known = g_type_from_name(typeName.c_str())) {
        return known;
    }
    // The extra element is zeroed by the trailing parentheses and ends the table for GLib. Values
    // count from 1 as the effect's popups do: two choices become 1 and 2, then the zero entry.
    auto* values = new GEnumValue[p.choices.size() + 1](); // lives as long as the type
    for (size_t i = 0; i < p.choices.size(); ++i) {
        values[i] = {int(i + 1), keep(p.choices[i]), keep(cli::choiceName(p.choices[i]))};
    }
    return g_enum_register_static(keep(typeName), values);
}

// For a type without a case the spec stays null, which tells makeProperties to leave the parameter
// out.
Property make(const minihost::ParamInfo& p, int axis) {
    const std::string option = cli::optionName(p);
    const std::string nick = minihost::displayName(p);
    Property prop{p.index, p.type, axis};
    switch (p.type) {
    case ParamTypeColor:
        prop.spec = gegl_param_spec_color_from_string(
            keep(option), keep(nick), nullptr,
            keep(minihost::colorText(std::get<Pixel8>(p.defaultValue))), kFlags);
        break;
    case ParamTypeFixedSlider:
        prop.scale = p.percent ? 100.0 : 1.0;
        prop.spec = sliderSpec(p, keep(option), keep(nick), prop.scale);
        break;
    case ParamTypePoint:
        prop.spec = axisSpec(p, axis, keep(option + (axis == 0 ? "-x" : "-y")),
                             keep(nick + (axis == 0 ? " X" : " Y")));
        break;
    case ParamTypePopup:
        prop.enumType = choiceEnum(p);
        prop.spec = g_param_spec_enum(keep(option), keep(nick), nullptr, prop.enumType,
                                      std::get<int32_t>(p.defaultValue), kFlags);
        break;
    case ParamTypeCheckbox:
        prop.spec = g_param_spec_boolean(keep(option), keep(nick), nullptr,
                                         std::get<bool>(p.defaultValue), kFlags);
        break;
    default:
        break;
    }
    return prop;
}

} // namespace

std::vector<Property> makeProperties(const std::vector<minihost::ParamInfo>& params) {
    std::vector<Property> props;
    for (const minihost::ParamInfo& p : params) {
        // A point goes round twice, x and then y, so its two properties are neighbours;
        // applyValues relies on that. Other types go round once with axis -1.
        for (int axis = 0; axis < (p.type == ParamTypePoint ? 2 : 1); ++axis) {
            Property prop = make(p, p.type == ParamTypePoint ? axis : -1);
            if (prop.spec != nullptr) {
                props.push_back(prop);
            }
        }
    }
    return props;
}

void setDefault(const Property& p, GValue* value) {
    g_param_value_set_default(p.spec, value);
}

minihost::ParamValue paramValue(const Property& p, const GValue& value, const GValue* otherAxis,
                                int32_t width, int32_t height) {
    switch (p.type) {
    case ParamTypeColor:
        return colourOf(value);
    case ParamTypeFixedSlider:
        return g_value_get_double(&value) / p.scale;
    case ParamTypePoint: {
        const double mine = g_value_get_double(&value);
        const double other = otherAxis ? g_value_get_double(otherAxis) : 0.0;
        // Either axis may be the one passed in, so the two are put in order first. On a 3840x2160
        // layer, x 0.25 and y 0.25 give the position (960, 540).
        const double fx = p.axis == 0 ? mine : other;
        const double fy = p.axis == 0 ? other : mine;
        // In the command line's steps for "25%,10%" (percent / 100 times the side), so that a
        // fraction and the percent typed there land on the same pixel position.
        return minihost::PointValue{(fx * 100.0) / 100.0 * width, (fy * 100.0) / 100.0 * height};
    }
    case ParamTypePopup:
        // The enum was numbered like the popup, so no offset is needed.
        return int32_t(g_value_get_enum(&value));
    case ParamTypeCheckbox:
        return bool(g_value_get_boolean(&value));
    default:
        return std::monostate{};
    }
}

} // namespace obs::adapters::gegl

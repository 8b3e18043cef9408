// The effect's parameters as GObject properties of the operation, made from what the effect
// registers when the class is made.
#pragma once

#include <glib-object.h>

#include <string>
#include <vector>

#include "minihost/host.h"

namespace obs::adapters::gegl {

// One property: the whole value of a parameter, or one axis of a point.
struct Property {
    int32_t index = 0; // the parameter's
    ParamType type = ParamTypeLayer;
    int axis = -1;      // points: 0 x, 1 y (a fraction of the layer's side)
    double scale = 1.0; // sliders: the property's value is the real value times this
    GType enumType = 0; // popups
    GParamSpec* spec = nullptr;
};

// The properties of `params`, ids from 1 in the order returned.
std::vector<Property> makeProperties(const std::vector<minihost::ParamInfo>& params);

// A property's value (of the type its spec says) and the default for it.
void setDefault(const Property& p, GValue* value);
// The parameter value a property holds, for a layer of `width` x `height` pixels; a point needs
// both axes, so it takes the other axis's value too.
minihost::ParamValue paramValue(const Property& p, const GValue& value, const GValue* otherAxis,
                                int32_t width, int32_t height);

} // namespace obs::adapters::gegl

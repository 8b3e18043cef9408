// The JSON the page and the server exchange about parameters.
#pragma once

#include <nlohmann/json.hpp>

#include "minihost/host.h"

namespace obs::preview {

using json = nlohmann::json;

// Colours "#rrggbb", sliders numbers, points {x, y}, popups the index from 1, checkboxes
// booleans; null for no value.
json valueJson(const minihost::ParamValue& value);
// A parameter as the host stores it: index, type, name, label, flags, value and default, and
// by type its ranges, choices or bounds.
json paramJson(const minihost::ParamInfo& p);
// A value from the page for parameter `p`, in the form valueJson writes; refused with a message
// that names the parameter.
minihost::Result<minihost::ParamValue> valueFromJson(const minihost::ParamInfo& p, const json& v);

} // namespace obs::preview

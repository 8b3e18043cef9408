// `obscurandelle params --json`: the parameters as data a pipeline reads, in the terms of the
// options that set them (names, kinds, units, ranges, defaults, choices).
#pragma once

#include <span>
#include <string>

#include "minihost/host.h"

namespace obs::cli {

// One JSON document: {"effect": PATH, "parameters": [...]}, two-space indented.
std::string paramsJson(const std::string& effectPath, std::span<const minihost::ParamInfo> params);

} // namespace obs::cli

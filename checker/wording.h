// How values and texts appear in the lines the battery reports.
#pragma once

#include <cstdint>
#include <string>

#include "minihost/host.h"

namespace obs::checker::detail {

std::string describe(const minihost::ParamValue& v);
std::string hex(uint64_t v);
std::string firstLine(const std::string& text);

} // namespace obs::checker::detail

// Parameter values the checks set: the edges of each range, its default and random ones.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "minihost/host.h"

namespace obs::checker::detail {

// Values of one parameter worth rendering: its minimum, maximum and default, then `randomCount`
// random ones from `rng`.
std::vector<std::pair<std::string, minihost::ParamValue>>
valuesWorthTrying(const minihost::ParamInfo& p, int32_t layerWidth, int32_t layerHeight,
                  std::mt19937_64& rng, int randomCount);
minihost::ParamValue randomValue(const minihost::ParamInfo& p, int32_t layerWidth,
                                 int32_t layerHeight, std::mt19937_64& rng);

// Sets a parameter when the effect has it with that type; false otherwise.
bool setIfPresent(minihost::Instance& inst, int32_t index, ParamType type,
                  const minihost::ParamValue& value);

} // namespace obs::checker::detail

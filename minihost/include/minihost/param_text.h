// Parameters as the tools show them in text: the type's name, the name a person reads and
// colours as "#rrggbb". The command line, its help and the browser preview all speak these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "abi/interface.h"

namespace obs::minihost {

struct ParamInfo;

// "color", "slider", "point", "popup", "checkbox" or "layer"; "unknown" for any other value.
std::string_view paramTypeName(int32_t type);

// The parameter's name, or its label when the name is blank (spaces only), as the parameter
// store finds it.
std::string displayName(const ParamInfo& param);

// "#rrggbb" in lower case (as a browser's colour input gives it); alpha is not part of it.
std::string colorText(Pixel8 color);
// "#rrggbb" with hexadecimal digits in either case, alpha 255; nullopt for any other text.
std::optional<Pixel8> colorFromText(std::string_view text);

} // namespace obs::minihost

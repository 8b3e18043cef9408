// Parameters as the tools show them in text: the type's name, the name a person reads and
// colours. The command line, its help, `params` and the browser preview all speak these, so a
// colour typed in one reads the same in the others.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abi/interface.h"
#include "minihost/status.h"

namespace obs::minihost {

struct ParamInfo;

// "color", "slider", "point", "popup", "checkbox" or "layer"; "unknown" for any other value.
std::string_view paramTypeName(int32_t type);

// The parameter's name, or its label when the name is blank (spaces only), as the parameter
// store finds it.
std::string displayName(const ParamInfo& param);

// "#rrggbb" in lower case (as a browser's colour input gives it); alpha is not part of it.
std::string colorText(Pixel8 color);

// A colour as people write it, alpha 255 (the colour control carries none):
//   a CSS colour name      red, rebeccapurple, grey (case ignored)
//   #rgb, #rrggbb          hexadecimal digits in either case
//   rgb(R, G, B)           each 0 to 255 or a percent; commas or blanks between
//   R,G,B                  whole numbers 0 to 255
//   R,G,B                  0.0 to 1.0 when any channel has a decimal point (1.0,0.5,0)
// The refusal is one line saying which forms work, with the nearest names for a misspelt one.
Result<Pixel8> parseColor(std::string_view text);
// parseColor without the message.
std::optional<Pixel8> colorFromText(std::string_view text);
// The CSS name of `color` when it has one ("red" for #ff0000), else empty.
std::string colorName(Pixel8 color);
// Every colour name parseColor reads, in alphabetical order (for completions and pages).
std::vector<std::string_view> colorNames();

// The candidates nearest to `typed` (edit distance, or `typed` is the start of them), best
// first, at most `limit`; empty when none is close enough to be worth offering.
std::vector<std::string> nearest(std::string_view typed, std::span<const std::string> candidates,
                                 size_t limit = 3);
// " (did you mean X?)", " (did you mean X or Y?)", or empty.
std::string didYouMean(std::string_view typed, std::span<const std::string> candidates,
                       std::string_view prefix = "");

} // namespace obs::minihost

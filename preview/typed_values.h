// Values typed on the page, read by the command line's own parser (units, percents, colours,
// choices), with arithmetic worked out first: the page and `render` take the same text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "minihost/host.h"

namespace obs::preview {

// The value `text` means for `param` on a layer of the given size; a reading worth echoing
// ("understood 10") is added to `notes`.
minihost::Result<minihost::ParamValue> typedValue(const minihost::ParamInfo& param,
                                                  std::string_view text, int32_t layerWidth,
                                                  int32_t layerHeight,
                                                  std::vector<std::string>& notes);

// `text` with a sum such as "2*5+1" (brackets, + - * /, an optional unit after it) replaced by
// its number; unchanged when it holds none. A sum that cannot be worked out is an error.
minihost::Result<std::string> workedOut(std::string_view text);

} // namespace obs::preview

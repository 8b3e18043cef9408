// The host's meaning of the markup in effect texts (the about text): "#{cr}" a line break,
// "#{copy}" the copyright sign, "{{*CopyYear*}}" the year. Anything else passes unchanged.
#pragma once

#include <string>
#include <string_view>

namespace obs::minihost {

// `year` 0 means the current year of the system clock.
std::string formatMarkup(std::string_view text, int year = 0);

} // namespace obs::minihost

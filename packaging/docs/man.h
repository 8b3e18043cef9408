// Man pages from the program's description: obscurandelle(1) and one page per command.
#pragma once

#include <string>

#include "model.h"

namespace obs::docs {

// Text for troff: backslashes and hyphens escaped, no line taken for a request.
std::string roff(std::string_view text);
std::string mainPage(const Program& program, const std::string& version);
std::string commandPage(const Command& command, const std::string& version);

} // namespace obs::docs

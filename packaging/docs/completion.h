// Shell completions from the program's description: bash and zsh.
#pragma once

#include <string>

#include "model.h"

namespace obs::docs {

std::string bashCompletion(const Program& program);
std::string zshCompletion(const Program& program);

} // namespace obs::docs

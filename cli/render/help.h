// `obscurandelle render --help`, and values as it and -v show them.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "minihost/host.h"

namespace obs::cli {

// A value in the unit the panel shows.
std::string valueText(const minihost::ParamInfo& p, const ValueSpec& v);

// The help on stdout: the render options, the files, and the parameter options of `params`
// (null when the effect cannot be loaded, for the reason in `loadError`).
void printRenderHelp(const std::vector<minihost::ParamInfo>* params, const std::string& loadError);

} // namespace obs::cli

// `obscurandelle farm`: a sequence spread over a Slurm cluster as an array job, and the check of
// what it left on shared storage.
#pragma once

#include <span>
#include <string>

namespace obs::farm {

// The arguments after "farm"; returns the process exit code.
int RunFarmCommand(std::span<const std::string> args);

} // namespace obs::farm

// What this process may use of the machine it runs on, for sizing work to it.
#pragma once

#include <cstdint>

namespace obs::cli {

// The CPUs this process may run on (its affinity mask, which a batch scheduler narrows).
int usableCores();

// Bytes this process may still allocate: the machine's MemAvailable, less where a cgroup's
// limit (a batch scheduler's allocation) leaves less.
uint64_t availableMemory();

} // namespace obs::cli

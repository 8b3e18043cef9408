// Live heap bytes of the whole process, counted by the allocator that counting_alloc.cpp puts in
// front of glibc's (linked into the comparison binary only).
#pragma once

#include <cstdint>

namespace obs::bench {

int64_t liveHeapBytes();
// Sets the high-water mark to the live bytes now and returns them.
int64_t resetHeapPeak();
// The most bytes live at once since the last reset.
int64_t heapPeakBytes();

} // namespace obs::bench

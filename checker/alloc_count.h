// Counting the allocations an effect makes while it renders.
#pragma once

#include <cstdint>

namespace obs::checker::detail {

// Allocations made on threads that are inside a counting scope: every malloc family call (in
// builds without a sanitizer, which owns malloc there) and every operator new.
class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
};
uint64_t countedAllocations();
void resetCountedAllocations();
bool countsMalloc(); // false in sanitizer builds: only operator new is counted there

} // namespace obs::checker::detail

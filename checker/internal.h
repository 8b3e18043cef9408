// Pieces of the checker shared between its sources.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace obs::checker::detail {

struct Outcome {
    bool passed = true;
    std::string detail; // the reason of a failure, or the figures of a pass
};

// Runs `body` in a forked child and brings its outcome back through a pipe. A child that dies
// by a signal, exits without reporting or outlives `timeoutSeconds` fails with the cause.
Outcome runIsolated(const std::function<Outcome()>& body, double timeoutSeconds);

// Defined dynamic symbols (functions and objects) of an ELF shared object, read from its file.
// An empty result with `error` set when the file is not a well-formed 64-bit ELF object.
std::vector<std::string> exportedSymbols(const std::string& path, std::string& error);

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

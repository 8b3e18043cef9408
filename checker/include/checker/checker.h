// The conformance checker: a battery of checks that an effect library must pass before a host
// can trust it with someone's work. Each check runs in a process of its own, started afresh from
// the checker's program in its own process group, with limits of time and memory and its output
// kept apart from the report, so a check that crashes, hangs, exits, forks, prints or eats memory
// is reported as such instead of ending, stalling or forging the run.
//
// Use:
//   obs::checker::Options o;
//   o.library = "libObscurandelle.so";
//   int failed = obs::checker::runBattery(o, [](const std::string& line) { puts(line.c_str()); });
//
// Every line the battery reports starts with "PASS " or "FAIL ", then the check's name, then
// ": " and the reason or the figures measured. The names form a tree ("fault/Render/soft-glass"),
// and Options::only selects a subtree by its name or any prefix of whole parts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace obs::checker {

struct Options {
    std::string library;         // path of the effect library
    uint64_t seed = 1;           // random parameter values; repetition r uses seed + r
    int repeat = 1;              // runs of the whole battery
    std::string only;            // empty: every check
    double timeoutSeconds = 300; // per check, in the child; then it is killed and fails
    uint64_t memoryBytes = 0;    // resident memory per check; 0: defaultMemoryBytes()
    std::string program;         // the program the checks run in; empty: this one
};

// A quarter of the machine's memory, from 256 MiB to 1 GiB: eight times what a check of our own
// effect takes (under 128 MiB), and little enough that several checkers can run side by side.
uint64_t defaultMemoryBytes();

// The hidden mode the battery starts its children in. A program that runs the battery calls this
// first in main(): it returns the exit code when argv asks for a child, nullopt otherwise.
std::optional<int> runCheckChild(int argc, char** argv);

// The names of all checks, in the order they run.
std::vector<std::string> checkNames();

// True when `name` is selected by `only` (empty, the same name, or a prefix of whole parts).
bool selects(const std::string& only, const std::string& name);

// Runs the selected checks `repeat` times, sending each result line to `sink` as it is known.
// What a check's process wrote to its stdout or stderr follows its line, each line indented by
// four spaces and labelled with its stream.
// Returns the number of failed checks, or -1 when `only` selects nothing.
int runBattery(const Options& options, const std::function<void(const std::string&)>& sink);

} // namespace obs::checker

// `obscurandelle check LIBRARY [--seed N] [--repeat N] [--only NAME] [--timeout S]`; argv[0] is
// "check". Exit code 0 when every check passes, 1 when any fails, 2 for a usage error.
int RunCheckCommand(int argc, char** argv);

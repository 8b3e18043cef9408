// The conformance checker: a battery of checks that an effect library must pass before a host
// can trust it with someone's work. Each check runs in a child process of its own, so a check
// that crashes the effect, or hangs it, is reported as a failure instead of ending the run.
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
#include <string>
#include <vector>

namespace obs::checker {

struct Options {
    std::string library;         // path of the effect library
    uint64_t seed = 1;           // random parameter values; repetition r uses seed + r
    int repeat = 1;              // runs of the whole battery
    std::string only;            // empty: every check
    double timeoutSeconds = 300; // per check, in the child; then it is killed and fails
};

// The names of all checks, in the order they run.
std::vector<std::string> checkNames();

// True when `name` is selected by `only` (empty, the same name, or a prefix of whole parts).
bool selects(const std::string& only, const std::string& name);

// Runs the selected checks `repeat` times, sending each result line to `sink` as it is known.
// Returns the number of failed checks, or -1 when `only` selects nothing.
int runBattery(const Options& options, const std::function<void(const std::string&)>& sink);

} // namespace obs::checker

// `obscurandelle check LIBRARY [--seed N] [--repeat N] [--only NAME] [--timeout S]`; argv[0] is
// "check". Exit code 0 when every check passes, 1 when any fails, 2 for a usage error.
int RunCheckCommand(int argc, char** argv);

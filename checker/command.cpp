/*
 * Turns the words of the check command into checker options, runs the battery and turns its result
 * into an exit code. A table pairs each option with a small function that writes into one shared
 * CheckArgs, and numeric values pass through a common parse and range test. Help and the list of
 * checks are answered before a library is demanded; after that the library must be readable before
 * the battery starts. Result lines are printed as they arrive, then a tally.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "checker/checker.h"
#include "tools/exit.h"
#include "tools/option_table.h"

namespace {

const char kUsage[] =
    "usage: obscurandelle check LIBRARY [--seed N] [--repeat N] [--only NAME] [--timeout S]\n"
    "                                  [--memory MIB]\n"
    "\n"
    "Runs the conformance battery against an effect library, each check in a process of its\n"
    "own. Prints one PASS or FAIL line per check, and under it, indented, anything the effect\n"
    "wrote to stdout or stderr; exits 0 only when every check passes.\n"
    "\n"
    "  --seed N     seed of the random parameter values (default 1); repetition r uses N + r\n"
    "  --repeat N   run the battery N times (default 1)\n"
    "  --only NAME  only the check NAME, or the checks under it (e.g. fault/Render)\n"
    "  --timeout S  seconds each check may take before it is killed and fails (default 300)\n"
    "  --memory MIB resident memory each check may use before it is killed and fails\n"
    "               (default a quarter of this machine's memory, at most 1024)\n"
    "  --list       print the names of the checks and exit\n";

// Accepts a value only when strtoull consumes all of it: "12" gives 12, while "12x" stops at the x
// and is refused.
bool parseNumber(const char* text, unsigned long long& out) {
    // strtoull would take "-1" and wrap it to 2^64 - 1, so a minus in first place is turned down
    // beforehand.
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return end != nullptr && *end == '\0';
}

// Returns the exit code as well as printing, so a caller can report and leave in one statement.
// The text goes to stderr, unlike that of --help, which is a normal answer on stdout.
int usageError(const std::string& what) {
    std::fprintf(stderr, "obscurandelle: %s\n%s", what.c_str(), kUsage);
    return obs::tools::ExitUsage;
}

struct CheckArgs {
    obs::checker::Options options;
    bool help = false;
    bool list = false;
};

using obs::minihost::Status;
using obs::tools::refusal;

// A whole number from `lo` to `hi` into `out`, else `refused`.
template <class T>
Status number(std::string_view v, unsigned long long lo, unsigned long long hi, T& out,
              const char* refused) {
    unsigned long long n = 0;
    // The copy supplies the terminating null that strtoull needs and a string_view does not
    // promise. The range is tested at full width, before the cast: 4294967297 for an int option is
    // refused here instead of narrowing to 1. On refusal `out` keeps its old value.
    if (!parseNumber(std::string(v).c_str(), n) || n < lo || n > hi) {
        return refusal(refused);
    }
    out = T(n);
    return Status::success();
}

// The checker's options; kUsage says them to people.
constexpr obs::tools::Option<CheckArgs> kOptions[] = {
    {"--help", "", "this text",
     [](CheckArgs& o, std::string_view) { return (o.help = true, Status::success()); }, true},
    {"-h", "", "this text",
     [](CheckArgs& o, std::string_view) { return (o.help = true, Status::success()); }, true},
    {"--list", "", "the names of the checks",
     [](CheckArgs& o, std::string_view) { return (o.list = true, Status::success()); }, true},
    {"--seed", "N", "seed of the random parameter values",
     [](CheckArgs& o, std::string_view v) {
         return number(v, 0, ~0ull, o.options.seed, "--seed needs a whole number");
     }},
    {"--repeat", "N", "run the battery N times",
     [](CheckArgs& o, std::string_view v) {
         return number(v, 1, 100000, o.options.repeat,
                       "--repeat needs a whole number from 1 to 100000");
     }},
    {"--timeout", "S", "seconds each check may take",
     [](CheckArgs& o, std::string_view v) {
         return number(v, 1, 86400, o.options.timeoutSeconds,
                       "--timeout needs a number of seconds from 1 to 86400");
     }},
    {"--memory", "MIB", "resident memory each check may use",
     [](CheckArgs& o, std::string_view v) {
         uint64_t mib = 0;
         auto s =
             number(v, 16, uint64_t(1) << 30, mib, "--memory needs a number of MiB from 16 up");
         // MiB to bytes: 16 becomes 16777216. The upper bound of 2^30 MiB gives 2^50 bytes, so the
         // shift cannot lose high bits.
         o.options.memoryBytes = mib << 20;
         return s;
     }},
    {"--only", "NAME", "only the check NAME, or the checks under it",
     [](CheckArgs& o, std::string_view v) {
         // An empty `only` selects every check, so an empty name must be refused or it would run
         // the whole battery.
         if (v.empty()) {
             return refusal("--only needs a check name");
         }
         o.options.only = std::string(v);
         return Status::success();
     }},
};

} // namespace

int RunCheckCommand(int argc, char** argv) {
    CheckArgs args;
    // Skips argv[0], which is the command's own name.
    const std::vector<std::string> words(argv + 1, argv + argc);
    auto rest = obs::tools::parseOptions<CheckArgs>(kOptions, words, args);
    if (!rest) {
        return usageError(rest.status().message);
    }
    if (args.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.list) {
        for (const std::string& name : obs::checker::checkNames()) {
            std::printf("%s\n", name.c_str());
        }
        return 0;
    }
    if (rest->size() > 1) {
        return usageError("more than one library given");
    }
    obs::checker::Options& o = args.options;
    if (rest->empty()) {
        return usageError("no effect library given");
    }
    o.library = rest->front();
    // A library that cannot be read is a file problem, as for every other command.
    if (::access(o.library.c_str(), R_OK) != 0) {
        return obs::tools::fail(obs::tools::ExitFile, "cannot read " + o.library);
    }
    std::printf("checking %s (seed %llu)\n", o.library.c_str(),
                static_cast<unsigned long long>(o.seed));
    int passed = 0;
    const int failed = obs::checker::runBattery(o, [&](const std::string& line) {
        // Counts only lines that begin with "PASS "; output captured from a check is indented, so
        // the same text printed by an effect does not add to the tally.
        passed += line.rfind("PASS ", 0) == 0 ? 1 : 0;
        std::printf("%s\n", line.c_str());
        // Shows each result at once even when stdout is a pipe or a file, where it would otherwise
        // sit in the buffer.
        std::fflush(stdout);
    });
    // A negative result means `only` matched no check, which is a usage error and not a count.
    if (failed < 0) {
        return usageError("no check is named " + o.only + " (see --list)");
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // The count itself is not returned, because an exit status keeps only eight bits and 256
    // failures would read as success.
    return failed == 0 ? 0 : 1;
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "checker/checker.h"
#include "tools/exit.h"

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

bool parseNumber(const char* text, unsigned long long& out) {
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return end != nullptr && *end == '\0';
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "obscurandelle: %s\n%s", what.c_str(), kUsage);
    return 2;
}

} // namespace

int RunCheckCommand(int argc, char** argv) {
    obs::checker::Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        unsigned long long n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--list") {
            for (const std::string& name : obs::checker::checkNames()) {
                std::printf("%s\n", name.c_str());
            }
            return 0;
        } else if (a == "--seed") {
            if (!parseNumber(value(), n)) {
                return usageError("--seed needs a whole number");
            }
            o.seed = n;
        } else if (a == "--repeat") {
            if (!parseNumber(value(), n) || n < 1 || n > 100000) {
                return usageError("--repeat needs a whole number from 1 to 100000");
            }
            o.repeat = int(n);
        } else if (a == "--timeout") {
            if (!parseNumber(value(), n) || n < 1 || n > 86400) {
                return usageError("--timeout needs a number of seconds from 1 to 86400");
            }
            o.timeoutSeconds = double(n);
        } else if (a == "--memory") {
            if (!parseNumber(value(), n) || n < 16 || n > (uint64_t(1) << 30)) {
                return usageError("--memory needs a number of MiB from 16 up");
            }
            o.memoryBytes = uint64_t(n) << 20;
        } else if (a == "--only") {
            const char* v = value();
            if (v == nullptr || *v == '\0') {
                return usageError("--only needs a check name");
            }
            o.only = v;
        } else if (!a.empty() && a[0] == '-') {
            return usageError("unknown option " + a);
        } else if (o.library.empty()) {
            o.library = a;
        } else {
            return usageError("more than one library given");
        }
    }
    if (o.library.empty()) {
        return usageError("no effect library given");
    }
    // A library that cannot be read is a file problem, as for every other command.
    if (::access(o.library.c_str(), R_OK) != 0) {
        return obs::tools::fail(obs::tools::ExitFile, "cannot read " + o.library);
    }
    std::printf("checking %s (seed %llu)\n", o.library.c_str(),
                static_cast<unsigned long long>(o.seed));
    int passed = 0;
    const int failed = obs::checker::runBattery(o, [&](const std::string& line) {
        passed += line.rfind("PASS ", 0) == 0 ? 1 : 0;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    if (failed < 0) {
        return usageError("no check is named " + o.only + " (see --list)");
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

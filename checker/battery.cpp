// The battery: the table of checks in the order they run, selection by name, and the runner
// that gives each check a child process of its own.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "checker/checker.h"
#include "checks.h"
#include "isolate.h"

namespace obs::checker {

namespace detail {

namespace {

// Parent and child each build this table for themselves, and only the name passes between them.
// Names must therefore be unique, since the child runs the first match, and the order here is the
// order of the report. The lambdas drop the seed for checks that take none; the others receive it
// directly.
std::vector<Check> allChecks() {
    std::vector<Check> checks = {
        {"exports", [](const Options& o, uint64_t) { return checkExports(o); }},
        {"descriptor", [](const Options& o, uint64_t) { return checkDescriptor(o); }},
        {"load-time", [](const Options& o, uint64_t) { return checkLoadTime(o); }},
        {"lifecycle", [](const Options& o, uint64_t) { return checkLifecycle(o); }},
        {"order/params-setup-twice",
         [](const Options& o, uint64_t) { return checkParamsSetupTwice(o); }},
        {"order/render-without-frame-setup",
         [](const Options& o, uint64_t) { return checkRenderWithoutFrameSetup(o); }},
        {"order/update-ui-first", [](const Options& o, uint64_t) { return checkUpdateUiFirst(o); }},
        {"order/unknown-commands",
         [](const Options& o, uint64_t) { return checkUnknownCommands(o); }},
        {"params/definitions", [](const Options& o, uint64_t) { return checkDefinitions(o); }},
        {"params/values", checkParamValues},
        {"params/random", checkRandomSets},
    };
    for (Check& c : faultChecks()) {
        checks.push_back(std::move(c));
    }
    checks.push_back({"threads", checkThreads});
    checks.push_back({"alloc", checkAllocations});
    return checks;
}

constexpr const char* kChildMode = "--obs-checker-child";
constexpr size_t kShownOutputLines = 12; // per check; a chatty effect must not bury the report

// A memoryBytes of 0 means the machine's default. The parent resolves it here and passes the
// result on, so the child gets the same figure instead of working out its own.
ChildLimits limitsOf(const Options& o) {
    return {o.timeoutSeconds, o.memoryBytes > 0 ? o.memoryBytes : defaultMemoryBytes()};
}

// Splits at newlines and indents each line. A final newline adds no empty line, and a last line
// without one still counts. Lines past the limit are counted but not shown: 15 lines give 12 and
// then "(3 more lines of output)".
void sinkOutput(const std::string& output, const std::function<void(const std::string&)>& sink) {
    size_t start = 0, shown = 0, lines = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        if (shown < kShownOutputLines) {
            sink("    " + output.substr(start, end - start));
            ++shown;
        }
        ++lines;
        start = end + 1;
    }
    if (lines > shown) {
        sink("    (" + std::to_string(lines - shown) + " more lines of output)");
    }
}

// A line of the report's detail beyond its first is shown indented, like output: it cannot pass
// for a result line.
void sinkResult(const Outcome& out, const std::string& name,
                const std::function<void(const std::string&)>& sink) {
    const std::string& d = out.detail;
    // find gives npos for a one-line detail, and min turns that into the full length, so the test
    // below sees that nothing follows. Further detail lines and the captured output go through
    // sinkOutput separately, each with its own line limit.
    const size_t firstEnd = std::min(d.find('\n'), d.size());
    sink(std::string(out.passed ? "PASS " : "FAIL ") + name + ": " + d.substr(0, firstEnd));
    if (firstEnd < d.size()) {
        sinkOutput(d.substr(firstEnd + 1), sink);
    }
    sinkOutput(out.output, sink);
}

} // namespace

} // namespace detail

// A quarter of physical memory, held between 256 MiB and 1 GiB: 2 GiB of memory gives 512 MiB, 16
// GiB gives 1 GiB. If sysconf fails, the quarter counts as 0 and the result is 256 MiB.
uint64_t defaultMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    const uint64_t quarter = pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) / 4 : 0;
    return std::clamp<uint64_t>(quarter, uint64_t(256) << 20, uint64_t(1) << 30);
}

// Returns nullopt for an ordinary launch, so the caller can go on as the normal program, and 2 for
// a malformed child command line. Otherwise the outcome leaves through reportAndExit, which the
// code counts on not to return.
std::optional<int> runCheckChild(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != detail::kChildMode) {
        return std::nullopt;
    }
    // Seven is the program name, the mode word and five values, in the order runBattery lists
    // them. A change to either side needs the same change to the other.
    if (argc != 7) {
        std::fprintf(stderr, "%s: NAME LIBRARY SEED TIMEOUT MEMORY expected\n", argv[1]);
        return 2;
    }
    Options o;
    const std::string name = argv[2];
    o.library = argv[3];
    const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
    o.timeoutSeconds = std::strtod(argv[5], nullptr);
    o.memoryBytes = std::strtoull(argv[6], nullptr, 10);
    // Applied before the table is built and the check runs, so that both happen under the limits.
    detail::limitSelf(detail::limitsOf(o));
    for (const auto& c : detail::allChecks()) {
        if (c.name != name) {
            continue;
        }
        detail::Outcome out;
        // An exception becomes a failed outcome with its text, so the parent can report a reason.
        try {
            out = c.run(o, seed);
        } catch (const std::exception& e) {
            out = {false, std::string("the check threw: ") + e.what(), {}};
        } catch (...) {
            out = {false, "the check threw an unknown exception", {}};
        }
        detail::reportAndExit(std::move(out));
    }
    detail::reportAndExit({false, "no check is named " + name, {}});
}

std::vector<std::string> checkNames() {
    std::vector<std::string> names;
    for (const auto& c : detail::allChecks()) {
        names.push_back(c.name);
    }
    return names;
}

// An empty filter selects every check. Otherwise it must be a full name or the whole part before a
// slash: "order" selects "order/update-ui-first", while "param" does not select "params/values".
// The size test comes first so that the index of the slash lies inside the name.
bool selects(const std::string& only, const std::string& name) {
    if (only.empty() || only == name) {
        return true;
    }
    return name.size() > only.size() && name.compare(0, only.size(), only) == 0 &&
           name[only.size()] == '/';
}

// Returns the number of failed checks summed over all repetitions, or -1 when the filter selects
// nothing, so a mistyped name cannot look like a pass with 0 failures.
int runBattery(const Options& options, const std::function<void(const std::string&)>& sink) {
    const auto checks = detail::allChecks();
    bool any = false;
    for (const auto& c : checks) {
        any = any || selects(options.only, c.name);
    }
    if (!any) {
        return -1;
    }
    // Each check runs in a folder of its own, so the files are named from here.
    const std::string program = options.program.empty()
                                    ? "/proc/self/exe"
                                    : std::filesystem::absolute(options.program).string();
    const std::string library = std::filesystem::absolute(options.library).string();
    const detail::ChildLimits limits = detail::limitsOf(options);
    int failed = 0;
    const int repeat = std::max(1, options.repeat);
    for (int r = 0; r < repeat; ++r) {
        // Each repetition has its own seed: starting at 7, three repetitions use 7, 8 and 9. The
        // seed is printed, so one repetition can be run again alone by starting from it.
        const uint64_t seed = options.seed + uint64_t(r);
        if (repeat > 1) {
            sink("# repetition " + std::to_string(r + 1) + " of " + std::to_string(repeat) +
                 ", seed " + std::to_string(seed));
        }
        for (const auto& c : checks) {
            if (!selects(options.only, c.name)) {
                continue;
            }
            // The first string is the child's argv[0], so the mode word lands in argv[1], where
            // runCheckChild looks for it. The limits go to runInChild as well as into the
            // arguments.
            const detail::Outcome out = detail::runInChild(
                program,
                {"obscurandelle-check", detail::kChildMode, c.name, library, std::to_string(seed),
                 std::to_string(options.timeoutSeconds), std::to_string(limits.memoryBytes)},
                limits, library);
            failed += out.passed ? 0 : 1;
            detail::sinkResult(out, c.name, sink);
        }
    }
    return failed;
}

} // namespace obs::checker

// The battery: the table of checks in the order they run, selection by name, and the runner
// that gives each check a child process of its own.
#include <algorithm>
#include <utility>

#include "checker/checker.h"
#include "checks.h"
#include "isolate.h"

namespace obs::checker {

namespace detail {

namespace {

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

} // namespace

} // namespace detail

std::vector<std::string> checkNames() {
    std::vector<std::string> names;
    for (const auto& c : detail::allChecks()) {
        names.push_back(c.name);
    }
    return names;
}

bool selects(const std::string& only, const std::string& name) {
    if (only.empty() || only == name) {
        return true;
    }
    return name.size() > only.size() && name.compare(0, only.size(), only) == 0 &&
           name[only.size()] == '/';
}

int runBattery(const Options& options, const std::function<void(const std::string&)>& sink) {
    const auto checks = detail::allChecks();
    bool any = false;
    for (const auto& c : checks) {
        any = any || selects(options.only, c.name);
    }
    if (!any) {
        return -1;
    }
    int failed = 0;
    const int repeat = std::max(1, options.repeat);
    for (int r = 0; r < repeat; ++r) {
        const uint64_t seed = options.seed + uint64_t(r);
        if (repeat > 1) {
            sink("# repetition " + std::to_string(r + 1) + " of " + std::to_string(repeat) +
                 ", seed " + std::to_string(seed));
        }
        for (const auto& c : checks) {
            if (!selects(options.only, c.name)) {
                continue;
            }
            const detail::Outcome out =
                detail::runIsolated([&] { return c.run(options, seed); }, options.timeoutSeconds);
            failed += out.passed ? 0 : 1;
            sink(std::string(out.passed ? "PASS " : "FAIL ") + c.name + ": " + out.detail);
        }
    }
    return failed;
}

} // namespace obs::checker

// The checks of the battery, by family, and the little their sources share. Each check takes
// the options (and the seed of its repetition) and returns its outcome; battery.cpp runs each in
// a child process of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "checker/checker.h"
#include "isolate.h"
#include "loaded_effect.h"
#include "minihost/host.h"

namespace obs::checker::detail {

struct Check {
    std::string name;
    std::function<Outcome(const Options&, uint64_t seed)> run;
};

inline Outcome fail(std::string why) {
    return {false, std::move(why), {}};
}
inline Outcome pass(std::string what) {
    return {true, std::move(what), {}};
}

inline minihost::InstanceOptions optionsWith(int threads, bool countCalls = false) {
    minihost::InstanceOptions o;
    o.threads = threads;
    o.countCalls = countCalls;
    return o;
}

inline minihost::RenderRequest requestFor(const minihost::Image& layer) {
    minihost::RenderRequest r;
    r.layer = &layer;
    return r;
}

// library_checks.cpp: the exports, the registration, the time to load and set up.
Outcome checkExports(const Options& o);
Outcome checkDescriptor(const Options& o);
Outcome checkLoadTime(const Options& o);

// lifecycle_checks.cpp: the commands in order, and out of it.
Outcome checkLifecycle(const Options& o);
Outcome checkParamsSetupTwice(const Options& o);
Outcome checkRenderWithoutFrameSetup(const Options& o);
Outcome checkUpdateUiFirst(const Options& o);
Outcome checkUnknownCommands(const Options& o);

// param_checks.cpp: the definitions, and renders at the values they allow.
Outcome checkDefinitions(const Options& o);
Outcome checkParamValues(const Options& o, uint64_t seed);
Outcome checkRandomSets(const Options& o, uint64_t seed);

// fault_checks.cpp: one check per command and state, named "fault/...", each failing every
// host call the command makes in turn.
std::vector<Check> faultChecks();

// threads_alloc_checks.cpp: renders at once, and no allocation per pixel.
Outcome checkThreads(const Options& o, uint64_t seed);
Outcome checkAllocations(const Options& o, uint64_t seed);

} // namespace obs::checker::detail

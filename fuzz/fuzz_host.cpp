/*
 * Makes the one effect instance that the fuzz targets share, and ends the process when it has
 * recorded leaks or slips.
 */
#include "fuzz/fuzz_host.h"

#include "abi/entry.h"

namespace fuzzhost {

obs::minihost::Limits smallLimits() {
    obs::minihost::Limits l;
    l.maxSide = 512;
    l.memoryCap = uint64_t(64) << 20;
    l.maxHandleBytes = uint64_t(1) << 20;
    return l;
}

obs::minihost::Instance& instance() {
    // The lambda runs on the first call only; later calls get the same instance, with whatever
    // state earlier inputs left in it.
    static obs::minihost::InstancePtr inst = [] {
        auto lib = obs::minihost::Library::fromFunctions(PluginDataEntryFunction, FilterMain);
        if (!lib) {
            std::fprintf(stderr, "fuzz: cannot load the effect: %s\n",
                         lib.status().message.c_str());
            std::abort();
        }
        obs::minihost::InstanceOptions o;
        // A single thread helps an input take the same course each time it is replayed.
        o.threads = 1;
        o.limits = smallLimits();
        auto made = obs::minihost::Instance::create(*lib, o);
        if (!made || !(*made)->start().ok()) {
            std::fprintf(stderr, "fuzz: the effect does not start\n");
            std::abort();
        }
        return std::move(*made);
    }();
    return *inst;
}

// Prints every leak and slip before stopping, since abort is what makes libFuzzer report a crash
// and keep the input.
void abortOnMisconduct(obs::minihost::Instance& inst, const char* where) {
    const auto leaks = inst.leaks();
    const auto slips = inst.slips();
    if (leaks.empty() && slips.empty()) {
        return;
    }
    for (const auto& l : leaks) {
        std::fprintf(stderr, "fuzz: %s: leak: %s\n", where, l.what.c_str());
    }
    for (const auto& s : slips) {
        std::fprintf(stderr, "fuzz: %s: slip: %s\n", where, s.what.c_str());
    }
    std::abort();
}

} // namespace fuzzhost

// The effect library loaded by our host, as tests drive it.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layers.h"
#include "minihost/host.h"

namespace fixture {

using namespace obs::minihost;

// Opens the library and creates an instance without sending it any command. A failure is recorded
// and null returned, which does not end the calling test, so callers assert the pointer before
// using it.
inline InstancePtr Load(InstanceOptions options = {}) {
    auto lib = Library::open(OBS_EFFECT_LIBRARY);
    if (!lib) {
        ADD_FAILURE() << lib.status().message;
        return nullptr;
    }
    auto inst = Instance::create(*lib, std::move(options));
    if (!inst) {
        ADD_FAILURE() << inst.status().message;
        return nullptr;
    }
    return std::move(*inst);
}

// Options for tests that inspect service calls. Per-pixel samples are recorded only on request.
inline InstanceOptions Recording(int threads = 1, bool samples = false) {
    InstanceOptions o;
    o.recordCalls = true;
    o.recordSamples = samples;
    o.countCalls = true;
    o.threads = threads;
    return o;
}

// Loaded, set up, with its parameters defined.
inline InstancePtr Started(InstanceOptions options = {}) {
    // A failed start is reported but the instance is still returned; null means that loading
    // itself failed.
    InstancePtr inst = Load(std::move(options));
    if (inst) {
        const Status s = inst->start();
        EXPECT_TRUE(s.ok()) << s.message;
    }
    return inst;
}

// The services called, in order, leaving out the per-pixel samples.
inline std::vector<std::string> Sequence(const Instance& inst) {
    std::vector<std::string> names;
    for (const CallRecord& r : inst.records()) {
        if (r.service != Service::SubpixelSample) {
            names.push_back(serviceName(r.service));
        }
    }
    return names;
}

// Returns copies in call order, so the result stays usable after the instance's records are
// cleared.
inline std::vector<CallRecord> CallsOf(const Instance& inst, Service s) {
    std::vector<CallRecord> out;
    for (const CallRecord& r : inst.records()) {
        if (r.service == s) {
            out.push_back(r);
        }
    }
    return out;
}

// A missing or non-integer argument fails the test without ending it; INT64_MIN is then returned
// so that the caller's comparison is unlikely to pass by chance.
inline int64_t IntArg(const CallRecord& r, const char* name) {
    const CallArg* a = r.arg(name);
    if (a == nullptr || !std::holds_alternative<int64_t>(a->value)) {
        ADD_FAILURE() << serviceName(r.service) << " has no integer argument " << name;
        return INT64_MIN;
    }
    return std::get<int64_t>(a->value);
}

// A null text is a valid answer and reads as "null"; a missing argument or one of another type
// records a failure and gives "?".
inline std::string TextArg(const CallRecord& r, const char* name) {
    const CallArg* a = r.arg(name);
    if (a == nullptr) {
        ADD_FAILURE() << serviceName(r.service) << " has no argument " << name;
        return "?";
    }
    if (std::holds_alternative<std::monostate>(a->value)) {
        return "null";
    }
    if (!std::holds_alternative<std::string>(a->value)) {
        ADD_FAILURE() << serviceName(r.service) << " argument " << name << " is not a text";
        return "?";
    }
    return std::get<std::string>(a->value);
}

// Looks at worlds and suites alone, because the handle and string table taken at global set-up
// stay held until set-down.
inline bool NothingHeldButGlobals(const Instance& inst) {
    const Held h = inst.held();
    return h.worlds == 0 && h.suites == 0;
}

// A layer of one colour with an optional opaque square.
inline Image Layer(int32_t w, int32_t h, Pixel8 fill = {0, 0, 0, 0}) {
    return obs::test::filled(w, h, fill);
}

// Fills columns [x0, x1) of rows [y0, y1), so an empty or reversed range draws nothing. There is
// no clipping here: the square must lie within the image.
inline void Square(Image& img, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Pixel8 colour) {
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
            img.at(x, y) = colour;
        }
    }
}

inline std::string Describe(Pixel8 p) {
    // to_string prints the channels as numbers, for example {a255 r0 g0 b0}, where streaming a
    // uint8_t would print a character.
    return "{a" + std::to_string(p.alpha) + " r" + std::to_string(p.red) + " g" +
           std::to_string(p.green) + " b" + std::to_string(p.blue) + "}";
}

} // namespace fixture

// How a failed pixel comparison prints; beside Pixel8 so that the test framework finds it.
inline void PrintTo(const Pixel8& p, std::ostream* os) {
    *os << fixture::Describe(p);
}

// The host's per-service timing, which the comparison benchmark splits into the stages of a
// render: one entry per service call, in call order, and nothing when the option is off.
#include <gtest/gtest.h>

#include <vector>

#include "examples/reference_layer.h"
#include "minihost/host.h"
#include "obscurandelle/param_index.h"

using namespace obs::minihost;

namespace {

// EXPECT is used here because gtest's ASSERT macros return void, which a function that returns a
// value cannot do.
InstancePtr startEffect(bool timed) {
    auto lib = Library::open(OBS_EFFECT_LIBRARY);
    EXPECT_TRUE(lib) << lib.status().message;
    InstanceOptions o;
    o.threads = 2;
    o.timeServices = timed;
    auto inst = Instance::create(*lib, o);
    EXPECT_TRUE(inst) << inst.status().message;
    EXPECT_TRUE((*inst)->start().ok());
    return std::move(*inst);
}

Image smallLayer() {
    const auto rgba = obs::bench::makeReferenceLayer(320, 180);
    auto made = Image::fromRgba8(rgba.rgba, rgba.width, rgba.height);
    EXPECT_TRUE(made);
    return std::move(*made);
}

// Drops the durations, which differ from run to run, and keeps the order, which a test can compare
// exactly.
std::vector<Service> services(const std::vector<ServiceTime>& times) {
    std::vector<Service> s;
    for (const ServiceTime& t : times) {
        s.push_back(t.service);
    }
    return s;
}

TEST(ServiceTimes, OneEntryPerCallInCallOrder) {
    struct Case {
        const char* name;
        double softness;
        bool shadowOnly;
        std::vector<Service> expected;
    };
    using S = Service;
    // Softness 20 brings in the extra world and two blurs, fourteen calls in all. Softness 0
    // leaves three, and shadow only also drops the TransferRect, leaving two.
    const std::vector<Case> cases{
        {"soft, composited",
         20,
         false,
         {S::Fill, S::NewWorld, S::Fill, S::Fill, S::Fill, S::Fill, S::Copy, S::GetCallbackAddr,
          S::FastBlur, S::GetCallbackAddr, S::FastBlur, S::Iterate, S::TransferRect,
          S::DisposeWorld}},
        {"hard, composited", 0, false, {S::Fill, S::Iterate, S::TransferRect}},
        {"hard, shadow only", 0, true, {S::Fill, S::Iterate}},
    };
    const Image layer = smallLayer();
    InstancePtr inst = startEffect(true);
    ASSERT_TRUE(inst);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one instance, so each sets both parameters rather than relying on what
        // the case before it left.
        ASSERT_TRUE(inst->setParam(ParamSoftness, c.softness).ok());
        ASSERT_TRUE(inst->setParam(ParamShadowOnly, c.shadowOnly).ok());
        // Cleared after the parameters are set and just before the render, so entries from start,
        // setParam or an earlier case cannot count towards this one.
        inst->clearServiceTimes();
        RenderResult r = inst->render({.layer = &layer});
        ASSERT_TRUE(r.status.ok()) << r.status.message;
        const std::vector<ServiceTime> times = inst->serviceTimes();
        EXPECT_EQ(services(times), c.expected);
        // The iteration runs the per-pixel function over every output pixel: never free.
        for (const ServiceTime& t : times) {
            if (t.service == S::Iterate) {
                EXPECT_GT(t.nanoseconds, 0u);
            }
        }
    }
    // The last case has just left its two entries, Fill and Iterate, so an empty list here shows
    // that clearing works.
    inst->clearServiceTimes();
    EXPECT_TRUE(inst->serviceTimes().empty());
}

TEST(ServiceTimes, NothingKeptWhenOff) {
    const Image layer = smallLayer();
    InstancePtr inst = startEffect(false);
    ASSERT_TRUE(inst);
    RenderResult r = inst->render({.layer = &layer});
    // The render has to succeed first, or an empty list could merely mean that no service was
    // reached.
    ASSERT_TRUE(r.status.ok()) << r.status.message;
    EXPECT_TRUE(inst->serviceTimes().empty());
}

} // namespace

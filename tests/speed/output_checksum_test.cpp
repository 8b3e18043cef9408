// The reference workload's output, pinned byte for byte. The checksums below were computed once
// from the render as it stood when the comparison benchmark was added (its output checked
// against the OpenCV peer there); an optimisation of the host or the effect that changes a single
// output byte, at any thread count, fails here. A deliberate change of the output updates them
// in the same commit, with the reason.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "examples/reference_layer.h"
#include "minihost/host.h"
#include "obscurandelle/param_index.h"

using namespace obs::minihost;

namespace {

struct Workload {
    int32_t width, height;      // the layer
    double lightScale;          // of the reference light (960, 540)
    int32_t outW, outH, ox, oy; // the output geometry the effect answers
};

#ifdef OBS_SANITIZED
// The same recipe at a quarter of the size: the 4K renders take minutes under a sanitizer.
constexpr Workload kWorkload{960, 540, 0.25, 1422, 822, 120, 75};
constexpr uint64_t kRegularSum = 0xb6c099fc00b5ee41ULL;
constexpr uint64_t kGlassSum = 0xcaa86c77a656db6dULL;
#else
constexpr Workload kWorkload{3840, 2160, 1.0, 5536, 3136, 429, 249};
constexpr uint64_t kRegularSum = 0xc5870dadb8baad6eULL;
constexpr uint64_t kGlassSum = 0xea3401e4cc0b7496ULL;
#endif

InstancePtr startEffect(int threads) {
    auto lib = Library::open(OBS_EFFECT_LIBRARY);
    EXPECT_TRUE(lib) << lib.status().message;
    auto inst = Instance::create(*lib, InstanceOptions{.threads = threads});
    EXPECT_TRUE(inst) << inst.status().message;
    EXPECT_TRUE((*inst)->start().ok());
    return std::move(*inst);
}

void configure(Instance& inst, RenderMode mode) {
    const obs::bench::ReferenceWorkload w;
    const double s = kWorkload.lightScale;
    ASSERT_TRUE(inst.setParam(ParamRender, int32_t(mode)).ok());
    ASSERT_TRUE(inst.setParam(ParamSoftness, w.softness).ok());
    ASSERT_TRUE(inst.setParam(ParamOpacity, w.opacity).ok());
    ASSERT_TRUE(inst.setParam(ParamProjectionDistance, w.projectionDistance).ok());
    ASSERT_TRUE(inst.setParam(ParamColorInfluence, w.colorInfluence).ok());
    ASSERT_TRUE(inst.setParam(ParamShadowColor, Pixel8{255, 0, 0, 0}).ok());
    ASSERT_TRUE(inst.setParam(ParamResizeLayer, true).ok());
    ASSERT_TRUE(inst.setParam(ParamShadowOnly, false).ok());
    ASSERT_TRUE(inst.setParam(ParamLightSource, PointValue{w.lightX * s, w.lightY * s}).ok());
}

const Image& layer() {
    static const Image img = [] {
        const auto rgba = obs::bench::makeReferenceLayer(kWorkload.width, kWorkload.height);
        auto made = Image::fromRgba8(rgba.rgba, rgba.width, rgba.height);
        if (!made) {
            std::abort();
        }
        return std::move(*made);
    }();
    return img;
}

struct Case {
    const char* name;
    RenderMode mode;
    uint64_t checksum;
};

class OutputChecksum : public ::testing::TestWithParam<Case> {};

TEST_P(OutputChecksum, SameBytesAtOneAndAllThreads) {
    const Case& c = GetParam();
    for (int threads : {1, 0}) {
        SCOPED_TRACE(threads == 1 ? "1 thread" : "all threads");
        InstancePtr inst = startEffect(threads);
        ASSERT_TRUE(inst);
        configure(*inst, c.mode);
        RenderResult r = inst->render({.layer = &layer()});
        ASSERT_TRUE(r.status.ok()) << r.status.message;
        EXPECT_TRUE(r.leaks.empty());
        EXPECT_EQ(r.output.width(), kWorkload.outW);
        EXPECT_EQ(r.output.height(), kWorkload.outH);
        EXPECT_EQ(r.originX, kWorkload.ox);
        EXPECT_EQ(r.originY, kWorkload.oy);
        const uint64_t sum = obs::bench::checksum(r.output.toRgba8());
        EXPECT_EQ(sum, c.checksum) << c.name << " output checksum 0x" << std::hex << sum;
    }
}

INSTANTIATE_TEST_SUITE_P(ReferenceWorkload, OutputChecksum,
                         ::testing::Values(Case{"Regular", RenderMode::Regular, kRegularSum},
                                           Case{"GlassEdge", RenderMode::GlassEdge, kGlassSum}),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

} // namespace

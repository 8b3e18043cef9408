// Render through our host: the order and arguments of its host calls, every failure path, the
// per-pixel arithmetic and whole renders on small layers.
#include <cmath>
#include <thread>

#include "host_fixture.h"
#include "obscurandelle/param_index.h"

namespace {

using namespace fixture;

// Pixel8 lists alpha first, then red, green and blue, so this is alpha 255 with the colour 200,
// 30, 10.
constexpr Pixel8 kOpaqueRed{255, 200, 30, 10};

// Parameter values for one render; a test changes just the ones it is about. The defaults take the
// short path: softness 0 asks for no padded copy, and render 1 is the regular shadow, 2 being the
// glass edge. Opacity 0.5 turns an opaque sample into alpha 127, since 127.5 is truncated.
struct Knobs {
    double opacity = 0.5;
    double projection = 10;
    double softness = 0;
    int32_t render = 1;
    double influence = 1.0;
    bool shadowOnly = false;
    bool resize = false;
    PointValue light{8, 6};
};

// Writes every knob into the instance's parameter store, so nothing from an earlier render on the
// same instance carries over except the shadow colour, which Knobs does not hold. It returns void
// because the ASSERT macros need that; a failed one leaves this function only, and the calling
// test runs on.
void Apply(Instance& inst, const Knobs& s) {
    ParamStore& p = inst.params();
    ASSERT_TRUE(p.setSlider(ParamOpacity, s.opacity).ok());
    ASSERT_TRUE(p.setSlider(ParamProjectionDistance, s.projection).ok());
    ASSERT_TRUE(p.setSlider(ParamSoftness, s.softness).ok());
    ASSERT_TRUE(p.setPopup(ParamRender, s.render).ok());
    ASSERT_TRUE(p.setSlider(ParamColorInfluence, s.influence).ok());
    ASSERT_TRUE(p.setCheckbox(ParamShadowOnly, s.shadowOnly).ok());
    ASSERT_TRUE(p.setCheckbox(ParamResizeLayer, s.resize).ok());
    ASSERT_TRUE(p.setPoint(ParamLightSource, s.light).ok());
}

// A transparent 32 x 24 layer with one opaque block on columns 10 to 19 and rows 8 to 15; the
// right and bottom bounds given to Square are exclusive.
Image SmallLayer() {
    Image layer = Layer(32, 24);
    Square(layer, 10, 8, 20, 16, kOpaqueRed);
    return layer;
}

// Applies the knobs, then renders. The request holds only a pointer to the layer, so the layer
// must outlive the call; a temporary passed as the argument does, because it lives until the
// caller's full expression ends.
RenderResult RenderWith(Instance& inst, const Knobs& s, const Image& layer, RenderScale scale = {},
                        int threads = 0) {
    Apply(inst, s);
    RenderRequest req;
    req.layer = &layer;
    req.scale = scale;
    req.threads = threads;
    return inst.render(req);
}

// With opacity 0 there is no shadow to compute, so Render must stop after two drawing calls: the
// first clear, then either a second fill for Shadow Only or a plain copy of the layer.
TEST(RenderCalls, OpacityZeroCopiesOrClears) {
    for (bool shadowOnly : {false, true}) {
        InstancePtr inst = Started(Recording());
        ASSERT_TRUE(inst);
        inst->clearRecords();
        const Image layer = SmallLayer();
        Knobs s;
        s.opacity = 0;
        s.shadowOnly = shadowOnly;
        // A softness that would normally bring in the padded copy and both blurs. The short call
        // lists below therefore also prove that opacity 0 is decided before that work starts.
        s.softness = 10;
        RenderResult r = RenderWith(*inst, s, layer);
        ASSERT_TRUE(r.status.ok()) << r.status.message;
        if (shadowOnly) {
            EXPECT_EQ((std::vector<std::string>{"fill", "fill"}), Sequence(*inst));
            for (int32_t y = 0; y < r.output.height(); ++y) {
                for (int32_t x = 0; x < r.output.width(); ++x) {
                    ASSERT_EQ((Pixel8{0, 0, 0, 0}), r.output.at(x, y));
                }
            }
        } else {
            EXPECT_EQ((std::vector<std::string>{"fill", "copy"}), Sequence(*inst));
            EXPECT_TRUE(r.output.samePixels(layer));
        }
        // Both branches must clear the whole output: a null rectangle stands for the full image,
        // and no fill may land anywhere but in the output.
        for (const CallRecord& c : inst->records()) {
            if (c.service == Service::Fill) {
                EXPECT_EQ("null", TextArg(c, "rect"));
                EXPECT_EQ("output", TextArg(c, "image"));
            }
        }
    }
}

// Without softness the shadow is sampled straight from the layer, so there is no newWorld, no blur
// and no disposeWorld. The arguments of the two remaining steps are pinned down here because the
// other tests look mostly at the order of calls.
TEST(RenderCalls, SoftnessZeroMakesNoPaddedCopy) {
    InstancePtr inst = Started(Recording());
    ASSERT_TRUE(inst);
    inst->clearRecords();
    RenderResult r = RenderWith(*inst, Knobs{}, SmallLayer());
    ASSERT_TRUE(r.status.ok());
    // Sequence leaves out the per-pixel sample calls, although they do happen during iterate; they
    // are counted on their own at the end of this test.
    EXPECT_EQ((std::vector<std::string>{"fill", "iterate", "transferRect"}), Sequence(*inst));
    const CallRecord it = CallsOf(*inst, Service::Iterate).at(0);
    EXPECT_EQ(0, IntArg(it, "progressBase"));
    // Progress runs over the 24 rows of the output. The null source and area that follow mean that
    // iterate walks the whole output and the pixel function fetches its own samples.
    EXPECT_EQ(24, IntArg(it, "progressFinal"));
    EXPECT_EQ("null", TextArg(it, "src"));
    EXPECT_EQ("null", TextArg(it, "area"));
    EXPECT_EQ("output", TextArg(it, "dst"));
    const CallRecord tr = CallsOf(*inst, Service::TransferRect).at(0);
    // The whole layer is laid over the finished shadow at full opacity 255; the shadow's own
    // opacity of 0.5 must not leak into this call. Without a resize the layer lands at 0, 0.
    EXPECT_EQ("{0,0,32,24}", TextArg(tr, "srcRect"));
    EXPECT_EQ("layer", TextArg(tr, "src"));
    EXPECT_EQ(TransferModeInFront, IntArg(tr, "mode"));
    EXPECT_EQ(255, IntArg(tr, "opacity"));
    EXPECT_EQ(1, IntArg(tr, "modeFlags"));
    EXPECT_EQ(0, IntArg(tr, "x"));
    EXPECT_EQ(0, IntArg(tr, "y"));
    // One sample per output pixel, and nothing else per pixel.
    EXPECT_EQ(uint64_t(32 * 24), inst->calls(Service::SubpixelSample));
}

// One row of settings with the margins, blur radii and blur flags they must lead to. In these rows
// the radius is half the softness times the axis scale, and the margin is the next whole number
// above it: softness 10 gives 5.0 and 6, softness 3 gives 1.5 and 2, and softness 10 at half width
// gives 2.5 and 3 across but 5.0 and 6 down. Glass edge with influence adds 0x0E to both flag
// words; with influence 0 it gets the same flags as the regular mode.
struct PrePassCase {
    const char* what;
    double softness;
    int32_t render;
    double influence;
    RenderScale scale;
    int32_t padX, padY;
    double radiusX, radiusY;
    int64_t flagsH, flagsV;
};

// Follows the pre-pass from start to end: allocate the padded copy, clear its four margins, copy
// the layer into the middle, blur across, then blur down. Only after that does iterate draw the
// shadow, and the copy is given back last.
TEST(RenderCalls, PrePassBandsCopyAndBlurs) {
    const PrePassCase cases[] = {
        {"softness 10", 10, 1, 1.0, {}, 6, 6, 5.0, 5.0, 0x41, 0x21},
        {"softness 3", 3, 1, 1.0, {}, 2, 2, 1.5, 1.5, 0x41, 0x21},
        {"half width", 10, 1, 1.0, {{1, 2}, {1, 1}}, 3, 6, 2.5, 5.0, 0x41, 0x21},
        {"glass edge", 10, 2, 1.0, {}, 6, 6, 5.0, 5.0, 0x4F, 0x2F},
        {"glass edge without influence", 10, 2, 0.0, {}, 6, 6, 5.0, 5.0, 0x41, 0x21},
    };
    for (const PrePassCase& c : cases) {
        SCOPED_TRACE(c.what);
        InstancePtr inst = Started(Recording(1, true));
        ASSERT_TRUE(inst);
        inst->clearRecords();
        Knobs s;
        s.softness = c.softness;
        s.render = c.render;
        s.influence = c.influence;
        // Shadow Only keeps transferRect out of the expected list, so that list ends with iterate
        // and the release of the copy.
        s.shadowOnly = true;
        const Image layer = SmallLayer();
        RenderResult r = RenderWith(*inst, s, layer, c.scale);
        ASSERT_TRUE(r.status.ok()) << r.status.message;
        EXPECT_EQ((std::vector<std::string>{
                      "fill", "newWorld", "fill", "fill", "fill", "fill", "copy", "getCallbackAddr",
                      "fastBlur", "getCallbackAddr", "fastBlur", "iterate", "disposeWorld"}),
                  Sequence(*inst));
        // The half-width row shrinks the 32 columns to 16 and leaves the 24 rows alone. Its padded
        // copy is then 16 + 2 * 3 = 22 wide and 24 + 2 * 6 = 36 high.
        const int32_t lw = c.scale.x.num == 1 && c.scale.x.den == 2 ? 16 : 32;
        const int32_t lh = 24;
        const int32_t w = lw + 2 * c.padX;
        const int32_t h = lh + 2 * c.padY;
        const CallRecord nw = CallsOf(*inst, Service::NewWorld).at(0);
        EXPECT_EQ(w, IntArg(nw, "width"));
        EXPECT_EQ(h, IntArg(nw, "height"));
        EXPECT_EQ(0, IntArg(nw, "flags"));
        const auto fills = CallsOf(*inst, Service::Fill);
        // Five fills: index 0 is the clear of the output, and 1 to 4 are the margins of the padded
        // copy.
        ASSERT_EQ(5u, fills.size());
        auto rect = [](int l, int t, int r2, int b) {
            return "{" + std::to_string(l) + "," + std::to_string(t) + "," + std::to_string(r2) +
                   "," + std::to_string(b) + "}";
        };
        // The top and bottom bands take the full width, corners included, and the side bands only
        // the rows between them, so no pixel is cleared twice. For softness 10 the copy is 44 x 36
        // and the bands are {0,0,44,6}, {0,30,44,36}, {0,6,6,30} and {38,6,44,30}.
        EXPECT_EQ(rect(0, 0, w, c.padY), TextArg(fills[1], "rect"));
        EXPECT_EQ(rect(0, h - c.padY, w, h), TextArg(fills[2], "rect"));
        EXPECT_EQ(rect(0, c.padY, c.padX, h - c.padY), TextArg(fills[3], "rect"));
        EXPECT_EQ(rect(w - c.padX, c.padY, w, h - c.padY), TextArg(fills[4], "rect"));
        const CallRecord cp = CallsOf(*inst, Service::Copy).at(0);
        EXPECT_EQ("layer", TextArg(cp, "src"));
        EXPECT_EQ("null", TextArg(cp, "srcRect"));
        // The copy fills exactly the rectangle the four bands leave open, {6,6,38,30} for softness
        // 10, so every pixel of the new image is written before the first blur reads it.
        EXPECT_EQ(rect(c.padX, c.padY, c.padX + lw, c.padY + lh), TextArg(cp, "dstRect"));
        // The callback address is asked for before each of the two blurs, with the same arguments
        // both times.
        for (const CallRecord& g : CallsOf(*inst, Service::GetCallbackAddr)) {
            EXPECT_EQ(-2, IntArg(g, "callbackId"));
            EXPECT_EQ(1, IntArg(g, "modeFlags"));
        }
        const auto blurs = CallsOf(*inst, Service::FastBlur);
        ASSERT_EQ(2u, blurs.size());
        // The first blur works across with radiusX and the second down with radiusY. The order
        // matters to the half-width row, where the two radii are 2.5 and 5.0.
        EXPECT_EQ(c.flagsH, IntArg(blurs[0], "flags"));
        EXPECT_EQ(c.flagsV, IntArg(blurs[1], "flags"));
        EXPECT_EQ(c.radiusX, std::get<double>(blurs[0].arg("radius")->value));
        EXPECT_EQ(c.radiusY, std::get<double>(blurs[1].arg("radius")->value));
        // The stages join up: the second blur starts at 45, where the first one ends, and both
        // share the total of 99.
        EXPECT_EQ("{33,45,99}", TextArg(blurs[0], "stage"));
        EXPECT_EQ("{45,66,99}", TextArg(blurs[1], "stage"));
        // The shadow is sampled from the padded copy, offset by the margin.
        const auto samples = CallsOf(*inst, Service::SubpixelSample);
        ASSERT_FALSE(samples.empty());
        EXPECT_NE("layer", TextArg(samples[0], "image"));
        EXPECT_TRUE(NothingHeldButGlobals(*inst));
    }
}

// With Resize Layer on, the output grows around the layer: 5 columns on the left and 12 on the
// right make 117 from 100. Everything given in layer coordinates, the light and the place of the
// layer itself, has to move by that origin.
TEST(RenderCalls, ResizeLayerMovesLightAndOffsetsByTheOrigin) {
    InstancePtr inst = Started(Recording(1, true));
    ASSERT_TRUE(inst);
    Knobs s;
    s.resize = true;
    s.light = PointValue{25, 25};
    s.projection = 10;
    const Image layer = Layer(100, 100, Pixel8{255, 1, 2, 3});
    // Records are cleared after start-up so that the first TransferRect and the first
    // SubpixelSample found below belong to this render.
    inst->clearRecords();
    RenderResult r = RenderWith(*inst, s, layer);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(117, r.output.width());
    EXPECT_EQ(5, r.originX);
    const CallRecord tr = CallsOf(*inst, Service::TransferRect).at(0);
    EXPECT_EQ(5, IntArg(tr, "x"));
    EXPECT_EQ(5, IntArg(tr, "y"));
    // Output pixel (0, 0) samples 0.9 * 0 + 0.1 * (25 + 5) - 5 = -2 in layer pixels.
    const CallRecord first = CallsOf(*inst, Service::SubpixelSample).at(0);
    // The expected value repeats the float steps in the same order, because 0.1 has no exact float
    // and another order could round differently. Here sx comes to 3, and less the origin 5 that is
    // -2, or -131072 with 65536 standing for one pixel.
    const float p = float(0.1);
    const float sx = (30.0f - 0.0f) * p + 0.0f;
    EXPECT_EQ(int64_t(double(sx) * 65536.0 - 5 * 65536.0), IntArg(first, "x"));
}

// Each fallible call of Render, failed in turn, ends Render with its code; nothing later runs
// and the padded copy is given back.
struct FailCase {
    Service service;
    // Counts from 1 and for this service alone: Fill 2 is the first margin band, since Fill 1 is
    // the clear of the output.
    uint64_t nth;
    std::vector<std::string> expected; // what is called, failing call included
};

// Walks the full pre-pass path and breaks it at one call per row. From the moment newWorld has
// succeeded, each expected list ends with disposeWorld, whichever call failed.
TEST(RenderFailures, EachCallFailedInTurn) {
    const std::vector<std::string> pre = {"fill", "newWorld"};
    // Puts the two calls that the later rows share in front of each row's own tail.
    auto seq = [&](std::vector<std::string> tail) {
        std::vector<std::string> v = pre;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // A failed newWorld has nothing to give back, so its row has no disposeWorld. There is no row
    // for the first Fill, because its failure does not end this render; a later test covers it.
    // The SubpixelSample row matches the Iterate row, as the sample calls are not listed and a
    // failed sample surfaces through iterate.
    const FailCase cases[] = {
        {Service::NewWorld, 1, {"fill", "newWorld"}},
        {Service::Fill, 2, seq({"fill", "disposeWorld"})},
        {Service::Fill, 3, seq({"fill", "fill", "disposeWorld"})},
        {Service::Fill, 4, seq({"fill", "fill", "fill", "disposeWorld"})},
        {Service::Fill, 5, seq({"fill", "fill", "fill", "fill", "disposeWorld"})},
        {Service::Copy, 1, seq({"fill", "fill", "fill", "fill", "copy", "disposeWorld"})},
        {Service::GetCallbackAddr, 1,
         seq({"fill", "fill", "fill", "fill", "copy", "getCallbackAddr", "disposeWorld"})},
        {Service::FastBlur, 1,
         seq({"fill", "fill", "fill", "fill", "copy", "getCallbackAddr", "fastBlur",
              "disposeWorld"})},
        {Service::GetCallbackAddr, 2,
         seq({"fill", "fill", "fill", "fill", "copy", "getCallbackAddr", "fastBlur",
              "getCallbackAddr", "disposeWorld"})},
        {Service::FastBlur, 2,
         seq({"fill", "fill", "fill", "fill", "copy", "getCallbackAddr", "fastBlur",
              "getCallbackAddr", "fastBlur", "disposeWorld"})},
        {Service::Iterate, 1,
         seq({"fill", "fill", "fill", "fill", "copy", "getCallbackAddr", "fastBlur",
              "getCallbackAddr", "fastBlur", "iterate", "disposeWorld"})},
        {Service::SubpixelSample, 1,
         seq({"fill", "fill", "fill", "fill", "copy", "getCallbackAddr", "fastBlur",
              "getCallbackAddr", "fastBlur", "iterate", "disposeWorld"})},
        {Service::TransferRect, 1,
         seq({"fill", "fill", "fill", "fill", "copy", "getCallbackAddr", "fastBlur",
              "getCallbackAddr", "fastBlur", "iterate", "transferRect", "disposeWorld"})},
    };
    int32_t code = 9000;
    for (const FailCase& c : cases) {
        // Each row gets a code of its own, 9001 to 9013, so a code left over from another row or a
        // fixed error value cannot pass for the right one.
        ++code;
        SCOPED_TRACE(std::string(serviceName(c.service)) + " #" + std::to_string(c.nth));
        InstancePtr inst = Started(Recording(1));
        ASSERT_TRUE(inst);
        Knobs s;
        // Softness must be above 0 to reach the pre-pass calls, and Shadow Only must stay off to
        // reach transferRect.
        s.softness = 10;
        inst->clearRecords();
        Apply(*inst, s);
        // The fault is armed only after the parameters are set, so the plan can strike nothing but
        // calls made by the render that follows.
        inst->setFaults({FaultPlan{c.service, c.nth, code}});
        const Image layer = SmallLayer();
        RenderRequest req;
        req.layer = &layer;
        RenderResult r = inst->render(req);
        EXPECT_EQ(code, r.status.code);
        EXPECT_EQ(c.expected, Sequence(*inst));
        EXPECT_TRUE(r.leaks.empty());
        EXPECT_TRUE(NothingHeldButGlobals(*inst));
    }
}

// Opacity 0 skips the shadow but not the error handling: whichever call draws the final content
// must hand its code back.
TEST(RenderFailures, OpacityZeroReturnsTheDrawingCallsCode) {
    for (bool shadowOnly : {false, true}) {
        InstancePtr inst = Started(Recording());
        ASSERT_TRUE(inst);
        Knobs s;
        s.opacity = 0;
        s.shadowOnly = shadowOnly;
        Apply(*inst, s);
        // The call that matters is the second Fill for Shadow Only and the first Copy otherwise.
        // The first Fill is avoided on purpose, being the clear that both branches share.
        inst->setFaults(
            {FaultPlan{shadowOnly ? Service::Fill : Service::Copy, shadowOnly ? 2u : 1u, 4242}});
        const Image layer = SmallLayer();
        RenderRequest req;
        req.layer = &layer;
        EXPECT_EQ(4242, inst->render(req).status.code);
    }
}

// The result of the opening clear is looked at only when no pixel function goes with the Render
// popup. For 1 and 2 the render carries on to the end and reports ErrNone although the clear
// failed; for 3 the clear is the last call and its 555 is returned.
TEST(RenderFailures, AFailedFirstClearOnlyCountsWithoutAPixelFunction) {
    struct Case {
        int32_t render;
        double softness;
        int32_t expected;
        std::vector<std::string> calls;
    } cases[] = {
        {1, 0, ErrNone, {"fill", "iterate", "transferRect"}},
        {2,
         10,
         ErrNone,
         {"fill", "newWorld", "fill", "fill", "fill", "fill", "copy", "getCallbackAddr", "fastBlur",
          "getCallbackAddr", "fastBlur", "iterate", "transferRect", "disposeWorld"}},
        {3, 0, 555, {"fill"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.render);
        InstancePtr inst = Started(Recording(1));
        ASSERT_TRUE(inst);
        Knobs s;
        s.softness = c.softness;
        Apply(*inst, s);
        Image layer = SmallLayer();
        Image output = Layer(32, 24);
        CallRecords r = inst->prepareRecords(&layer, &output);
        // Value 3 lies outside the two choices, Regular and Glass Edge, so it is written straight
        // into the prepared record instead of going through the parameter store.
        r.params[ParamRender].u.popup.value = c.render;
        // Cleared after prepareRecords, so that only the calls made by the raw Render command are
        // compared.
        inst->clearRecords();
        inst->setFaults({FaultPlan{Service::Fill, 1, 555}});
        EXPECT_EQ(c.expected, inst->rawCall(uint32_t(HostCommand::Render), r, &layer, &output));
        EXPECT_EQ(c.calls, Sequence(*inst));
    }
}

// The per-pixel arithmetic, seen through one-pixel layers sampled exactly at their pixel.
struct PixelCase {
    // colour is the shadow colour, sample the single pixel of the layer, and expected the single
    // pixel of the output, all with alpha first.
    const char* what;
    int32_t render;
    double opacity, influence;
    Pixel8 colour, sample, expected;
};

// Alpha is the sample's alpha times the opacity, truncated: 255 gives 127, and 1 gives 0. The
// regular mode writes the shadow colour even when that alpha truncates to 0, and it ignores the
// alpha of the shadow colour.
TEST(PixelArithmetic, RegularAndGlassEdgeExamples) {
    const Pixel8 black{255, 0, 0, 0};
    const Pixel8 red{255, 255, 0, 0};
    // In the glass rows the layer's own colour fades out as the sample's alpha rises. With
    // influence 1 and a black shadow, a red of 200 stays 200 at alpha 127, is just short of it at
    // 128 and so truncates to 199, drops to 150 at 191 and to 0 at 255. Influence 2 keeps the
    // layer's colour longer: alpha 191 leaves it untouched, and at 200 only a little shadow red
    // mixes in, 10 becoming 14.
    const PixelCase cases[] = {
        {"regular opaque", 1, 0.5, 1.0, black, {255, 9, 9, 9}, {127, 0, 0, 0}},
        {"regular 200", 1, 0.5, 1.0, black, {200, 9, 9, 9}, {100, 0, 0, 0}},
        {"regular 1 still writes the colour",
         1,
         0.5,
         1.0,
         Pixel8{255, 7, 8, 9},
         {1, 9, 9, 9},
         {0, 7, 8, 9}},
        {"regular full opacity", 1, 1.0, 1.0, Pixel8{0, 7, 8, 9}, {255, 9, 9, 9}, {255, 7, 8, 9}},
        {"glass opaque", 2, 0.5, 1.0, black, {255, 200, 100, 0}, {127, 0, 0, 0}},
        {"glass 191", 2, 0.5, 1.0, black, {191, 200, 100, 0}, {95, 150, 75, 0}},
        {"glass 128 truncates", 2, 0.5, 1.0, black, {128, 200, 100, 0}, {64, 199, 99, 0}},
        {"glass 127 takes the layer", 2, 0.5, 1.0, black, {127, 200, 100, 0}, {63, 200, 100, 0}},
        {"glass 200", 2, 0.5, 1.0, black, {200, 10, 250, 30}, {100, 6, 169, 20}},
        {"glass 200 at 200 %", 2, 1.0, 2.0, red, {200, 10, 250, 30}, {200, 14, 245, 29}},
        {"glass 191 at 200 %", 2, 1.0, 2.0, red, {191, 10, 250, 30}, {191, 10, 250, 30}},
        {"glass without influence is regular",
         2,
         1.0,
         0.0,
         red,
         {100, 10, 250, 30},
         {100, 255, 0, 0}},
    };
    InstancePtr inst = Started();
    ASSERT_TRUE(inst);
    for (const PixelCase& c : cases) {
        Knobs s;
        s.render = c.render;
        s.opacity = c.opacity;
        s.influence = c.influence;
        // Projection 0 makes every output pixel sample its own position, so the light has no
        // effect and no neighbour is mixed in.
        s.projection = 0;
        // Without this the layer pixel would be drawn over the result that the case is about.
        s.shadowOnly = true;
        // The colour is not one of the knobs. It is set again for each case because all of them
        // share one instance.
        ASSERT_TRUE(inst->params().setColor(ParamShadowColor, c.colour).ok());
        const Image layer = Layer(1, 1, c.sample);
        RenderResult r = RenderWith(*inst, s, layer);
        ASSERT_TRUE(r.status.ok()) << c.what;
        EXPECT_EQ(c.expected, r.output.at(0, 0)) << c.what;
    }
}

TEST(PixelArithmetic, TransparentSamplesKeepTheDestinationColour) {
    // A transparent sample writes only the alpha byte: the colour bytes keep the clear's zeros
    // rather than taking the shadow colour.
    InstancePtr inst = Started();
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->params().setColor(ParamShadowColor, Pixel8{255, 50, 60, 70}).ok());
    Knobs s;
    s.shadowOnly = true;
    // No fill pixel is given, so all 16 pixels are transparent and each sample takes the path
    // tested here.
    const Image layer = Layer(4, 4);
    RenderResult r = RenderWith(*inst, s, layer);
    ASSERT_TRUE(r.status.ok());
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 4; ++x) {
            EXPECT_EQ((Pixel8{0, 0, 0, 0}), r.output.at(x, y));
        }
    }
}

// Whole renders.
TEST(WholeRender, AnOpaqueSquareCastsAnEnlargedShadowAwayFromTheLight) {
    InstancePtr inst = Started();
    ASSERT_TRUE(inst);
    Image layer = Layer(80, 60);
    Square(layer, 20, 20, 30, 30, kOpaqueRed); // pixels 20..29
    Knobs s;
    s.opacity = 1.0;
    s.projection = 50; // t = 0.5: enlarged twice
    s.light = PointValue{0, 25};
    s.shadowOnly = true;
    RenderResult r = RenderWith(*inst, s, layer);
    ASSERT_TRUE(r.status.ok());
    // Output x samples 0.5 x, output y samples 0.5 y + 12.5: the square's pixels 20..29 cast
    // onto x 40..58 and y 15..33.
    auto alphaAt = [&](int x, int y) { return int(r.output.at(x, y).alpha); };
    // The corners of the shadow come from turning the sampling round: column 20 lies at 20 / 0.5 =
    // 40 and column 29 at 58, row 20 at (20 - 12.5) / 0.5 = 15 and row 29 at 33.
    EXPECT_EQ(255, alphaAt(40, 15));
    EXPECT_EQ(255, alphaAt(58, 33));
    EXPECT_EQ(255, alphaAt(50, 25));
    // These four points lie just outside, where both neighbours of the sample are transparent: x
    // 37 reads 18.5 and x 61 reads 30.5, and rows 12 and 36 read the same two positions.
    EXPECT_EQ(0, alphaAt(37, 25));
    EXPECT_EQ(0, alphaAt(61, 25));
    EXPECT_EQ(0, alphaAt(50, 12));
    EXPECT_EQ(0, alphaAt(50, 36));
    EXPECT_EQ(0, alphaAt(25, 25)) << "the square's own place lies outside its shadow";
    // Between pixel centres the edge is half covered.
    EXPECT_NEAR(128, alphaAt(39, 25), 1);
    // Shadow Only leaves no layer pixel.
    for (int32_t y = 0; y < 60; ++y) {
        for (int32_t x = 0; x < 80; ++x) {
            const Pixel8 p = r.output.at(x, y);
            ASSERT_TRUE(p.red == 0 && p.green == 0 && p.blue == 0) << x << "," << y;
        }
    }
}

// Checks that the origin handed back with the image is the one really used for drawing: shadow and
// layer are both looked up through it, and frameSetup must report the same frame.
TEST(WholeRender, TheLayerIsLaidOverItsShadowAtTheReportedOrigin) {
    InstancePtr inst = Started();
    ASSERT_TRUE(inst);
    Image layer = Layer(40, 30);
    Square(layer, 5, 5, 15, 15, kOpaqueRed);
    Square(layer, 20, 5, 30, 15, Pixel8{128, 0, 200, 0});
    Knobs s;
    s.resize = true;
    s.softness = 6;
    s.projection = 40;
    s.light = PointValue{-20, -10};
    RenderResult r = RenderWith(*inst, s, layer);
    ASSERT_TRUE(r.status.ok());
    // Has to follow the render, because RenderWith is what puts these knobs into the instance that
    // frameSetup reads.
    const Instance::Frame f = inst->frameSetup(layer);
    EXPECT_EQ(f.width, r.output.width());
    EXPECT_EQ(f.height, r.output.height());
    EXPECT_EQ(f.originX, r.originX);
    EXPECT_EQ(f.originY, r.originY);
    EXPECT_GT(r.output.width(), 40);
    // The red square (centre 10, 10) casts its shadow away from the light at (-20, -10),
    // enlarged by 1 / 0.6: its centre lands at (30, 23.3), where the layer is transparent.
    const Pixel8 shadow = r.output.at(30 + r.originX, 23 + r.originY);
    // The full 127 for opacity 0.5 is expected despite the softness: the blur radius is 3 and the
    // sampled centre lies 5 pixels from the square's edges, so no transparent pixel reaches it.
    EXPECT_EQ(127, shadow.alpha) << Describe(shadow);
    EXPECT_TRUE(shadow.red == 0 && shadow.green == 0 && shadow.blue == 0) << Describe(shadow);
    // Opaque layer pixels replace whatever shadow lies beneath them.
    for (int32_t y = 5; y < 15; ++y) {
        for (int32_t x = 5; x < 15; ++x) {
            ASSERT_EQ(kOpaqueRed, r.output.at(x + r.originX, y + r.originY));
        }
    }
}

// Projection 0 puts the shadow right under its source, so each square can be checked at its own
// place. The opaque square gives plain shadow black, while the one at alpha 100 is below the point
// where the shadow colour starts to mix in and keeps its green.
TEST(WholeRender, GlassEdgeTakesTheLayerColourOnlyWhereItIsSemiTransparent) {
    InstancePtr inst = Started();
    ASSERT_TRUE(inst);
    Image layer = Layer(40, 20);
    Square(layer, 2, 2, 12, 12, Pixel8{255, 200, 0, 0});  // opaque red
    Square(layer, 20, 2, 30, 12, Pixel8{100, 0, 220, 0}); // translucent green
    Knobs s;
    s.render = 2;
    s.opacity = 1.0;
    s.projection = 0;
    s.shadowOnly = true;
    RenderResult r = RenderWith(*inst, s, layer);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ((Pixel8{255, 0, 0, 0}), r.output.at(6, 6));
    EXPECT_EQ((Pixel8{100, 0, 220, 0}), r.output.at(25, 6));
    // The same layer in regular mode is the counter-check: alpha stays 100 but the green is gone,
    // so the colour above came from the glass edge mode alone.
    Knobs regular = s;
    regular.render = 1;
    RenderResult plain = RenderWith(*inst, regular, layer);
    EXPECT_EQ((Pixel8{100, 0, 0, 0}), plain.output.at(25, 6));
}

// The result must not depend on how the rows are shared out among threads. Both modes run with
// blur, resize and overlapping opaque and translucent squares, so each part of the shadow path
// takes part in the comparison.
TEST(WholeRender, IdenticalBytesAtOneAndManyThreads) {
    InstancePtr inst = Started();
    ASSERT_TRUE(inst);
    Image layer = Layer(301, 203);
    Square(layer, 40, 30, 200, 150, kOpaqueRed);
    Square(layer, 120, 90, 280, 190, Pixel8{90, 10, 220, 60});
    for (int32_t render : {1, 2}) {
        Knobs s;
        s.render = render;
        s.softness = 14;
        s.resize = true;
        s.projection = 35;
        s.light = PointValue{60, 20};
        RenderResult one = RenderWith(*inst, s, layer, {}, 1);
        RenderResult many = RenderWith(*inst, s, layer, {}, 8);
        ASSERT_TRUE(one.status.ok() && many.status.ok());
        EXPECT_TRUE(one.output.samePixels(many.output)) << render;
    }
}

// Renders that overlap in time may share the instance, the request and the layer. The parameters
// are set once beforehand and not touched while the threads run, and a render made alone serves as
// the reference.
TEST(WholeRender, SeveralRendersAtOnceOnOneInstance) {
    InstancePtr inst = Started();
    ASSERT_TRUE(inst);
    Image layer = Layer(120, 90);
    Square(layer, 30, 20, 90, 70, kOpaqueRed);
    Knobs s;
    s.softness = 8;
    s.resize = true;
    Apply(*inst, s);
    RenderRequest req;
    req.layer = &layer;
    RenderResult alone = inst->render(req);
    ASSERT_TRUE(alone.status.ok());
    // Sized before any thread starts: each thread writes to its own element through a reference,
    // and a growing vector would leave those references dangling.
    std::vector<RenderResult> results(6);
    std::vector<std::thread> threads;
    for (auto& out : results) {
        threads.emplace_back([&] { out = inst->render(req); });
    }
    // No ASSERT may stand between starting and joining the threads, since its early return would
    // destroy joinable threads and end the process. The results are read only after every join.
    for (auto& t : threads) {
        t.join();
    }
    for (const RenderResult& r : results) {
        ASSERT_TRUE(r.status.ok());
        EXPECT_TRUE(alone.output.samePixels(r.output));
    }
}

} // namespace

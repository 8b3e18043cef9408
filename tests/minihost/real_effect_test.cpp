// Our host with the real effect library: texts from the table, identical bytes at any thread
// count, and no leak on any failure path.
#include <algorithm>

#include <gtest/gtest.h>

#include "layers.h"
#include "minihost/host.h"
#include "obscurandelle/param_index.h"

using namespace obs::minihost;

namespace {

// The opening and closing marks may share their one space, so the seven-character "[!! !!]" passes
// with nothing between them.
bool wrapped(const std::string& t) {
    return t.size() >= 7 && t.starts_with("[!! ") && t.ends_with(" !!]");
}

// Opens the effect library, makes an instance and starts it. ASSERT macros cannot be used in a
// function that returns a value, so a library or instance that fails records a failure and gives
// null, which callers must check before use. A failed start is recorded too, but the instance is
// still returned. The `nameLocale` pointer goes to the library, while a locale for the instance
// travels in the options.
InstancePtr realEffect(InstanceOptions o = {}, const Locale* nameLocale = nullptr) {
    auto lib = Library::open(OBS_EFFECT_LIBRARY, nameLocale);
    EXPECT_TRUE(lib) << lib.status().message;
    if (!lib) {
        return nullptr;
    }
    auto inst = Instance::create(*lib, std::move(o));
    EXPECT_TRUE(inst);
    if (!inst) {
        return nullptr;
    }
    const Status s = (*inst)->start();
    EXPECT_TRUE(s.ok()) << s.message;
    return std::move(*inst);
}

// Straight-alpha layer: an opaque square, a half-transparent band and soft edges.
Image layer(int32_t w, int32_t h) {
    // For the 97 by 61 layer the square covers x 25 to 47 and y 16 to 29, and the band starts at y
    // 41. For 6 by 5 the integer divisions leave no row for the square, so that layer has just the
    // band and the faint pixels.
    return obs::test::drawn(w, h, [&](int32_t x, int32_t y) {
        const bool square = x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2;
        const bool band = y > 2 * h / 3;
        // Above the band and outside the square, a pixel gets alpha 40 where x and y leave the
        // same remainder by 3, a diagonal pattern of one pixel in three; the others are clear.
        // Clear pixels still carry colour, as straight alpha allows.
        const uint8_t a = square ? 255 : band ? 128 : uint8_t((x * 37 + y * 11) % 3 == 0 ? 40 : 0);
        // Red wraps at 256: x = 37 gives 259, stored as 3.
        return Pixel8{a, uint8_t(x * 7), uint8_t(200 - y), 90};
    });
}

} // namespace

TEST(RealEffect, EveryUserVisibleTextComesFromTheTable) {
    auto loc = Locale::load(MINIHOST_PSEUDO_LOCALE);
    ASSERT_TRUE(loc) << loc.status().message;
    InstanceOptions o;
    // The instance gets its own shared copy, because the loaded table is also handed to the
    // library by pointer in the next call.
    o.locale = std::make_shared<Locale>(*loc);
    InstancePtr inst = realEffect(o, &*loc);
    ASSERT_TRUE(inst);
    EXPECT_EQ("[!! Obscurandelle !!]", inst->descriptor().displayName);
    EXPECT_EQ("[!! Perspective !!]", inst->descriptor().category);
    const auto params = inst->params().list();
    // Fatal, because an element of this list is indexed further down.
    ASSERT_EQ(9u, params.size());
    for (const ParamInfo& p : params) {
        EXPECT_TRUE(wrapped(p.name) || p.name == "[!! !!]") << p.name;
        // Labels are checked for checkboxes alone; other parameter types are not held to the
        // wrapping.
        if (p.type == ParamTypeCheckbox) {
            EXPECT_TRUE(wrapped(p.label)) << p.label;
        }
        for (const std::string& c : p.choices) {
            EXPECT_TRUE(wrapped(c)) << c;
        }
    }
    // The effect's parameter indices start at 1 and the list at 0, hence the subtraction.
    EXPECT_EQ(2u, params[ParamRender - 1].choices.size());
    auto about = inst->about();
    ASSERT_TRUE(about);
    // The `#{cr}` marks are expected literally, so `about()` must return the text before any line
    // breaks are put in.
    EXPECT_TRUE(about->starts_with("[!! Obscurandelle, v1.1#{cr}#{cr}")) << *about;
    EXPECT_TRUE(about->ends_with(" !!]")) << *about;

    // The suite messages: a broker that hands out nothing, and no broker at all.
    inst->setFaults({FaultPlan{Service::AcquireSuite, 1, ErrBadCallbackParam}});
    CommandResult r = inst->userChangedParam(ParamRender);
    EXPECT_EQ("[!! Failed to acquire suite. !!]", r.message);
    // The planned fault must be gone before the next call, so that the null broker is the sole
    // cause of the second message.
    inst->clearFaults();
    CallRecords rec = inst->prepareRecords();
    rec.in.suiteBroker = nullptr;
    // The records are altered by hand and passed in raw. The command itself must still report no
    // error, even though it leaves a message in the out record.
    EXPECT_EQ(ErrNone, inst->rawCall(uint32_t(HostCommand::UpdateParamsUi), rec));
    EXPECT_STREQ("[!! Failed to release suite. !!]", rec.out.returnMessage);
    EXPECT_TRUE(inst->slips().empty());
}

TEST(RealEffect, RendersAreIdenticalAtAnyThreadCountAndLeaveNothing) {
    const Image src = layer(97, 61);
    // The cases cover both modes, hard and soft edges, a fixed and a growing output, and reduced
    // scales, one of them with different factors for x and y.
    struct Case {
        int32_t mode;
        double softness;
        bool resize;
        RenderScale scale;
    } cases[] = {
        {1, 0, true, {}},
        {1, 20, true, {}},
        {2, 20, true, {}},
        {2, 0, false, {}},
        {1, 20, true, {{1, 2}, {1, 2}}},
        {2, 7, true, {{2, 3}, {1, 1}}},
    };
    // Two instances take the same parameters and the same source image, so the thread count is the
    // one setting that differs between them.
    InstancePtr one = realEffect(InstanceOptions{.threads = 1});
    InstancePtr many = realEffect(InstanceOptions{.threads = 8});
    ASSERT_TRUE(one && many);
    for (const Case& c : cases) {
        for (Instance* inst : {one.get(), many.get()}) {
            // An instance keeps its parameters from one case to the next, so whatever a case
            // varies is set again on both instances before they render.
            ASSERT_TRUE(inst->setParam(ParamRender, c.mode).ok());
            ASSERT_TRUE(inst->setParam(ParamSoftness, c.softness).ok());
            ASSERT_TRUE(inst->setParam(ParamResizeLayer, c.resize).ok());
            ASSERT_TRUE(inst->setParam(ParamLightSource, PointValue{20, 10}).ok());
            ASSERT_TRUE(inst->setParam(ParamProjectionDistance, 30.0).ok());
            ASSERT_TRUE(inst->setParam(ParamColorInfluence, 1.0).ok());
        }
        RenderResult a = one->render({.layer = &src, .scale = c.scale});
        RenderResult b = many->render({.layer = &src, .scale = c.scale});
        ASSERT_TRUE(a.status.ok()) << a.status.message;
        ASSERT_TRUE(b.status.ok()) << b.status.message;
        EXPECT_TRUE(a.output.samePixels(b.output)) << c.mode << " " << c.softness;
        EXPECT_EQ(a.originX, b.originX);
        EXPECT_EQ(a.originY, b.originY);
        EXPECT_TRUE(a.leaks.empty() && b.leaks.empty());
        // The grown output must be wider than the scaled layer, whose width is rounded down: 97 at
        // 1/2 gives 48, and 97 at 2/3 gives 64. The cast keeps the division in signed 32-bit
        // arithmetic, like the width it is compared with.
        if (c.resize) {
            EXPECT_GT(a.output.width(), src.width() * c.scale.x.num / int32_t(c.scale.x.den));
        }
    }
    EXPECT_TRUE(one->slips().empty());
    EXPECT_TRUE(many->slips().empty());
}

// A part of the output, asked for in layer pixels, holds exactly the whole render's pixels there:
// parts inside, across the output's edge, wholly outside, at a reduced scale, with the shadow
// grown beyond the layer and without.
TEST(RealEffect, AnAreaOfTheOutputHasTheWholeRendersPixels) {
    const Image src = layer(97, 61);
    InstancePtr inst = realEffect(InstanceOptions{.threads = 4});
    ASSERT_TRUE(inst);
    struct Case {
        int32_t mode;
        double softness;
        bool resize;
        RenderScale scale;
        Rect area; // layer pixels at the render's scale
    } cases[] = {
        {1, 20, true, {}, {10, 5, 50, 40}},
        {2, 7, true, {}, {-30, -20, 20, 15}},  // across the grown output's top-left
        {1, 0, false, {}, {60, 30, 200, 200}}, // past the layer's right and bottom
        {2, 20, true, {{1, 2}, {1, 2}}, {3, 2, 30, 20}},
        {1, 20, true, {}, {500, 500, 600, 600}}, // nothing of the output
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(inst->setParam(ParamRender, c.mode).ok());
        ASSERT_TRUE(inst->setParam(ParamSoftness, c.softness).ok());
        ASSERT_TRUE(inst->setParam(ParamResizeLayer, c.resize).ok());
        // The light lies left of the layer's edge here, unlike in the thread count test.
        ASSERT_TRUE(inst->setParam(ParamLightSource, PointValue{-20, 10}).ok());
        ASSERT_TRUE(inst->setParam(ParamProjectionDistance, 30.0).ok());
        ASSERT_TRUE(inst->setParam(ParamColorInfluence, 1.0).ok());
        // The whole render is the reference. It must use the same parameters and scale as the
        // partial one, so nothing may be set between the two calls.
        RenderResult whole = inst->render({.layer = &src, .scale = c.scale});
        RenderResult part = inst->render({.layer = &src, .scale = c.scale, .area = c.area});
        ASSERT_TRUE(whole.status.ok()) << whole.status.message;
        ASSERT_TRUE(part.status.ok()) << part.status.message;
        EXPECT_EQ(whole.output.width(), part.fullWidth);
        EXPECT_EQ(whole.output.height(), part.fullHeight);
        EXPECT_EQ(whole.originX, part.originX);
        const Rect& a = part.area;
        // The requested area is in layer pixels; adding the origin turns it into output pixels,
        // and clamping cuts it to the output. With origin 0 and a full size of 97 by 61, {60, 30,
        // 200, 200} becomes {60, 30, 97, 61}.
        const Rect want{std::clamp(c.area.left + whole.originX, 0, part.fullWidth),
                        std::clamp(c.area.top + whole.originY, 0, part.fullHeight),
                        std::clamp(c.area.right + whole.originX, 0, part.fullWidth),
                        std::clamp(c.area.bottom + whole.originY, 0, part.fullHeight)};
        // An area beyond the output has both edges clamped to the same value, which leaves no
        // width or height. There are no pixels to compare then, and the part must come back empty.
        if (want.left >= want.right || want.top >= want.bottom) {
            EXPECT_TRUE(part.output.empty());
            continue;
        }
        // These checks are fatal because the loop below uses the reported area to index both
        // images.
        ASSERT_EQ(want.left, a.left);
        ASSERT_EQ(want.top, a.top);
        ASSERT_EQ(want.right, a.right);
        ASSERT_EQ(want.bottom, a.bottom);
        ASSERT_EQ(a.right - a.left, part.output.width());
        ASSERT_EQ(a.bottom - a.top, part.output.height());
        int wrong = 0;
        for (int32_t y = a.top; y < a.bottom; ++y) {
            for (int32_t x = a.left; x < a.right; ++x) {
                // Pixel (0, 0) of the part is pixel (a.left, a.top) of the whole. Mismatches are
                // counted, so a bad case gives one report instead of one for each pixel.
                wrong += !(whole.output.at(x, y) == part.output.at(x - a.left, y - a.top));
            }
        }
        EXPECT_EQ(0, wrong) << c.mode << " " << c.softness;
        EXPECT_TRUE(part.leaks.empty());
    }
    EXPECT_TRUE(inst->slips().empty());
}

// The shadow a render keeps is the output as it stood before the layer went onto it: with Resize
// Layer off both renders have the layer's box, so it is the Shadow Only render's output; keeping
// it changes nothing of the output, and Shadow Only keeps none.
TEST(RealEffect, TheShadowKeptIsTheOutputBeforeTheLayerWentOn) {
    const Image src = layer(97, 61);
    // Resize Layer is never set in this test, so it relies on the value a new instance starts
    // with.
    InstancePtr inst = realEffect(InstanceOptions{.threads = 4});
    ASSERT_TRUE(inst);
    struct Case {
        int32_t mode;
        double softness, opacity;
        RenderScale scale;
    } cases[] = {
        {1, 0, 0.5, {}},
        {2, 7, 0.8, {{1, 2}, {1, 2}}},
        {1, 20, 0, {}}, // the layer copied onto a clear output
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(inst->setParam(ParamRender, c.mode).ok());
        ASSERT_TRUE(inst->setParam(ParamSoftness, c.softness).ok());
        ASSERT_TRUE(inst->setParam(ParamOpacity, c.opacity).ok());
        ASSERT_TRUE(inst->setParam(ParamLightSource, PointValue{-20, 10}).ok());
        ASSERT_TRUE(inst->setParam(ParamProjectionDistance, 30.0).ok());
        ASSERT_TRUE(inst->setParam(ParamColorInfluence, 1.0).ok());
        // The previous case ended with Shadow Only on, so it has to be switched off before the two
        // renders that include the layer.
        ASSERT_TRUE(inst->setParam(ParamShadowOnly, false).ok());
        RenderResult kept = inst->render({.layer = &src, .scale = c.scale, .keepShadow = true});
        RenderResult plain = inst->render({.layer = &src, .scale = c.scale});
        ASSERT_TRUE(inst->setParam(ParamShadowOnly, true).ok());
        // Asks for the shadow as well, to show that the request yields none when Shadow Only is
        // on.
        RenderResult alone = inst->render({.layer = &src, .scale = c.scale, .keepShadow = true});
        ASSERT_TRUE(kept.status.ok() && plain.status.ok() && alone.status.ok());
        EXPECT_TRUE(kept.output.samePixels(plain.output)) << c.mode << " " << c.opacity;
        // Fatal, since the next line dereferences it. A shadow must be kept even at opacity 0.
        ASSERT_TRUE(kept.shadow) << c.mode << " " << c.opacity;
        EXPECT_TRUE(kept.shadow->samePixels(alone.output)) << c.mode << " " << c.opacity;
        EXPECT_FALSE(alone.shadow) << c.mode << " " << c.opacity;
        EXPECT_TRUE(kept.leaks.empty() && alone.leaks.empty());
    }
    ASSERT_TRUE(inst->setParam(ParamShadowOnly, false).ok());
    EXPECT_TRUE(inst->slips().empty());
}

// Counts the service calls of one undisturbed render, then repeats the render once for each call
// with that call made to fail. The layer is tiny because the number of renders grows with the
// number of calls.
TEST(RealEffect, NoFailurePathLeaks) {
    InstancePtr inst = realEffect(InstanceOptions{.threads = 2, .countCalls = true});
    ASSERT_TRUE(inst);
    const Image src = layer(6, 5);
    for (int32_t mode : {1, 2}) {
        ASSERT_TRUE(inst->setParam(ParamRender, mode).ok());
        ASSERT_TRUE(inst->setParam(ParamSoftness, 4.0).ok());
        ASSERT_TRUE(inst->setParam(ParamResizeLayer, true).ok());
        // Drops the last plan of the previous mode, so that the counting render below runs
        // undisturbed.
        inst->clearFaults();
        ASSERT_TRUE(inst->render({.layer = &src}).status.ok());
        const uint64_t total = inst->totalCalls();
        for (uint64_t k = 1; k <= total; ++k) {
            // `Service::Count` makes k run over the calls of all services together instead of
            // those of one service. The code 909 must come back unchanged in the render's status,
            // which ties the failure to this plan.
            inst->setFaults({FaultPlan{Service::Count, k, 909}});
            RenderResult r = inst->render({.layer = &src});
            // A failed disposal is the one failure the effect ignores; the host then reclaims.
            if (r.status.ok()) {
                for (const Leak& l : r.leaks) {
                    EXPECT_EQ(Leak::Kind::World, l.kind) << k;
                }
            } else {
                EXPECT_EQ(909, r.status.code) << k;
                // The message is built only when the check fails, so `leaks[0]` is never read from
                // an empty list.
                EXPECT_TRUE(r.leaks.empty()) << k << ": " << r.leaks[0].what;
            }
            // Holds after either outcome. A world left over from one round would otherwise be
            // carried into the next.
            ASSERT_EQ(0, inst->held().worlds) << k;
        }
    }
    EXPECT_TRUE(inst->slips().empty());
}

// A translation that gives the Render popup another number of choices than the effect declares
// is refused, and the message says which parameter, which key and what the counts are.
TEST(RealEffect, AWrongCountOfTranslatedChoicesNamesTheKey) {
    struct Case {
        const char* choices;
        const char* says;
    };
    // The effect declares two choices, so the cases are one too many and one too few.
    for (const Case& c : {Case{"Regular|Glass Edge|Extra",
                               "has 2 choices, its choice text \"Regular|Glass Edge|Extra\" "
                               "names 3"},
                          Case{"Regular", "has 2 choices, its choice text \"Regular\" names 1"}}) {
        // A table of a single line, key and text joined by "=", is enough to replace the popup's
        // choices.
        auto loc =
            Locale::parse(std::string("$$$/Vexo/Obscurandelle/LStr/0007=") + c.choices + "\n");
        ASSERT_TRUE(loc) << loc.status().message;
        auto lib = Library::open(OBS_EFFECT_LIBRARY);
        ASSERT_TRUE(lib) << lib.status().message;
        InstanceOptions o;
        o.locale = std::make_shared<Locale>(*loc);
        // Done by hand instead of through `realEffect`, which would record the expected failure of
        // `start()` as a test failure.
        auto inst = Instance::create(*lib, std::move(o));
        ASSERT_TRUE(inst);
        const Status s = (*inst)->start();
        ASSERT_FALSE(s.ok());
        // Each piece is searched for separately, so the wording between the pieces and their order
        // may change without breaking the test.
        for (const std::string& part :
             {std::string("ParamsSetup failed"), std::string("addParam refused parameter Render"),
              std::string(c.says),
              std::string("the locale's text for $$$/Vexo/Obscurandelle/LStr/0007")}) {
            EXPECT_NE(s.message.find(part), std::string::npos) << s.message;
        }
        // A start that is refused halfway must also have given back what it took.
        EXPECT_TRUE((*inst)->leaks().empty());
    }
}

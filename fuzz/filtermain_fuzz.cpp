// Arbitrary commands, parameter values, layer sizes, render scales and failing host calls, into
// FilterMain through our host.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_host.h"
#include "obscurandelle/param_index.h"

namespace {

namespace mh = obs::minihost;

// Builds a layer of 1 to 40 pixels a side; an empty image tells the caller that creation failed.
mh::Image layerFrom(FuzzedDataProvider& in) {
    const int32_t w = in.ConsumeIntegralInRange<int32_t>(1, 40);
    const int32_t h = in.ConsumeIntegralInRange<int32_t>(1, 40);
    auto made = mh::Image::create(w, h);
    if (!made) {
        return {};
    }
    mh::Image img = std::move(*made);
    // A few bytes tile the whole layer, so short inputs still give varied alpha.
    const std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(4, 64));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            Pixel8& p = img.at(x, y);
            // Four bytes a pixel, wrapping round the pattern: with 5 bytes, pixel 0 takes bytes 0
            // 1 2 3 and pixel 1 takes 4 0 1 2.
            const size_t i = size_t(y * w + x) * 4;
            // ConsumeBytes returns fewer bytes than asked for when the input runs short. This
            // check also keeps the modulo below from dividing by zero.
            if (pattern.size() >= 4) {
                p = Pixel8{pattern[i % pattern.size()], pattern[(i + 1) % pattern.size()],
                           pattern[(i + 2) % pattern.size()], pattern[(i + 3) % pattern.size()]};
            }
        }
    }
    return img;
}

// Values within what the host accepts, as a host sends them.
void setParams(FuzzedDataProvider& in, mh::Instance& inst) {
    // The instance outlives each input, so without this reset values from an earlier input would
    // carry over and a finding might not repeat from its own bytes.
    inst.params().resetToDefaults();
    for (const mh::ParamInfo& p : inst.params().list()) {
        // Spent input reads as false, so the parameters left over then keep their defaults.
        if (!in.ConsumeBool()) {
            continue;
        }
        switch (p.type) {
        case ParamTypeColor: {
            const uint32_t c = in.ConsumeIntegral<uint32_t>();
            inst.params().setColor(
                p.index, Pixel8{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
            break;
        }
        case ParamTypeFixedSlider:
            // ConsumeIntegralInRange aborts when its minimum is above its maximum, so every fixed
            // slider must be defined with validMin no greater than validMax.
            inst.params().setSliderRaw(
                p.index, in.ConsumeIntegralInRange<Fixed>(p.definition.u.slider.validMin,
                                                          p.definition.u.slider.validMax));
            break;
        case ParamTypePoint:
            inst.params().setPoint(p.index, {in.ConsumeFloatingPointInRange(-4096.0, 4096.0),
                                             in.ConsumeFloatingPointInRange(-4096.0, 4096.0)});
            break;
        case ParamTypePopup:
            // Choices are numbered from 1. The max keeps the range valid for a popup without
            // choices, which would otherwise ask for 1 to 0 and abort.
            inst.params().setPopup(p.index,
                                   in.ConsumeIntegralInRange<int32_t>(
                                       1, std::max<int32_t>(1, int32_t(p.choices.size()))));
            break;
        case ParamTypeCheckbox:
            inst.params().setCheckbox(p.index, in.ConsumeBool());
            break;
        default:
            break;
        }
    }
}

// Any raw word in any parameter, as a careless host might send: the effect must not crash.
void scribble(FuzzedDataProvider& in, mh::CallRecords& rec) {
    // Changes up to four words in the caller's records, so the parameter values kept by the
    // instance are not written here. Index 0 is left alone.
    const int n = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; ++i) {
        const int index = in.ConsumeIntegralInRange(1, ParamCount - 1);
        const size_t offset = in.ConsumeIntegralInRange<size_t>(0, sizeof(ParamTypePart) - 4);
        const int32_t word = in.ConsumeIntegral<int32_t>();
        // Only value words: the text pointers of popups and checkboxes stay as the host set them.
        if (rec.params[index].paramType == ParamTypePopup ||
            rec.params[index].paramType == ParamTypeCheckbox) {
            rec.params[index].u.popup.value = word;
        } else {
            // The offset need not be a multiple of four, hence memcpy rather than a write through
            // an int32_t pointer. Its upper bound keeps all four bytes within the size of
            // ParamTypePart.
            std::memcpy(reinterpret_cast<char*>(&rec.params[index].u) + offset, &word, 4);
        }
    }
}

// ConsumeEnum draws from 0 to kMaxValue, so the values must stay without gaps and kMaxValue must
// name the last one; a step added after it would never be drawn.
enum class Step {
    Render,
    RawRender,
    RenderNoFrame,
    FrameSetup,
    UiChange,
    UiUpdate,
    About,
    Unknown,
    ParamsSetup,
    Restart,
    kMaxValue = Restart
};

} // namespace

// Runs one to six steps in whatever order the input gives, on the instance that all inputs share.
// Parameters are set first and a fault may be planned next, so the fault can strike only in the
// steps. Afterwards the instance is made usable for the next input, and recorded leaks or slips
// end the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    mh::Instance& inst = fuzzhost::instance();
    mh::Image layer = layerFrom(in);
    if (layer.empty()) {
        return 0;
    }
    setParams(in, inst);
    if (in.ConsumeBool()) {
        // A failing host call somewhere in the steps below.
        // Not the releases: a refused release leaves the resource held, which the host then
        // reports as the effect's leak.
        const auto service = in.PickValueInArray<mh::Service>(
            {mh::Service::AddParam, mh::Service::RegisterStrings, mh::Service::GetString,
             mh::Service::NewHandle, mh::Service::FormatString, mh::Service::CopyString,
             mh::Service::Fill, mh::Service::Copy, mh::Service::NewWorld,
             mh::Service::SubpixelSample, mh::Service::Iterate, mh::Service::TransferRect,
             mh::Service::GetCallbackAddr, mh::Service::AcquireSuite, mh::Service::UpdateParamUi,
             mh::Service::FastBlur});
        // The number picks which call to the service fails, counting from 1. When the steps make
        // fewer calls than that, the input runs without a failure.
        const uint64_t nth = in.ConsumeIntegralInRange<uint64_t>(1, 400);
        const int32_t code = in.PickValueInArray<int32_t>(
            {ErrOutOfMemory, ErrBadCallbackParam, ErrInterrupted, 0x7A11, -1});
        inst.setFaults({mh::FaultPlan{service, nth, code}});
        if (std::getenv("FUZZ_VERBOSE") != nullptr) {
            std::fprintf(stderr, "fault: call %llu of %s fails with %d\n",
                         static_cast<unsigned long long>(nth),
                         service == mh::Service::Count ? "any service" : mh::serviceName(service),
                         code);
        }
    }
    const int steps = in.ConsumeIntegralInRange(1, 6);
    // Spent input would read as step 0, a render, so without the check on remaining bytes the loop
    // would only repeat the same render.
    for (int s = 0; s < steps && in.remaining_bytes() > 0; ++s) {
        switch (in.ConsumeEnum<Step>()) {
        case Step::Render: {
            mh::RenderRequest r;
            r.layer = &layer;
            // The denominator is drawn first and bounds the numerators, so each scale lies between
            // 1/4 and 1; a denominator of 3 allows 1/3, 2/3 and 3/3.
            const uint32_t den = in.ConsumeIntegralInRange<uint32_t>(1, 4);
            r.scale.x = {in.ConsumeIntegralInRange<int32_t>(1, int32_t(den)), den};
            r.scale.y = {in.ConsumeIntegralInRange<int32_t>(1, int32_t(den)), den};
            inst.render(r);
            break;
        }
        // Both steps share one body; the boolean drawn inside decides whether FrameSetup comes
        // before the render.
        case Step::RawRender:
        case Step::RenderNoFrame: {
            mh::CallRecords rec = inst.prepareRecords(&layer, nullptr);
            scribble(in, rec);
            int32_t w = layer.width(), h = layer.height();
            if (in.ConsumeBool()) {
                // FrameSetup works on a copy, and only the size and origin it reports are carried
                // over. The render thus starts from the same scribbled parameters.
                mh::CallRecords frame = rec;
                inst.rawCall(uint32_t(HostCommand::FrameSetup), frame, &layer, nullptr);
                w = frame.out.width;
                h = frame.out.height;
                rec.in.outputOriginX = frame.out.originX;
                rec.in.outputOriginY = frame.out.originY;
            }
            // The size may come from the effect after scribbled parameters, so it can be anything.
            // The product is taken in 64 bits to avoid overflow, and more than 65536 pixels ends
            // this step before an image is made.
            if (w < 1 || h < 1 || int64_t(w) * h > 256 * 256) {
                break;
            }
            auto out = mh::Image::create(w, h);
            if (!out) {
                break;
            }
            // The record describes the image in out, which has to stay alive until rawCall
            // returns.
            rec.output = out->record();
            inst.rawCall(uint32_t(HostCommand::Render), rec, &layer, &*out);
            break;
        }
        case Step::FrameSetup: {
            mh::CallRecords rec = inst.prepareRecords(&layer, nullptr);
            scribble(in, rec);
            inst.rawCall(uint32_t(HostCommand::FrameSetup), rec, &layer, nullptr);
            break;
        }
        case Step::UiChange: {
            mh::CallRecords rec = inst.prepareRecords();
            scribble(in, rec);
            if (in.ConsumeBool()) {
                // The effect must also cope with a host that hands it no suite broker.
                rec.in.suiteBroker = nullptr;
            }
            inst.rawCall(uint32_t(HostCommand::UserChangedParam), rec);
            break;
        }
        case Step::UiUpdate:
            inst.updateParamsUi();
            break;
        case Step::About:
            inst.about();
            break;
        case Step::Unknown: {
            mh::CallRecords rec = inst.prepareRecords(&layer, nullptr);
            // The command may arrive with or without parameters, and no output image is made here
            // for any command number.
            rec.passParams = in.ConsumeBool();
            rec.passOutput = false;
            uint32_t cmd = in.ConsumeIntegral<uint32_t>();
            if (cmd == 1 || cmd == 3) {
                cmd = 2; // set-up and set-down come through Restart, in their order
            }
            inst.rawCall(cmd, rec, &layer, nullptr);
            break;
        }
        case Step::ParamsSetup:
            inst.paramsSetup();
            break;
        case Step::Restart:
            // Clearing the plan first keeps a pending fault from breaking the set-down or the new
            // start. The steps after a restart therefore run without planned faults.
            inst.clearFaults();
            inst.globalSetdown();
            inst.start();
            break;
        }
    }
    // The repair below calls the effect again, so the plan has to go first or it could fail too.
    inst.clearFaults();
    // A failed step can leave the instance not set up or without parameters, which would spoil the
    // next input. An instance that is not set up needs a full start; one that only lacks
    // parameters needs just paramsSetup. Leaks recorded before the repair are dropped on this
    // path, so the check below does not count them.
    if (!inst.isSetUp() || inst.params().empty()) {
        inst.clearLeaks();
        if (!inst.isSetUp()) {
            inst.start();
        } else {
            inst.paramsSetup();
        }
    }
    fuzzhost::abortOnMisconduct(inst, "FilterMain");
    return 0;
}

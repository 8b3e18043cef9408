/*
 * Supplies what the checks share: a synthetic layer, an opened library with its instance, single
 * host commands, and parameter values to feed in. openSession loads the library before creating
 * the instance, and runCommand then drives that instance, doing the frame setup itself for a
 * render. Failures come back as text or as a code in the Run, and an empty string means success.
 * Leaks and slips gather in the instance until conductProblems reads and clears them. Random
 * values come from the caller's generator, so the same seed and order of calls repeat them.
 */
#include "support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace obs::checker::detail {

namespace mh = minihost;

// Returns an empty image when creation fails, which openSession tests for. Red grows from left to
// right and green from top to bottom, each reaching 255 at the far edge.
mh::Image makeLayer(int32_t width, int32_t height) {
    auto made = mh::Image::create(width, height);
    if (!made) {
        return {};
    }
    mh::Image img = std::move(*made);
    // The centre lies between pixels for even sizes: a width of 40 gives 19.5.
    const double cx = (width - 1) * 0.5, cy = (height - 1) * 0.5;
    // The floor of 1 keeps the divisor sound for tiny layers: a 1x1 layer would give 0.45, and its
    // one pixel still ends up opaque at d = 0.
    const double r = std::max(1.0, std::min(width, height) * 0.45);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double d = std::hypot(x - cx, y - cy) / r;
            // Opaque inside 60 % of the radius, fading to nothing at the radius.
            const double a = std::clamp((1.0 - d) / 0.4, 0.0, 1.0);
            Pixel8& p = img.at(x, y);
            // At d = 0.9, a is 0.25 and 63.75 is stored as 64.
            p.alpha = uint8_t(std::lround(a * 255.0));
            p.red = uint8_t(x * 255 / std::max(1, width - 1));
            p.green = uint8_t(y * 255 / std::max(1, height - 1));
            // The cast wraps modulo 256: x + y = 37 gives 259, stored as 3.
            p.blue = uint8_t((x + y) * 7);
        }
    }
    return img;
}

// Fills `s` step by step, so after an error it may already hold the library or the instance.
std::string openSession(const std::string& path, Session& s, mh::InstanceOptions options,
                        int32_t layerWidth, int32_t layerHeight) {
    auto lib = mh::Library::open(path);
    if (!lib) {
        return "cannot load: " + lib.status().message;
    }
    s.library = *lib;
    auto inst = mh::Instance::create(s.library, std::move(options));
    if (!inst) {
        return "cannot make an instance: " + inst.status().message;
    }
    s.instance = std::move(*inst);
    s.layer = makeLayer(layerWidth, layerHeight);
    if (s.layer.empty()) {
        return "cannot make the test layer";
    }
    s.instance->params().setLayerSize(layerWidth, layerHeight);
    return {};
}

// The output stays null for commands other than Render, and for a Render without a layer. If
// FrameSetup or the output image fails, the Run carries that code and neither `tweak` nor
// `beforeCall` is called.
Run runCommand(mh::Instance& inst, HostCommand command, const mh::Image* layer,
               const std::function<void(mh::CallRecords&)>& tweak,
               const std::function<void()>& beforeCall) {
    Run run;
    mh::Image* output = nullptr;
    int32_t originX = 0, originY = 0;
    if (command == HostCommand::Render && layer != nullptr) {
        const auto frame = inst.frameSetup(*layer);
        if (!frame.status.ok()) {
            run.code = frame.status.code;
            run.message = "FrameSetup failed: " + frame.status.message;
            return run;
        }
        auto made = mh::Image::create(frame.width, frame.height, inst.options().limits);
        if (!made) {
            run.code = made.status().code;
            run.message = "no output of the size FrameSetup asked for: " + made.status().message;
            return run;
        }
        run.output = std::move(*made);
        // Points into `run` itself, so run.output must stay in place until rawCall has returned.
        output = &run.output;
        originX = frame.originX;
        originY = frame.originY;
    }
    mh::CallRecords rec = inst.prepareRecords(layer, output);
    rec.in.outputOriginX = originX;
    rec.in.outputOriginY = originY;
    // Runs after the origins are written, so a caller can override them too.
    if (tweak) {
        tweak(rec);
    }
    // Comes last, so that nothing of the preparation falls between this hook and the call.
    if (beforeCall) {
        beforeCall();
    }
    run.code = inst.rawCall(uint32_t(command), rec, layer, output);
    run.outFlags = rec.out.outFlags;
    // The length is bounded because the message may fill the whole buffer with no terminator.
    run.message.assign(rec.out.returnMessage,
                       strnlen(rec.out.returnMessage, sizeof rec.out.returnMessage));
    return run;
}

// Reading also clears, so a second call reports only what happened since the first.
std::string conductProblems(mh::Instance& inst) {
    std::string text;
    auto add = [&](const std::string& s) {
        if (!text.empty()) {
            text += "; ";
        }
        text += s;
    };
    for (const mh::Leak& l : inst.leaks()) {
        add("leak: " + l.what);
    }
    for (const mh::Slip& s : inst.slips()) {
        add("slip: " + s.what);
    }
    inst.clearLeaks();
    inst.clearSlips();
    return text;
}

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// A search that finds nothing gives npos, the largest size_t, so the minimum is the earliest break
// present.
std::string firstLine(const std::string& text) {
    // Line breaks may be real ones or the host's "#{cr}" markup.
    const size_t end = std::min(text.find_first_of("\r\n"), text.find("#{cr}"));
    return end == std::string::npos ? text : text.substr(0, end);
}

// Doubles keep six significant digits, so values that differ further down print alike.
std::string describe(const mh::ParamValue& v) {
    char buf[96];
    if (const auto* c = std::get_if<Pixel8>(&v)) {
        std::snprintf(buf, sizeof buf, "argb(%u,%u,%u,%u)", c->alpha, c->red, c->green, c->blue);
    } else if (const auto* d = std::get_if<double>(&v)) {
        std::snprintf(buf, sizeof buf, "%.6g", *d);
    } else if (const auto* p = std::get_if<mh::PointValue>(&v)) {
        std::snprintf(buf, sizeof buf, "(%.6g, %.6g)", p->x, p->y);
    } else if (const auto* i = std::get_if<int32_t>(&v)) {
        std::snprintf(buf, sizeof buf, "%d", *i);
    } else if (const auto* b = std::get_if<bool>(&v)) {
        std::snprintf(buf, sizeof buf, "%s", *b ? "on" : "off");
    } else {
        std::snprintf(buf, sizeof buf, "none");
    }
    return buf;
}

mh::ParamValue randomValue(const mh::ParamInfo& p, int32_t w, int32_t h, std::mt19937_64& rng) {
    switch (p.type) {
    case ParamTypeColor: {
        // One draw fills all four channels, each from its own byte.
        const uint64_t r = rng();
        return Pixel8{uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
    }
    case ParamTypeFixedSlider: {
        // Whole Fixed steps, so that the value set is exactly the value the effect reads.
        const auto lo = int64_t(std::ceil(p.validMin * 65536.0));
        // Rounding the low end up and the high end down keeps every step inside the range: a
        // minimum of 0.1 is 6553.6 steps, so `lo` is 6554.
        const auto hi = int64_t(std::floor(p.validMax * 65536.0));
        // With no more than one whole step to choose from, the minimum is returned as it stands
        // and no number is drawn.
        if (hi <= lo) {
            return p.validMin;
        }
        // The + 1 makes `hi` itself reachable.
        return double(lo + int64_t(rng() % uint64_t(hi - lo + 1))) / 65536.0;
    }
    case ParamTypePoint: {
        // Reaches one layer size beyond each edge. Rounding to sixteenths turns 3.3 into 3.3125.
        std::uniform_real_distribution<double> dx(-double(w), 2.0 * w), dy(-double(h), 2.0 * h);
        return mh::PointValue{std::round(dx(rng) * 16) / 16, std::round(dy(rng) * 16) / 16};
    }
    case ParamTypePopup:
        // Choices count from 1. The max keeps the modulo from dividing by zero when the list is
        // empty.
        return int32_t(1 + rng() % std::max<size_t>(1, p.choices.size()));
    case ParamTypeCheckbox:
        return bool(rng() & 1);
    default:
        return std::monostate{};
    }
}

// A type with no case here yields an empty list, without even its default. The entries labelled
// "random" share that label, so only their values tell them apart.
std::vector<std::pair<std::string, mh::ParamValue>> valuesWorthTrying(const mh::ParamInfo& p,
                                                                      int32_t w, int32_t h,
                                                                      std::mt19937_64& rng,
                                                                      int randomCount) {
    std::vector<std::pair<std::string, mh::ParamValue>> v;
    switch (p.type) {
    case ParamTypeColor:
        v.emplace_back("minimum", Pixel8{0, 0, 0, 0});
        v.emplace_back("maximum", Pixel8{255, 255, 255, 255});
        break;
    case ParamTypeFixedSlider:
        v.emplace_back("minimum", p.validMin);
        v.emplace_back("maximum", p.validMax);
        break;
    case ParamTypePoint:
        // A point has no range: a corner far outside the layer on either side.
        v.emplace_back("minimum", mh::PointValue{-double(w), -double(h)});
        v.emplace_back("maximum", mh::PointValue{2.0 * w, 2.0 * h});
        break;
    case ParamTypePopup:
        v.emplace_back("minimum", int32_t(1));
        v.emplace_back("maximum", int32_t(std::max<size_t>(1, p.choices.size())));
        break;
    case ParamTypeCheckbox:
        v.emplace_back("minimum", false);
        v.emplace_back("maximum", true);
        break;
    default:
        return v;
    }
    v.emplace_back("default", p.defaultValue);
    for (int i = 0; i < randomCount; ++i) {
        v.emplace_back("random", randomValue(p, w, h, rng));
    }
    return v;
}

// False covers three cases: no such parameter, one of another type, or a value that setParam
// refused.
bool setIfPresent(mh::Instance& inst, int32_t index, ParamType type, const mh::ParamValue& value) {
    const auto info = inst.params().find(index);
    if (!info || info->type != type) {
        return false;
    }
    return inst.setParam(index, value).ok();
}

} // namespace obs::checker::detail

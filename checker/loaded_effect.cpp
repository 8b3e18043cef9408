/*
 * Prepares an effect for a check and runs single commands on it. Control passes from opening the
 * library to creating an instance, making the test layer and then the set-up commands, with
 * everything kept in one LoadedEffect. Errors travel as text, where an empty string means success.
 * After set-up a check can send commands through runCommand, and it collects what the host noticed
 * with conductProblems, which empties the host's lists as it reads them.
 */
#include "loaded_effect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace obs::checker::detail {

namespace mh = obs::minihost;

// Returns an empty image when the allocation fails, which loadEffect reports as an error. Colour
// is written without regard to alpha, so fully transparent pixels carry colour too.
mh::Image makeLayer(int32_t width, int32_t height) {
    auto made = mh::Image::create(width, height);
    if (!made) {
        return {};
    }
    mh::Image img = std::move(*made);
    const double cx = (width - 1) * 0.5, cy = (height - 1) * 0.5;
    // At 23x17 the radius is 17 * 0.45 = 7.65 around (11, 8), so the corners, about 13.6 away, are
    // fully transparent. The lower bound of 1 keeps the division below sound for tiny layers.
    const double r = std::max(1.0, std::min(width, height) * 0.45);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double d = std::hypot(x - cx, y - cy) / r;
            // Opaque inside 60 % of the radius, fading to nothing at the radius.
            const double a = std::clamp((1.0 - d) / 0.4, 0.0, 1.0);
            Pixel8& p = img.at(x, y);
            p.alpha = uint8_t(std::lround(a * 255.0));
            // Runs from 0 at the left edge to 255 at the right; the lower bound of 1 avoids a
            // division by zero when the layer is one pixel wide.
            p.red = uint8_t(x * 255 / std::max(1, width - 1));
            p.green = uint8_t(y * 255 / std::max(1, height - 1));
            // Wraps round at 256: at x = 22, y = 16 the product is 266, stored as 10.
            p.blue = uint8_t((x + y) * 7);
        }
    }
    return img;
}

// Fills fx step by step, so after a failure the members set before it stay filled.
std::string loadEffect(const std::string& path, LoadedEffect& fx, mh::InstanceOptions options,
                       int32_t layerWidth, int32_t layerHeight) {
    auto lib = mh::Library::open(path);
    if (!lib) {
        return "cannot load: " + lib.status().message;
    }
    fx.library = *lib;
    auto inst = mh::Instance::create(fx.library, std::move(options));
    if (!inst) {
        return "cannot make an instance: " + inst.status().message;
    }
    fx.instance = std::move(*inst);
    fx.layer = makeLayer(layerWidth, layerHeight);
    if (fx.layer.empty()) {
        return "cannot make the test layer";
    }
    fx.instance->params().setLayerSize(layerWidth, layerHeight);
    return {};
}

std::string setUp(LoadedEffect& fx) {
    const mh::Status st = fx.instance->start();
    return st.ok() ? std::string() : "set-up failed: " + st.message;
}

std::string startEffect(const std::string& path, LoadedEffect& fx, mh::InstanceOptions options) {
    if (std::string err = loadEffect(path, fx, std::move(options)); !err.empty()) {
        return err;
    }
    return setUp(fx);
}

// For Render, a failed FrameSetup or output allocation is returned in the Run as its code and
// message, and neither the callbacks nor the command itself then run. Other commands, and Render
// without a layer, get a null output and an origin of 0, 0.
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
        // Taken after the move, so that the command draws into the very image the Run hands back.
        output = &run.output;
        originX = frame.originX;
        originY = frame.originY;
    }
    mh::CallRecords rec = inst.prepareRecords(layer, output);
    rec.in.outputOriginX = originX;
    rec.in.outputOriginY = originY;
    // Runs after the origin is filled in, so that a tweak can replace that as well.
    if (tweak) {
        tweak(rec);
    }
    if (beforeCall) {
        beforeCall();
    }
    run.code = inst.rawCall(uint32_t(command), rec, layer, output);
    run.outFlags = rec.out.outFlags;
    // The length is bounded by the buffer, so a message the effect left without a terminator is
    // not read past its end.
    run.message.assign(rec.out.returnMessage,
                       strnlen(rec.out.returnMessage, sizeof rec.out.returnMessage));
    return run;
}

// Because the lists are cleared, a second call reports only what has happened since the first.
// Leaks come before slips, for example "leak: a; slip: b".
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

} // namespace obs::checker::detail

// Checks of the commands in their usual order, and out of it: repeated, skipped or unknown.
#include <cstring>

#include "checks.h"
#include "obscurandelle/param_index.h"
#include "param_values.h"
#include "wording.h"

namespace obs::checker::detail {

namespace mh = obs::minihost;

// Loads the effect without startEffect and sends each set-up command itself, so that a failure
// message names the command that failed. The commands then run in their normal order on one
// instance, and the first failure ends the check.
Outcome checkLifecycle(const Options& o) {
    LoadedEffect fx;
    std::string err = loadEffect(o.library, fx);
    if (!err.empty()) {
        return fail(err);
    }
    mh::Instance& inst = *fx.instance;
    if (const mh::Status st = inst.globalSetup(); !st.ok()) {
        return fail("GlobalSetup: " + st.message);
    }
    if (const mh::Status st = inst.paramsSetup(); !st.ok()) {
        return fail("ParamsSetup: " + st.message);
    }
    if (inst.params().empty()) {
        return fail("ParamsSetup defined no parameter");
    }
    auto about = inst.about();
    if (!about) {
        return fail("About: " + about.status().message);
    }
    if (about->empty()) {
        return fail("About left no text");
    }
    // The size from this separate call is kept and compared below with the image that render
    // returns.
    const auto frame = inst.frameSetup(fx.layer);
    if (!frame.status.ok()) {
        return fail("FrameSetup: " + frame.status.message);
    }
    const mh::RenderResult r = inst.render(requestFor(fx.layer));
    if (!r.status.ok()) {
        return fail("Render: " + r.status.message);
    }
    if (r.output.width() != frame.width || r.output.height() != frame.height) {
        return fail("the output is not the size FrameSetup asked for");
    }
    // Both of these run after a successful render, and any code other than ErrNone fails the
    // check. The order is that of the list: the parameter change comes first, then the refresh of
    // the controls.
    for (HostCommand c : {HostCommand::UserChangedParam, HostCommand::UpdateParamsUi}) {
        const mh::CommandResult cr = c == HostCommand::UserChangedParam
                                         ? inst.userChangedParam(ParamRender)
                                         : inst.updateParamsUi();
        if (cr.code != ErrNone) {
            return fail(std::string(c == HostCommand::UserChangedParam ? "UserChangedParam"
                                                                       : "UpdateParamsUi") +
                        " returned " + std::to_string(cr.code));
        }
    }
    if (const mh::Status st = inst.globalSetdown(); !st.ok()) {
        return fail("GlobalSetdown: " + st.message);
    }
    // Read only after GlobalSetdown, when the effect should have given back whatever it took over
    // its whole life. A single handle, image, string table or suite still counted fails the check,
    // and the message gives all four counts.
    const mh::Held held = inst.held();
    if (held.handles || held.worlds || held.stringTables || held.suites) {
        return fail("still held after GlobalSetdown: " + std::to_string(held.handles) +
                    " handle(s), " + std::to_string(held.worlds) + " image(s), " +
                    std::to_string(held.stringTables) + " string table(s), " +
                    std::to_string(held.suites) + " suite(s)");
    }
    // Comes last, so that leaks and slips from every command above, GlobalSetdown included, are
    // reported.
    if (std::string c = conductProblems(inst); !c.empty()) {
        return fail(c);
    }
    return pass("version " + hex(inst.version()) + ", " + std::to_string(inst.params().size()) +
                " parameters, " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                " frame, about \"" + firstLine(*about) + "\"");
}

namespace {

// What a parameter definition list looks like, to compare two ParamsSetup runs.
std::string definitionsText(const mh::ParamStore& store) {
    // One entry per parameter in list order, closed by a semicolon, so a parameter that is added,
    // removed or moved changes the text just as an edited one does. Only the fields written here
    // take part in the comparison.
    std::string t;
    for (const mh::ParamInfo& p : store.list()) {
        t += std::to_string(p.index) + ":" + std::to_string(p.type) + ":" + p.name + ":" + p.label +
             ":" + std::to_string(p.validMin) + ".." + std::to_string(p.validMax) + ":" +
             describe(p.defaultValue) + ";";
    }
    return t;
}

} // namespace

// startEffect has already run ParamsSetup once, so the call below is the second on the same
// instance. The definitions are turned into text before it, because the store may hold new ones
// afterwards. A render then shows that the instance still works after the repeat.
Outcome checkParamsSetupTwice(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o.library, fx); !err.empty()) {
        return fail(err);
    }
    const std::string before = definitionsText(fx.instance->params());
    if (const mh::Status st = fx.instance->paramsSetup(); !st.ok()) {
        return fail("the second ParamsSetup failed: " + st.message);
    }
    if (definitionsText(fx.instance->params()) != before) {
        return fail("the second ParamsSetup defined different parameters");
    }
    const mh::RenderResult r = fx.instance->render(requestFor(fx.layer));
    if (!r.status.ok()) {
        return fail("Render after it: " + r.status.message);
    }
    if (std::string c = conductProblems(*fx.instance); !c.empty()) {
        return fail(c);
    }
    return pass("same definitions, renders afterwards");
}

// Goes through rawCall with records prepared here, so no FrameSetup comes before Render. The
// output is made by hand at the layer's own size, 23x17 with the defaults of loadEffect.
Outcome checkRenderWithoutFrameSetup(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o.library, fx); !err.empty()) {
        return fail(err);
    }
    // Resize Layer on, so that FrameSetup would have grown the output: Render must cope with
    // the layer-sized output it gets instead.
    setIfPresent(*fx.instance, ParamResizeLayer, ParamTypeCheckbox, true);
    // The results of both calls are ignored on purpose: an effect that lacks one of these
    // parameters, or has it with another type, is still checked with the values it holds.
    setIfPresent(*fx.instance, ParamSoftness, ParamTypeFixedSlider, 8.0);
    auto out = mh::Image::create(fx.layer.width(), fx.layer.height());
    mh::CallRecords rec = fx.instance->prepareRecords(&fx.layer, &*out);
    const int32_t code = fx.instance->rawCall(uint32_t(HostCommand::Render), rec, &fx.layer, &*out);
    if (code != ErrNone) {
        return fail("Render without FrameSetup returned " + std::to_string(code));
    }
    if (std::string c = conductProblems(*fx.instance); !c.empty()) {
        return fail(c);
    }
    return pass("renders into a layer-sized output");
}

// Sends UpdateParamsUi as the first command after set-up, with no parameter change or render
// before it. The return code and the shown error are tested apart, since a command can return
// ErrNone and still leave an error for the user.
Outcome checkUpdateUiFirst(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o.library, fx); !err.empty()) {
        return fail(err);
    }
    const mh::CommandResult r = fx.instance->updateParamsUi();
    if (r.code != ErrNone) {
        return fail("UpdateParamsUi before any UserChangedParam returned " +
                    std::to_string(r.code));
    }
    if (r.showsError()) {
        return fail("UpdateParamsUi showed an error with a working broker: \"" + r.message + "\"");
    }
    if (std::string c = conductProblems(*fx.instance); !c.empty()) {
        return fail(c);
    }
    return pass("UpdateParamsUi right after ParamsSetup");
}

// A command the effect does not know must be a complete no-op: it returns ErrNone, calls no host
// service and leaves both the output record and the output pixels as they were.
Outcome checkUnknownCommands(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o.library, fx, optionsWith(0, true)); !err.empty()) {
        return fail(err);
    }
    mh::Instance& inst = *fx.instance;
    auto out = mh::Image::create(fx.layer.width(), fx.layer.height());
    // The large values sit at the edges of a 32-bit number: read as signed, 0x7FFFFFFF is the
    // largest, 0x80000000 the smallest and 0xFFFFFFFF is -1. A value that the effect starts to
    // handle has to leave this list, because the loop demands that nothing happens.
    const std::vector<uint32_t> commands = {
        2, 5, 6, 7, 8, 9, 12, 15, 16, 255, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (uint32_t cmd : commands) {
        // Each value is sent twice, with and without parameters and output, so 14 values make 28
        // calls. The second pass shows whether the effect touches those pointers before it looks
        // at the command.
        for (bool withRecords : {true, false}) {
            mh::CallRecords rec = inst.prepareRecords(&fx.layer, &*out);
            rec.passParams = withRecords;
            rec.passOutput = withRecords;
            // Copied after the records are fully prepared, so that any difference found later
            // comes from the call itself.
            const EffectOutput before = rec.out;
            const std::vector<uint8_t> pixels = out->toRgba8();
            // Reset as the last step before the call, so that host services used while preparing
            // are not counted against the effect.
            inst.resetCounts();
            const int32_t code = inst.rawCall(cmd, rec, &fx.layer, &*out);
            const std::string which =
                "command " + hex(cmd) + (withRecords ? "" : " without parameters or output");
            if (code != ErrNone) {
                return fail(which + " returned " + std::to_string(code));
            }
            if (inst.totalCalls() != 0) {
                return fail(which + " called " + std::to_string(inst.totalCalls()) +
                            " host service(s)");
            }
            // Compares the record byte by byte, so a change to any of its fields is caught without
            // naming them here.
            if (std::memcmp(&before, &rec.out, sizeof before) != 0) {
                return fail(which + " changed the output record");
            }
            if (out->toRgba8() != pixels) {
                return fail(which + " changed the output image");
            }
        }
    }
    // Asked once after all the calls, so a leak or slip reported here is not tied to one command
    // value.
    if (std::string c = conductProblems(inst); !c.empty()) {
        return fail(c);
    }
    return pass(std::to_string(commands.size()) + " unknown command values ignored");
}

} // namespace obs::checker::detail

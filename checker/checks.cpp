// The checks of the battery. Each takes the options and returns its outcome; runBattery runs
// each in a child process of its own.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "alloc_count.h"
#include "checker/checker.h"
#include "elf_symbols.h"
#include "isolate.h"
#include "loaded_effect.h"
#include "obscurandelle/param_index.h"
#include "param_values.h"
#include "wording.h"

namespace obs::checker {

namespace detail {

namespace mh = minihost;
using Clock = std::chrono::steady_clock;

namespace {

// Exercises an effect library as a host would and turns what it sees into pass or fail outcomes.
// allChecks names the checks; runBattery selects from them and hands each pick to runIsolated.
// Many checks load an effect, send commands through its instance and finally ask conductProblems
// about its conduct on the way. The fault checks first run a command undisturbed to learn its host
// calls, then repeat it on fresh instances with one call failing, and judge compares the two.
// Helpers that return a string use an empty one for success, and seeded checks name the seed in
// their messages.
Outcome fail(std::string why) {
    return {false, std::move(why)};
}
Outcome pass(std::string what) {
    return {true, std::move(what)};
}

// countCalls has to be on for a check that reads the host's call totals, as checkUnknownCommands
// does.
mh::InstanceOptions optionsWith(int threads, bool countCalls = false) {
    mh::InstanceOptions o;
    o.threads = threads;
    o.countCalls = countCalls;
    return o;
}

// The request holds a pointer to the layer, so the layer must outlive it.
mh::RenderRequest requestFor(const mh::Image& layer) {
    mh::RenderRequest r;
    r.layer = &layer;
    return r;
}

// Uses the steady clock, so a change of the system time cannot distort a measurement.
double millisecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string ms(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", v);
    return buf;
}

// Loads the effect and sets it up: its parameters are defined.
std::string startEffect(const Options& o, LoadedEffect& fx, mh::InstanceOptions io = {}) {
    std::string err = loadEffect(o.library, fx, std::move(io));
    if (!err.empty()) {
        return err;
    }
    // start covers both GlobalSetup and ParamsSetup. Checks that need the two apart call them
    // separately.
    const mh::Status st = fx.instance->start();
    if (!st.ok()) {
        return "set-up failed: " + st.message;
    }
    return {};
}

// ---- exports, descriptor, load time

Outcome checkExports(const Options& o) {
    std::string error;
    const std::vector<std::string> names = exportedSymbols(o.library, error);
    // Tested before the names are used; otherwise a library that could not be read would be
    // reported as lacking both entry points.
    if (!error.empty()) {
        return fail(error);
    }
    // The comparison goes both ways: a name outside this set is as much a failure as an absent
    // one.
    const std::set<std::string> want = {"FilterMain", "PluginDataEntryFunction"};
    std::vector<std::string> extra, missing;
    for (const std::string& n : names) {
        if (want.count(n) == 0) {
            extra.push_back(n);
        }
    }
    for (const std::string& w : want) {
        if (std::find(names.begin(), names.end(), w) == names.end()) {
            missing.push_back(w);
        }
    }
    if (extra.empty() && missing.empty()) {
        return pass("exports exactly FilterMain and PluginDataEntryFunction");
    }
    std::string why;
    if (!missing.empty()) {
        why += "missing:";
        for (const auto& m : missing) {
            why += " " + m;
        }
    }
    if (!extra.empty()) {
        // The count covers all extra symbols while the list stops at eight, so 20 extras print "20
        // symbol(s)" and eight names.
        why += std::string(why.empty() ? "" : "; ") + std::to_string(extra.size()) +
               " symbol(s) exported beyond the two entry points:";
        for (size_t i = 0; i < extra.size() && i < 8; ++i) {
            why += " " + extra[i];
        }
    }
    return fail(why);
}

// Owns copies of the announced texts, so the lists stay valid whatever the library does with its
// strings after the callback. The defaulted comparison lets checkDescriptor compare whole
// registrations.
struct Announced {
    std::string nameKey, matchName, categoryKey, entryPointName;
    int32_t kind = 0, major = 0, minor = 0, reserved = 0;
    bool operator==(const Announced&) const = default;
};

// Registration callback. ref is the vector that checkDescriptor passed to the entry function, and
// returning 0 tells the effect that the host accepts the announcement.
int32_t collect(void* ref, const char* nameKey, const char* matchName, const char* categoryKey,
                const char* entryPointName, int32_t kind, int32_t major, int32_t minor,
                int32_t reserved) {
    auto* list = static_cast<std::vector<Announced>*>(ref);
    // A null pointer becomes the text "\x01", which keeps it apart from an empty string. It has no
    // '=' and so fails keyTextProblem too.
    auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string("\x01"); };
    list->push_back(Announced{text(nameKey), text(matchName), text(categoryKey),
                              text(entryPointName), kind, major, minor, reserved});
    return 0;
}

// "key=default" with a key of the form "$$$/..." and a default text after the first '='.
std::string keyTextProblem(const char* field, const std::string& t) {
    // "$$$/A=B" passes. "$$$/=B" has an empty key and "$$$/A=" an empty default text, so both are
    // reported.
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
        return std::string(field) + " \"" + t + "\" has no '=' between key and default text";
    }
    // The prefix fills positions 0 to 3, so with at least one key character the '=' stands at 5 or
    // later.
    if (t.rfind("$$$/", 0) != 0 || eq <= 4) {
        return std::string(field) + " \"" + t + "\" has no key of the form $$$/...";
    }
    if (eq + 1 == t.size()) {
        return std::string(field) + " \"" + t + "\" has an empty default text";
    }
    return {};
}

Outcome checkDescriptor(const Options& o) {
    // RTLD_NOW resolves the undefined symbols during loading, so a missing one appears here as a
    // load error and not later in the middle of a call.
    void* h = ::dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = ::dlerror();
        return fail(std::string("cannot load: ") + (e ? e : "unknown reason"));
    }
    // Closes the library on every return below. The entry function and the looked-up symbols are
    // valid only while it is open.
    struct Closer {
        void* h;
        ~Closer() { ::dlclose(h); }
    } closer{h};
    auto entry = reinterpret_cast<PluginDataEntryFn>(::dlsym(h, "PluginDataEntryFunction"));
    if (entry == nullptr) {
        return fail("PluginDataEntryFunction is not exported");
    }
    // Two separate lists, because collect appends. Registering twice shows whether the
    // announcement depends on state left by the first call.
    std::vector<Announced> first, second;
    const int32_t r1 = entry(&first, collect);
    const int32_t r2 = entry(&second, collect);
    if (r1 != 0 || r2 != 0) {
        return fail("registration returned " + std::to_string(r1) + " with a host that accepts");
    }
    if (first.empty()) {
        return fail("registration announced no effect");
    }
    // Order counts: the same effects announced in another order are also a difference.
    if (!(first == second)) {
        return fail("two registrations announced different descriptors");
    }
    for (const Announced& a : first) {
        for (const std::string& p :
             {keyTextProblem("name", a.nameKey), keyTextProblem("category", a.categoryKey)}) {
            if (!p.empty()) {
                return fail(p);
            }
        }
        // The identifying name must be literal text. Null, empty and anything starting like a
        // "$$$/" key are refused.
        if (a.matchName.empty() || a.matchName == "\x01" || a.matchName.rfind("$$$/", 0) == 0) {
            return fail("identifying name \"" + a.matchName + "\" is not a plain text");
        }
        if (a.kind != EffectKindEffect) {
            return fail("kind " + hex(uint32_t(a.kind)) + " is not 'eFKT'");
        }
        // The announced name is looked up in the same open library, so a descriptor that names an
        // unexported function fails here.
        if (a.entryPointName.empty() || ::dlsym(h, a.entryPointName.c_str()) == nullptr) {
            return fail("entry point \"" + a.entryPointName + "\" does not resolve");
        }
        if (a.reserved != 0) {
            return fail("reserved info is " + std::to_string(a.reserved) + ", not 0");
        }
    }
    // Our loader's own reading of it must agree.
    auto lib = mh::Library::open(o.library);
    if (!lib) {
        return fail("the host refuses it: " + lib.status().message);
    }
    // The count covers the whole registration; name, entry point and version come from its first
    // effect.
    const Announced& a = first.front();
    return pass(std::to_string(first.size()) + " effect: \"" + a.matchName + "\", entry " +
                a.entryPointName + ", kind eFKT, version " + std::to_string(a.major) + "." +
                std::to_string(a.minor));
}

Outcome checkLoadTime(const Options& o) {
    const auto t0 = Clock::now();
    auto lib = mh::Library::open(o.library);
    const double loadMs = millisecondsSince(t0);
    if (!lib) {
        return fail("cannot load: " + lib.status().message);
    }
    auto inst = mh::Instance::create(*lib, {});
    if (!inst) {
        return fail(inst.status().message);
    }
    // The clock is read anew after the instance exists, so creating the host side is in neither
    // figure.
    const auto t1 = Clock::now();
    const mh::Status st = (*inst)->start();
    const double setupMs = millisecondsSince(t1);
    if (!st.ok()) {
        return fail("set-up failed: " + st.message);
    }
    constexpr double kLimitMs = 100.0;
    const std::string figures = "loading and registration " + ms(loadMs) +
                                ", GlobalSetup and ParamsSetup " + ms(setupMs) + " (limit " +
                                ms(kLimitMs) + ")";
    // The sum of both intervals counts: 60 ms of loading and 45 ms of set-up fail although each is
    // under the limit. Exactly 100 ms fails as well.
    if (loadMs + setupMs >= kLimitMs) {
        return fail(figures);
    }
    return pass(figures);
}

// ---- lifecycle and calling order

Outcome checkLifecycle(const Options& o) {
    LoadedEffect fx;
    std::string err = loadEffect(o.library, fx);
    if (!err.empty()) {
        return fail(err);
    }
    // The commands are sent singly here, not through start, so that a failure names the one that
    // caused it.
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
    // Kept so that the size asked for can be compared with what Render delivers.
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
    // These two commands run after a render, while the effect is still set up; each must return
    // ErrNone.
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
    // Has to come last: the count of held objects below is meaningful only once the effect has had
    // its chance to give everything back.
    if (const mh::Status st = inst.globalSetdown(); !st.ok()) {
        return fail("GlobalSetdown: " + st.message);
    }
    const mh::Held held = inst.held();
    // After GlobalSetdown the effect may keep nothing, so any non-zero count fails the check, and
    // the message gives all four.
    if (held.handles || held.worlds || held.stringTables || held.suites) {
        return fail("still held after GlobalSetdown: " + std::to_string(held.handles) +
                    " handle(s), " + std::to_string(held.worlds) + " image(s), " +
                    std::to_string(held.stringTables) + " string table(s), " +
                    std::to_string(held.suites) + " suite(s)");
    }
    if (std::string c = conductProblems(inst); !c.empty()) {
        return fail(c);
    }
    return pass("version " + hex(inst.version()) + ", " + std::to_string(inst.params().size()) +
                " parameters, " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                " frame, about \"" + firstLine(*about) + "\"");
}

// What a parameter definition list looks like, to compare two ParamsSetup runs.
std::string definitionsText(const mh::ParamStore& store) {
    // Covers index, type, name, label, accepted range and default. Two ParamsSetup runs count as
    // equal when these agree for all parameters in the same order.
    std::string t;
    for (const mh::ParamInfo& p : store.list()) {
        t += std::to_string(p.index) + ":" + std::to_string(p.type) + ":" + p.name + ":" + p.label +
             ":" + std::to_string(p.validMin) + ".." + std::to_string(p.validMax) + ":" +
             describe(p.defaultValue) + ";";
    }
    return t;
}

Outcome checkParamsSetupTwice(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o, fx); !err.empty()) {
        return fail(err);
    }
    // Taken as text before the second ParamsSetup, which defines the parameters again in the same
    // instance.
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

Outcome checkRenderWithoutFrameSetup(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o, fx); !err.empty()) {
        return fail(err);
    }
    // Resize Layer on, so that FrameSetup would have grown the output: Render must cope with
    // the layer-sized output it gets instead.
    setIfPresent(*fx.instance, ParamResizeLayer, ParamTypeCheckbox, true);
    // The results of both calls are ignored, so an effect without these parameters is still tested
    // at its defaults.
    setIfPresent(*fx.instance, ParamSoftness, ParamTypeFixedSlider, 8.0);
    auto out = mh::Image::create(fx.layer.width(), fx.layer.height());
    mh::CallRecords rec = fx.instance->prepareRecords(&fx.layer, &*out);
    // Sends the bare command with an output made by this check, so no FrameSetup comes between
    // set-up and Render.
    const int32_t code = fx.instance->rawCall(uint32_t(HostCommand::Render), rec, &fx.layer, &*out);
    if (code != ErrNone) {
        return fail("Render without FrameSetup returned " + std::to_string(code));
    }
    if (std::string c = conductProblems(*fx.instance); !c.empty()) {
        return fail(c);
    }
    return pass("renders into a layer-sized output");
}

Outcome checkUpdateUiFirst(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o, fx); !err.empty()) {
        return fail(err);
    }
    const mh::CommandResult r = fx.instance->updateParamsUi();
    if (r.code != ErrNone) {
        return fail("UpdateParamsUi before any UserChangedParam returned " +
                    std::to_string(r.code));
    }
    // Separate from the return code: a command can return ErrNone and still ask the host to show a
    // message.
    if (r.showsError()) {
        return fail("UpdateParamsUi showed an error with a working broker: \"" + r.message + "\"");
    }
    if (std::string c = conductProblems(*fx.instance); !c.empty()) {
        return fail(c);
    }
    return pass("UpdateParamsUi right after ParamsSetup");
}

// An unknown command must do nothing at all: return ErrNone, call no host service and leave both
// the output record and the pixels alone. Each of these is tested for each value.
Outcome checkUnknownCommands(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o, fx, optionsWith(0, true)); !err.empty()) {
        return fail(err);
    }
    mh::Instance& inst = *fx.instance;
    auto out = mh::Image::create(fx.layer.width(), fx.layer.height());
    // The large values lie on both sides of the sign bit and at the top of the 32-bit range, where
    // a signed reading of the command turns negative: 0xFFFFFFFF becomes -1.
    const std::vector<uint32_t> commands = {
        2, 5, 6, 7, 8, 9, 12, 15, 16, 255, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (uint32_t cmd : commands) {
        // The second pass withholds parameters and output, which a command the effect does not
        // know gives it no reason to touch.
        for (bool withRecords : {true, false}) {
            mh::CallRecords rec = inst.prepareRecords(&fx.layer, &*out);
            rec.passParams = withRecords;
            rec.passOutput = withRecords;
            const EffectOutput before = rec.out;
            const std::vector<uint8_t> pixels = out->toRgba8();
            // Reset just before the call, so that the total below belongs to this command alone.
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
            if (std::memcmp(&before, &rec.out, sizeof before) != 0) {
                return fail(which + " changed the output record");
            }
            if (out->toRgba8() != pixels) {
                return fail(which + " changed the output image");
            }
        }
    }
    if (std::string c = conductProblems(inst); !c.empty()) {
        return fail(c);
    }
    return pass(std::to_string(commands.size()) + " unknown command values ignored");
}

// ---- parameters

Outcome checkDefinitions(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o, fx); !err.empty()) {
        return fail(err);
    }
    // Problems are collected instead of stopping at the first, so one run can show several faulty
    // definitions.
    std::vector<std::string> problems;
    const auto list = fx.instance->params().list();
    for (const mh::ParamInfo& p : list) {
        const std::string who = "parameter " + std::to_string(p.index) + " \"" + p.name + "\"";
        // The bounded search never reads past the field. A result equal to the field's size means
        // that no terminator was found.
        const size_t nameLength = strnlen(p.definition.name, sizeof p.definition.name);
        if (nameLength >= sizeof p.definition.name) {
            problems.push_back(who + ": name not terminated within 32 bytes");
        }
        if (p.name.size() > 31) {
            problems.push_back(who + ": name of " + std::to_string(p.name.size()) +
                               " bytes, over 31");
        }
        // Each definition's id must equal its index in the list.
        if (p.definition.id != p.index) {
            problems.push_back(who + ": id " + std::to_string(p.definition.id) +
                               " where its index is " + std::to_string(p.index));
        }
        // True for an empty name as well as for one made of spaces, since neither has a character
        // other than a space.
        const bool blank = p.name.find_first_not_of(' ') == std::string::npos;
        switch (p.type) {
        case ParamTypeFixedSlider: {
            if (blank) {
                problems.push_back(who + ": no name");
            }
            // A default that is no double becomes validMin - 1, for instance -1 for a range from
            // 0, so the range test below reports it.
            const double d = std::get_if<double>(&p.defaultValue) ? std::get<double>(p.defaultValue)
                                                                  : p.validMin - 1;
            // Written as a negation so that a NaN limit, which compares false, also counts as an
            // empty range.
            if (!(p.validMin <= p.validMax)) {
                problems.push_back(who + ": accepted range " + describe(p.validMin) + ".." +
                                   describe(p.validMax) + " is empty");
            }
            if (d < p.validMin || d > p.validMax) {
                problems.push_back(who + ": default " + describe(d) + " outside " +
                                   describe(p.validMin) + ".." + describe(p.validMax));
            }
            // The slider may cover less than the accepted range but not more: 0..100 fits within
            // 0..200, and 0..300 does not.
            if (p.sliderMin > p.sliderMax || p.sliderMin < p.validMin || p.sliderMax > p.validMax) {
                problems.push_back(who + ": slider " + describe(p.sliderMin) + ".." +
                                   describe(p.sliderMax) + " not inside the accepted " +
                                   describe(p.validMin) + ".." + describe(p.validMax));
            }
            if (p.precision < 0 || p.precision > 6) {
                problems.push_back(who + ": precision " + std::to_string(p.precision));
            }
            break;
        }
        case ParamTypePopup: {
            if (blank) {
                problems.push_back(who + ": no name");
            }
            const int32_t count = p.definition.u.popup.choiceCount;
            // The sign is tested before the cast, since a negative count would turn into a huge
            // size_t. The declared count must then match the choices found in the text.
            if (count < 1 || size_t(count) != p.choices.size()) {
                problems.push_back(who + ": " + std::to_string(count) + " choices declared, " +
                                   std::to_string(p.choices.size()) + " in its text");
            }
            for (const std::string& c : p.choices) {
                if (c.empty()) {
                    problems.push_back(who + ": an empty choice");
                }
            }
            const auto* d = std::get_if<int32_t>(&p.defaultValue);
            // Choices are numbered from 1: with three of them, 1 to 3 are valid and 0 or 4 is
            // reported.
            if (d == nullptr || *d < 1 || *d > count) {
                problems.push_back(who + ": default outside its choices");
            }
            break;
        }
        case ParamTypeCheckbox:
            // A checkbox may carry its text in the label instead, so a blank name alone is no
            // problem here.
            if (blank && p.label.empty()) {
                problems.push_back(who + ": neither a name nor a label");
            }
            break;
        case ParamTypeColor:
        case ParamTypePoint:
            if (blank) {
                problems.push_back(who + ": no name");
            }
            break;
        default:
            problems.push_back(who + ": unknown type " + std::to_string(p.type));
        }
    }
    if (!problems.empty()) {
        std::string why = problems.front();
        // Together with the first, at most six problems are shown.
        for (size_t i = 1; i < problems.size() && i < 6; ++i) {
            why += "; " + problems[i];
        }
        return fail(why);
    }
    return pass(std::to_string(list.size()) + " definitions within their own ranges");
}

// Renders and checks one state of the parameters; empty when all is well.
std::string renderProblem(LoadedEffect& fx) {
    // Renders whatever the parameters hold at the moment; the caller sets them beforehand.
    const mh::RenderResult r = fx.instance->render(requestFor(fx.layer));
    std::string why;
    if (!r.status.ok()) {
        why = "render failed: " + r.status.message;
    } else if (r.output.empty()) {
        why = "no output";
    } else if (r.originX < 0 || r.originY < 0 ||
               int64_t(r.originX) + fx.layer.width() > r.output.width() ||
               int64_t(r.originY) + fx.layer.height() > r.output.height()) {
        // Where the output is larger, the layer must lie inside it.
        if (r.output.width() >= fx.layer.width() && r.output.height() >= fx.layer.height()) {
            // A layer 23 wide at x 5 needs an output at least 28 wide. An output smaller than the
            // layer in either direction is let through, because the layer could not fit inside it.
            // The sums are made in 64 bits, so a large origin cannot overflow them.
            why = "the layer at (" + std::to_string(r.originX) + ", " + std::to_string(r.originY) +
                  ") does not lie inside the " + std::to_string(r.output.width()) + "x" +
                  std::to_string(r.output.height()) + " output";
        }
    }
    // Asked even when the render failed, so that the message holds both the failure and any
    // misconduct.
    if (std::string c = conductProblems(*fx.instance); !c.empty()) {
        why += (why.empty() ? "" : "; ") + c;
    }
    return why;
}

Outcome checkParamValues(const Options& o, uint64_t seed) {
    LoadedEffect fx;
    if (std::string err = startEffect(o, fx, optionsWith(2)); !err.empty()) {
        return fail(err);
    }
    // One generator serves all parameters, so the values drawn for one depend on those drawn
    // before it. Repeating a failure means repeating the whole check with its seed.
    std::mt19937_64 rng(seed);
    int renders = 0;
    for (const mh::ParamInfo& p : fx.instance->params().list()) {
        // Puts the other parameters back to their defaults, so that a failure points to the one
        // being varied.
        fx.instance->params().resetToDefaults();
        // Remembered for the message, since a failure may depend on the step from one value to the
        // next and not on the new value alone.
        mh::ParamValue previous = p.defaultValue;
        // The final 3 is the number of random values that the pass message speaks of.
        for (const auto& [kind, value] : valuesWorthTrying(p, 23, 17, rng, 3)) {
            const mh::Status st = fx.instance->setParam(p.index, value);
            if (!st.ok()) {
                return fail("\"" + p.name + p.label + "\": its " + kind + " value " +
                            describe(value) + " is refused: " + st.message);
            }
            ++renders;
            if (std::string why = renderProblem(fx); !why.empty()) {
                return fail("\"" + p.name + p.label + "\" " + kind + ": previous value " +
                            describe(previous) + ", current value " + describe(value) + ": " + why +
                            " (seed " + std::to_string(seed) + ")");
            }
            previous = value;
        }
    }
    return pass(std::to_string(renders) +
                " renders at the minimum, maximum, default and 3 "
                "random values of every parameter (seed " +
                std::to_string(seed) + ")");
}

// An empty set reads "defaults", which is the true state before the first random set has been
// applied.
std::string describeAll(const std::vector<std::pair<std::string, mh::ParamValue>>& set) {
    std::string t;
    for (const auto& [name, v] : set) {
        t += (t.empty() ? "" : ", ") + name + " " + describe(v);
    }
    return t.empty() ? "defaults" : t;
}

Outcome checkRandomSets(const Options& o, uint64_t seed) {
    LoadedEffect fx;
    if (std::string err = startEffect(o, fx, optionsWith(2)); !err.empty()) {
        return fail(err);
    }
    // Mixing in a constant gives this check another random sequence than checkParamValues gets
    // from the same seed.
    std::mt19937_64 rng(seed ^ 0x9E3779B97F4A7C15ull);
    constexpr int kSets = 12;
    std::vector<std::pair<std::string, mh::ParamValue>> previous;
    for (int i = 0; i < kSets; ++i) {
        std::vector<std::pair<std::string, mh::ParamValue>> current;
        for (const mh::ParamInfo& p : fx.instance->params().list()) {
            // All parameters get a new value before the one render, which brings out trouble
            // between parameters that varying them singly would miss.
            const mh::ParamValue v = randomValue(p, 23, 17, rng);
            if (!fx.instance->setParam(p.index, v).ok()) {
                return fail("\"" + p.name + p.label + "\" refuses " + describe(v));
            }
            // Where the name is blank, the label identifies the parameter in the message.
            current.emplace_back(
                p.name.find_first_not_of(' ') == std::string::npos ? p.label : p.name, v);
        }
        if (std::string why = renderProblem(fx); !why.empty()) {
            return fail("set " + std::to_string(i + 1) + ": " + why + "; previous values: " +
                        describeAll(previous) + "; current values: " + describeAll(current) +
                        " (seed " + std::to_string(seed) + ")");
        }
        previous = std::move(current);
    }
    return pass(std::to_string(kSets) + " renders with every parameter random (seed " +
                std::to_string(seed) + ")");
}

// ---- fault injection

// What the effect must make of a failure of one call.
enum class Expect {
    PassOn,      // returns the call's code unchanged
    OutOfMemory, // a null handle: ErrOutOfMemory
    Ignored,     // the result is not looked at: the command ends as it does without the failure
    Tolerated,   // a null text: anything but a crash, a leak or a slip
};

// The services that give something back. When one of them is made to fail, the object it was to
// release may stay held, and judge excuses that.
bool isRelease(mh::Service s) {
    return s == mh::Service::DisposeHandle || s == mh::Service::DisposeWorld ||
           s == mh::Service::ReleaseStrings || s == mh::Service::ReleaseSuite;
}

// Says how a command must react when its nth call of a service fails, with nth counted from 1. A
// service not listed falls under PassOn. For Fill the position matters: in Render the first
// failure is ignored and the second must be returned, while in other commands even the first must
// be returned.
Expect expectationFor(HostCommand cmd, mh::Service s, uint64_t nth) {
    using S = mh::Service;
    switch (s) {
    case S::NewHandle:
        return Expect::OutOfMemory;
    case S::GetString:
        return Expect::Tolerated;
    case S::ReleaseStrings:
    case S::DisposeHandle:
    case S::DisposeWorld:
    case S::FormatString:
    case S::CopyString:
    case S::UpdateParamUi:
    case S::ReleaseSuite:
    case S::AcquireSuite: // success is a table handed back; a failure is reported, not returned
        return Expect::Ignored;
    case S::Fill:
        // Render's first clear of the output is kept, not tested.
        return cmd == HostCommand::Render && nth == 1 ? Expect::Ignored : Expect::PassOn;
    default:
        return Expect::PassOn;
    }
}

// One command to be tested under failing host calls, with the way to reach its starting state.
struct FaultCase {
    std::string name;
    HostCommand command;
    // Brings a fresh instance to the state just before the command; empty when all is well.
    std::function<std::string(LoadedEffect&)> prepare;
    // Changes the call records, as noBroker does by taking away the suite broker. The other cases
    // leave it empty.
    std::function<void(mh::CallRecords&)> tweak;
    bool alwaysReports = false; // the command shows a message even when nothing fails
};

// What one run of the command left behind, copied out because the instance is gone when runAttempt
// returns.
struct Attempt {
    Run run;
    // Indexed by the number of the service, which is why checkFaults can turn an index back into a
    // Service.
    std::array<uint64_t, size_t(mh::Service::Count)> calls{};
    std::vector<mh::Leak> leaks;
    std::vector<mh::Slip> slips;
    mh::Held heldBefore, heldAfter;
    std::vector<std::string> fetched; // texts getString handed out
    // Set when a GetString record carries no text. judge then no longer demands that the message
    // shown be one of the fetched texts.
    bool fetchedNull = false;
};

// Loads the effect anew for each attempt, so that one injected failure cannot influence the next.
// Without a plan the run is undisturbed. A returned text means that the attempt could not be made;
// how the effect behaved is left to judge.
std::string runAttempt(const Options& o, const FaultCase& fc, std::optional<mh::FaultPlan> plan,
                       Attempt& a) {
    LoadedEffect fx;
    mh::InstanceOptions io;
    io.threads = 1; // one thread: the nth call is the same call in every run
    io.countCalls = true;
    io.recordCalls = true;
    if (std::string err = loadEffect(o.library, fx, io, 12, 9); !err.empty()) {
        return err;
    }
    if (std::string err = fc.prepare(fx); !err.empty()) {
        return err;
    }
    mh::Instance& inst = *fx.instance;
    // What happened during preparation is not charged to the command under test.
    inst.clearLeaks();
    inst.clearSlips();
    a.heldBefore = inst.held();
    // The callback sets the plan and zeroes the counts after preparation. Done earlier, the nth
    // call would be counted from the set-up and the failure would strike the wrong place.
    a.run = runCommand(inst, fc.command, &fx.layer, fc.tweak, [&] {
        inst.clearRecords();
        if (plan) {
            inst.setFaults({*plan});
        } else {
            inst.setFaults({});
        }
        inst.resetCounts();
    });
    for (size_t i = 0; i < a.calls.size(); ++i) {
        a.calls[i] = inst.calls(mh::Service(i));
    }
    // The plan is withdrawn as soon as the command is over, so that it cannot strike a later call
    // of the same instance.
    inst.clearFaults();
    a.heldAfter = inst.held();
    a.leaks = inst.leaks();
    a.slips = inst.slips();
    for (const mh::CallRecord& r : inst.records()) {
        if (r.service != mh::Service::GetString) {
            continue;
        }
        const mh::CallArg* t = r.arg("text");
        if (t != nullptr && std::holds_alternative<std::string>(t->value)) {
            a.fetched.push_back(std::get<std::string>(t->value));
        } else {
            a.fetchedNull = true;
        }
    }
    return {};
}

// Compares what is held before and after the command, allowing for what the command is meant to
// keep and for one object whose release was made to fail.
std::string heldChange(const mh::Held& before, const mh::Held& after, HostCommand cmd, int32_t code,
                       mh::Service excused) {
    std::string t;
    auto note = [&](const char* what, int64_t d, mh::Service release) {
        // Exactly one extra object is excused. If DisposeHandle failed, one handle more is
        // accepted, while two more or one fewer is still reported.
        if (d != 0 && !(excused == release && d == 1)) {
            t += (t.empty() ? "" : ", ") + std::to_string(d) + " " + what;
        }
    };
    int64_t globalHandles = 0, globalTables = 0;
    if (cmd == HostCommand::GlobalSetup && code == ErrNone) {
        globalHandles = globalTables = 1; // kept until GlobalSetdown
    } else if (cmd == HostCommand::GlobalSetdown) {
        // GlobalSetdown should lower both counts by one: a change of -1 less the expected -1
        // leaves 0, and nothing is noted.
        globalHandles = globalTables = -1;
    }
    note("handle(s)", after.handles - before.handles - globalHandles, mh::Service::DisposeHandle);
    note("image(s)", after.worlds - before.worlds, mh::Service::DisposeWorld);
    note("string table(s)", after.stringTables - before.stringTables - globalTables,
         mh::Service::ReleaseStrings);
    note("suite(s)", after.suites - before.suites, mh::Service::ReleaseSuite);
    // The differences are signed, so a negative figure means that more was given back than
    // expected.
    return t.empty() ? t : "holds " + t + " more than before";
}

// What is wrong with one attempt; empty when it behaved.
std::string judge(const FaultCase& fc, const Attempt& a, const Attempt& clean,
                  std::optional<mh::FaultPlan> plan) {
    std::vector<std::string> problems;
    const int32_t code = a.run.code;
    // Count stands for "no service failed" and matches none of the comparisons below.
    const mh::Service failed = plan ? plan->service : mh::Service::Count;
    if (plan) {
        // Only the return code is judged here; messages, leaks and held objects are judged below
        // in the same way for all expectations.
        switch (expectationFor(fc.command, plan->service, plan->nth)) {
        case Expect::PassOn:
            if (code != plan->code) {
                problems.push_back("returned " + std::to_string(code) + " instead of the code " +
                                   std::to_string(plan->code));
            }
            break;
        case Expect::OutOfMemory:
            if (code != ErrOutOfMemory) {
                problems.push_back("returned " + std::to_string(code) +
                                   " for a null handle instead of " +
                                   std::to_string(ErrOutOfMemory));
            }
            break;
        case Expect::Ignored:
            // Compared with the undisturbed run and not with ErrNone, since the rule is that the
            // failure makes no difference.
            if (code != clean.run.code) {
                problems.push_back("returned " + std::to_string(code) +
                                   " for a result it must ignore (without the failure " +
                                   std::to_string(clean.run.code) + ")");
            }
            break;
        case Expect::Tolerated:
            break;
        }
    } else if (code != ErrNone) {
        problems.push_back("returned " + std::to_string(code) + " with nothing failing");
    }

    const bool shows = (a.run.outFlags & OutFlagDisplayErrorMessage) != 0;
    // A message is due in three cases: the case says so, GlobalSetup fails, or AcquireSuite was
    // made to fail. In the last one the return code stays as without the failure, so the message
    // is the only sign.
    bool mustShow = fc.alwaysReports;
    if (fc.command == HostCommand::GlobalSetup && code != ErrNone) {
        mustShow = true;
    }
    if (failed == mh::Service::AcquireSuite) {
        mustShow = true;
    }
    // After a null text the effect may show a message without one being demanded.
    const bool tolerated =
        plan && expectationFor(fc.command, failed, plan->nth) == Expect::Tolerated;
    if (mustShow && !shows) {
        problems.push_back("shows no error message");
    } else if (!mustShow && shows && !tolerated) {
        problems.push_back("shows an error message where none belongs: \"" + a.run.message + "\"");
    } else if (shows && a.run.message.empty()) {
        problems.push_back("sets the error flag with an empty message");
    }
    const bool uiCommand =
        fc.command == HostCommand::UserChangedParam || fc.command == HostCommand::UpdateParamsUi;
    // A message shown by the UI commands must be one of the texts fetched during this command. The
    // test is dropped when a null text was among them, as the effect then had to make do without
    // it.
    if (uiCommand && shows && !a.fetchedNull &&
        std::find(a.fetched.begin(), a.fetched.end(), a.run.message) == a.fetched.end()) {
        problems.push_back("shows \"" + a.run.message +
                           "\", which is not a text of its string table");
    }
    for (const mh::Leak& l : a.leaks) {
        // A leak is excused only if it is of the kind whose release was the call made to fail.
        // With DisposeWorld failing, a lost handle still counts.
        const bool excused =
            (l.kind == mh::Leak::Kind::Handle && failed == mh::Service::DisposeHandle) ||
            (l.kind == mh::Leak::Kind::World && failed == mh::Service::DisposeWorld) ||
            (l.kind == mh::Leak::Kind::StringTable && failed == mh::Service::ReleaseStrings) ||
            (l.kind == mh::Leak::Kind::Suite && failed == mh::Service::ReleaseSuite);
        if (!excused) {
            problems.push_back("leak: " + l.what);
        }
    }
    // Slips have no exception: an injected failure does not excuse one.
    for (const mh::Slip& s : a.slips) {
        problems.push_back("slip: " + s.what);
    }
    // Left out when leaks were found, since they would describe the same objects a second time.
    if (std::string h = heldChange(a.heldBefore, a.heldAfter, fc.command, code,
                                   isRelease(failed) ? failed : mh::Service::Count);
        !h.empty() && a.leaks.empty()) {
        problems.push_back(h);
    }
    if (problems.empty()) {
        return {};
    }
    std::string why = problems.front();
    for (size_t i = 1; i < problems.size() && i < 4; ++i) {
        why += "; " + problems[i];
    }
    return why;
}

// If a command calls NewHandle twice, attempts 1 and 2 each fail one call. Attempt 3 sees only two
// calls, ends the loop and is not judged, so the report says "NewHandle 2".
Outcome checkFaults(const Options& o, const FaultCase& fc) {
    Attempt clean;
    if (std::string err = runAttempt(o, fc, std::nullopt, clean); !err.empty()) {
        return fail(err);
    }
    // The undisturbed run is judged first, against itself. Were it already wrong, comparisons with
    // it would mean nothing.
    if (std::string why = judge(fc, clean, clean, std::nullopt); !why.empty()) {
        return fail("without a failure: " + why);
    }
    uint64_t failedInTurn = 0;
    std::string perService;
    for (size_t si = 0; si < clean.calls.size(); ++si) {
        // A service that the undisturbed run did not use is skipped.
        if (clean.calls[si] == 0) {
            continue;
        }
        const auto service = mh::Service(si);
        uint64_t n = 0;
        for (uint64_t nth = 1;; ++nth) {
            const mh::FaultPlan plan{service, nth, kInjectedCode};
            Attempt a;
            if (std::string err = runAttempt(o, fc, plan, a); !err.empty()) {
                return fail(err);
            }
            if (a.calls[si] < nth) {
                break; // this run made no nth call of the service: every one has failed once
            }
            ++n;
            if (std::string why = judge(fc, a, clean, plan); !why.empty()) {
                return fail("failing call " + std::to_string(nth) + " of " +
                            mh::serviceName(service) + " (code " + std::to_string(kInjectedCode) +
                            "): " + why);
            }
        }
        failedInTurn += n;
        perService += std::string(perService.empty() ? "" : ", ") + mh::serviceName(service) + " " +
                      std::to_string(n);
    }
    // A command that calls no service has nothing to fail, which counts as a pass.
    if (failedInTurn == 0) {
        return pass("makes no host call");
    }
    return pass(std::to_string(failedInTurn) + " calls failed in turn (" + perService + ")");
}

// For GlobalSetup, which is itself the first command, so nothing may be sent before it.
std::string noPrepare(LoadedEffect&) {
    return {};
}

// The set-up half of startEffect, for callers that load the effect themselves with their own
// options or layer size.
std::string setUp(LoadedEffect& fx) {
    const mh::Status st = fx.instance->start();
    return st.ok() ? std::string() : "set-up failed: " + st.message;
}

// Stops short of ParamsSetup, because that is the command under test.
std::string globalSetupOnly(LoadedEffect& fx) {
    const mh::Status st = fx.instance->globalSetup();
    return st.ok() ? std::string() : "GlobalSetup failed: " + st.message;
}

// Returns a function to be run later, once per attempt. It captures the three flags by value,
// since they are gone by then.
std::function<std::string(LoadedEffect&)> renderState(bool soft, bool glass, bool shadowOnly) {
    return [=](LoadedEffect& fx) -> std::string {
        if (std::string err = setUp(fx); !err.empty()) {
            return err;
        }
        mh::Instance& inst = *fx.instance;
        // These three settings are what tells the eight Render cases apart. If one cannot be set,
        // the case reports an error instead of quietly repeating another one.
        if (!setIfPresent(inst, ParamSoftness, ParamTypeFixedSlider, soft ? 6.0 : 0.0) ||
            !setIfPresent(inst, ParamRender, ParamTypePopup, int32_t(glass ? 2 : 1)) ||
            !setIfPresent(inst, ParamShadowOnly, ParamTypeCheckbox, shadowOnly)) {
            return "the parameters Softness, Render and Shadow Only cannot be set";
        }
        // Optional, unlike the three above: the result is ignored when the effect has no such
        // parameter.
        setIfPresent(inst, ParamColorInfluence, ParamTypeFixedSlider, 0.75);
        return {};
    };
}

std::vector<FaultCase> faultCases() {
    std::vector<FaultCase> cases = {
        {"GlobalSetup", HostCommand::GlobalSetup, noPrepare, {}},
        {"ParamsSetup", HostCommand::ParamsSetup, globalSetupOnly, {}},
        {"About", HostCommand::About, setUp, {}},
        {"FrameSetup", HostCommand::FrameSetup, setUp, {}},
    };
    // Two values for each of three settings give eight cases, with names such as
    // "Render/soft-glass-edge-composite".
    for (bool soft : {false, true}) {
        for (bool glass : {false, true}) {
            for (bool shadowOnly : {false, true}) {
                cases.push_back({std::string("Render/") + (soft ? "soft" : "sharp") + "-" +
                                     (glass ? "glass-edge" : "regular") + "-" +
                                     (shadowOnly ? "shadow-only" : "composite"),
                                 HostCommand::Render,
                                 renderState(soft, glass, shadowOnly),
                                 {}});
            }
        }
    }
    auto noBroker = [](mh::CallRecords& r) { r.in.suiteBroker = nullptr; };
    cases.push_back({"UserChangedParam/broker", HostCommand::UserChangedParam, setUp, {}});
    // The final true marks a case that must show a message even when no call fails, because the
    // suite broker is missing.
    cases.push_back(
        {"UserChangedParam/no-broker", HostCommand::UserChangedParam, setUp, noBroker, true});
    cases.push_back({"UpdateParamsUi/broker", HostCommand::UpdateParamsUi, setUp, {}});
    // Needs a complete set-up before it, so that there is something to give back.
    cases.push_back({"GlobalSetdown", HostCommand::GlobalSetdown, setUp, {}});
    return cases;
}

// ---- threads and allocations

struct Prepared {
    // These refer to an output image. A copy still describes the image of the original until its
    // output record is set again.
    mh::CallRecords records;
    mh::Image output;
};

// Records for one Render of the instance's current parameters, FrameSetup done.
std::string prepareRender(mh::Instance& inst, const mh::Image& layer, Prepared& p) {
    const auto frame = inst.frameSetup(layer);
    if (!frame.status.ok()) {
        return "FrameSetup: " + frame.status.message;
    }
    auto out = mh::Image::create(frame.width, frame.height);
    if (!out) {
        return out.status().message;
    }
    // Moved into place first, because the records below are made from the address of p.output.
    p.output = std::move(*out);
    p.records = inst.prepareRecords(&layer, &p.output);
    // Render runs here without the instance's own render call, so the origin that FrameSetup chose
    // has to be carried into the input record by hand.
    p.records.in.outputOriginX = frame.originX;
    p.records.in.outputOriginY = frame.originY;
    return {};
}

using Setter = std::function<void(mh::Instance&)>;

// Each setter changes only some parameters and expects the others at their defaults, so the
// callers reset them first.
std::vector<std::pair<std::string, Setter>> renderSets(uint64_t seed) {
    return {
        {"defaults", [](mh::Instance&) {}},
        {"soft glass edge",
         [](mh::Instance& i) {
             setIfPresent(i, ParamSoftness, ParamTypeFixedSlider, 9.5);
             setIfPresent(i, ParamRender, ParamTypePopup, int32_t(2));
         }},
        {"resized shadow only",
         [](mh::Instance& i) {
             setIfPresent(i, ParamResizeLayer, ParamTypeCheckbox, true);
             setIfPresent(i, ParamShadowOnly, ParamTypeCheckbox, true);
             setIfPresent(i, ParamSoftness, ParamTypeFixedSlider, 3.0);
             setIfPresent(i, ParamProjectionDistance, ParamTypeFixedSlider, 60.0);
         }},
        {"random",
         [seed](mh::Instance& i) {
             // Created inside the setter, so that applying the set again from the same seed gives
             // the same values.
             std::mt19937_64 rng(seed);
             for (const mh::ParamInfo& p : i.params().list()) {
                 // 40 and 30 are the figures that both users of these sets also pass to
                 // loadEffect.
                 i.setParam(p.index, randomValue(p, 40, 30, rng));
             }
         }},
    };
}

// First renders each set alone, one after the other, then renders all sets at the same time on one
// instance and compares the pixels. The threads share the instance and the layer, while each has
// its own records and output.
Outcome checkThreads(const Options& o, uint64_t seed) {
    LoadedEffect fx;
    if (std::string err = loadEffect(o.library, fx, optionsWith(4), 40, 30); !err.empty()) {
        return fail(err);
    }
    if (std::string err = setUp(fx); !err.empty()) {
        return fail(err);
    }
    mh::Instance& inst = *fx.instance;
    const auto sets = renderSets(seed);
    // Sized in advance: prepareRender makes records from the address of an element's output, so
    // the elements must not move afterwards.
    std::vector<Prepared> templates(sets.size());
    std::vector<mh::Image> alone(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        // The instance holds just one state at a time and ends with the last set. The threads
        // later rely on what each template's records kept, not on the instance's parameters.
        inst.params().resetToDefaults();
        sets[i].second(inst);
        if (std::string err = prepareRender(inst, fx.layer, templates[i]); !err.empty()) {
            return fail(sets[i].first + ": " + err);
        }
        // Renders into a clone, so the template's image stays untouched and later rounds start
        // from the same pixels.
        Prepared p{templates[i].records, std::move(*templates[i].output.clone())};
        // The copied records still describe the template's image; without this, Render would be
        // pointed at the wrong output.
        p.records.output = p.output.record();
        const int32_t code =
            inst.rawCall(uint32_t(HostCommand::Render), p.records, &fx.layer, &p.output);
        if (code != ErrNone) {
            return fail(sets[i].first + " alone returned " + std::to_string(code));
        }
        alone[i] = std::move(p.output);
    }
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Prepared> runs;
        for (const Prepared& t : templates) {
            runs.push_back(Prepared{t.records, std::move(*t.output.clone())});
            runs.back().records.output = runs.back().output.record();
        }
        // Sized in advance, so that each thread writes its own element and no lock is needed.
        std::vector<int32_t> codes(runs.size(), 0);
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (size_t i = 0; i < runs.size(); ++i) {
            // i is captured by value, because the loop changes it while the threads run. The rest
            // is captured by reference and outlives them, as they are joined below.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < int(runs.size())) {
                    std::this_thread::yield(); // start together, so the renders overlap
                }
                codes[i] = inst.rawCall(uint32_t(HostCommand::Render), runs[i].records, &fx.layer,
                                        &runs[i].output);
            });
        }
        // All threads must have ended before the codes and images are read.
        for (std::thread& t : threads) {
            t.join();
        }
        for (size_t i = 0; i < runs.size(); ++i) {
            if (codes[i] != ErrNone) {
                return fail(sets[i].first + " returned " + std::to_string(codes[i]) +
                            " beside the others (round " + std::to_string(round + 1) + ")");
            }
            // Exact equality is required: any pixel that depends on what runs beside it is a
            // failure.
            if (!runs[i].output.samePixels(alone[i])) {
                return fail(sets[i].first + " differs from the same render alone (round " +
                            std::to_string(round + 1) + ", seed " + std::to_string(seed) + ")");
            }
        }
    }
    if (std::string c = conductProblems(inst); !c.empty()) {
        return fail(c);
    }
    return pass(std::to_string(sets.size()) + " renders at once, " + std::to_string(kRounds) +
                " rounds, each bit-identical to the render alone");
}

// The counting iterate wraps the effect's pixel function, so that only the per-pixel work,
// and the host calls it makes, is counted.
struct PixelShim {
    // The effect's own function and context, which shimPixel calls in place of itself.
    PixelFunction fn;
    void* refcon;
    std::atomic<uint64_t>* calls;
};

// Global because countingIterate must keep the signature of iterate and so gets no context of its
// own. checkAllocations sets it before each Render.
decltype(HostUtilities::iterate) gRealIterate = nullptr;

// Counts the call, then opens the scope around the effect's function alone. Relaxed order is
// enough for a plain total that is read after Render has returned.
int32_t shimPixel(void* refcon, int32_t x, int32_t y, Pixel8* src, Pixel8* dst) {
    const auto* shim = static_cast<const PixelShim*>(refcon);
    shim->calls->fetch_add(1, std::memory_order_relaxed);
    AllocationScope scope;
    return shim->fn(shim->refcon, x, y, src, dst);
}

// Runs on over all sets and is not reset, so the figure for one set is a difference.
std::atomic<uint64_t> gPixelCalls{0};

int32_t countingIterate(EffectInput* in, int32_t base, int32_t final, const LayerImage* src,
                        const Rect* area, void* refcon, PixelFunction fn, LayerImage* dst) {
    // Lives on this stack frame and is passed by address, so the real iterate must finish its last
    // pixel before it returns.
    PixelShim shim{fn, refcon, &gPixelCalls};
    return gRealIterate(in, base, final, src, area, &shim, shimPixel, dst);
}

// Renders each set with a replaced iterate and fails on the first allocation made inside a pixel
// function. Allocations that Render makes outside its pixel functions are not counted.
Outcome checkAllocations(const Options& o, uint64_t seed) {
    LoadedEffect fx;
    if (std::string err = loadEffect(o.library, fx, optionsWith(4), 40, 30); !err.empty()) {
        return fail(err);
    }
    if (std::string err = setUp(fx); !err.empty()) {
        return fail(err);
    }
    mh::Instance& inst = *fx.instance;
    for (const auto& [name, set] : renderSets(seed)) {
        inst.params().resetToDefaults();
        set(inst);
        Prepared p;
        if (std::string err = prepareRender(inst, fx.layer, p); !err.empty()) {
            return fail(name + ": " + err);
        }
        // A copy of the host's table, so that the replacement affects this call alone. It must
        // live until rawCall returns, because the records point to it.
        HostUtilities counting = *p.records.in.utilities;
        // Saved before the entry is replaced; the other way round, countingIterate would call
        // itself without end.
        gRealIterate = counting.iterate;
        counting.iterate = countingIterate;
        p.records.in.utilities = &counting;
        // Reset after the preparation and directly before Render, so that nothing from earlier
        // sets is counted.
        resetCountedAllocations();
        const uint64_t callsBefore = gPixelCalls.load();
        const int32_t code =
            inst.rawCall(uint32_t(HostCommand::Render), p.records, &fx.layer, &p.output);
        if (code != ErrNone) {
            return fail(name + ": Render returned " + std::to_string(code));
        }
        // Without this, an effect that ran no pixel function would pass with zero allocations
        // although nothing had been measured.
        if (gPixelCalls.load() == callsBefore) {
            return fail(name + ": Render ran no per-pixel function through iterate");
        }
        if (const uint64_t n = countedAllocations(); n != 0) {
            return fail(name + ": " + std::to_string(n) + " allocation(s) in " +
                        std::to_string(gPixelCalls.load() - callsBefore) + " per-pixel calls");
        }
    }
    if (std::string c = conductProblems(inst); !c.empty()) {
        return fail(c);
    }
    // The total covers all sets. The message states what was counted, since countsMalloc is false
    // in sanitizer builds.
    return pass("no allocation in " + std::to_string(gPixelCalls.load()) + " per-pixel calls (" +
                (countsMalloc() ? "malloc and operator new" : "operator new") + " counted)");
}

} // namespace

struct Check {
    std::string name;
    // Takes the seed in every case; checks without random values are wrapped in a lambda that
    // drops it.
    std::function<Outcome(const Options&, uint64_t seed)> run;
};

// The order here is the order of running and of checkNames. The part of a name before the slash
// forms a group that selects can pick as a whole.
std::vector<Check> allChecks() {
    std::vector<Check> checks = {
        {"exports", [](const Options& o, uint64_t) { return checkExports(o); }},
        {"descriptor", [](const Options& o, uint64_t) { return checkDescriptor(o); }},
        {"load-time", [](const Options& o, uint64_t) { return checkLoadTime(o); }},
        {"lifecycle", [](const Options& o, uint64_t) { return checkLifecycle(o); }},
        {"order/params-setup-twice",
         [](const Options& o, uint64_t) { return checkParamsSetupTwice(o); }},
        {"order/render-without-frame-setup",
         [](const Options& o, uint64_t) { return checkRenderWithoutFrameSetup(o); }},
        {"order/update-ui-first", [](const Options& o, uint64_t) { return checkUpdateUiFirst(o); }},
        {"order/unknown-commands",
         [](const Options& o, uint64_t) { return checkUnknownCommands(o); }},
        {"params/definitions", [](const Options& o, uint64_t) { return checkDefinitions(o); }},
        {"params/values", checkParamValues},
        {"params/random", checkRandomSets},
    };
    // fc is captured by value, because the list from faultCases is gone after the loop while the
    // check runs later.
    for (const FaultCase& fc : faultCases()) {
        checks.push_back(
            {"fault/" + fc.name, [fc](const Options& o, uint64_t) { return checkFaults(o, fc); }});
    }
    checks.push_back({"threads", checkThreads});
    checks.push_back({"alloc", checkAllocations});
    return checks;
}

} // namespace detail

// Builds the whole table just for its names, without running a check.
std::vector<std::string> checkNames() {
    std::vector<std::string> names;
    for (const auto& c : detail::allChecks()) {
        names.push_back(c.name);
    }
    return names;
}

// An empty selection takes all checks. "fault/Render" takes the eight Render cases but not
// "fault/GlobalSetup".
bool selects(const std::string& only, const std::string& name) {
    if (only.empty() || only == name) {
        return true;
    }
    // The length is compared first, which keeps the index of the last test within the name.
    return name.size() > only.size() && name.compare(0, only.size(), only) == 0 &&
           name[only.size()] == '/';
}

// Returns the number of failed runs over all repetitions, or -1 when the selection matches no
// check. A check that fails in two repetitions counts twice.
int runBattery(const Options& options, const std::function<void(const std::string&)>& sink) {
    const auto checks = detail::allChecks();
    bool any = false;
    for (const auto& c : checks) {
        any = any || selects(options.only, c.name);
    }
    if (!any) {
        return -1;
    }
    int failed = 0;
    // A repeat count of zero or less still runs the battery once.
    const int repeat = std::max(1, options.repeat);
    for (int r = 0; r < repeat; ++r) {
        // Each repetition moves the seed on by one, so the seeded checks try other values and a
        // failing one can be repeated by its seed.
        const uint64_t seed = options.seed + uint64_t(r);
        if (repeat > 1) {
            sink("# repetition " + std::to_string(r + 1) + " of " + std::to_string(repeat) +
                 ", seed " + std::to_string(seed));
        }
        for (const auto& c : checks) {
            if (!selects(options.only, c.name)) {
                continue;
            }
            // The lambda refers to the loop's check and seed, which stay alive until runIsolated
            // returns the outcome.
            const detail::Outcome out =
                detail::runIsolated([&] { return c.run(options, seed); }, options.timeoutSeconds);
            failed += out.passed ? 0 : 1;
            sink(std::string(out.passed ? "PASS " : "FAIL ") + c.name + ": " + out.detail);
        }
    }
    return failed;
}

} // namespace obs::checker

// Checks of how the effect copes when a host service fails: each call a command makes is
// failed in turn, in a fresh instance, and what the effect does then is judged.
#include <algorithm>
#include <array>
#include <optional>

#include "checks.h"
#include "obscurandelle/param_index.h"
#include "param_values.h"

namespace obs::checker::detail {

namespace mh = obs::minihost;

namespace {

// A code no host service answers by itself: seeing it come back proves it was passed on.
constexpr int32_t kInjectedCode = 0x7A11;

// What the effect must make of a failure of one call.
enum class Expect {
    PassOn,      // returns the call's code unchanged
    OutOfMemory, // a null handle: ErrOutOfMemory
    Ignored,     // the result is not looked at: the command ends as it does without the failure
    Tolerated,   // a null text: anything but a crash, a leak or a slip
};

// The services that give something back. When one of them is made to fail, the object it was meant
// to take may stay held, and judge() uses this to excuse that one object.
bool isRelease(mh::Service s) {
    return s == mh::Service::DisposeHandle || s == mh::Service::DisposeWorld ||
           s == mh::Service::ReleaseStrings || s == mh::Service::ReleaseSuite;
}

// A service not listed falls to PassOn, the strictest expectation, so a newly added service is
// held to it until it gets a case of its own. The ordinal `nth` matters only for Fill during
// Render: call 1 may fail unnoticed, call 2 must have its code passed on.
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

// One command under test together with the state it starts from. checkFaults() replays the same
// case many times, so `prepare` has to bring every fresh instance to the same state, or the nth
// call would not be the same call from run to run.
struct FaultCase {
    std::string name;
    HostCommand command;
    // Brings a fresh instance to the state just before the command; empty when all is well.
    std::function<std::string(LoadedEffect&)> prepare;
    // Changes the records handed to the command; the no-broker case uses it to null the suite
    // broker. Empty when the records go in as they are.
    std::function<void(mh::CallRecords&)> tweak;
    bool alwaysReports = false; // the command shows a message even when nothing fails
};

// Everything judge() needs, copied out of the instance, because the instance is a local of
// runAttempt() and is gone when that returns.
struct Attempt {
    Run run;
    // Indexed by the numeric value of the service, which lets checkFaults() turn an index back
    // into a service. This needs the enumerators to run from 0 up to Count without gaps.
    std::array<uint64_t, size_t(mh::Service::Count)> calls{};
    std::vector<mh::Leak> leaks;
    std::vector<mh::Slip> slips;
    mh::Held heldBefore, heldAfter;
    std::vector<std::string> fetched; // texts getString handed out
    // At least one GetString record carried no text; judge() then no longer demands that a message
    // come from the string table.
    bool fetchedNull = false;
};

// The returned string tells only of trouble in loading or preparing, and `a` is then not fit to be
// judged. Whatever the effect does wrong in the command itself goes into `a` and leaves the result
// empty.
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
    // Leaks and slips of the preparation are dropped here, and the holdings are taken as a
    // baseline, so that only the command's own conduct is judged.
    inst.clearLeaks();
    inst.clearSlips();
    a.heldBefore = inst.held();
    // The callback arms the plan and zeroes the counts together, so that `nth` counts from the
    // command's own calls and not from those `prepare` made.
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
    // The plan is lifted once the counts are read, so that nothing done with the instance from
    // here on can meet it.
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

// Compares the holdings around a command, after taking off what the command is meant to keep or
// give back. `excused` names the failed release service, or Count when nothing is excused.
std::string heldChange(const mh::Held& before, const mh::Held& after, HostCommand cmd, int32_t code,
                       mh::Service excused) {
    std::string t;
    auto note = [&](const char* what, int64_t d, mh::Service release) {
        // Just one object too many is forgiven, and only for the service that failed. Two left
        // over, or one too few, is still noted.
        if (d != 0 && !(excused == release && d == 1)) {
            t += (t.empty() ? "" : ", ") + std::to_string(d) + " " + what;
        }
    };
    // Example: GlobalSetdown should lower the handles by 1. If its DisposeHandle fails and the
    // count stays at 1, the difference is 1 - 1 - (-1) = 1, which is excused for that service and
    // noted for any other.
    int64_t globalHandles = 0, globalTables = 0;
    if (cmd == HostCommand::GlobalSetup && code == ErrNone) {
        globalHandles = globalTables = 1; // kept until GlobalSetdown
    } else if (cmd == HostCommand::GlobalSetdown) {
        globalHandles = globalTables = -1;
    }
    note("handle(s)", after.handles - before.handles - globalHandles, mh::Service::DisposeHandle);
    note("image(s)", after.worlds - before.worlds, mh::Service::DisposeWorld);
    note("string table(s)", after.stringTables - before.stringTables - globalTables,
         mh::Service::ReleaseStrings);
    note("suite(s)", after.suites - before.suites, mh::Service::ReleaseSuite);
    return t.empty() ? t : "holds " + t + " more than before";
}

// What is wrong with one attempt; empty when it behaved.
std::string judge(const FaultCase& fc, const Attempt& a, const Attempt& clean,
                  std::optional<mh::FaultPlan> plan) {
    std::vector<std::string> problems;
    const int32_t code = a.run.code;
    // Count stands for "no service failed" and equals none of the services compared with below.
    const mh::Service failed = plan ? plan->service : mh::Service::Count;
    if (plan) {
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
        // The yardstick is the code of the clean run of the same case, so the failure must leave
        // no trace in the result.
        case Expect::Ignored:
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
    // A message is due in three cases: the case says so, GlobalSetup fails, or a suite cannot be
    // had. In the last one the code stays that of the clean run, so the message is the only sign
    // of the failure.
    bool mustShow = fc.alwaysReports;
    if (fc.command == HostCommand::GlobalSetup && code != ErrNone) {
        mustShow = true;
    }
    if (failed == mh::Service::AcquireSuite) {
        mustShow = true;
    }
    // A null text leaves the effect free to show a message or not, but if it sets the error flag
    // the message must still not be empty.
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
    // Messages of these two commands must equal, letter for letter, a text fetched during the same
    // run; a text built in or pieced together is reported.
    if (uiCommand && shows && !a.fetchedNull &&
        std::find(a.fetched.begin(), a.fetched.end(), a.run.message) == a.fetched.end()) {
        problems.push_back("shows \"" + a.run.message +
                           "\", which is not a text of its string table");
    }
    // A leak is excused only when its kind matches the release service that was made to fail.
    // Slips, below, have no such excuse.
    for (const mh::Leak& l : a.leaks) {
        const bool excused =
            (l.kind == mh::Leak::Kind::Handle && failed == mh::Service::DisposeHandle) ||
            (l.kind == mh::Leak::Kind::World && failed == mh::Service::DisposeWorld) ||
            (l.kind == mh::Leak::Kind::StringTable && failed == mh::Service::ReleaseStrings) ||
            (l.kind == mh::Leak::Kind::Suite && failed == mh::Service::ReleaseSuite);
        if (!excused) {
            problems.push_back("leak: " + l.what);
        }
    }
    for (const mh::Slip& s : a.slips) {
        problems.push_back("slip: " + s.what);
    }
    // The change in holdings is added only when no leak is listed, since both would tell of the
    // same object.
    if (std::string h = heldChange(a.heldBefore, a.heldAfter, fc.command, code,
                                   isRelease(failed) ? failed : mh::Service::Count);
        !h.empty() && a.leaks.empty()) {
        problems.push_back(h);
    }
    if (problems.empty()) {
        return {};
    }
    std::string why = problems.front();
    // Four problems at most go into the reason: the first, then indices 1 to 3.
    for (size_t i = 1; i < problems.size() && i < 4; ++i) {
        why += "; " + problems[i];
    }
    return why;
}

// Runs the case once without a failure to learn which services it calls, then once per call with
// that call failing. The first misbehaviour ends the check.
Outcome checkFaults(const Options& o, const FaultCase& fc) {
    Attempt clean;
    if (std::string err = runAttempt(o, fc, std::nullopt, clean); !err.empty()) {
        return fail(err);
    }
    // The clean run is its own reference. It has to pass first, because later attempts are
    // measured against its code.
    if (std::string why = judge(fc, clean, clean, std::nullopt); !why.empty()) {
        return fail("without a failure: " + why);
    }
    uint64_t failedInTurn = 0;
    std::string perService;
    for (size_t si = 0; si < clean.calls.size(); ++si) {
        if (clean.calls[si] == 0) {
            continue;
        }
        const auto service = mh::Service(si);
        uint64_t n = 0;
        // Example: with three Fill calls, attempts 1 to 3 are judged; in attempt 4 the count is 3,
        // less than 4, so the plan never struck and the loop ends with n = 3.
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
    if (failedInTurn == 0) {
        return pass("makes no host call");
    }
    return pass(std::to_string(failedInTurn) + " calls failed in turn (" + perService + ")");
}

// For GlobalSetup, which is itself the command under test and so must not have been run by the
// preparation.
std::string noPrepare(LoadedEffect&) {
    return {};
}

std::string globalSetupOnly(LoadedEffect& fx) {
    const mh::Status st = fx.instance->globalSetup();
    return st.ok() ? std::string() : "GlobalSetup failed: " + st.message;
}

// The lambda captures by value because it is called long after this function has returned.
std::function<std::string(LoadedEffect&)> renderState(bool soft, bool glass, bool shadowOnly) {
    return [=](LoadedEffect& fx) -> std::string {
        if (std::string err = setUp(fx); !err.empty()) {
            return err;
        }
        mh::Instance& inst = *fx.instance;
        // All three parameters are required, since without them the case would not render what its
        // name says. Color Influence, set after them, may be absent.
        if (!setIfPresent(inst, ParamSoftness, ParamTypeFixedSlider, soft ? 6.0 : 0.0) ||
            !setIfPresent(inst, ParamRender, ParamTypePopup, int32_t(glass ? 2 : 1)) ||
            !setIfPresent(inst, ParamShadowOnly, ParamTypeCheckbox, shadowOnly)) {
            return "the parameters Softness, Render and Shadow Only cannot be set";
        }
        setIfPresent(inst, ParamColorInfluence, ParamTypeFixedSlider, 0.75);
        return {};
    };
}

// Sixteen cases: four set-up and information commands, eight renders from three switches, three
// parameter commands and GlobalSetdown.
std::vector<FaultCase> faultCases() {
    std::vector<FaultCase> cases = {
        {"GlobalSetup", HostCommand::GlobalSetup, noPrepare, {}},
        {"ParamsSetup", HostCommand::ParamsSetup, globalSetupOnly, {}},
        {"About", HostCommand::About, setUp, {}},
        {"FrameSetup", HostCommand::FrameSetup, setUp, {}},
    };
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
    // Without a broker the effect has no way to reach a suite, so a message is expected even in
    // the clean run; the trailing `true` says so.
    auto noBroker = [](mh::CallRecords& r) { r.in.suiteBroker = nullptr; };
    cases.push_back({"UserChangedParam/broker", HostCommand::UserChangedParam, setUp, {}});
    cases.push_back(
        {"UserChangedParam/no-broker", HostCommand::UserChangedParam, setUp, noBroker, true});
    cases.push_back({"UpdateParamsUi/broker", HostCommand::UpdateParamsUi, setUp, {}});
    cases.push_back({"GlobalSetdown", HostCommand::GlobalSetdown, setUp, {}});
    return cases;
}

} // namespace

std::vector<Check> faultChecks() {
    std::vector<Check> checks;
    for (const FaultCase& fc : faultCases()) {
        // Each check holds its own copy of the case, as the list looped over lives only until the
        // loop ends. The seed is unused, for nothing here is random.
        checks.push_back(
            {"fault/" + fc.name, [fc](const Options& o, uint64_t) { return checkFaults(o, fc); }});
    }
    return checks;
}

} // namespace obs::checker::detail

// An instance's life: creation, the lifecycle commands, parameter changes, and the teardown.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "minihost/imaging/thread_pool.h"
#include "state.h"

namespace obs::minihost {

using detail::commandStatus;
using detail::returnMessage;

namespace {

Status threadFailure(int threads, const char* why) {
    return Status::error(ErrOutOfMemory,
                         "cannot start a pool of " + std::to_string(threads) + " threads: " + why);
}

} // namespace

namespace detail {

// strnlen stops at the end of the array, so a message that fills it without a terminating zero is
// still read within bounds.
std::string returnMessage(const EffectOutput& out) {
    return std::string(out.returnMessage, strnlen(out.returnMessage, sizeof out.returnMessage));
}

// The effect's own text is used only if it raised the display flag and the text is not empty.
// Otherwise a message is built from the command and code, with a hint for three known codes.
Status commandStatus(const char* command, int32_t code, const EffectOutput& out) {
    if (code == ErrNone) {
        return Status::success();
    }
    std::string message;
    if (out.outFlags & OutFlagDisplayErrorMessage) {
        message = returnMessage(out);
    }
    if (message.empty()) {
        message = std::string(command) + " failed with code " + std::to_string(code);
        if (code == ErrInterrupted) {
            message += " (interrupted)";
        } else if (code == ErrOutOfMemory) {
            message += " (out of memory)";
        } else if (code == ErrBadCallbackParam) {
            message += " (a host service refused a call)";
        }
    }
    return Status::error(code, message);
}

} // namespace detail

// Finds or makes a pool of the wanted size. Zero, a negative count or the size of the instance's
// own pool gives that pool; other sizes come from a short list of kept pools. On failure it
// returns nullptr and fills failure.
std::shared_ptr<imaging::ThreadPool> Instance::State::poolFor(int threads, Status& failure) {
    // Clamped before the comparison, so that all requests above the maximum share one pool.
    threads = std::min(threads, imaging::ThreadPool::maxThreads());
    if (threads <= 0 || threads == pool->threads()) {
        return pool;
    }
    constexpr size_t kKeptPools = 2;
    // Held while a pool is made, so two callers wanting the same size do not both start threads.
    std::lock_guard lock(poolsMu);
    for (auto it = pools.begin(); it != pools.end(); ++it) {
        if ((*it)->threads() == threads) {
            // Moves the hit to the back and keeps the order of the rest: a hit on A turns [A, B]
            // into [B, A]. The front is then the pool unused for longest, the one to drop.
            std::rotate(it, it + 1, pools.end());
            return pools.back();
        }
    }
    try {
        // Made before an old pool is dropped, so a failed thread start costs none of the kept
        // ones. A dropped pool lives on while a caller still holds its shared_ptr.
        auto made = std::make_shared<imaging::ThreadPool>(threads);
        if (pools.size() >= kKeptPools) {
            pools.erase(pools.begin());
        }
        pools.push_back(made);
        return made;
    } catch (const std::system_error& e) {
        failure = threadFailure(threads, e.what());
    } catch (const std::bad_alloc&) {
        failure = threadFailure(threads, "out of memory");
    }
    return nullptr;
}

void Instance::State::freeEverything() {
    std::lock_guard lock(mu);
    for (auto& [token, w] : worlds) {
        // The token goes before worlds.clear() destroys the image, so the table never points at
        // pixels already given up.
        detail::images().release(token);
        bytes.fetch_sub(uint64_t(w.image.rowBytes()) * uint64_t(w.image.height()));
    }
    worlds.clear();
    for (auto& [h, e] : handles) {
        // The map holds a raw block, which clear() would not free.
        std::free(e.block);
        bytes.fetch_sub(e.bytes);
    }
    handles.clear();
    strings.clear();
    suites.clear();
}

// Checks its arguments and builds the state and thread pool, but sends the effect no command;
// start or globalSetup does that.
Result<InstancePtr> Instance::create(LibraryPtr library, InstanceOptions options,
                                     size_t descriptor) {
    if (!library) {
        return Status::error(ErrBadCallbackParam, "no library");
    }
    if (descriptor >= library->descriptors().size()) {
        return Status::error(ErrBadCallbackParam,
                             "the library announces " +
                                 std::to_string(library->descriptors().size()) +
                                 " effect(s); there is no effect " + std::to_string(descriptor));
    }
    InstancePtr inst(new Instance());
    inst->state_ = std::make_unique<State>();
    State& st = *inst->state_;
    // Copied before the library pointer is moved away in the next statement.
    st.desc = library->descriptors()[descriptor];
    st.library = std::move(library);
    st.options = std::move(options);
    try {
        st.pool = std::make_shared<imaging::ThreadPool>(st.options.threads);
    } catch (const std::system_error& e) {
        return threadFailure(st.options.threads, e.what());
    } catch (const std::bad_alloc&) {
        return threadFailure(st.options.threads, "out of memory");
    }
    st.counting = st.options.countCalls;
    // Sample checks need both options; recordSamples alone has no effect here.
    st.sampleChecks = st.options.recordCalls && st.options.recordSamples;
    return inst;
}

// GlobalSetdown runs first, while the effect's handles and global data still exist, so that it can
// dispose of them itself. Its status is dropped, as a destructor has no one to return it to.
// freeEverything then takes what is left.
Instance::~Instance() {
    if (!state_) {
        return;
    }
    if (isSetUp()) {
        globalSetdown();
    }
    state_->freeEverything();
}

// The set-up flag is changed by invoke and not here. A failed attempt leaves it off, so the call
// may be repeated.
Status Instance::globalSetup() {
    if (isSetUp()) {
        return Status::error(ErrBadCallbackParam, "GlobalSetup has already succeeded");
    }
    CallRecords rec = prepareRecords();
    const int32_t code = rawCall(uint32_t(HostCommand::GlobalSetup), rec);
    return commandStatus("GlobalSetup", code, rec.out);
}

Status Instance::paramsSetup() {
    if (!isSetUp()) {
        return Status::error(ErrBadCallbackParam, "ParamsSetup needs a successful GlobalSetup");
    }
    CallRecords rec = prepareRecords();
    {
        std::lock_guard lock(state_->mu);
        // Emptied so that a reason found after the call belongs to this call. The lock is dropped
        // before rawCall, since invoke takes mu itself.
        state_->paramRefusal.clear();
    }
    const int32_t code = rawCall(uint32_t(HostCommand::ParamsSetup), rec);
    if (code != ErrNone) {
        Status s = commandStatus("ParamsSetup", code, rec.out);
        std::lock_guard lock(state_->mu);
        if (!state_->paramRefusal.empty()) {
            s.message += ": " + state_->paramRefusal;
        }
        return s;
    }
    std::lock_guard lock(state_->mu);
    // The effect reported success but invoke did not adopt its definitions, so the earlier
    // parameters are still in force.
    if (!state_->paramsAdopted) {
        return Status::error(ErrBadCallbackParam,
                             "ParamsSetup reports paramCount " +
                                 std::to_string(rec.out.paramCount) +
                                 ", which does not match the definitions it made");
    }
    return Status::success();
}

// If ParamsSetup fails, the instance remains set up. A retry must then call paramsSetup, because
// globalSetup would refuse.
Status Instance::start() {
    Status s = globalSetup();
    if (!s.ok()) {
        return s;
    }
    return paramsSetup();
}

Result<std::string> Instance::about() {
    if (!isSetUp()) {
        return Status::error(ErrBadCallbackParam, "About needs a successful GlobalSetup");
    }
    CallRecords rec = prepareRecords();
    const int32_t code = rawCall(uint32_t(HostCommand::About), rec);
    if (code != ErrNone) {
        return commandStatus("About", code, rec.out);
    }
    // On success the text is the answer itself, so the display flag is not consulted.
    return returnMessage(rec.out);
}

CommandResult Instance::userChangedParam([[maybe_unused]] int32_t index) {
    if (!isSetUp()) {
        return CommandResult{ErrBadCallbackParam, "UserChangedParam needs a successful GlobalSetup",
                             0};
    }
    CallRecords rec = prepareRecords();
    const int32_t code = rawCall(uint32_t(HostCommand::UserChangedParam), rec);
    // Passes on code, text and flags as the effect left them. Unlike with commandStatus, the
    // message can be empty even on failure.
    return CommandResult{code, returnMessage(rec.out), rec.out.outFlags};
}

CommandResult Instance::updateParamsUi() {
    if (!isSetUp()) {
        return CommandResult{ErrBadCallbackParam, "UpdateParamsUi needs a successful GlobalSetup",
                             0};
    }
    CallRecords rec = prepareRecords();
    const int32_t code = rawCall(uint32_t(HostCommand::UpdateParamsUi), rec);
    return CommandResult{code, returnMessage(rec.out), rec.out.outFlags};
}

// Ends the set-up state even when the effect returns an error, so a second call is refused until
// globalSetup succeeds again.
Status Instance::globalSetdown() {
    if (!isSetUp()) {
        return Status::error(ErrBadCallbackParam, "GlobalSetdown needs a successful GlobalSetup");
    }
    CallRecords rec = prepareRecords();
    const int32_t code = rawCall(uint32_t(HostCommand::GlobalSetdown), rec);
    return commandStatus("GlobalSetdown", code, rec.out);
}

// Stores the value first and then tells the effect, if the parameter is supervised and the
// instance is set up. An error from UserChangedParam is returned, but the new value stays in the
// store.
Status Instance::setParam(int32_t index, const ParamValue& value) {
    bool supervised = false;
    {
        // Limited to this block, because userChangedParam locks mu again while preparing its
        // records.
        std::lock_guard lock(state_->mu);
        Status s = state_->store.set(index, value);
        if (!s.ok()) {
            return s;
        }
        auto info = state_->store.find(index);
        supervised = info && (info->flags & ParamFlagSupervise) != 0 && state_->setUp;
    }
    if (supervised) {
        const CommandResult r = userChangedParam(index);
        if (r.code != ErrNone) {
            return Status::error(r.code,
                                 "UserChangedParam failed with code " + std::to_string(r.code));
        }
    }
    return Status::success();
}

} // namespace obs::minihost

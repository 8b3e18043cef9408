// One FilterMain call: the records the host makes for it, the call itself, and the leak check
// after it.
#include <cstring>

#include "state.h"

namespace obs::minihost {

using detail::CallContext;
using detail::ImageEntry;
using detail::ImageRole;

namespace {

// The entry points at the image's own pixels, so the image must stay alive and unmoved until the
// token is released. The const_cast lets layer and output share one entry type; the role tells
// them apart. A result of 0 means that the table had no room.
uint64_t registerImage(const Instance::State* st, const Image& image, ImageRole role,
                       uint64_t callId) {
    ImageEntry e;
    e.data = const_cast<Pixel8*>(image.row(0));
    e.rowBytes = image.rowBytes();
    e.width = image.width();
    e.height = image.height();
    e.role = role;
    e.owner = st;
    e.callId = callId;
    return detail::images().acquire(e);
}

constexpr const char* kImagesFull =
    "the host's table of live images is full (too many worlds held at once)";

} // namespace

// Runs one command from start to end: registers the call and its images under tokens, writes those
// tokens into the records, enters the effect, releases the tokens, takes over the results and then
// looks for leaks. A refusal returns before the effect is entered, so neither the instance's setup
// state nor its leak list changes.
int32_t Instance::State::invoke(uint32_t command, CallRecords& rec, const Image* layer,
                                Image* output, const std::atomic<bool>* interrupt,
                                imaging::ThreadPool* callPool,
                                const std::function<void(const Progress&)>* progress,
                                std::vector<Leak>* found, std::string* refusal) {
    CallContext ctx;
    ctx.st = this;
    ctx.command = command;
    ctx.thread = std::this_thread::get_id();
    ctx.callId = nextCallId.fetch_add(1);
    ctx.interrupt = interrupt;
    ctx.pool = callPool != nullptr ? callPool : pool.get();
    ctx.progress = progress;
    ctx.outputArea = rec.outputArea;
    ctx.shadow = rec.shadow;
    // Definitions are gathered apart from the instance's store, so a failed ParamsSetup leaves the
    // earlier parameters in place.
    ParamStore collected;
    if (command == uint32_t(HostCommand::ParamsSetup)) {
        ctx.collecting = &collected;
    }
    // Undoes whatever has been acquired so far; image tokens still at 0 were never taken and are
    // skipped.
    auto refuse = [&](int32_t code, const char* why) {
        for (uint64_t t : {ctx.layerToken, ctx.outputToken}) {
            if (t != 0) {
                detail::images().release(t);
            }
        }
        detail::calls().release(ctx.token);
        if (refusal != nullptr) {
            *refusal = why;
        }
        return code;
    };
    // The table holds the address of a local variable, so each way out of this function has to
    // release the token.
    ctx.token = detail::calls().acquire(&ctx);
    if (ctx.token == 0) {
        return refuse(ErrInternalFault, "more calls in flight than the host can tell apart");
    }
    // Only the placeholder from prepareRecords is replaced; a caller that put its own value in
    // effectRef has it passed on unchanged.
    if (rec.in.effectRef == kAutoEffectRef) {
        rec.in.effectRef = detail::tokenPointer(ctx.token);
    }
    if (layer != nullptr && !layer->empty()) {
        ctx.layerToken = registerImage(this, *layer, ImageRole::Layer, ctx.callId);
        if (ctx.layerToken == 0) {
            return refuse(ErrOutOfMemory, kImagesFull);
        }
        LayerImage& r = rec.params[ParamIndexInputLayer].u.layer.value;
        // The reference is filled in only while the record still points at this image's first row,
        // so a record that the caller redirected keeps its own hostRef.
        if (r.data == layer->row(0)) {
            r.hostRef = detail::tokenPointer(ctx.layerToken);
        }
    }
    if (output != nullptr && !output->empty()) {
        ctx.outputToken = registerImage(this, *output, ImageRole::Output, ctx.callId);
        if (ctx.outputToken == 0) {
            return refuse(ErrOutOfMemory, kImagesFull);
        }
        if (rec.output.data == output->row(0)) {
            rec.output.hostRef = detail::tokenPointer(ctx.outputToken);
        }
    }
    // These point into rec.params, which must not be resized before the effect returns. nullParam
    // may be shorter than params: with 3 parameters and nullParam {false, true}, the effect gets a
    // null pointer for index 1 and records for 0 and 2.
    std::vector<ParamRecord*> pointers(rec.params.size());
    for (size_t i = 0; i < pointers.size(); ++i) {
        pointers[i] = i < rec.nullParam.size() && rec.nullParam[i] ? nullptr : &rec.params[i];
    }

    // Saved and restored rather than cleared, so that a call nested inside another on the same
    // thread gives the outer one its context back.
    CallContext* previous = detail::currentCall();
    detail::currentCall() = &ctx;
    const int32_t code = desc.entry(HostCommand(command), &rec.in, &rec.out,
                                    rec.passParams ? pointers.data() : nullptr,
                                    rec.passOutput ? &rec.output : nullptr);
    detail::currentCall() = previous;

    if (ctx.layerToken != 0) {
        detail::images().release(ctx.layerToken);
    }
    if (ctx.outputToken != 0) {
        detail::images().release(ctx.outputToken);
    }
    detail::calls().release(ctx.token);

    {
        // Taken only after the effect has returned, because addSlip and record lock the same mutex
        // during its service calls.
        std::lock_guard lock(mu);
        if (command == uint32_t(HostCommand::ParamsSetup)) {
            // Adopted only when the effect's count agrees with what it defined.
            paramsAdopted = code == ErrNone && rec.out.paramCount == int32_t(collected.size()) + 1;
            // The count has to be one above the collected size: with a size of 5 the effect must
            // report 6. The layer size is carried over first, since replacing the store would lose
            // it.
            if (paramsAdopted) {
                const auto [w, h] = store.layerSize();
                collected.setLayerSize(w, h);
                store = std::move(collected);
            }
        } else if (command == uint32_t(HostCommand::GlobalSetup) && code == ErrNone) {
            globalData = rec.out.globalData;
            setUp = true;
            version = rec.out.version;
            outFlags = rec.out.outFlags;
            outFlags2 = rec.out.outFlags2;
        } else if (command == uint32_t(HostCommand::GlobalSetdown)) {
            // Cleared whatever code the effect returned, unlike GlobalSetup, which changes the
            // state only on success.
            globalData = nullptr;
            setUp = false;
        }
    }
    // Must stay outside the block above, as checkLeaks locks mu itself.
    checkLeaks(ctx, code, found);
    return code;
}

void Instance::State::checkLeaks(const CallContext& ctx, int32_t code, std::vector<Leak>* found) {
    // Declared outside the locked block so that the pixels of reclaimed images are freed after mu
    // is released.
    std::vector<detail::WorldEntry> reclaimed;
    {
        std::lock_guard lock(mu);
        // Writes to the instance's list as well as the caller's, so it may run only while mu is
        // held.
        auto add = [&](Leak::Kind kind, std::string what) {
            Leak l{kind, ctx.command, std::move(what)};
            if (found != nullptr) {
                found->push_back(l);
            }
            leaks.push_back(std::move(l));
        };
        // Images and suites never outlive the command that took them; the host takes the
        // images back so that one faulty render does not hold its memory for good.
        for (auto it = worlds.begin(); it != worlds.end();) {
            if (it->second.callId == ctx.callId) {
                const Image& img = it->second.image;
                add(Leak::Kind::World, "world#" + std::to_string(it->second.number) + " (" +
                                           std::to_string(img.width()) + "x" +
                                           std::to_string(img.height()) + ") not disposed");
                // The token goes first, while the entry still owns its pixels; the image is then
                // moved out before the erase would destroy it.
                detail::images().release(it->first);
                reclaimed.push_back(std::move(it->second));
                it = worlds.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = suites.begin(); it != suites.end();) {
            if (it->callId == ctx.callId) {
                add(Leak::Kind::Suite, "suite \"" + it->name + "\" version " +
                                           std::to_string(it->version) + " not released");
                it = suites.erase(it);
            } else {
                ++it;
            }
        }
        // A successful GlobalSetup keeps the global data handle and the string table.
        const bool keepsGlobal =
            ctx.command == uint32_t(HostCommand::GlobalSetup) && code == ErrNone;
        const bool setdown = ctx.command == uint32_t(HostCommand::GlobalSetdown);
        // Handles and string tables are only reported, not removed, so one reported after its own
        // command is reported again at GlobalSetdown if it is still held.
        for (const auto& [h, e] : handles) {
            if ((!keepsGlobal && e.callId == ctx.callId) || setdown) {
                add(Leak::Kind::Handle,
                    "handle of " + std::to_string(e.bytes) + " bytes not disposed");
            }
        }
        for (const auto& [token, t] : strings) {
            if ((!keepsGlobal && t.callId == ctx.callId) || setdown) {
                add(Leak::Kind::StringTable, "string table \"" + t.name + "\" not released");
            }
        }
        // Worlds of this very call were erased above, so those left here came from other calls;
        // they are reported but not reclaimed.
        if (setdown) {
            for (const auto& [token, w] : worlds) {
                add(Leak::Kind::World,
                    "world#" + std::to_string(w.number) + " held past GlobalSetdown");
            }
        }
    }
    for (const auto& w : reclaimed) {
        bytes.fetch_sub(uint64_t(w.image.rowBytes()) * uint64_t(w.image.height()));
    }
}

// Fills records that a caller may alter before handing them to rawCall. They hold pointers to the
// pixels of layer and output, so both images must outlive them. Without a layer, the parameters
// are built for the size last kept in the store.
CallRecords Instance::prepareRecords(const Image* layer, Image* output) const {
    CallRecords r{};
    r.in.size = sizeof(EffectInput);
    r.in.interaction = detail::interactionTable();
    r.in.utilities = detail::utilitiesTable();
    r.in.effectRef = kAutoEffectRef;
    r.in.downsampleX = {1, 1};
    r.in.downsampleY = {1, 1};
    r.in.suiteBroker = detail::brokerTable();
    // Held to the end so that the global data and the parameters come from the same state.
    std::lock_guard lock(state_->mu);
    r.in.globalData = state_->globalData;
    r.out.globalData = state_->globalData;
    auto [w, h] = state_->store.layerSize();
    if (layer != nullptr && !layer->empty()) {
        w = layer->width();
        h = layer->height();
    }
    r.params = state_->store.records(w, h);
    r.nullParam.assign(r.params.size(), false);
    if (layer != nullptr && !layer->empty()) {
        r.params[ParamIndexInputLayer].u.layer.value = layer->record();
    }
    if (output != nullptr && !output->empty()) {
        r.output = output->record();
    }
    return r;
}

// The null arguments mean no interrupt flag, the instance's own pool, no progress reports, and
// leaks kept only in the instance's list.
int32_t Instance::rawCall(uint32_t command, CallRecords& records, const Image* layer,
                          Image* output) {
    return state_->invoke(command, records, layer, output, nullptr, nullptr, nullptr, nullptr);
}

} // namespace obs::minihost

#include <cmath>
#include <cstring>
#include <system_error>

#include "minihost/imaging/imaging.h"
#include "state.h"

namespace minihost {

using detail::CallContext;
using detail::ImageEntry;
using detail::ImageRole;

namespace {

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

std::string returnMessage(const EffectOutput& out) {
    return std::string(out.returnMessage, strnlen(out.returnMessage, sizeof out.returnMessage));
}

// The failure of a command as a Status: the effect's message when it asked to show one.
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

// As commandStatus, unless the host refused to make the call, which `refusal` then explains.
Status callStatus(const char* command, int32_t code, const EffectOutput& out,
                  const std::string& refusal) {
    if (code != ErrNone && !refusal.empty()) {
        return Status::error(code, std::string(command) + " not called: " + refusal);
    }
    return commandStatus(command, code, out);
}

int32_t scaledSide(int32_t side, Rational r) {
    const int64_t v = (int64_t(side) * r.num + int64_t(r.den) / 2) / int64_t(r.den);
    return int32_t(std::max<int64_t>(1, v));
}

bool validScale(Rational r) {
    return r.num >= 1 && r.den >= 1 && uint32_t(r.num) <= r.den;
}

Result<Image> resampleLayer(imaging::ThreadPool& pool, const Image& layer, RenderScale scale,
                            const Limits& limits) {
    auto made = Image::create(scaledSide(layer.width(), scale.x),
                              scaledSide(layer.height(), scale.y), limits);
    if (!made) {
        return made.status();
    }
    LayerImage dst = made->record();
    const int32_t code = imaging::resample(pool, layer.record(), dst);
    if (code != ErrNone) {
        return Status::error(code, "resampling the layer failed");
    }
    return std::move(*made);
}

// Zeroes every byte of `image`, row padding included, on the pool: a recycled block is mapped
// already, so this runs at memory speed where fresh pages would fault one by one.
void clearAll(imaging::ThreadPool& pool, Image& image) {
    auto* bytes = reinterpret_cast<unsigned char*>(image.row(0));
    const int64_t total = image.rowBytes() * image.height();
    constexpr int64_t kChunk = int64_t(1) << 20;
    pool.run((total + kChunk - 1) / kChunk, [&](int64_t i) {
        const int64_t at = i * kChunk;
        std::memset(bytes + at, 0, size_t(std::min(kChunk, total - at)));
    });
}

} // namespace

constexpr const char* kImagesFull =
    "the host's table of live images is full (too many worlds held at once)";

static Status threadFailure(int threads, const char* why) {
    return Status::error(ErrOutOfMemory,
                         "cannot start a pool of " + std::to_string(threads) + " threads: " + why);
}

std::shared_ptr<imaging::ThreadPool> Instance::State::poolFor(int threads, Status& failure) {
    threads = std::min(threads, imaging::ThreadPool::maxThreads());
    if (threads <= 0 || threads == pool->threads()) {
        return pool;
    }
    constexpr size_t kKeptPools = 2;
    std::lock_guard lock(poolsMu);
    for (auto it = pools.begin(); it != pools.end(); ++it) {
        if ((*it)->threads() == threads) {
            std::rotate(it, it + 1, pools.end());
            return pools.back();
        }
    }
    try {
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
    ParamStore collected;
    if (command == uint32_t(HostCommand::ParamsSetup)) {
        ctx.collecting = &collected;
    }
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
    ctx.token = detail::calls().acquire(&ctx);
    if (ctx.token == 0) {
        return refuse(ErrInternalFault, "more calls in flight than the host can tell apart");
    }
    if (rec.in.effectRef == kAutoEffectRef) {
        rec.in.effectRef = detail::tokenPointer(ctx.token);
    }
    if (layer != nullptr && !layer->empty()) {
        ctx.layerToken = registerImage(this, *layer, ImageRole::Layer, ctx.callId);
        if (ctx.layerToken == 0) {
            return refuse(ErrOutOfMemory, kImagesFull);
        }
        LayerImage& r = rec.params[ParamIndexInputLayer].u.layer.value;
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
    std::vector<ParamRecord*> pointers(rec.params.size());
    for (size_t i = 0; i < pointers.size(); ++i) {
        pointers[i] = i < rec.nullParam.size() && rec.nullParam[i] ? nullptr : &rec.params[i];
    }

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
        std::lock_guard lock(mu);
        if (command == uint32_t(HostCommand::ParamsSetup)) {
            // Adopted only when the effect's count agrees with what it defined.
            paramsAdopted = code == ErrNone && rec.out.paramCount == int32_t(collected.size()) + 1;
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
            globalData = nullptr;
            setUp = false;
        }
    }
    checkLeaks(ctx, code, found);
    return code;
}

void Instance::State::checkLeaks(const CallContext& ctx, int32_t code, std::vector<Leak>* found) {
    std::vector<detail::WorldEntry> reclaimed;
    {
        std::lock_guard lock(mu);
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

void Instance::State::freeEverything() {
    std::lock_guard lock(mu);
    for (auto& [token, w] : worlds) {
        detail::images().release(token);
        bytes.fetch_sub(uint64_t(w.image.rowBytes()) * uint64_t(w.image.height()));
    }
    worlds.clear();
    for (auto& [h, e] : handles) {
        std::free(e.block);
        bytes.fetch_sub(e.bytes);
    }
    handles.clear();
    strings.clear();
    suites.clear();
}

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
    st.sampleChecks = st.options.recordCalls && st.options.recordSamples;
    return inst;
}

Instance::~Instance() {
    if (!state_) {
        return;
    }
    if (isSetUp()) {
        globalSetdown();
    }
    state_->freeEverything();
}

const EffectDescriptor& Instance::descriptor() const {
    return state_->desc;
}
const InstanceOptions& Instance::options() const {
    return state_->options;
}

bool Instance::isSetUp() const {
    std::lock_guard lock(state_->mu);
    return state_->setUp;
}

uint32_t Instance::version() const {
    std::lock_guard lock(state_->mu);
    return state_->version;
}
uint32_t Instance::outFlags() const {
    std::lock_guard lock(state_->mu);
    return state_->outFlags;
}
uint32_t Instance::outFlags2() const {
    std::lock_guard lock(state_->mu);
    return state_->outFlags2;
}

CallRecords Instance::prepareRecords(const Image* layer, Image* output) const {
    CallRecords r{};
    r.in.size = sizeof(EffectInput);
    r.in.interaction = detail::interactionTable();
    r.in.utilities = detail::utilitiesTable();
    r.in.effectRef = kAutoEffectRef;
    r.in.downsampleX = {1, 1};
    r.in.downsampleY = {1, 1};
    r.in.suiteBroker = detail::brokerTable();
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

int32_t Instance::rawCall(uint32_t command, CallRecords& records, const Image* layer,
                          Image* output) {
    return state_->invoke(command, records, layer, output, nullptr, nullptr, nullptr, nullptr);
}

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
    const int32_t code = rawCall(uint32_t(HostCommand::ParamsSetup), rec);
    if (code != ErrNone) {
        return commandStatus("ParamsSetup", code, rec.out);
    }
    std::lock_guard lock(state_->mu);
    if (!state_->paramsAdopted) {
        return Status::error(ErrBadCallbackParam,
                             "ParamsSetup reports paramCount " +
                                 std::to_string(rec.out.paramCount) +
                                 ", which does not match the definitions it made");
    }
    return Status::success();
}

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
    return returnMessage(rec.out);
}

CommandResult Instance::userChangedParam([[maybe_unused]] int32_t index) {
    if (!isSetUp()) {
        return CommandResult{ErrBadCallbackParam, "UserChangedParam needs a successful GlobalSetup",
                             0};
    }
    CallRecords rec = prepareRecords();
    const int32_t code = rawCall(uint32_t(HostCommand::UserChangedParam), rec);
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

Status Instance::globalSetdown() {
    if (!isSetUp()) {
        return Status::error(ErrBadCallbackParam, "GlobalSetdown needs a successful GlobalSetup");
    }
    CallRecords rec = prepareRecords();
    const int32_t code = rawCall(uint32_t(HostCommand::GlobalSetdown), rec);
    return commandStatus("GlobalSetdown", code, rec.out);
}

const ParamStore& Instance::params() const {
    return state_->store;
}
ParamStore& Instance::params() {
    return state_->store;
}

Status Instance::setParam(int32_t index, const ParamValue& value) {
    bool supervised = false;
    {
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

namespace {

struct Prepared {
    Status status;
    Image scaled; // empty at full scale
    const Image* layer = nullptr;
};

} // namespace

static Prepared prepareLayer(Instance::State& st, const Image* layer, RenderScale scale,
                             imaging::ThreadPool& pool) {
    Prepared p;
    if (layer == nullptr || layer->empty()) {
        p.status = Status::error(ErrBadCallbackParam, "no layer to render");
        return p;
    }
    if (!validScale(scale.x) || !validScale(scale.y)) {
        p.status = Status::error(ErrBadCallbackParam,
                                 "a render scale must be m/n with 1 <= m <= n on each axis");
        return p;
    }
    {
        std::lock_guard lock(st.mu);
        if (!st.setUp || st.store.empty()) {
            p.status = Status::error(ErrBadCallbackParam,
                                     "the effect is not set up (GlobalSetup and ParamsSetup)");
            return p;
        }
    }
    if (layer->width() > st.options.limits.maxSide || layer->height() > st.options.limits.maxSide) {
        p.status = Status::error(ErrBadCallbackParam, "the layer is over the host's side limit");
        return p;
    }
    p.layer = layer;
    const bool full = scale.x.num == int32_t(scale.x.den) && scale.y.num == int32_t(scale.y.den);
    if (!full) {
        auto made = resampleLayer(pool, *layer, scale, st.options.limits);
        if (!made) {
            p.status = made.status();
            return p;
        }
        p.scaled = std::move(*made);
        p.layer = &p.scaled;
    }
    return p;
}

Result<Image> scaleLayer(const Image& layer, RenderScale scale, const Limits& limits) {
    if (layer.empty() || !validScale(scale.x) || !validScale(scale.y)) {
        return Status::error(ErrBadCallbackParam, "no layer, or a scale outside (0, 1]");
    }
    imaging::ThreadPool pool(1);
    return resampleLayer(pool, layer, scale, limits);
}

static CallRecords renderRecords(const Instance& inst, Instance::State& st, const Image& full,
                                 const Image& layer, const RenderRequest* request,
                                 RenderScale scale) {
    CallRecords rec = inst.prepareRecords(&layer);
    {
        std::lock_guard lock(st.mu);
        rec.params = st.store.records(full.width(), full.height(), scale.x, scale.y);
    }
    rec.params[ParamIndexInputLayer].u.layer.value = layer.record();
    rec.in.downsampleX = scale.x;
    rec.in.downsampleY = scale.y;
    if (request != nullptr) {
        rec.in.quality = request->quality;
        rec.in.field = request->field;
    }
    return rec;
}

Instance::Frame Instance::frameSetup(const Image& layer, RenderScale scale) {
    Frame f;
    State& st = *state_;
    std::shared_ptr<imaging::ThreadPool> held = st.poolFor(0, f.status);
    imaging::ThreadPool& pool = *held;
    Prepared p = prepareLayer(st, &layer, scale, pool);
    if (!p.status.ok()) {
        f.status = p.status;
        return f;
    }
    CallRecords rec = renderRecords(*this, st, layer, *p.layer, nullptr, scale);
    std::string refusal;
    const int32_t code = st.invoke(uint32_t(HostCommand::FrameSetup), rec, p.layer, nullptr,
                                   nullptr, &pool, nullptr, nullptr, &refusal);
    f.status = callStatus("FrameSetup", code, rec.out, refusal);
    f.width = rec.out.width;
    f.height = rec.out.height;
    f.originX = rec.out.originX;
    f.originY = rec.out.originY;
    return f;
}

RenderResult Instance::render(const RenderRequest& request) {
    RenderResult res;
    State& st = *state_;
    std::shared_ptr<imaging::ThreadPool> held = st.poolFor(request.threads, res.status);
    if (!held) {
        return res;
    }
    imaging::ThreadPool& pool = *held;
    Prepared p = prepareLayer(st, request.layer, request.scale, pool);
    if (!p.status.ok()) {
        res.status = p.status;
        return res;
    }
    const std::function<void(const Progress&)>* progress =
        request.progress ? &request.progress : nullptr;

    CallRecords rec = renderRecords(*this, st, *request.layer, *p.layer, &request, request.scale);
    std::string refusal;
    int32_t code = st.invoke(uint32_t(HostCommand::FrameSetup), rec, p.layer, nullptr,
                             request.interrupt, &pool, progress, &res.leaks, &refusal);
    if (code != ErrNone) {
        res.status = callStatus("FrameSetup", code, rec.out, refusal);
        return res;
    }
    const int32_t w = rec.out.width, h = rec.out.height;
    const Limits& lim = st.options.limits;
    if (w <= 0 || h <= 0 || w > lim.maxSide || h > lim.maxSide) {
        res.status = Status::error(ErrBadCallbackParam,
                                   "FrameSetup asks for an output of " + std::to_string(w) + "x" +
                                       std::to_string(h) + ", outside 1.." +
                                       std::to_string(lim.maxSide) + " per side");
        return res;
    }
    const uint64_t outBytes = (uint64_t(w) * 4 + 63) / 64 * 64 * uint64_t(h);
    if (st.bytes.fetch_add(outBytes) + outBytes > lim.memoryCap) {
        st.bytes.fetch_sub(outBytes);
        res.status =
            Status::error(ErrOutOfMemory, "an output of " + std::to_string(w) + "x" +
                                              std::to_string(h) + " is over the host's memory cap");
        return res;
    }
    bool zeroed = false;
    auto made = Image::createUncleared(w, h, lim, zeroed);
    if (!made) {
        st.bytes.fetch_sub(outBytes);
        res.status = made.status();
        return res;
    }
    Image output = std::move(*made);
    if (!zeroed) {
        clearAll(pool, output);
    }
    res.originX = rec.out.originX;
    res.originY = rec.out.originY;

    CallRecords rr = renderRecords(*this, st, *request.layer, *p.layer, &request, request.scale);
    rr.in.outputOriginX = res.originX;
    rr.in.outputOriginY = res.originY;
    rr.output = output.record();
    code = st.invoke(uint32_t(HostCommand::Render), rr, p.layer, &output, request.interrupt, &pool,
                     progress, &res.leaks, &refusal);
    st.bytes.fetch_sub(outBytes);
    res.status = callStatus("Render", code, rr.out, refusal);
    res.output = std::move(output);
    return res;
}

Held Instance::held() const {
    std::lock_guard lock(state_->mu);
    Held h;
    h.handles = int64_t(state_->handles.size());
    h.worlds = int64_t(state_->worlds.size());
    h.stringTables = int64_t(state_->strings.size());
    h.suites = int64_t(state_->suites.size());
    h.bytes = state_->bytes.load();
    return h;
}

std::vector<Leak> Instance::leaks() const {
    std::lock_guard lock(state_->mu);
    return state_->leaks;
}

void Instance::clearLeaks() {
    std::lock_guard lock(state_->mu);
    state_->leaks.clear();
}

std::vector<Slip> Instance::slips() const {
    std::lock_guard lock(state_->mu);
    return state_->slips;
}

void Instance::clearSlips() {
    std::lock_guard lock(state_->mu);
    state_->slips.clear();
}

void Instance::setFaults(std::vector<FaultPlan> plans) {
    std::lock_guard lock(state_->faultMu);
    state_->plans = std::move(plans);
    for (auto& c : state_->counts) {
        c.store(0);
    }
    state_->counting = state_->options.countCalls || !state_->plans.empty();
}

void Instance::clearFaults() {
    setFaults({});
}

uint64_t Instance::calls(Service s) const {
    const auto i = size_t(s);
    return i < state_->counts.size() ? state_->counts[i].load() : 0;
}

uint64_t Instance::totalCalls() const {
    return state_->counts[size_t(Service::Count)].load();
}

void Instance::resetCounts() {
    std::lock_guard lock(state_->faultMu);
    for (auto& c : state_->counts) {
        c.store(0);
    }
}

std::vector<CallRecord> Instance::records() const {
    std::lock_guard lock(state_->mu);
    return state_->records;
}

void Instance::clearRecords() {
    std::lock_guard lock(state_->mu);
    state_->records.clear();
}

std::vector<ServiceTime> Instance::serviceTimes() const {
    std::lock_guard lock(state_->timesMu);
    return state_->times;
}

void Instance::clearServiceTimes() {
    std::lock_guard lock(state_->timesMu);
    state_->times.clear();
}

} // namespace minihost

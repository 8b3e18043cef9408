// The host's bookkeeping behind Instance, shared by the service functions.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "minihost/host.h"
#include "minihost/imaging/thread_pool.h"

namespace obs::minihost::detail {

// Bumped whenever a slot of any table is released, so that a per-thread cache of a lookup
// (the sampler's) knows the slot it remembers may have gone.
inline constinit std::atomic<uint64_t> gReleases{0};

// A fixed table of slots that hands out tokens: the slot's index in the low 16 bits and its
// generation above. Looking a token up never touches memory outside the table, so a stale or
// made-up token (an effectRef or hostRef the effect invented) is simply not found. Lookups are
// lock-free, which the per-pixel services need.
template <class T, uint32_t N> class SlotTable {
    static_assert(N <= (1u << 16));

public:
    // 0 when the table is full.
    uint64_t acquire(const T& value) {
        std::lock_guard lock(mu_);
        uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else if (next_ < N) {
            index = next_++;
        } else {
            return 0;
        }
        Slot& s = slots_[index];
        const uint64_t gen = s.gen.load(std::memory_order_relaxed) + 1; // odd: live
        s.value = value;
        s.gen.store(gen, std::memory_order_release);
        return (gen << 16) | index;
    }

    void release(uint64_t token) {
        std::lock_guard lock(mu_);
        const uint32_t index = uint32_t(token & 0xFFFF);
        if (index >= N) {
            return;
        }
        Slot& s = slots_[index];
        if (s.gen.load(std::memory_order_relaxed) != (token >> 16)) {
            return;
        }
        s.gen.store((token >> 16) + 1, std::memory_order_release);
        gReleases.fetch_add(1, std::memory_order_acq_rel);
        free_.push_back(index);
    }

    [[gnu::always_inline]] const T* find(uint64_t token) const {
        const uint32_t index = uint32_t(token & 0xFFFF);
        const uint64_t gen = token >> 16;
        if (index >= N || (gen & 1) == 0) {
            return nullptr;
        }
        const Slot& s = slots_[index];
        if (s.gen.load(std::memory_order_acquire) != gen) {
            return nullptr;
        }
        return &s.value;
    }

private:
    struct Slot {
        std::atomic<uint64_t> gen{0};
        T value{};
    };
    std::array<Slot, N> slots_{};
    std::mutex mu_{};
    std::vector<uint32_t> free_{};
    uint32_t next_ = 0;
};

struct CallContext;

enum class ImageRole : uint32_t { Layer, Output, World };

// An image the services accept: its record must match these fields exactly.
struct ImageEntry {
    Pixel8* data = nullptr;
    int64_t rowBytes = 0;
    int32_t width = 0;
    int32_t height = 0;
    ImageRole role = ImageRole::World;
    uint32_t number = 0; // worlds: 1, 2, ... per instance, for records and leak reports
    const Instance::State* owner = nullptr;
    uint64_t callId = 0; // the one call it belongs to (a world: the call that made it)
};

// A found slot is not pinned: a release and re-acquire while a lookup reads its value can mix
// the two, which only an effect using a stale effectRef or hostRef from another thread can reach.
using CallTable = SlotTable<CallContext*, 4096>;
using ImageTable = SlotTable<ImageEntry, 16384>;
// Constant-initialized, so the per-pixel lookups pay no guard for a first use.
extern constinit CallTable gCalls;
extern constinit ImageTable gImages;
inline CallTable& calls() {
    return gCalls;
}
inline ImageTable& images() {
    return gImages;
}

inline void* tokenPointer(uint64_t token) {
    return reinterpret_cast<void*>(uintptr_t(token));
}
inline uint64_t pointerToken(const void* p) {
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

// One FilterMain call in flight.
struct CallContext {
    Instance::State* st = nullptr;
    uint32_t command = kNoCommand;
    std::thread::id thread;
    uint64_t callId = 0;
    uint64_t token = 0; // in.effectRef as the host made it
    const std::atomic<bool>* interrupt = nullptr;
    imaging::ThreadPool* pool = nullptr;
    const std::function<void(const Progress&)>* progress = nullptr;
    ParamStore* collecting = nullptr; // ParamsSetup: where addParam puts definitions
    uint64_t layerToken = 0;
    uint64_t outputToken = 0;
    const Rect* outputArea = nullptr; // CallRecords::outputArea
    Image* shadow = nullptr;          // CallRecords::shadow, filled once
};

// Before the layer goes onto the output: the output as it stands, into the call's shadow copy
// when one is asked and not yet taken.
int32_t keepShadow(CallContext* ctx, const ImageEntry* src, const ImageEntry* dst);

// `r` cut to the part of the output the call makes, when `image` is that output; false when
// nothing of it is left.
bool clipToOutputArea(const CallContext* ctx, const ImageEntry* image, Rect& r);

// The call running FilterMain on this thread, or null.
CallContext*& currentCall();

// The call whose pixel function this thread is running (inside iterate), or null.
CallContext*& pixelCall();

struct HandleEntry {
    std::unique_ptr<void*> cell; // the Handle points here
    void* block = nullptr;
    uint64_t bytes = 0;
    uint64_t callId = 0;
};

struct WorldEntry {
    Image image;
    uint64_t callId = 0;
    uint32_t number = 0;
};

struct StringTable {
    std::string name;
    std::vector<std::string> texts; // translation or default, by StringId
    std::vector<std::string> keys;  // the key of each text, for messages
    std::vector<bool> translated;   // whether the locale gave the text
    uint64_t callId = 0;
};

struct SuiteHold {
    std::string name;
    int32_t version = 0;
    uint64_t callId = 0;
};

// The service tables handed to every call; the services find their host through effectRef or
// the current call, never through the tables.
HostInteraction interactionTable();
HostUtilities* utilitiesTable();
SuiteBroker* brokerTable();

} // namespace obs::minihost::detail

namespace obs::minihost {

struct Instance::State {
    LibraryPtr library;
    EffectDescriptor desc;
    InstanceOptions options;
    std::shared_ptr<imaging::ThreadPool> pool;

    // Pools of other sizes that renders asked for, the most recently used last. Only a few are
    // kept; a render holds its pool, so one dropped here lives until that render ends.
    std::mutex poolsMu;
    std::vector<std::shared_ptr<imaging::ThreadPool>> pools;

    // Guards everything below that is not atomic.
    mutable std::mutex mu;
    ParamStore store;
    Handle globalData = nullptr;
    bool setUp = false;
    bool paramsAdopted = false; // the last ParamsSetup's definitions became the store
    std::string paramRefusal;   // why addParam refused a definition in the last ParamsSetup
    uint32_t version = 0, outFlags = 0, outFlags2 = 0;

    std::map<Handle, detail::HandleEntry> handles;
    std::map<uint64_t, detail::WorldEntry> worlds; // by image token
    std::map<uintptr_t, detail::StringTable> strings;
    uintptr_t nextStringToken = 0x5170'0000;
    std::vector<detail::SuiteHold> suites;
    uint32_t worldNumber = 0;
    std::atomic<uint64_t> bytes{0};

    std::vector<Leak> leaks;
    std::vector<Slip> slips;
    std::vector<CallRecord> records;

    std::atomic<bool> counting{false};
    bool sampleChecks = false; // samples are recorded: every sample takes the checked path
    std::array<std::atomic<uint64_t>, size_t(Service::Count) + 1> counts{};
    std::mutex faultMu;
    std::vector<FaultPlan> plans;

    std::atomic<uint64_t> nextCallId{1};

    std::mutex timesMu;
    std::vector<ServiceTime> times;

    // The pool of `threads` threads (0: the instance's), or null with `failure` set when its
    // threads cannot be started.
    std::shared_ptr<imaging::ThreadPool> poolFor(int threads, Status& failure);

    // Runs one FilterMain call with `rec`, making `layer` and `output` known for its length.
    // Collects leaks found after it into `found` (and the instance's list). When the host
    // cannot make the call at all, the effect is not called and `refusal` says why.
    int32_t invoke(uint32_t command, CallRecords& rec, const Image* layer, Image* output,
                   const std::atomic<bool>* interrupt, imaging::ThreadPool* pool,
                   const std::function<void(const Progress&)>* progress, std::vector<Leak>* found,
                   std::string* refusal = nullptr);
    void checkLeaks(const detail::CallContext& ctx, int32_t code, std::vector<Leak>* found);
    void freeEverything();
};

} // namespace obs::minihost

// The service functions the effect calls, one file per family, and the frame they share
// (call_frame.cpp). Each finds its host (through effectRef, or the call running on this thread),
// checks conduct, applies injected faults, checks its arguments, and only then acts; the pixel
// work itself is imaging's.
namespace obs::minihost::detail {

std::string commandName(uint32_t command);

// Records a slip once per kind.
void addSlip(Instance::State* st, Service s, uint32_t command, std::string what);

// The call a service without an effectRef serves: the command's on its thread, and inside a
// pixel function on every thread of iterate, so such a call is judged (and counted) the same
// however many threads run the pixels.
inline CallContext* callHere() {
    CallContext* c = currentCall();
    return c != nullptr ? c : pixelCall();
}

// Conduct check on entry: records a call outside its commands; refuses (false) a
// command-thread service called from another thread or from inside a pixel function, on
// whichever thread that runs (the command thread takes part in iterate too).
bool conduct(CallContext* ctx, Service s);

int32_t injectedSlow(Instance::State* st, Service s);

// The injected failure for this call, or 0. Counts only while counting is on.
[[gnu::always_inline]] inline int32_t injected(Instance::State* st, Service s) {
    if (!st->counting.load(std::memory_order_relaxed)) [[likely]] {
        return 0;
    }
    return injectedSlow(st, s);
}

inline bool recording(const Instance::State* st, Service s) {
    return st->options.recordCalls && (s != Service::SubpixelSample || st->options.recordSamples);
}

void record(Instance::State* st, CallContext* ctx, Service s, std::vector<CallArg> args,
            int64_t result) noexcept;

// The arguments of a call record.
CallArg intArg(const char* name, int64_t v);
CallArg realArg(const char* name, double v);
CallArg textArg(const char* name, std::string v);
CallArg nullableText(const char* name, const char* v); // null: no value
CallArg pointerArg(const char* name, const void* p);
CallArg rectArg(const char* name, const Rect* r); // "{l,t,r,b}"

// The image behind a record, when it is one this call may use (`write`: may change). Every
// image belongs to one call: another call of the instance, even a concurrent one, is refused,
// and with `s` named that is a slip.
[[gnu::always_inline]] inline const ImageEntry*
resolve(const CallContext* ctx, const LayerImage* rec, bool write, Service s = Service::Count) {
    if (rec == nullptr) {
        return nullptr;
    }
    const ImageEntry* e = images().find(pointerToken(rec->hostRef));
    if (e == nullptr || e->owner != ctx->st) {
        return nullptr;
    }
    if (e->callId != ctx->callId) [[unlikely]] {
        if (s != Service::Count) {
            addSlip(ctx->st, s, ctx->command,
                    std::string(serviceName(s)) + " given an image of another call");
        }
        return nullptr;
    }
    if (e->data != rec->data || e->width != rec->width || e->height != rec->height ||
        e->rowBytes != rec->rowBytes) {
        return nullptr;
    }
    if (write && e->role == ImageRole::Layer) {
        return nullptr;
    }
    return e;
}

// The image by its role: "layer", "output", "world#N", "unknown".
CallArg imageArg(const char* name, const CallContext* ctx, const LayerImage* rec);

inline LayerImage view(const ImageEntry& e) {
    return LayerImage{e.width, e.height, e.rowBytes, e.data, nullptr};
}

inline bool interrupted(const CallContext* ctx) {
    return ctx->interrupt != nullptr && ctx->interrupt->load(std::memory_order_relaxed);
}

[[gnu::always_inline]] inline CallContext* fromRef(const void* effectRef) {
    CallContext* const* p = calls().find(pointerToken(effectRef));
    return p != nullptr ? *p : nullptr;
}

void addTime(Instance::State* st, Service s, std::chrono::steady_clock::duration d) noexcept;

// Sends one progress report to the render's callback, if it has one.
void reportProgress(const CallContext* ctx, Progress::Phase phase, int64_t done,
                    int64_t total) noexcept;

// The frame shared by the services that return a code: find the host, conduct, fault, work,
// record. `work` returns the code; `args` is only built when the call is recorded.
// The effect calls the services from C-style code, so nothing may be thrown through it: the
// host's own failures become codes.
template <class Work, class Args>
int32_t serve(CallContext* ctx, Service s, Work&& work, Args&& args) noexcept {
    if (ctx == nullptr) {
        return ErrBadCallbackParam; // no host to serve this call
    }
    const bool timed = ctx->st->options.timeServices;
    const auto start =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    int32_t code;
    try {
        if (!conduct(ctx, s)) {
            code = ErrBadCallbackParam;
        } else if (int32_t f = injected(ctx->st, s)) {
            code = f;
        } else {
            code = work();
        }
    } catch (const std::bad_alloc&) {
        code = ErrOutOfMemory;
    } catch (...) {
        code = ErrInternalFault;
    }
    if (recording(ctx->st, s)) {
        try {
            record(ctx->st, ctx, s, args(), code);
        } catch (...) {
            // Building the arguments ran out of memory; the call stands.
        }
    }
    if (timed) {
        addTime(ctx->st, s, std::chrono::steady_clock::now() - start);
    }
    return code;
}

// For the services that answer with a pointer or run per pixel: the same guarantee.
template <class T, class Body> T guarded(T onFailure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}

// The services, by family.
int32_t addParam(void* effectRef, int32_t index, const ParamRecord* def);

int32_t registerStrings(void** slot, int32_t magic);
const char* getString(void* token, int32_t id, int32_t reserved0, int32_t reserved1) noexcept;
int32_t releaseStrings(void** slot);

Handle newHandle(uint64_t bytes) noexcept;
int32_t disposeHandle(Handle handle);

int32_t formatString(char* dest, const char* format, ...) noexcept;
int32_t copyString(char* dest, const char* source) noexcept;

int32_t fill(void* effectRef, const Pixel8* color, const Rect* rect, LayerImage* image);
int32_t copy(void* effectRef, const LayerImage* src, LayerImage* dst, const Rect* srcRect,
             const Rect* dstRect);
int32_t newWorld(void* effectRef, int32_t width, int32_t height, int32_t flags, LayerImage* world);
int32_t disposeWorld(void* effectRef, LayerImage* world);

int32_t subpixelSample(void* effectRef, Fixed x, Fixed y, const SamplingParams* params,
                       Pixel8* out) noexcept;
// Around every band of iterate on the thread that runs it: the sampler's cache for the band.
void enterSampleBand() noexcept;
void leaveSampleBand() noexcept;

int32_t iterate(EffectInput* in, int32_t progressBase, int32_t progressFinal, const LayerImage* src,
                const Rect* area, void* refcon, PixelFunction fn, LayerImage* dst);

int32_t transferRect(void* effectRef, int32_t quality, int32_t modeFlags, int32_t field,
                     const Rect* srcRect, const LayerImage* src, const CompositeMode* mode,
                     const void* mask, int32_t x, int32_t y, LayerImage* dst);

int32_t fastBlur(EffectInput* in, EffectOutput* out, double radius, const BlurStage* stage,
                 int32_t flags, LayerImage* image);
int32_t getCallbackAddr(void* effectRef, int32_t quality, int32_t modeFlags, int32_t callbackId,
                        HostCallbackFn* fn);

int32_t acquireSuite(const char* name, int32_t version, const void** suite);
int32_t releaseSuite(const char* name, int32_t version);

// The effect's returnMessage up to its terminator.
std::string returnMessage(const EffectOutput& out);
// The failure of a command as a Status: the effect's message when it asked to show one.
Status commandStatus(const char* command, int32_t code, const EffectOutput& out);

} // namespace obs::minihost::detail

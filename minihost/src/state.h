// The host's bookkeeping behind Instance, shared by the service functions.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "minihost/host.h"
#include "minihost/imaging/thread_pool.h"

namespace minihost::detail {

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
};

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

} // namespace minihost::detail

namespace minihost {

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

} // namespace minihost

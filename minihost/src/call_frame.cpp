// The frame around every service call: finding the call, conduct (the commands and threads of
// each service, as the interface's rule table gives them), injected faults, call records and
// service times.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "state.h"

namespace obs::minihost {

// The bounds check also covers Service::Count, which fault plans use for any service: it reads as
// "unknown" instead of indexing the table.
const char* serviceName(Service s) {
    const auto i = size_t(s);
    return i < size_t(Service::Count) ? kServiceRules[i].name : "unknown";
}

// Gives the first argument of that name as a pointer into args, so it is valid only while the
// record and its list stay unchanged; null when there is none.
const CallArg* CallRecord::arg(std::string_view name) const {
    for (const CallArg& a : args) {
        if (a.name == name) {
            return &a;
        }
    }
    return nullptr;
}

namespace detail {

namespace {

// Past these bounds new entries are dropped silently, so a list of 4096 slips or 1048576 records
// may be incomplete.
constexpr size_t kMaxSlips = 4096;
constexpr size_t kMaxRecords = 1 << 20;

bool anyThread(Service s) {
    return serviceRule(s).threads == ServiceThreads::Any;
}

} // namespace

constinit CallTable gCalls;
constinit ImageTable gImages;

// Hands out the calling thread's own slot by reference, so that invoke can set it for one call and
// put the previous value back.
CallContext*& currentCall() {
    thread_local CallContext* current = nullptr;
    return current;
}

// conduct takes a non-null value here to mean that this thread is inside a pixel function.
CallContext*& pixelCall() {
    thread_local CallContext* current = nullptr;
    return current;
}

// Narrows r in place and returns whether anything is left of it; calls without an area and images
// other than the output pass with r untouched. With r {0,0,100,50} and an area {80,40,200,200}, r
// becomes {80,40,100,50}. An area whose left is 100 gives left 100 and right 100, so false, and r
// is then no usable rectangle.
bool clipToOutputArea(const CallContext* ctx, const ImageEntry* image, Rect& r) {
    if (ctx == nullptr || ctx->outputArea == nullptr || image == nullptr ||
        image->role != ImageRole::Output) {
        return true;
    }
    const Rect& a = *ctx->outputArea;
    r = {std::max(r.left, a.left), std::max(r.top, a.top), std::min(r.right, a.right),
         std::min(r.bottom, a.bottom)};
    return r.left < r.right && r.top < r.bottom;
}

// Saves the output as it stands at the first transfer from layer to output; once the shadow holds
// an image, later transfers leave it alone. ctx may be null, src and dst may not.
int32_t keepShadow(CallContext* ctx, const ImageEntry* src, const ImageEntry* dst) {
    if (ctx == nullptr || ctx->shadow == nullptr || !ctx->shadow->empty() ||
        src->role != ImageRole::Layer || dst->role != ImageRole::Output) {
        return ErrNone;
    }
    Image::Contents contents{};
    auto made = Image::createUncleared(dst->width, dst->height, ctx->st->options.limits, contents);
    if (!made) {
        return ErrOutOfMemory;
    }
    const size_t bytes = size_t(dst->width) * sizeof(Pixel8);
    // Copied row by row because the two images may differ in stride; the padding of the copy keeps
    // whatever the uncleared block held.
    ctx->pool->run(dst->height, [&](int64_t y) {
        std::memcpy(made->row(int32_t(y)),
                    reinterpret_cast<const unsigned char*>(dst->data) + y * dst->rowBytes, bytes);
    });
    *ctx->shadow = std::move(*made);
    return ErrNone;
}

std::string commandName(uint32_t command) {
    switch (command) {
    case uint32_t(HostCommand::About):
        return "About";
    case uint32_t(HostCommand::GlobalSetup):
        return "GlobalSetup";
    case uint32_t(HostCommand::GlobalSetdown):
        return "GlobalSetdown";
    case uint32_t(HostCommand::ParamsSetup):
        return "ParamsSetup";
    case uint32_t(HostCommand::FrameSetup):
        return "FrameSetup";
    case uint32_t(HostCommand::Render):
        return "Render";
    case uint32_t(HostCommand::UserChangedParam):
        return "UserChangedParam";
    case uint32_t(HostCommand::UpdateParamsUi):
        return "UpdateParamsUi";
    case kNoCommand:
        return "no command";
    default:
        return "command " + std::to_string(command);
    }
}

void addSlip(Instance::State* st, Service s, uint32_t command, std::string what) {
    std::lock_guard lock(st->mu);
    if (st->slips.size() >= kMaxSlips) {
        return;
    }
    // One entry per kind of slip: a per-pixel slip would otherwise repeat millions of times.
    for (const Slip& old : st->slips) {
        if (old.service == s && old.command == command && old.what == what) {
            return;
        }
    }
    st->slips.push_back(Slip{s, command, std::move(what)});
}

// Conduct check on entry: records a call outside its commands; refuses (false) a
// command-thread service called from another thread or from inside a pixel function, on
// whichever thread that runs (the command thread takes part in iterate too).
bool conduct(CallContext* ctx, Service s) {
    const uint32_t allowed = serviceRule(s).commands;
    // The test against 32 must come first, since shifting a 32-bit value by 32 or more is
    // undefined. A call outside its commands is only recorded here and still goes ahead; just the
    // two checks below refuse.
    if (allowed != kAllCommands && (ctx->command >= 32 || (allowed & (1u << ctx->command)) == 0)) {
        addSlip(ctx->st, s, ctx->command,
                std::string(serviceName(s)) + " called during " + commandName(ctx->command));
    }
    // Tested before the thread, so that a pixel function on a pool thread is reported as such and
    // not as a call from a wrong thread.
    if (!anyThread(s) && pixelCall() != nullptr) {
        addSlip(ctx->st, s, ctx->command,
                std::string(serviceName(s)) + " called from inside a pixel function");
        return false;
    }
    if (!anyThread(s) && std::this_thread::get_id() != ctx->thread) {
        addSlip(ctx->st, s, ctx->command,
                std::string(serviceName(s)) + " called from a thread other than the command's");
        return false;
    }
    return true;
}

// Returns the code of the first plan that matches this call, or 0 for no fault. Two counters
// advance on each call, one for the service and one, in the slot of Service::Count, for all
// services together. fetch_add gives the old value, so adding 1 counts from 1: a plan with nth 3
// hits the third call.
[[gnu::noinline]] int32_t injectedSlow(Instance::State* st, Service s) {
    const uint64_t n = st->counts[size_t(s)].fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t any =
        st->counts[size_t(Service::Count)].fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard lock(st->faultMu);
    for (const FaultPlan& p : st->plans) {
        if ((p.service == s && p.nth == n) || (p.service == Service::Count && p.nth == any)) {
            return p.code;
        }
    }
    return 0;
}

// ctx may be null for a call that belongs to no command. Being noexcept, the function has to catch
// a failed allocation itself, or the program would end.
void record(Instance::State* st, CallContext* ctx, Service s, std::vector<CallArg> args,
            int64_t result) noexcept {
    try {
        std::lock_guard lock(st->mu);
        if (st->records.size() < kMaxRecords) {
            st->records.push_back(
                CallRecord{s, ctx ? ctx->command : kNoCommand, std::move(args), result});
        }
    } catch (...) {
        // A record lost to memory pressure does not change the call.
    }
}

CallArg intArg(const char* name, int64_t v) {
    return CallArg{name, v};
}
CallArg realArg(const char* name, double v) {
    return CallArg{name, v};
}
CallArg textArg(const char* name, std::string v) {
    return CallArg{name, std::move(v)};
}
// Null is kept apart from an empty string, and building a std::string from null would be
// undefined.
CallArg nullableText(const char* name, const char* v) {
    if (v == nullptr) {
        return CallArg{name, std::monostate{}};
    }
    return CallArg{name, std::string(v)};
}
CallArg pointerArg(const char* name, const void* p) {
    if (p == nullptr) {
        return CallArg{name, std::monostate{}};
    }
    return CallArg{name, int64_t(reinterpret_cast<uintptr_t>(p))};
}
CallArg rectArg(const char* name, const Rect* r) {
    if (r == nullptr) {
        return CallArg{name, std::monostate{}};
    }
    return CallArg{name, "{" + std::to_string(r->left) + "," + std::to_string(r->top) + "," +
                             std::to_string(r->right) + "," + std::to_string(r->bottom) + "}"};
}

// Names the image by its role or world number instead of its address, so that records of separate
// runs can be compared.
CallArg imageArg(const char* name, const CallContext* ctx, const LayerImage* rec) {
    if (rec == nullptr) {
        return CallArg{name, std::monostate{}};
    }
    const ImageEntry* e = resolve(ctx, rec, false);
    if (e == nullptr) {
        return textArg(name, "unknown");
    }
    switch (e->role) {
    case ImageRole::Layer:
        return textArg(name, "layer");
    case ImageRole::Output:
        return textArg(name, "output");
    default:
        return textArg(name, "world#" + std::to_string(e->number));
    }
}

constexpr size_t kMaxTimes = 1 << 16;

void addTime(Instance::State* st, Service s, std::chrono::steady_clock::duration d) noexcept {
    try {
        std::lock_guard lock(st->timesMu);
        if (st->times.size() < kMaxTimes) {
            st->times.push_back(ServiceTime{
                s, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())});
        }
    } catch (...) {
        // A time lost to memory pressure does not change the call.
    }
}

void reportProgress(const CallContext* ctx, Progress::Phase phase, int64_t done,
                    int64_t total) noexcept {
    // Both tests are needed: the pointer may be null, and the function it points to may be empty,
    // which would throw when called.
    if (ctx->progress != nullptr && *ctx->progress) {
        try {
            (*ctx->progress)(Progress{phase, done, total});
        } catch (...) {
            // The caller's callback must not unwind through the effect.
        }
    }
}

} // namespace detail

} // namespace obs::minihost

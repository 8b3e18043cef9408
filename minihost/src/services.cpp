// The service functions the effect calls. Each finds its host (through effectRef, or the call
// running on this thread), checks conduct, applies injected faults, checks its arguments, and
// only then acts; the pixel work itself is imaging's.
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

#include "minihost/imaging/imaging.h"
#include "minihost/imaging/sample_inline.h"
#include "state.h"

namespace minihost {

// Names are looked up by the enumerator's value, so kNames must stay in the order of Service.
// Values past the end, Service::Count among them, give "unknown".
const char* serviceName(Service s) {
    static constexpr const char* kNames[] = {
        "addParam",        "registerStrings", "getString",      "releaseStrings", "newHandle",
        "disposeHandle",   "formatString",    "copyString",     "fill",           "copy",
        "newWorld",        "disposeWorld",    "subpixelSample", "iterate",        "transferRect",
        "getCallbackAddr", "acquireSuite",    "releaseSuite",   "updateParamUi",  "fastBlur",
    };
    // Catches a service added without a name, or a name without a service; two names in the wrong
    // order would still compile.
    static_assert(std::size(kNames) == size_t(Service::Count));
    const auto i = size_t(s);
    return i < std::size(kNames) ? kNames[i] : "unknown";
}

// Finds the first argument with this name, or gives null when the record has none. The pointer
// reaches into args and lasts only as long as that vector is left alone.
const CallArg* CallRecord::arg(std::string_view name) const {
    for (const CallArg& a : args) {
        if (a.name == name) {
            return &a;
        }
    }
    return nullptr;
}

namespace detail {

// constinit rules out dynamic initialization, so both tables are ready before the constructor of
// any static object runs and start-up order does not matter.
constinit CallTable gCalls;
constinit ImageTable gImages;

// Returns a reference to the thread's own slot, so the same function reads and sets it. A new
// thread starts at null, which is how callHere tells that no command runs there.
CallContext*& currentCall() {
    thread_local CallContext* current = nullptr;
    return current;
}

// iterate's enterBand sets this slot and leaveBand puts the old value back, so it marks a thread
// that is running pixel functions. conduct uses it to refuse services, callHere to find the call.
CallContext*& pixelCall() {
    thread_local CallContext* current = nullptr;
    return current;
}

namespace {

// Past 4096 slips or 1048576 records, further ones are dropped without an error: the lists stop
// growing while the calls themselves go on as before.
constexpr size_t kMaxSlips = 4096;
constexpr size_t kMaxRecords = 1 << 20;
// Counts the terminating entry too, so a table holds at most 65535 texts.
constexpr uintptr_t kMaxStringEntries = 65536;
// The search for a terminator stops after this many bytes, so a text may have at most 65535 bytes
// before its 0.
constexpr size_t kMaxStringText = 65536;
constexpr size_t kFormatBytes = 256;

// The command's value must be below 32, since a larger shift of a 32-bit value is undefined.
constexpr uint32_t bit(HostCommand c) {
    return 1u << uint32_t(c);
}
// Doubles as a marker: conduct compares against it and skips the command check altogether, so
// these services may also be called under a command that has no bit.
constexpr uint32_t kAnyCommand = 0xFFFFFFFFu;
constexpr uint32_t kImageCommands = bit(HostCommand::Render);
constexpr uint32_t kUiCommands =
    bit(HostCommand::UserChangedParam) | bit(HostCommand::UpdateParamsUi);

// The commands during which each service may be called.
uint32_t allowedCommands(Service s) {
    switch (s) {
    case Service::AddParam:
        return bit(HostCommand::ParamsSetup);
    case Service::RegisterStrings:
        return bit(HostCommand::GlobalSetup);
    case Service::GetString:
        return bit(HostCommand::About) | bit(HostCommand::GlobalSetup) |
               bit(HostCommand::ParamsSetup) | kUiCommands;
    case Service::ReleaseStrings:
        return bit(HostCommand::GlobalSetup) | bit(HostCommand::GlobalSetdown);
    case Service::NewHandle:
    case Service::DisposeHandle:
    case Service::FormatString:
    case Service::CopyString:
        return kAnyCommand;
    case Service::AcquireSuite:
    case Service::ReleaseSuite:
    case Service::UpdateParamUi:
        return kUiCommands;
    // The image services end up here, getCallbackAddr and fastBlur with them, and are limited to
    // Render. A service added without a case of its own lands here too.
    default:
        return kImageCommands;
    }
}

// These three may be called inside pixel functions and on threads other than the command's;
// conduct refuses the other services there.
bool anyThread(Service s) {
    return s == Service::FormatString || s == Service::CopyString || s == Service::SubpixelSample;
}

// Feeds the slip texts. A value without a case is spelled out as a number, so 40 gives "command
// 40".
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

// Notes a breach of the calling rules without failing the call; whether to refuse is up to the
// caller. Takes st->mu itself, so callers come here without holding it.
void addSlip(Instance::State* st, Service s, uint32_t command, std::string what) {
    std::lock_guard lock(st->mu);
    // Tested before the scan, so a full list costs next to nothing per slip and the scan never
    // covers more than 4096 entries.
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

// The call a service without an effectRef serves: the command's on its thread, and inside a
// pixel function on every thread of iterate, so such a call is judged (and counted) the same
// however many threads run the pixels.
CallContext* callHere() {
    CallContext* c = currentCall();
    // The command's own slot goes first. A pool thread has none, and there pixelCall gives the
    // call whose pixels it is running. Null means that neither applies.
    return c != nullptr ? c : pixelCall();
}

// Conduct check on entry: records a call outside its commands; refuses (false) a
// command-thread service called from another thread or from inside a pixel function, on
// whichever thread that runs (the command thread takes part in iterate too).
bool conduct(CallContext* ctx, Service s) {
    const uint32_t allowed = allowedCommands(s);
    // Commands of 32 and above have no bit in the mask and shifting by them would be undefined, so
    // they are tested first and count as outside. Being outside is only recorded: the call still
    // goes on to the tests below.
    if (allowed != kAnyCommand && (ctx->command >= 32 || (allowed & (1u << ctx->command)) == 0)) {
        addSlip(ctx->st, s, ctx->command,
                std::string(serviceName(s)) + " called during " + commandName(ctx->command));
    }
    // Comes before the thread test so that a call from a pixel function yields the same slip on
    // the command thread and on a pool thread.
    if (!anyThread(s) && pixelCall() != nullptr) {
        addSlip(ctx->st, s, ctx->command,
                std::string(serviceName(s)) + " called from inside a pixel function");
        return false;
    }
    // fromRef finds the call from any thread, so an effect that passes its effectRef to a thread
    // of its own gets this far and is refused here.
    if (!anyThread(s) && std::this_thread::get_id() != ctx->thread) {
        addSlip(ctx->st, s, ctx->command,
                std::string(serviceName(s)) + " called from a thread other than the command's");
        return false;
    }
    return true;
}

// Declared ahead so that the inlined test below can call it while its body stays out of line.
int32_t injectedSlow(Instance::State* st, Service s);

// The injected failure for this call, or 0. Counts only while counting is on.
[[gnu::always_inline]] inline int32_t injected(Instance::State* st, Service s) {
    // With counting off this costs one relaxed load and touches neither the counters nor faultMu.
    if (!st->counting.load(std::memory_order_relaxed)) [[likely]] {
        return 0;
    }
    return injectedSlow(st, s);
}

[[gnu::noinline]] int32_t injectedSlow(Instance::State* st, Service s) {
    // fetch_add returns the count before this call, so + 1 numbers the calls from 1. The atomic
    // add gives concurrent calls different numbers, so a plan for the nth call does not hit two of
    // them.
    const uint64_t n = st->counts[size_t(s)].fetch_add(1, std::memory_order_relaxed) + 1;
    // The slot at Service::Count holds the total over all services. Starting from zero, the last
    // call of fill, copy, fill has n = 2 and any = 3, so it meets both a plan for Fill with nth 2
    // and a plan for Count with nth 3.
    const uint64_t any =
        st->counts[size_t(Service::Count)].fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard lock(st->faultMu);
    // The first plan that fits wins, so the order of plans matters when two of them name the same
    // call.
    for (const FaultPlan& p : st->plans) {
        if ((p.service == s && p.nth == n) || (p.service == Service::Count && p.nth == any)) {
            return p.code;
        }
    }
    return 0;
}

// Sampling needs a second option because it runs per pixel: one sample for each pixel of a 1024 by
// 1024 frame makes 1048576 records, which already fills kMaxRecords.
bool recording(const Instance::State* st, Service s) {
    return st->options.recordCalls && (s != Service::SubpixelSample || st->options.recordSamples);
}

// Keeps the oldest records and drops new ones once the list is full. Takes st->mu, so services let
// go of it before they record. A null ctx is filed under kNoCommand.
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
// v must not be made from a null pointer, which std::string does not accept; nullableText is there
// for text that may be null.
CallArg textArg(const char* name, std::string v) {
    return CallArg{name, std::move(v)};
}
CallArg nullableText(const char* name, const char* v) {
    // monostate stands for null, so a reader of the record can tell it from an empty text.
    if (v == nullptr) {
        return CallArg{name, std::monostate{}};
    }
    return CallArg{name, std::string(v)};
}
CallArg pointerArg(const char* name, const void* p) {
    if (p == nullptr) {
        return CallArg{name, std::monostate{}};
    }
    // Recorded as a number. The memory behind it is not read, so a stale pointer can be recorded
    // as well.
    return CallArg{name, int64_t(reinterpret_cast<uintptr_t>(p))};
}
CallArg rectArg(const char* name, const Rect* r) {
    if (r == nullptr) {
        return CallArg{name, std::monostate{}};
    }
    // The edges come in the order left, top, right, bottom: 0, 0, 640, 480 becomes
    // "{0,0,640,480}".
    return CallArg{name, "{" + std::to_string(r->left) + "," + std::to_string(r->top) + "," +
                             std::to_string(r->right) + "," + std::to_string(r->bottom) + "}"};
}

// The image behind a record, when it is one this call may use (`write`: may change). Every
// image belongs to one call: another call of the instance, even a concurrent one, is refused,
// and with `s` named that is a slip.
[[gnu::always_inline]] inline const ImageEntry*
resolve(const CallContext* ctx, const LayerImage* rec, bool write, Service s = Service::Count) {
    if (rec == nullptr) {
        return nullptr;
    }
    // hostRef is a key into the host's table and is not followed as a pointer, so an unknown value
    // simply finds no entry.
    const ImageEntry* e = images().find(pointerToken(rec->hostRef));
    if (e == nullptr || e->owner != ctx->st) {
        return nullptr;
    }
    if (e->callId != ctx->callId) [[unlikely]] {
        // Lookups without a service, such as those from imageArg, stay silent, so describing an
        // argument for the record adds no slip of its own.
        if (s != Service::Count) {
            addSlip(ctx->st, s, ctx->command,
                    std::string(serviceName(s)) + " given an image of another call");
        }
        return nullptr;
    }
    // The effect can write to its record. A changed size, stride or pixel pointer no longer
    // matches the host's entry, and the image is refused before pixel code works with wrong
    // bounds.
    if (e->data != rec->data || e->width != rec->width || e->height != rec->height ||
        e->rowBytes != rec->rowBytes) {
        return nullptr;
    }
    // Layers may only be read; images in the other roles may be written.
    if (write && e->role == ImageRole::Layer) {
        return nullptr;
    }
    return e;
}

// An image that does not resolve is recorded as "unknown" and does not fail the call. Worlds carry
// their number, as in "world#3", so several of them can be told apart in the records.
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

// Built from the host's entry rather than from the effect's record, so a later write to that
// record cannot change the size or stride the pixel code works with.
LayerImage view(const ImageEntry& e) {
    return LayerImage{e.width, e.height, e.rowBytes, e.data, nullptr};
}

// A null flag means the call cannot be interrupted. Relaxed order is enough here, since only the
// flag's own value is used.
bool interrupted(const CallContext* ctx) {
    return ctx->interrupt != nullptr && ctx->interrupt->load(std::memory_order_relaxed);
}

// effectRef is a table token, not an address to follow. One that is not in the table gives null,
// which serve turns into ErrBadCallbackParam.
[[gnu::always_inline]] inline CallContext* fromRef(const void* effectRef) {
    CallContext* const* p = calls().find(pointerToken(effectRef));
    return p != nullptr ? *p : nullptr;
}

constexpr size_t kMaxTimes = 1 << 16;

// Uses a mutex of its own, so timing does not compete for st->mu. After 65536 entries further
// times are dropped.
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
    // The clock is read only when timing is on. The span runs from before conduct to after the
    // record is written, so it includes the cost of recording.
    const auto start =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    int32_t code;
    try {
        // conduct comes first so that a refused call is not counted by injected and does not shift
        // the number a fault plan waits for.
        if (!conduct(ctx, s)) {
            code = ErrBadCallbackParam;
        } else if (int32_t f = injected(ctx->st, s)) {
            // An injected failure skips work entirely, so the call fails without having changed
            // anything.
            code = f;
        } else {
            code = work();
        }
    } catch (const std::bad_alloc&) {
        code = ErrOutOfMemory;
    } catch (...) {
        code = ErrInternalFault;
    }
    // Runs for refused and failed calls too, and after work, so args sees what work left behind.
    // disposeWorld collects its argument early for that reason.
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
    // T is the service's own return type, so a throwing body still answers with the null or the
    // code its caller expects.
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}

// ---- HostInteraction

int32_t addParam(void* effectRef, int32_t index, const ParamRecord* def) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::AddParam,
        [&]() -> int32_t {
            // Parameters can only be appended, and only while a list is being collected. Whatever
            // append decides about the definition becomes the service's code.
            if (def == nullptr || index != ParamIndexAppend || ctx->collecting == nullptr) {
                return ErrBadCallbackParam;
            }
            return ctx->collecting->append(*def).code;
        },
        [&] {
            // def may be null here, since refused calls are recorded as well; id then shows as 0
            // and type as -1.
            return std::vector<CallArg>{intArg("index", index), intArg("id", def ? def->id : 0),
                                        intArg("type", def ? def->paramType : -1)};
        });
}

int32_t registerStrings(void** slot, int32_t magic) {
    CallContext* ctx = callHere();
    const int32_t code = serve(
        ctx, Service::RegisterStrings,
        [&]() -> int32_t {
            if (slot == nullptr) {
                return ErrBadCallbackParam;
            }
            // The slot is both input and output: it arrives holding the descriptor's address and
            // leaves holding a token, or null.
            const auto* desc = static_cast<const StringTableDescriptor*>(*slot);
            *slot = nullptr; // from here a failure leaves null in the slot
            // desc is tested for null before its fields are read. count must be at least 1 because
            // the terminating entry is included in it, and that entry is looked up below at count
            // - 1.
            if (desc == nullptr || magic != StringServiceMagic || desc->tableName == nullptr ||
                desc->entries == nullptr || desc->count < 1 || desc->count > kMaxStringEntries) {
                return ErrBadCallbackParam;
            }
            // Filled as a local and moved into the state only once the entries have passed, so a
            // failure halfway registers nothing.
            StringTable table;
            if (std::memchr(desc->tableName, 0, kMaxStringText) == nullptr) {
                return ErrBadCallbackParam;
            }
            table.name = desc->tableName;
            // For a count of 3, entries 0 and 1 carry texts and entry 2 must hold null.
            if (desc->entries[desc->count - 1].text != nullptr) {
                return ErrBadCallbackParam; // the last entry must terminate the table
            }
            const Locale* locale = ctx->st->options.locale.get();
            // i + 1 < count leaves out the terminator, so a count of 1 gives a valid table without
            // texts. A null before the end is refused rather than skipped, because the id given to
            // getString is the position in texts.
            for (uintptr_t i = 0; i + 1 < desc->count; ++i) {
                const char* text = desc->entries[i].text;
                if (text == nullptr || std::memchr(text, 0, kMaxStringText) == nullptr) {
                    return ErrBadCallbackParam;
                }
                auto kv = splitKeyText(text);
                if (!kv) {
                    return ErrBadCallbackParam;
                }
                // The locale is searched by the key half. Without a locale or a translation, the
                // text that came with the key is used.
                const std::string* tr = locale ? locale->find(kv->first) : nullptr;
                table.texts.push_back(tr ? *tr : kv->second);
            }
            table.callId = ctx->callId;
            std::lock_guard lock(ctx->st->mu);
            // The assignment yields the raised value, so tokens lie 0x10 apart: with
            // nextStringToken at 0x20 this table gets 0x30. The lock keeps two registrations from
            // drawing the same token.
            const uintptr_t token = ctx->st->nextStringToken += 0x10;
            ctx->st->strings.emplace(token, std::move(table));
            *slot = reinterpret_cast<void*>(token);
            return ErrNone;
        },
        [&] { return std::vector<CallArg>{intArg("magic", magic)}; });
    // Refused before the work ran (no call, wrong thread, injected fault) the slot still holds
    // the descriptor; a failure must leave null, which releaseStrings and the effect never read.
    if (code != ErrNone && slot != nullptr) {
        *slot = nullptr;
    }
    return code;
}

const char* getString(void* token, int32_t id, int32_t reserved0, int32_t reserved1) noexcept {
    return guarded<const char*>(nullptr, [&]() -> const char* {
        CallContext* ctx = callHere();
        if (ctx == nullptr) {
            return nullptr;
        }
        const char* text = nullptr;
        // The order decides what is counted: a call refused by conduct is not, while one with a
        // non-zero reserved value is.
        if (conduct(ctx, Service::GetString) && injected(ctx->st, Service::GetString) == 0 &&
            reserved0 == 0 && reserved1 == 0) {
            // This lock ends with the block, before record takes st->mu itself.
            std::lock_guard lock(ctx->st->mu);
            auto it = ctx->st->strings.find(reinterpret_cast<uintptr_t>(token));
            // Negative ids are turned away before the cast, since -1 would become a huge size_t.
            // An unknown token or an id past the last text leaves text null.
            if (it != ctx->st->strings.end() && id >= 0 && size_t(id) < it->second.texts.size()) {
                // Stable until the table is released: texts never change after registration.
                text = it->second.texts[size_t(id)].c_str();
            }
        }
        if (recording(ctx->st, Service::GetString)) {
            // The recorded result is 1 when a text was found and 0 when null is returned, since
            // this service has no code.
            record(ctx->st, ctx, Service::GetString, {intArg("id", id), nullableText("text", text)},
                   text != nullptr);
        }
        return text;
    });
}

int32_t releaseStrings(void** slot) {
    CallContext* ctx = callHere();
    return serve(
        ctx, Service::ReleaseStrings,
        [&]() -> int32_t {
            if (slot == nullptr) {
                return ErrBadCallbackParam;
            }
            std::lock_guard lock(ctx->st->mu);
            // erase returns how many tables it removed, so an unknown token gives 0 and thus an
            // error. The slot itself is not cleared, and pointers from getString into this table
            // end with it.
            return ctx->st->strings.erase(reinterpret_cast<uintptr_t>(*slot)) == 1
                       ? ErrNone
                       : ErrBadCallbackParam;
        },
        [&] { return std::vector<CallArg>{pointerArg("slot", slot)}; });
}

// ---- HostUtilities: memory and text

Handle newHandle(uint64_t bytes) noexcept {
    return guarded<Handle>(nullptr, [&]() -> Handle {
        CallContext* ctx = callHere();
        if (ctx == nullptr) {
            return nullptr;
        }
        Instance::State* st = ctx->st;
        Handle handle = nullptr;
        // A request for 0 bytes is refused like one above the limit, and the effect sees null in
        // either case.
        if (conduct(ctx, Service::NewHandle) && injected(st, Service::NewHandle) == 0 &&
            bytes > 0 && bytes <= st->options.limits.maxHandleBytes) {
            // Reserves first and tests afterwards, so two threads cannot both pass on the same
            // free bytes. With a cap of 1000 and 900 in use, a request for 200 makes 1100, is over
            // the cap and gets taken back below.
            const uint64_t before = st->bytes.fetch_add(bytes);
            if (before + bytes <= st->options.limits.memoryCap) {
                HandleEntry e;
                // The handle is the address of this cell, and the cell holds the block's address.
                // The cell has its own heap memory so that the handle stays valid when e moves
                // into the map.
                e.cell = std::make_unique<void*>(nullptr);
                // The effect gets zeroed memory here, unlike the pixels of newWorld.
                e.block = std::calloc(1, bytes);
                if (e.block != nullptr) {
                    *e.cell = e.block;
                    e.bytes = bytes;
                    e.callId = ctx->callId;
                    // Read in a step of its own, before std::move(e) takes the cell away from e.
                    Handle h = e.cell.get();
                    std::lock_guard lock(st->mu);
                    try {
                        st->handles.emplace(h, std::move(e));
                        handle = h;
                    } catch (...) {
                        std::free(e.block);
                    }
                }
            }
            // Getting here without a handle means the cap was exceeded, calloc failed or the
            // insert threw, so the reservation is undone.
            if (handle == nullptr) {
                st->bytes.fetch_sub(bytes);
            }
        }
        if (recording(st, Service::NewHandle)) {
            record(st, ctx, Service::NewHandle, {intArg("bytes", int64_t(bytes))},
                   handle != nullptr);
        }
        return handle;
    });
}

int32_t disposeHandle(Handle handle) {
    CallContext* ctx = callHere();
    return serve(
        ctx, Service::DisposeHandle,
        [&]() -> int32_t {
            Instance::State* st = ctx->st;
            // A unique_lock rather than a lock_guard, so it can be dropped before the block is
            // freed.
            std::unique_lock lock(st->mu);
            // The handle is compared as a key and not followed, so null or an unknown value ends
            // in ErrBadCallbackParam. The entry's callId is not consulted: a handle made during
            // one command may be disposed during another.
            auto it = st->handles.find(handle);
            if (it == st->handles.end()) {
                return ErrBadCallbackParam;
            }
            // Moving the entry out keeps the cell alive until e goes out of scope. The block is a
            // plain pointer from calloc and has to be freed by hand.
            HandleEntry e = std::move(it->second);
            st->handles.erase(it);
            lock.unlock();
            std::free(e.block);
            st->bytes.fetch_sub(e.bytes);
            return ErrNone;
        },
        [&] { return std::vector<CallArg>{pointerArg("handle", handle)}; });
}

// True when `format` holds only conversions vsnprintf reads from its arguments safely: no %n,
// nothing unknown, no lone '%' at the end.
bool safeFormat(const char* f) {
    for (; *f != 0; ++f) {
        if (*f != '%') {
            continue;
        }
        // After a lone '%' at the end, f now stands on the terminator. None of the steps below
        // moves past it, and the conversion test returns false.
        ++f;
        if (*f == '%') {
            continue;
        }
        // Follows the order printf uses. In "%-08.3f" this loop takes "-0", the next one the width
        // 8, the dot branch the precision 3, and f is left as the conversion letter.
        while (*f != 0 && std::strchr("-+ #0", *f) != nullptr) {
            ++f;
        }
        while ((*f >= '0' && *f <= '9') || *f == '*') {
            ++f;
        }
        if (*f == '.') {
            ++f;
            while ((*f >= '0' && *f <= '9') || *f == '*') {
                ++f;
            }
        }
        if (*f == 'h' || *f == 'l') {
            const char m = *f++;
            if (*f == m) {
                ++f;
            }
        } else if (*f != 0 && std::strchr("zjtL", *f) != nullptr) {
            ++f;
        }
        // %n is refused simply by being absent from this list; it would write through one of the
        // arguments. On success f stays on the conversion letter and the loop's ++f steps over it.
        if (*f == 0 || std::strchr("diouxXeEfFgGaAcsp", *f) == nullptr) {
            return false;
        }
    }
    return true;
}

int32_t formatString(char* dest, const char* format, ...) noexcept {
    va_list ap;
    // ap belongs to this function, not to the lambda, and is consumed once by vsnprintf. No
    // exception gets past guarded, so va_end runs whatever the outcome.
    va_start(ap, format);
    const int32_t result = guarded<int32_t>(ErrInternalFault, [&]() -> int32_t {
        CallContext* ctx = callHere();
        // Any thread: without a call on this thread there is nothing to count or record.
        int32_t code = ErrNone;
        if (ctx != nullptr) {
            code = conduct(ctx, Service::FormatString) ? injected(ctx->st, Service::FormatString)
                                                       : ErrBadCallbackParam;
        }
        if (code == ErrNone) {
            // The null tests must stay in front, because safeFormat reads format without a test of
            // its own.
            if (dest == nullptr || format == nullptr || !safeFormat(format)) {
                code = ErrBadCallbackParam;
            } else if (std::vsnprintf(dest, kFormatBytes, format, ap) < 0) {
                dest[0] = 0; // an encoding error leaves the buffer's contents undefined
                code = ErrBadCallbackParam;
            }
        }
        if (ctx != nullptr && recording(ctx->st, Service::FormatString)) {
            // On failure the record holds the format alone, as dest may be null or without usable
            // text.
            std::vector<CallArg> args{nullableText("format", format)};
            if (code == ErrNone) {
                args.push_back(textArg("result", dest));
            }
            record(ctx->st, ctx, Service::FormatString, std::move(args), code);
        }
        return code;
    });
    va_end(ap);
    return result;
}

int32_t copyString(char* dest, const char* source) noexcept {
    return guarded<int32_t>(ErrInternalFault, [&]() -> int32_t {
        CallContext* ctx = callHere();
        int32_t code = ErrNone;
        if (ctx != nullptr) {
            code = conduct(ctx, Service::CopyString) ? injected(ctx->st, Service::CopyString)
                                                     : ErrBadCallbackParam;
        }
        if (code == ErrNone) {
            if (dest == nullptr || source == nullptr) {
                code = ErrBadCallbackParam;
            } else {
                // Copies the terminator with the text. memmove copes with source and dest
                // overlapping, as when a text is shifted within one buffer.
                std::memmove(dest, source, std::strlen(source) + 1);
            }
        }
        if (ctx != nullptr && recording(ctx->st, Service::CopyString)) {
            record(ctx->st, ctx, Service::CopyString, {nullableText("source", source)}, code);
        }
        return code;
    });
}

// ---- HostUtilities: images

int32_t fill(void* effectRef, const Pixel8* color, const Rect* rect, LayerImage* image) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::Fill,
        [&]() -> int32_t {
            // Tested ahead of the arguments, so once the render is interrupted even a call with
            // bad arguments answers ErrInterrupted.
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            // Asks for write access, so filling an input layer is refused.
            const ImageEntry* e = resolve(ctx, image, true, Service::Fill);
            if (e == nullptr) {
                return ErrBadCallbackParam;
            }
            LayerImage v = view(*e);
            return imaging::fill(v, color, rect, ctx->pool);
        },
        [&] {
            std::vector<CallArg> a{rectArg("rect", rect), imageArg("image", ctx, image)};
            if (color != nullptr) {
                // Put in front so that the record keeps the order of the signature. Alpha 255, red
                // 1, green 2 and blue 3 give 0xFF010203; 64 bits keep the shifted alpha from
                // turning the number negative.
                a.insert(a.begin(),
                         intArg("color", int64_t(color->alpha) << 24 | int64_t(color->red) << 16 |
                                             int64_t(color->green) << 8 | color->blue));
            } else {
                a.insert(a.begin(), CallArg{"color", std::monostate{}});
            }
            return a;
        });
}

int32_t copy(void* effectRef, const LayerImage* src, LayerImage* dst, const Rect* srcRect,
             const Rect* dstRect) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::Copy,
        [&]() -> int32_t {
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            // Only transferRect refuses one image as both source and destination; here both views
            // go on to imaging::copy even if they show the same pixels.
            const ImageEntry* s = resolve(ctx, src, false, Service::Copy);
            const ImageEntry* d = resolve(ctx, dst, true, Service::Copy);
            if (s == nullptr || d == nullptr) {
                return ErrBadCallbackParam;
            }
            const LayerImage sv = view(*s);
            LayerImage dv = view(*d);
            return imaging::copy(sv, srcRect, dv, dstRect, ctx->pool);
        },
        [&] {
            return std::vector<CallArg>{imageArg("src", ctx, src), imageArg("dst", ctx, dst),
                                        rectArg("srcRect", srcRect), rectArg("dstRect", dstRect)};
        });
}

int32_t newWorld(void* effectRef, int32_t width, int32_t height, int32_t flags, LayerImage* world) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::NewWorld,
        [&]() -> int32_t {
            Instance::State* st = ctx->st;
            const Limits& lim = st->options.limits;
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            // Both sides must be positive, and as 32-bit values they keep the byte count computed
            // below within 64 bits.
            if (world == nullptr || flags != 0 || width <= 0 || height <= 0 ||
                width > lim.maxSide || height > lim.maxSide) {
                return ErrBadCallbackParam;
            }
            // Rounds a row up to a multiple of 64 bytes: width 100 needs 400, and (400 + 63) / 64
            // * 64 = 448. This must agree with the stride the Image picks, because disposeWorld
            // gives back image.rowBytes() times the height.
            const uint64_t rowBytes = (uint64_t(width) * 4 + 63) / 64 * 64;
            const uint64_t bytes = rowBytes * uint64_t(height);
            // Reserves, tests and undoes as newHandle does, but going over the cap is reported as
            // ErrOutOfMemory, apart from the bad arguments above.
            if (st->bytes.fetch_add(bytes) + bytes > lim.memoryCap) {
                st->bytes.fetch_sub(bytes);
                return ErrOutOfMemory;
            }
            bool zeroed = false; // a world's pixels are not cleared: the effect writes them
            auto made = Image::createUncleared(width, height, lim, zeroed);
            if (!made) {
                st->bytes.fetch_sub(bytes);
                return ErrOutOfMemory;
            }
            WorldEntry w;
            w.image = std::move(*made);
            w.callId = ctx->callId;
            // Held to the end, so the world's number, its image slot and its entry in worlds
            // appear together.
            std::lock_guard lock(st->mu);
            w.number = ++st->worldNumber;
            ImageEntry ie;
            // Taken before w moves into the map. That move has to leave the pixels at the same
            // address, since the image entry and the effect's record both point at them.
            ie.data = w.image.row(0);
            ie.rowBytes = w.image.rowBytes();
            ie.width = width;
            ie.height = height;
            ie.role = ImageRole::World;
            ie.number = w.number;
            ie.owner = st;
            ie.callId = ctx->callId;
            const uint64_t token = images().acquire(ie);
            // Token 0 means that the image table gave no slot. The reserved bytes are returned
            // here, and the pixels go when w is destroyed.
            if (token == 0) {
                st->bytes.fetch_sub(bytes);
                return ErrOutOfMemory;
            }
            *world = w.image.record();
            // The same token serves two lookups: resolve finds the image entry by it, and
            // disposeWorld finds the world in st->worlds.
            world->hostRef = tokenPointer(token);
            st->worlds.emplace(token, std::move(w));
            return ErrNone;
        },
        [&] {
            return std::vector<CallArg>{intArg("width", width), intArg("height", height),
                                        intArg("flags", flags)};
        });
}

int32_t disposeWorld(void* effectRef, LayerImage* world) {
    CallContext* ctx = fromRef(effectRef);
    std::vector<CallArg> recorded;
    if (ctx != nullptr && recording(ctx->st, Service::DisposeWorld)) {
        try {
            recorded.push_back(imageArg("world", ctx, world)); // before the record is cleared
        } catch (...) {
            // Without memory for the argument the call still runs, and its record simply has no
            // arguments.
            recorded.clear();
        }
    }
    return serve(
        ctx, Service::DisposeWorld,
        [&]() -> int32_t {
            const ImageEntry* e = resolve(ctx, world, true, Service::DisposeWorld);
            // The output image passes resolve's write test, so the role has to be tested as well:
            // only worlds can be disposed.
            if (e == nullptr || e->role != ImageRole::World) {
                return ErrBadCallbackParam;
            }
            Instance::State* st = ctx->st;
            const uint64_t token = pointerToken(world->hostRef);
            // Declared outside the locked block, so the pixels are freed when w goes out of scope,
            // after st->mu has been let go.
            WorldEntry w;
            {
                std::lock_guard lock(st->mu);
                auto it = st->worlds.find(token);
                if (it == st->worlds.end()) {
                    return ErrBadCallbackParam;
                }
                w = std::move(it->second);
                st->worlds.erase(it);
                // The slot goes before the pixels do, so a later lookup does not lead to freed
                // memory. SampleCache depends on such releases showing up in gReleases.
                images().release(token);
            }
            // Must give back exactly what newWorld reserved, or the total would drift from what is
            // really held.
            st->bytes.fetch_sub(uint64_t(w.image.rowBytes()) * uint64_t(w.image.height()));
            *world = LayerImage{};
            return ErrNone;
        },
        [&] { return std::move(recorded); });
}

// Everything about a sample call that is not the common case: a call outside Render, counting
// or recording on, a refused call. Kept out of line so the per-pixel path stays short.
[[gnu::noinline]] int32_t sampleChecked(CallContext* ctx, Fixed x, Fixed y,
                                        const SamplingParams* params, Pixel8* out) noexcept {
    return guarded<int32_t>(ErrInternalFault, [&]() -> int32_t {
        Instance::State* st = ctx->st;
        // Does by hand the one test of conduct that applies to sampling, since any thread may
        // sample. As there, a wrong command is recorded and the call goes on.
        if (ctx->command != uint32_t(HostCommand::Render)) {
            addSlip(st, Service::SubpixelSample, ctx->command,
                    std::string("subpixelSample called during ") + commandName(ctx->command));
        }
        int32_t code;
        // Comes ahead of the argument checks, so a planned fault is returned even when the call
        // would have been refused anyway.
        if (int32_t f = injected(st, Service::SubpixelSample)) {
            code = f;
        } else if (params == nullptr || out == nullptr ||
                   (params->reserved[0] | params->reserved[1] | params->reserved[2] |
                    params->reserved[3])) {
            code = ErrBadCallbackParam;
        } else if (const ImageEntry* e =
                       resolve(ctx, params->sourceImage, false, Service::SubpixelSample)) {
            imaging::sampleUnchecked(view(*e), x, y, *out);
            code = ErrNone;
        } else {
            code = ErrBadCallbackParam;
        }
        if (recording(st, Service::SubpixelSample)) {
            // Refused samples are recorded too, so params may still be null here.
            record(st, ctx, Service::SubpixelSample,
                   {intArg("x", x), intArg("y", y),
                    imageArg("image", ctx, params ? params->sourceImage : nullptr)},
                   code);
        }
        return code;
    });
}

// The last sample call on this thread that passed every check: the call, the record and its
// fields as they were then. While no slot has been released since (gReleases unchanged), the
// same call with the same record holding the same fields resolves to the same image, so the
// lookups of the call and the image are skipped; the argument checks are not.
struct SampleCache {
    const void* effectRef = nullptr;
    // Null marks an empty cache; subpixelSample tests for it before it compares any fields.
    const LayerImage* record = nullptr;
    LayerImage image{}; // the record's fields, hostRef included
    // Kept so that a hit can still look at the counting flag: once counting is turned on, samples
    // have to leave the short path to be numbered.
    const Instance::State* st = nullptr;
    uint64_t releases = ~uint64_t(0);
};
// Initial-exec: minihost is linked into executables, and the per-pixel path must not pay a
// call to find its thread's block.
[[gnu::tls_model("initial-exec")]] constinit thread_local SampleCache tSample{};

// One side is the effect's live record, the other the cached copy, so a record that was changed in
// place misses the cache.
[[gnu::always_inline]] inline bool sameRecord(const LayerImage& a, const LayerImage& b) {
    return a.data == b.data && a.hostRef == b.hostRef && a.rowBytes == b.rowBytes &&
           a.width == b.width && a.height == b.height;
}

// Called once per output pixel, on every thread of iterate: the common case is a handful of
// loads and compares before the sampler itself.
[[gnu::flatten]] int32_t subpixelSample(void* effectRef, Fixed x, Fixed y,
                                        const SamplingParams* params, Pixel8* out) noexcept {
    // The null tests stand first because reserved can only be read through params.
    const bool plain = params != nullptr && out != nullptr &&
                       (params->reserved[0] | params->reserved[1] | params->reserved[2] |
                        params->reserved[3]) == 0;
    SampleCache& c = tSample;
    // The order matters: the cached record is known to be the one passed in this call, and not
    // null, before its fields are read. An acquire load of gReleases then confirms that no slot
    // was released since the entry was cached.
    if (plain && effectRef == c.effectRef && params->sourceImage == c.record &&
        c.record != nullptr && sameRecord(*c.record, c.image) &&
        gReleases.load(std::memory_order_acquire) == c.releases &&
        !c.st->counting.load(std::memory_order_relaxed)) [[likely]] {
        // Samples the copy that was checked, not the record just compared, which the effect could
        // still change.
        imaging::sampleUnchecked(c.image, x, y, *out);
        return ErrNone;
    }
    // Read before the lookup. If a slot is released in between, the number stored in the cache is
    // already out of date and the next call looks the image up again.
    const uint64_t releases = gReleases.load(std::memory_order_acquire);
    CallContext* ctx = fromRef(effectRef);
    if (ctx == nullptr) {
        return ErrBadCallbackParam;
    }
    const Instance::State* st = ctx->st;
    // This path neither counts nor records and adds no slips, so it is open only during Render
    // with sampleChecks and counting off. Other calls go to sampleChecked.
    if (plain && ctx->command == uint32_t(HostCommand::Render) && !st->sampleChecks &&
        !st->counting.load(std::memory_order_relaxed)) [[likely]] {
        // Read once: the record is the effect's and may change under us. The entry matched this
        // copy field by field, so the image is one the host made, and the cache keeps what was
        // checked (the entry's view, the hostRef that found it), never a second read.
        const LayerImage rec = *params->sourceImage;
        // No service is named, so a failed lookup adds no slip here; sampleChecked repeats it with
        // the name and reports it there.
        if (const ImageEntry* e = resolve(ctx, &rec, false)) [[likely]] {
            LayerImage checked = view(*e);
            checked.hostRef = rec.hostRef;
            c = SampleCache{effectRef, params->sourceImage, checked, st, releases};
            imaging::sampleUnchecked(checked, x, y, *out);
            return ErrNone;
        }
    }
    return sampleChecked(ctx, x, y, params, out);
}

void reportProgress(const CallContext* ctx, Progress::Phase phase, int64_t done,
                    int64_t total) noexcept {
    // Both the pointer and the function behind it may be empty; progress is then dropped.
    if (ctx->progress != nullptr && *ctx->progress) {
        try {
            (*ctx->progress)(Progress{phase, done, total});
        } catch (...) {
            // The caller's callback must not unwind through the effect.
        }
    }
}

int32_t iterate(EffectInput* in, int32_t progressBase, int32_t progressFinal, const LayerImage* src,
                const Rect* area, void* refcon, PixelFunction fn, LayerImage* dst) {
    // With in null the work refuses the call, but callHere may still find the host, so that the
    // refusal is judged and recorded.
    CallContext* ctx = in != nullptr ? fromRef(in->effectRef) : callHere();
    return serve(
        ctx, Service::Iterate,
        [&]() -> int32_t {
            if (in == nullptr || fn == nullptr) {
                return ErrBadCallbackParam;
            }
            const ImageEntry* d = resolve(ctx, dst, true, Service::Iterate);
            // A null src is allowed and reaches the job as a null source. One that is given but
            // does not resolve is an error, not a missing source.
            const ImageEntry* s =
                src != nullptr ? resolve(ctx, src, false, Service::Iterate) : nullptr;
            if (d == nullptr || (src != nullptr && s == nullptr)) {
                return ErrBadCallbackParam;
            }
            // area is checked against the destination only; equal sizes are what keep it inside
            // the source as well.
            if (s != nullptr && (s->width != d->width || s->height != d->height)) {
                return ErrBadCallbackParam;
            }
            LayerImage dv = view(*d);
            LayerImage sv = s != nullptr ? view(*s) : LayerImage{};
            const Rect whole{0, 0, d->width, d->height};
            const Rect a = area != nullptr ? *area : whole;
            if (!imaging::isInside(a, dv)) {
                return ErrBadCallbackParam;
            }
            // Comes after the argument checks here, so unlike in fill a bad call answers
            // ErrBadCallbackParam even when interrupted.
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            imaging::IterateJob job;
            // The job points at the locals dv and sv, so imaging::iterate has to be finished with
            // it when it returns.
            job.dst = &dv;
            job.src = s != nullptr ? &sv : nullptr;
            job.area = a;
            job.refcon = refcon;
            job.fn = fn;
            job.interrupt = ctx->interrupt;
            job.scope = ctx;
            // Marks the thread as running pixels of this call, so callHere finds the ctx on pool
            // threads and conduct can refuse services there. The old value is handed to leaveBand,
            // which restores it so that no thread keeps a ctx from a finished call.
            job.enterBand = [](void* scope) -> void* {
                CallContext* previous = pixelCall();
                pixelCall() = static_cast<CallContext*>(scope);
                return previous;
            };
            job.leaveBand = [](void*, void* saved) {
                pixelCall() = static_cast<CallContext*>(saved);
            };
            if (ctx->progress != nullptr && *ctx->progress) {
                const int64_t base = progressBase;
                // Widened before the subtraction, so no pair of int32_t bounds can overflow.
                const int64_t span = int64_t(progressFinal) - progressBase;
                job.progress = [ctx, base, span, progressFinal](int64_t done, int64_t total) {
                    // With base 10 and final 110, 1 of 4 steps done gives 10 + 100 * 1 / 4 = 35.
                    // Multiplying first keeps the integer division from rounding 1 / 4 to 0. A
                    // total of 0 reports the final value instead of dividing by it.
                    const int64_t at = total > 0 ? base + span * done / total : progressFinal;
                    reportProgress(ctx, Progress::Phase::Iterate, at, progressFinal);
                };
            }
            const IterateHooks& hooks = ctx->st->options.iterateHooks;
            if (hooks.onBegin) {
                hooks.onBegin();
            }
            int32_t code;
            // Caught here rather than in serve, so onEnd follows onBegin even when the iteration
            // throws. Running out of memory therefore shows as ErrInternalFault, not as serve's
            // ErrOutOfMemory.
            try {
                code = imaging::iterate(*ctx->pool, job);
            } catch (...) {
                code = ErrInternalFault;
            }
            if (hooks.onEnd) {
                hooks.onEnd();
            }
            return code;
        },
        [&] {
            return std::vector<CallArg>{
                intArg("progressBase", progressBase), intArg("progressFinal", progressFinal),
                imageArg("src", ctx, src), rectArg("area", area), imageArg("dst", ctx, dst)};
        });
}

int32_t transferRect(void* effectRef, int32_t quality, int32_t modeFlags, int32_t field,
                     const Rect* srcRect, const LayerImage* src, const CompositeMode* mode,
                     const void* mask, int32_t x, int32_t y, LayerImage* dst) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::TransferRect,
        [&]() -> int32_t {
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            // What this service does not support is refused rather than ignored: a mask, other
            // modes or flags, non-zero reserved fields. quality and field are not tested, only
            // recorded.
            if (mode == nullptr || mask != nullptr || modeFlags != TransferModeFlagsPlain ||
                mode->transferMode != TransferModeInFront || mode->reserved0 != 0 ||
                (mode->reserved1[0] | mode->reserved1[1] | mode->reserved1[2]) != 0 ||
                mode->reserved2 != 0) {
                return ErrBadCallbackParam;
            }
            const ImageEntry* s = resolve(ctx, src, false, Service::TransferRect);
            const ImageEntry* d = resolve(ctx, dst, true, Service::TransferRect);
            // Compares table entries rather than records, so the same image is noticed even behind
            // two different records.
            if (s == nullptr || d == nullptr || s == d) {
                return ErrBadCallbackParam;
            }
            const LayerImage sv = view(*s);
            LayerImage dv = view(*d);
            // Without a srcRect the whole source is used: a 640 by 480 image gives 0, 0, 640, 480.
            const Rect r = srcRect != nullptr ? *srcRect : Rect{0, 0, s->width, s->height};
            if (!imaging::isInside(r, sv)) {
                return ErrBadCallbackParam;
            }
            return imaging::transfer(*ctx->pool, sv, r, *mode, x, y, dv);
        },
        [&] {
            return std::vector<CallArg>{intArg("quality", quality),
                                        intArg("modeFlags", modeFlags),
                                        intArg("field", field),
                                        rectArg("srcRect", srcRect),
                                        imageArg("src", ctx, src),
                                        intArg("mode", mode ? mode->transferMode : -1),
                                        intArg("opacity", mode ? mode->opacity : -1),
                                        pointerArg("mask", mask),
                                        intArg("x", x),
                                        intArg("y", y),
                                        imageArg("dst", ctx, dst)};
        });
}

int32_t fastBlur(EffectInput* in, EffectOutput* out, double radius, const BlurStage* stage,
                 int32_t flags, LayerImage* image) {
    CallContext* ctx = in != nullptr ? fromRef(in->effectRef) : callHere();
    return serve(
        ctx, Service::FastBlur,
        [&]() -> int32_t {
            // NaN compares false with both bounds, so isfinite has to turn it away. A radius of 0
            // passes. out is required but not used any further.
            if (in == nullptr || out == nullptr || !std::isfinite(radius) || radius < 0 ||
                radius > double(ctx->st->options.limits.maxSide)) {
                return ErrBadCallbackParam;
            }
            // Splits flags into the axis bits and the rest. Exactly one axis must be set, so
            // blurring both ways takes two calls. An unknown bit stays in channels, where it
            // matches neither allowed value and the call is refused.
            const int32_t channels = flags & ~(BlurFlagHorizontal | BlurFlagVertical);
            const int32_t axis = flags & (BlurFlagHorizontal | BlurFlagVertical);
            if ((channels != BlurChannelsAlpha && channels != BlurChannelsAll) ||
                (axis != BlurFlagHorizontal && axis != BlurFlagVertical)) {
                return ErrBadCallbackParam;
            }
            const ImageEntry* e = resolve(ctx, image, true, Service::FastBlur);
            if (e == nullptr) {
                return ErrBadCallbackParam;
            }
            if (interrupted(ctx)) {
                return ErrInterrupted;
            }
            if (stage != nullptr) {
                reportProgress(ctx, Progress::Phase::Blur, stage->start, stage->total);
            }
            LayerImage v = view(*e);
            const int32_t code = imaging::blur(*ctx->pool, v, radius, flags, ctx->interrupt);
            // Progress is reported only at the two ends of a stage. A blur that returns anything
            // but ErrNone does not claim to have reached the end.
            if (stage != nullptr && code == ErrNone) {
                reportProgress(ctx, Progress::Phase::Blur, stage->end, stage->total);
            }
            return code;
        },
        [&] {
            std::vector<CallArg> a{realArg("radius", radius), intArg("flags", flags),
                                   imageArg("image", ctx, image)};
            // The stage is optional, so its record argument, such as "{0,50,100}" for start, end
            // and total, is left out when the effect passed none.
            if (stage != nullptr) {
                a.push_back(textArg("stage", "{" + std::to_string(stage->start) + "," +
                                                 std::to_string(stage->end) + "," +
                                                 std::to_string(stage->total) + "}"));
            }
            return a;
        });
}

int32_t getCallbackAddr(void* effectRef, int32_t quality, int32_t modeFlags, int32_t callbackId,
                        HostCallbackFn* fn) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::GetCallbackAddr,
        [&]() -> int32_t {
            // fastBlur has no slot in kUtilities, so the effect gets it through here, and it is
            // the only id accepted. The address comes back as a generic function type, which the
            // effect must cast to the real signature before calling.
            if (fn == nullptr || callbackId != CallbackIdFastBlur ||
                modeFlags != TransferModeFlagsPlain) {
                return ErrBadCallbackParam;
            }
            *fn = reinterpret_cast<HostCallbackFn>(&fastBlur);
            return ErrNone;
        },
        [&] {
            return std::vector<CallArg>{intArg("quality", quality), intArg("modeFlags", modeFlags),
                                        intArg("callbackId", callbackId)};
        });
}

// ---- Suites

int32_t updateParamUi(void* effectRef, int32_t index, const ParamRecord* def) {
    CallContext* ctx = fromRef(effectRef);
    return serve(
        ctx, Service::UpdateParamUi,
        [&]() -> int32_t {
            if (def == nullptr) {
                return ErrBadCallbackParam;
            }
            std::lock_guard lock(ctx->st->mu);
            // Only uiFlags is taken from def; changes to its other fields have no effect. The lock
            // covers the parameter store.
            return ctx->st->store.updateUi(index, def->uiFlags).code;
        },
        [&] {
            return std::vector<CallArg>{intArg("index", index),
                                        intArg("uiFlags", def ? int64_t(def->uiFlags) : -1)};
        });
}

// Lives at namespace scope because acquireSuite hands out its address, which must stay valid for
// as long as the effect holds the suite.
const ParamUtilsSuite kParamUtils{&updateParamUi};

int32_t acquireSuite(const char* name, int32_t version, const void** suite) {
    CallContext* ctx = callHere();
    return serve(
        ctx, Service::AcquireSuite,
        [&]() -> int32_t {
            if (suite == nullptr) {
                return ErrBadCallbackParam;
            }
            *suite = nullptr;
            if (name == nullptr || std::strcmp(name, kParamUtilsSuiteName) != 0 ||
                version != kParamUtilsSuiteVersion) {
                return ErrBadCallbackParam;
            }
            std::lock_guard lock(ctx->st->mu);
            // Each successful acquire adds a hold, so acquiring twice takes two releases. Stored
            // before *suite is set: if push_back throws, the effect is left with null and not with
            // a suite that nobody counted.
            ctx->st->suites.push_back(SuiteHold{name, version, ctx->callId});
            *suite = &kParamUtils;
            return ErrNone;
        },
        [&] {
            return std::vector<CallArg>{nullableText("name", name), intArg("version", version)};
        });
}

int32_t releaseSuite(const char* name, int32_t version) {
    CallContext* ctx = callHere();
    return serve(
        ctx, Service::ReleaseSuite,
        [&]() -> int32_t {
            if (name == nullptr) {
                return ErrBadCallbackParam;
            }
            std::lock_guard lock(ctx->st->mu);
            auto& held = ctx->st->suites;
            // Searches from the newest hold, so of two equal ones the later goes first and the
            // earlier stays in place.
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                if (it->name == name && it->version == version) {
                    // erase needs a forward iterator, and base() of a reverse iterator points one
                    // element further on, hence std::next. With it at index 1 of three holds,
                    // it.base() is index 2 and std::next(it).base() is index 1.
                    held.erase(std::next(it).base());
                    return ErrNone;
                }
            }
            // Reached when no hold has this name and version, as when a suite is released more
            // often than it was acquired.
            return ErrBadCallbackParam;
        },
        [&] {
            return std::vector<CallArg>{nullableText("name", name), intArg("version", version)};
        });
}

// Constant, so after relocation they sit in read-only memory: an effect that writes into the
// host's tables faults at once instead of corrupting every later call.
const HostUtilities kUtilities{
    sizeof(HostUtilities), &newHandle,      &disposeHandle, &formatString,
    &copyString,           &fill,           &copy,          &newWorld,
    &disposeWorld,         &subpixelSample, &iterate,       &transferRect,
    &getCallbackAddr,
};

// Holds only the acquire and release functions; the effect gets the suites themselves by name and
// version through acquireSuite.
const SuiteBroker kBroker{sizeof(SuiteBroker), &acquireSuite, &releaseSuite};

} // namespace

// Returned by value, so the caller gets a copy of its own, while the two tables below are shared
// objects reached by pointer.
HostInteraction interactionTable() {
    return HostInteraction{sizeof(HostInteraction), &addParam, &registerStrings, &getString,
                           &releaseStrings};
}

// EffectInput holds non-const pointers, but the effect only reads through them.
HostUtilities* utilitiesTable() {
    // The cast changes the type only. kUtilities is still a const object, so writing through the
    // result is undefined behaviour.
    return const_cast<HostUtilities*>(&kUtilities);
}
SuiteBroker* brokerTable() {
    return const_cast<SuiteBroker*>(&kBroker);
}

} // namespace detail

} // namespace minihost

// One effect instance: its lifecycle commands, parameters, renders, the raw entry, and what the
// host finds about its conduct.
//
// Threads: one Instance may run several render() calls at once on different threads; every
// other member is for one thread at a time, but may run while renders are in flight (parameter
// changes take effect from the next render, which snapshots the values when it starts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "abi/interface.h"
#include "minihost/checking.h"
#include "minihost/conduct.h"
#include "minihost/faults.h"
#include "minihost/image.h"
#include "minihost/library.h"
#include "minihost/limits.h"
#include "minihost/locale.h"
#include "minihost/params.h"
#include "minihost/raw_call.h"
#include "minihost/render.h"
#include "minihost/status.h"

namespace obs::minihost {

struct CommandResult {
    int32_t code = ErrNone;
    std::string message; // returnMessage as the effect left it
    uint32_t outFlags = 0;
    bool showsError() const { return (outFlags & OutFlagDisplayErrorMessage) != 0; }
};

struct InstanceOptions {
    std::shared_ptr<const Locale> locale{}; // null: the tables' default texts
    int threads = 0;                        // 0: one per hardware thread
    Limits limits{};
    bool recordCalls = false;   // record every service call (see records())
    bool recordSamples = false; // with recordCalls: subpixelSample calls too
    bool countCalls = false;    // count calls per service (always on while faults are set)
    bool timeServices = false;  // time every command-thread service call (see serviceTimes())
    IterateHooks iterateHooks{};
};

class Instance;
using InstancePtr = std::unique_ptr<Instance>;

class Instance {
public:
    static Result<InstancePtr> create(LibraryPtr library, InstanceOptions options = {},
                                      size_t descriptor = 0);
    ~Instance(); // GlobalSetdown when still set up, then frees what the effect left
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const EffectDescriptor& descriptor() const;
    const InstanceOptions& options() const;

    // Lifecycle. Each runs the command with records the host makes. globalSetup keeps
    // out.globalData and reports the effect's returnMessage as the Status message when it set
    // OutFlagDisplayErrorMessage. paramsSetup replaces the parameter store with the definitions
    // it collects.
    Status globalSetup();
    Status paramsSetup();
    Status start(); // globalSetup, then paramsSetup
    Result<std::string> about();
    CommandResult userChangedParam(int32_t index);
    CommandResult updateParamsUi();
    Status globalSetdown();
    bool isSetUp() const;

    uint32_t version() const;   // out.version of GlobalSetup
    uint32_t outFlags() const;  // of GlobalSetup
    uint32_t outFlags2() const; // of GlobalSetup

    // Parameters. setParam checks like ParamStore::set and sends UserChangedParam when the
    // parameter is supervised; it is the one way to change values while renders are in flight
    // (the store itself takes no lock: use params() to change it only between renders).
    const ParamStore& params() const;
    ParamStore& params();
    Status setParam(int32_t index, const ParamValue& value);

    // FrameSetup then Render of `request.layer`.
    RenderResult render(const RenderRequest& request);
    // FrameSetup alone: {code, out.width, out.height, out.originX, out.originY}.
    struct Frame {
        Status status{};
        int32_t width = 0, height = 0, originX = 0, originY = 0;
    };
    Frame frameSetup(const Image& layer, RenderScale scale = {});

    // The raw entry: any command value with caller-made records. `layer` and `output`, when
    // given, are made known to the services as the input layer and the output for this call;
    // prepareRecords puts their records in params[0] and output.
    CallRecords prepareRecords(const Image* layer = nullptr, Image* output = nullptr) const;
    int32_t rawCall(uint32_t command, CallRecords& records, const Image* layer = nullptr,
                    Image* output = nullptr);

    // Conduct.
    Held held() const;
    std::vector<Leak> leaks() const; // every leak found so far
    void clearLeaks();
    std::vector<Slip> slips() const;
    void clearSlips();
    // Checking.
    void setFaults(std::vector<FaultPlan> plans); // replaces the plans and resets the counts
    void clearFaults();
    uint64_t calls(Service s) const; // calls since the last setFaults/resetCounts
    uint64_t totalCalls() const;     // of every service: a checker fails 1, 2, ... up to this
    void resetCounts();
    std::vector<CallRecord> records() const;
    void clearRecords();
    // With timeServices: the calls in the order they returned (concurrent renders interleave),
    // at most 65536 kept until cleared.
    std::vector<ServiceTime> serviceTimes() const;
    void clearServiceTimes();

    struct State; // the host's bookkeeping, shared with the service functions

private:
    Instance() = default;
    std::unique_ptr<State> state_;
};

} // namespace obs::minihost

// What an instance tells about itself: its descriptor and options, set-up state, parameters,
// conduct findings, counts, records and service times.

#include "state.h"

namespace obs::minihost {

// Returns a reference into state_ without taking a lock, so it must not outlive the instance.
const EffectDescriptor& Instance::descriptor() const {
    return state_->desc;
}
const InstanceOptions& Instance::options() const {
    return state_->options;
}

// Reads under mu, as the version and flag getters below do; the answer can be out of date once the
// lock is released.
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

const ParamStore& Instance::params() const {
    return state_->store;
}
// Hands out the live store with no lock held, so changes made through it are not guarded against a
// render in flight.
ParamStore& Instance::params() {
    return state_->store;
}

// The four sizes are read under one hold of mu, so no code that takes mu can change one between
// two reads.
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

// The returned copy is made before the guard releases mu, so the caller can walk it without a
// lock.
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

// Plans, counts and the counting switch change together under faultMu.
void Instance::setFaults(std::vector<FaultPlan> plans) {
    std::lock_guard lock(state_->faultMu);
    state_->plans = std::move(plans);
    for (auto& c : state_->counts) {
        c.store(0);
    }
    // Tests the stored plans because the parameter has been moved from. With countCalls false, one
    // plan turns counting on and an empty list turns it off.
    state_->counting = state_->options.countCalls || !state_->plans.empty();
}

// Goes through setFaults, so the counts drop to 0 as well.
void Instance::clearFaults() {
    setFaults({});
}

// A value past the array, including a negative one, which the cast makes huge, yields 0.
// Service::Count gives the same slot as totalCalls().
uint64_t Instance::calls(Service s) const {
    const auto i = size_t(s);
    return i < state_->counts.size() ? state_->counts[i].load() : 0;
}

// The slot after the last real service holds the total.
uint64_t Instance::totalCalls() const {
    return state_->counts[size_t(Service::Count)].load();
}

// Unlike clearFaults, leaves the plans and the counting switch as they are.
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

// The times have their own mutex, so copying them does not hold mu.
std::vector<ServiceTime> Instance::serviceTimes() const {
    std::lock_guard lock(state_->timesMu);
    return state_->times;
}

void Instance::clearServiceTimes() {
    std::lock_guard lock(state_->timesMu);
    state_->times.clear();
}

} // namespace obs::minihost

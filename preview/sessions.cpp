/*
 * Keeps the host instances of the browser tabs within a count limit and a memory budget. create
 * starts an instance, closes the least recently used sessions until the new one fits, and files it
 * under a random id; find looks it up and marks it as used. A session's charge is taken from the
 * shared MemoryBudget and given back when dropOldest removes it, which also records the reason for
 * later lookups. Sessions' mutex is taken before the budget's, and the budget's methods call
 * nothing of Sessions, so the two cannot deadlock.
 */
#include "sessions.h"
#include "minihost/cut_off.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <unistd.h>

namespace obs::preview {

using minihost::Image;
using minihost::Result;
using minihost::Status;

namespace {

// Two 64-bit draws of 16 hex digits each fill 32 characters, and the 33rd holds the terminator.
// The lock is needed because all callers share one generator.
std::string newSessionId() {
    static std::mutex mu;
    static std::random_device device;
    static std::mt19937_64 gen(device());
    std::lock_guard lock(mu);
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                  static_cast<unsigned long long>(gen()));
    return text;
}

// Steady clock, so that setting the system time cannot change which session counts as oldest.
int64_t nowTicks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

uint64_t MemoryBudget::available() const {
    std::lock_guard lock(mu_);
    return used_ >= total_ ? 0 : total_ - used_;
}

bool MemoryBudget::reserve(uint64_t bytes) {
    std::lock_guard lock(mu_);
    // Subtracts because used_ + bytes could wrap round; the first test keeps the subtraction from
    // wrapping once take has gone past the total.
    if (used_ > total_ || bytes > total_ - used_) {
        return false;
    }
    used_ += bytes;
    return true;
}

void MemoryBudget::release(uint64_t bytes) {
    std::lock_guard lock(mu_);
    // Clamped, since an unsigned used_ taken below zero would wrap to a huge figure and leave no
    // budget.
    used_ -= std::min(used_, bytes);
}

void MemoryBudget::take(uint64_t bytes) {
    std::lock_guard lock(mu_);
    used_ += bytes;
}

uint64_t defaultMemoryBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for what it cannot tell, and 2 GiB stands in then. Otherwise 4194304 pages
    // of 4096 bytes, 16 GiB, give 8 GiB.
    if (pages <= 0 || pageSize <= 0) {
        return uint64_t(2) << 30;
    }
    return uint64_t(pages) * uint64_t(pageSize) / 2;
}

uint64_t sessionCost(const Image& layer, bool ownLayer) {
    // Four bytes a pixel: 1920 x 1080 makes 8294400, so a session on the shared layer costs
    // 19353600 bytes and one with its own layer 27648000.
    const uint64_t bytes = uint64_t(layer.width()) * uint64_t(layer.height()) * 4u;
    // A render's output and the host's buffers are about the layer's size again; the scaled
    // copies a third of it.
    return bytes * 2 + bytes / 3 + (ownLayer ? bytes : 0);
}

Result<minihost::InstancePtr> startInstance(const minihost::LibraryPtr& library, int threads) {
    minihost::InstanceOptions o;
    o.threads = threads;
    auto inst = minihost::Instance::create(library, o);
    if (!inst) {
        return inst.status();
    }
    Status s = (*inst)->start();
    if (!s.ok()) {
        return s;
    }
    return std::move(*inst);
}

Sessions::Sessions(minihost::LibraryPtr library, std::shared_ptr<const Image> layer, int threads,
                   size_t maxSessions, MemoryBudget& budget)
    : library_(std::move(library)), layer_(std::move(layer)), threads_(threads),
      maxSessions_(std::max<size_t>(maxSessions, 1)), budget_(budget) {}

void ClosedSessions::add(const std::string& id, std::string why) {
    // An id closed again moves to the newest place; if it stood in order_ twice, the older entry
    // would later evict the newer record.
    if (closed_.count(id) != 0) {
        order_.erase(std::find(order_.begin(), order_.end(), id));
    }
    if (order_.size() >= capacity_) {
        closed_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(id);
    closed_[id] = {std::move(why), std::chrono::steady_clock::now()};
}

std::optional<ClosedSessions::Closed> ClosedSessions::find(const std::string& id) const {
    auto it = closed_.find(id);
    return it == closed_.end() ? std::nullopt : std::optional<Closed>(it->second);
}

void Sessions::dropOldest(const Session* keep, Why why) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.get() != keep &&
            (oldest == sessions_.end() || it->second->lastUse < oldest->second->lastUse)) {
            oldest = it;
        }
    }
    if (oldest == sessions_.end()) {
        return;
    }
    // The charge is zeroed with the release so that the same bytes are not given back twice.
    budget_.release(oldest->second->charged);
    oldest->second->charged = 0;
    closed_.add(oldest->first,
                why == Why::Count
                    ? "closed to make room for newer ones (the preview keeps " +
                          std::to_string(maxSessions_) + " sessions)"
                    : "closed to make room within the preview's memory budget of " +
                          std::to_string(budget_.total() >> 20) +
                          " MB (start it with a larger --memory-budget to keep more tabs)");
    sessions_.erase(oldest); // requests still running keep their session alive
}

void Sessions::makeRoom(uint64_t bytes, const Session* keep) {
    std::lock_guard lock(mu_);
    // Closing tabs that cannot free enough would lose them for nothing: what asked is refused.
    uint64_t freeable = 0;
    for (const auto& [id, session] : sessions_) {
        freeable += session.get() == keep ? 0 : session->charged;
    }
    // With 100 MB asked, 30 available and 50 freeable, nothing is closed.
    if (budget_.available() + freeable < bytes) {
        return;
    }
    // The bound is 1 when `keep` is in the map and 0 otherwise, so the loop ends where dropOldest
    // would find nothing to remove.
    while (budget_.available() < bytes &&
           sessions_.size() > (keep != nullptr && sessions_.count(keep->id) ? 1u : 0u)) {
        dropOldest(keep, Why::Budget);
    }
}

void Sessions::recharge(Session& s, uint64_t bytes) {
    std::lock_guard lock(mu_);
    budget_.release(s.charged);
    // take cannot refuse, so this may carry the budget past its total; makeRoom is what frees
    // space beforehand.
    budget_.take(bytes);
    s.charged = bytes;
}

Result<std::shared_ptr<Session>> Sessions::create() {
    // Started before the lock is taken, so a slow start holds up no lookup, and a failed one has
    // closed no session.
    auto inst = startInstance(library_, threads_);
    if (!inst) {
        return inst.status();
    }
    auto s = std::make_shared<Session>();
    s->id = newSessionId();
    s->instance = std::move(*inst);
    s->layer = layer_;
    s->instance->params().setLayerSize(layer_->width(), layer_->height());
    s->lastUse = nowTicks();

    const uint64_t cost = sessionCost(*layer_, false);
    std::lock_guard lock(mu_);
    while (!sessions_.empty() && (sessions_.size() >= maxSessions_ || budget_.available() < cost)) {
        // The count is tested first, so when both limits are hit the session is recorded as closed
        // for the count.
        dropOldest(nullptr, sessions_.size() >= maxSessions_ ? Why::Count : Why::Budget);
    }
    // Can still fail after the loop: it also ends when no sessions are left, and the budget has
    // its own lock, so others may take from it meanwhile.
    if (!budget_.reserve(cost)) {
        return Status::error(ErrOutOfMemory,
                             "a session needs " + std::to_string(cost >> 20) +
                                 " MB and the preview's memory budget is " +
                                 std::to_string(budget_.total() >> 20) +
                                 " MB: start the preview with a larger --memory-budget");
    }
    s->charged = cost;
    sessions_.emplace(s->id, s);
    return s;
}

std::shared_ptr<Session> Sessions::find(const std::string& id,
                                        std::optional<ClosedSessions::Closed>* closed) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        if (closed != nullptr) {
            *closed = closed_.find(id);
        }
        return nullptr;
    }
    it->second->lastUse = nowTicks();
    return it->second;
}

// The pointer leads to s.layer or into s.scaled. Adding another factor can move the cached images
// and a new layer replaces them, so finish with it before either happens.
const Image* layerAtScale(Session& s, int factor) {
    if (factor == 1) {
        return s.layer.get();
    }
    for (const ScaledLayer& sl : s.scaled) {
        if (sl.factor == factor) {
            return &sl.image;
        }
    }
    const Rational r{1, uint32_t(factor)};
    auto img = minihost::scaleLayer(*s.layer, {r, r});
    if (!img) {
        return nullptr;
    }
    s.scaled.push_back({factor, std::move(*img)});
    return &s.scaled.back().image;
}

bool shadowAtEdge(Session& s, const Image& out, int factor, int originX, int originY) {
    // With Shadow Only the layer is not in the output: its pixels at the border are no shadow.
    const auto shadowOnly = s.instance->params().find("Shadow Only");
    // A checkbox that is missing or cannot be read counts as the layer being shown.
    const bool layerShown =
        !shadowOnly || !s.instance->params().checkbox(shadowOnly->index).value_or(false);
    // The layer is null under Shadow Only, and also when its scaled copy cannot be made.
    return minihost::shadowCutOff(out, layerShown ? layerAtScale(s, factor) : nullptr, originX,
                                  originY);
}

} // namespace obs::preview

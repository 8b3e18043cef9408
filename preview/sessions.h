// The preview's sessions: one for each browser tab, with its own host instance, parameter values
// and layer, so that several tabs never disturb each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "imageio/imageio.h"
#include "minihost/host.h"

namespace obs::preview {

// An instance of the effect with GlobalSetup and ParamsSetup done.
minihost::Result<minihost::InstancePtr> startInstance(const minihost::LibraryPtr& library,
                                                      int threads);

// The same layer at a render's scale, as the host resamples it, for the cut-off test.
struct ScaledLayer {
    int factor = 1;
    minihost::Image image;
};

// Bytes of images the preview may hold at once: the sessions' layers and renders, and uploads
// while they decode. Many tabs or large uploads would otherwise exceed the machine together.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t total) : total_(total) {}
    uint64_t total() const { return total_; }
    uint64_t available() const;
    bool reserve(uint64_t bytes); // false, and nothing taken, when they do not fit
    void release(uint64_t bytes);
    void take(uint64_t bytes); // even beyond the total: memory already held

private:
    const uint64_t total_;
    mutable std::mutex mu_;
    uint64_t used_ = 0;
};

// Half the machine's memory: the rest is left to the browser and everything else.
uint64_t defaultMemoryBudget();

// What a session holds for a layer of these pixels: its render buffers and scaled copies, and
// the layer itself when it is the session's own.
uint64_t sessionCost(const minihost::Image& layer, bool ownLayer);

// The file a session's layer came from: the start-up input, or an upload by its name.
struct SessionInput {
    std::string name;
    bool uploaded = false;
    imageio::Depth depth = imageio::Depth::Uint8;
    std::shared_ptr<const imageio::Metadata> metadata;
};

struct Session {
    std::string id;
    SessionInput input;
    std::string inputStem; // the name without folder and extension, for the files it saves
    int64_t frame = 0;     // the timeline's current frame
    std::map<int32_t, std::map<int64_t, minihost::ParamValue>> keys; // index -> frame -> value
    uint64_t charged = 0; // bytes of the budget held for it (under Sessions' mutex)
    minihost::InstancePtr instance;
    std::shared_ptr<const minihost::Image> layer;
    std::vector<ScaledLayer> scaled; // cache, cleared with a new layer

    std::mutex mu; // the instance's parameters, the layer and every render of this session

    std::mutex tokenMu; // epoch, latestSeq and current
    int64_t epoch = 0;
    int64_t latestSeq = -1;
    std::shared_ptr<std::atomic<bool>> current; // interrupt flag of the newest render

    std::atomic<int64_t> lastUse{0};
};

// Why the newest `capacity` closed sessions went, and when, for the pages that still ask by them.
// Not locked: Sessions holds it under its own mutex.
class ClosedSessions {
public:
    struct Closed {
        std::string why; // "closed to make room for newer ones (...)"
        std::chrono::steady_clock::time_point when;
    };
    explicit ClosedSessions(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
    void add(const std::string& id, std::string why);
    std::optional<Closed> find(const std::string& id) const;

private:
    size_t capacity_;
    std::deque<std::string> order_; // oldest first
    std::unordered_map<std::string, Closed> closed_;
};

class Sessions {
public:
    // Every new session starts with `layer`; beyond `maxSessions` the least recently used one
    // goes.
    Sessions(minihost::LibraryPtr library, std::shared_ptr<const minihost::Image> layer,
             int threads, size_t maxSessions, MemoryBudget& budget);

    // Fails when the effect does not start or the budget cannot hold another session.
    minihost::Result<std::shared_ptr<Session>> create();
    // Null when no session has this id, with `closed` set to why and when, when it is one of the
    // last kRemembered closed; a session found counts as used now.
    std::shared_ptr<Session> find(const std::string& id,
                                  std::optional<ClosedSessions::Closed>* closed = nullptr);
    static constexpr size_t kRemembered = 1024;
    // Closes the least recently used sessions other than `keep` until `bytes` are available.
    void makeRoom(uint64_t bytes, const Session* keep);
    // The session now holds `bytes` of the budget instead of what it held.
    void recharge(Session& s, uint64_t bytes);
    MemoryBudget& budget() { return budget_; }

private:
    minihost::LibraryPtr library_;
    std::shared_ptr<const minihost::Image> layer_;
    int threads_ = 0;
    size_t maxSessions_ = 1;
    MemoryBudget& budget_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    ClosedSessions closed_{kRemembered};

    enum class Why { Count, Budget };
    void dropOldest(const Session* keep, Why why); // with mu_ held
};

// The session's layer at 1/factor, as the host resamples it for a render (cached); null when it
// cannot be made. Call with the session's mutex held.
const minihost::Image* layerAtScale(Session& s, int factor);
// Whether the shadow of a render at 1/factor reaches the output's border (is cut off there).
bool shadowAtEdge(Session& s, const minihost::Image& out, int factor, int originX, int originY);

} // namespace obs::preview

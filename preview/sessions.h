// The preview's sessions: one for each browser tab, with its own host instance, parameter values
// and layer, so that several tabs never disturb each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

struct Session {
    std::string id;
    minihost::InstancePtr instance;
    std::shared_ptr<const minihost::Image> layer;
    std::vector<ScaledLayer> scaled; // cache, cleared with a new layer

    std::mutex mu; // the instance's parameters, the layer and every render of this session

    std::mutex tokenMu; // latestSeq and current
    int64_t latestSeq = -1;
    std::shared_ptr<std::atomic<bool>> current; // interrupt flag of the newest render

    std::atomic<int64_t> lastUse{0};
};

class Sessions {
public:
    // Every new session starts with `layer`; beyond `maxSessions` the least recently used one
    // goes.
    Sessions(minihost::LibraryPtr library, std::shared_ptr<const minihost::Image> layer,
             int threads, size_t maxSessions);

    // Fails when the effect does not start.
    minihost::Result<std::shared_ptr<Session>> create();
    // Null when no session has this id; a session found counts as used now.
    std::shared_ptr<Session> find(const std::string& id);

private:
    minihost::LibraryPtr library_;
    std::shared_ptr<const minihost::Image> layer_;
    int threads_ = 0;
    size_t maxSessions_ = 1;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// The session's layer at 1/factor, as the host resamples it for a render (cached); null when it
// cannot be made. Call with the session's mutex held.
const minihost::Image* layerAtScale(Session& s, int factor);
// Whether the shadow of a render at 1/factor reaches the output's border (is cut off there).
bool shadowAtEdge(Session& s, const minihost::Image& out, int factor, int originX, int originY);

} // namespace obs::preview

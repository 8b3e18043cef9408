// The timeline's requests: the current frame, keys per parameter, and the layer of each frame.
#include <algorithm>

#include "cli/options.h"
#include "imageio/imageio.h"
#include "replies.h"
#include "server_impl.h"
#include "timeline.h"

namespace obs::preview {

using minihost::Image;
using minihost::ParamInfo;
using minihost::Result;
using minihost::Status;

namespace {

// Parses without exceptions: the false argument makes bad JSON come back as a discarded value.
// Arrays, numbers and strings are refused too, since callers look fields up by name. On nullopt
// the 400 is already written, so the caller must only return.
std::optional<json> jsonBody(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendError(res, 400, "the request body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// Accepts only JSON integers: 12 passes, while 12.0, "12" and a missing field give nullopt. It
// sends no reply, so each caller words its own error.
std::optional<int64_t> wholeNumber(const json& body, const char* name) {
    if (!body.contains(name) || !body[name].is_number_integer()) {
        return std::nullopt;
    }
    return body[name].get<int64_t>();
}

} // namespace

// Looks in the cache first, then reads the file. framesMu is let go during the read, so a slow
// file does not hold up lookups of other frames.
Result<std::shared_ptr<const Image>> Server::Impl::frameLayer(int64_t frame) {
    {
        std::lock_guard lock(framesMu);
        for (auto it = frameCache.begin(); it != frameCache.end(); ++it) {
            if (it->first == frame) {
                // Moves the hit to the front, keeping the list in order of last use. splice
                // relinks the node without copying it, so `it` stays valid for the return.
                frameCache.splice(frameCache.begin(), frameCache, it);
                return it->second;
            }
        }
    }
    const auto& seq = options.sequence;
    auto file =
        std::find_if(seq.begin(), seq.end(), [&](const FrameFile& f) { return f.frame == frame; });
    // Sequences may have gaps: with files for 1, 2 and 4, asking for 3 ends here.
    if (file == seq.end()) {
        return Status::error(ErrBadCallbackParam,
                             "frame " + std::to_string(frame) + " is not in the sequence");
    }
    auto layer = imageio::readImage(file->path);
    if (!layer) {
        return layer.status();
    }
    auto shared = std::make_shared<const Image>(std::move(layer->image));
    std::lock_guard lock(framesMu);
    frameCache.emplace_front(frame, shared);
    // The new entry is at the front, so the one dropped is the least recently used. Sessions still
    // showing that image keep it alive through their shared_ptr.
    if (frameCache.size() > kFramesKept) {
        frameCache.pop_back();
    }
    return shared;
}

// Call with s.mu held, as both handlers do. A frame that cannot be loaded returns before anything
// in the session changes. Without a sequence, or with an uploaded layer, the layer stays and only
// the keyed values follow the frame.
std::optional<HttpError> Server::Impl::goToFrame(Session& s, int64_t frame) {
    if (!options.sequence.empty() && !s.input.uploaded) {
        auto layer = frameLayer(frame);
        if (!layer) {
            return HttpError{422, layer.status().message};
        }
        // Compares pointers, not pixels: a cached frame that is already shown keeps its scaled
        // copies.
        if (*layer != s.layer) {
            s.layer = *layer;
            s.scaled.clear();
            s.instance->params().setLayerSize(s.layer->width(), s.layer->height());
        }
    }
    s.frame = frame;
    // Runs after the layer is swapped, because valueAt is given the new layer's size. Parameters
    // without keys keep the value they have.
    for (const auto& [index, keys] : s.keys) {
        const std::optional<ParamInfo> info = s.instance->params().find(index);
        if (info && !keys.empty()) {
            s.instance->setParam(index,
                                 valueAt(*info, keys, frame, s.layer->width(), s.layer->height()));
        }
    }
    return std::nullopt;
}

// The sequence, the current frame and the keys: by parameter the frames keyed, the keyframe
// list as `render` takes it, and for a point the path it takes over the frames.
json Server::Impl::timelineState(Session& s) const {
    json frames = json::array();
    for (const FrameFile& f : options.sequence) {
        frames.push_back(f.frame);
    }
    json keys = json::object();
    const int32_t w = s.layer->width(), h = s.layer->height();
    for (const auto& [index, track] : s.keys) {
        const std::optional<ParamInfo> info = s.instance->params().find(index);
        if (!info || track.empty()) {
            continue;
        }
        json at = json::array();
        for (const auto& [frame, v] : track) {
            at.push_back(frame);
        }
        json entry = {{"frames", at}, {"text", keysText(*info, track, w, h, false)}};
        if (info->type == ParamTypePoint) {
            json path = json::array();
            // Samples every frame of the sequence, not just the keyed ones: keys at 1 and 240 over
            // frames 1 to 240 give 240 entries of [frame, x, y]. Without a sequence the path is
            // empty.
            for (const FrameFile& f : options.sequence) {
                const auto p = std::get<minihost::PointValue>(valueAt(*info, track, f.frame, w, h));
                path.push_back({f.frame, p.x, p.y});
            }
            entry["path"] = path;
        }
        keys[std::to_string(index)] = entry;
    }
    return {{"frames", frames}, {"rate", options.frameRate}, {"frame", s.frame}, {"keys", keys}};
}

std::optional<std::pair<std::shared_ptr<Session>, json>>
Server::Impl::sessionAndBody(const httplib::Request& req, httplib::Response& res) {
    HttpError err;
    // The session is checked before the body, so a request failing both gets the session's error.
    // Either failure has already been answered when nullopt is returned.
    auto s = findSession(req, err);
    if (!s) {
        sendError(res, err.status, err.message);
        return std::nullopt;
    }
    auto body = jsonBody(req, res);
    if (!body) {
        return std::nullopt;
    }
    return std::pair{std::move(s), std::move(*body)};
}

void Server::Impl::handleFrame(const httplib::Request& req, httplib::Response& res) {
    auto asked = sessionAndBody(req, res);
    if (!asked) {
        return;
    }
    std::shared_ptr<Session>& s = asked->first;
    const json& body = asked->second;
    const auto frame = wholeNumber(body, "frame");
    if (!frame) {
        return sendError(res, 400, "frame must be a whole number");
    }
    // Held until the reply is built, so the state sent is the one this request produced.
    std::lock_guard lock(s->mu);
    if (auto e = goToFrame(*s, *frame)) {
        return sendError(res, e->status, e->message);
    }
    sendJson(res, state(*s));
}

// {index, frame, action}: "set" keys the parameter's value now at the frame, "remove" takes the
// key away, "move" moves it to `to`.
void Server::Impl::handleKeys(const httplib::Request& req, httplib::Response& res) {
    auto asked = sessionAndBody(req, res);
    if (!asked) {
        return;
    }
    std::shared_ptr<Session>& s = asked->first;
    const json& body = asked->second;
    const auto index = wholeNumber(body, "index");
    const auto frame = wholeNumber(body, "frame");
    const std::string action = body.value("action", "");
    std::lock_guard lock(s->mu);
    const std::optional<ParamInfo> info =
        index ? s->instance->params().find(int32_t(*index)) : std::nullopt;
    if (!info || info->type == ParamTypeLayer || !frame) {
        return sendError(res, 400, "keys need a parameter's index and a frame");
    }
    // Creates an empty track for a parameter without keys; the loops over keys skip empty tracks.
    auto& track = s->keys[info->index];
    if (action == "set") {
        // Takes the value the instance holds now, replacing a key already at that frame.
        track[*frame] = info->value;
    } else if (action == "remove") {
        track.erase(*frame);
    } else if (action == "move") {
        const auto to = wholeNumber(body, "to");
        auto it = track.find(*frame);
        if (!to || it == track.end()) {
            return sendError(res, 400, "move needs a key at frame and the frame to move it to");
        }
        // Copied first, since erase invalidates `it`. Erasing before inserting also lets a key
        // move to its own frame. A key already at `to` is overwritten: moving 1 to 50 with keys at
        // both leaves one key at 50, with the value from 1.
        const minihost::ParamValue v = it->second;
        track.erase(it);
        track[*to] = v;
    } else {
        return sendError(res, 400, "action must be \"set\", \"remove\" or \"move\"");
    }
    if (track.empty()) {
        s->keys.erase(info->index);
    }
    // Goes to the same frame again so the instance takes the values of the edited track before the
    // state is sent.
    if (auto e = goToFrame(*s, s->frame)) {
        return sendError(res, e->status, e->message);
    }
    sendJson(res, state(*s));
}

} // namespace obs::preview

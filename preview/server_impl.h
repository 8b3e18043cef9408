// The server's state, shared by its setup (server.cpp) and its request handlers (handlers.cpp).
#pragma once

#include <httplib.h>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "connections.h"
#include "decoders.h"
#include "json_codec.h"
#include "preview/server.h"
#include "sessions.h"

namespace obs::preview {

// An answer other than 200: the HTTP status and the message of its JSON body.
struct HttpError {
    int status = 400;
    std::string message;
};

struct RenderAsk; // what a page asks of a render
struct Rendered;  // a render, and what the page is told of it

struct Server::Impl {
    explicit Impl(ServerOptions o);
    ServerOptions options;
    int boundPort = 0; // set by bind(), before any request is served
    minihost::LibraryPtr library;
    Gate http;
    std::unique_ptr<Decoders> decoders;

    std::mutex aboutMu;
    minihost::InstancePtr aboutInstance;

    // Every render and export running or waiting has its interrupt flag here, so that stopping
    // the server interrupts them all at once.
    std::atomic<bool> stopping{false};
    std::mutex flagsMu;
    std::set<std::shared_ptr<std::atomic<bool>>> flags;
    class Watched; // a flag in `flags` for as long as it lives
    void interruptAll();

    std::unique_ptr<MemoryBudget> budget;
    std::unique_ptr<Sessions> sessions;

    void routes();
    bool fromThisMachinesPage(const httplib::Request& req) const;
    std::shared_ptr<Session> createSession(HttpError& err);
    std::shared_ptr<Session> findSession(const httplib::Request& req, HttpError& err);
    json state(Session& s) const;
    // `values`: {index, value} (as the state gives values) or {index, text} (as typed, read as
    // the command line reads it; readings worth echoing go to `notes`, by index).
    std::optional<HttpError> applyValues(Session& s, const json& values, json* notes = nullptr);

    // The sequence's frames as layers, the most recently used few kept.
    std::mutex framesMu;
    std::list<std::pair<int64_t, std::shared_ptr<const minihost::Image>>> frameCache;
    static constexpr size_t kFramesKept = 12;
    minihost::Result<std::shared_ptr<const minihost::Image>> frameLayer(int64_t frame);
    // The session at `frame`: its layer (unless one was uploaded) and its keyed values there.
    std::optional<HttpError> goToFrame(Session& s, int64_t frame);
    json timelineState(Session& s) const;
    // The session a timeline request names and its JSON object body; none once a refusal is sent.
    std::optional<std::pair<std::shared_ptr<Session>, json>>
    sessionAndBody(const httplib::Request& req, httplib::Response& res);
    void handleFrame(const httplib::Request& req, httplib::Response& res);
    void handleKeys(const httplib::Request& req, httplib::Response& res);

    void handlePreset(const httplib::Request& req, httplib::Response& res);
    void handleRender(const httplib::Request& req, httplib::Response& res);
    // The frame and values a render's body names, set before it renders.
    std::optional<HttpError> goToAsked(Session& s, const json& body);
    // A render that is the session's newest, under the session's lock; none once a refusal is
    // sent.
    std::optional<Rendered> renderClaimed(Session& s, const json& body, const RenderAsk& ask,
                                          std::atomic<bool>& token, httplib::Response& res);
    void handleExport(const httplib::Request& req, httplib::Response& res);
    void handleSource(const httplib::Request& req, httplib::Response& res);
    std::optional<HttpError> bodyRefused(const httplib::Request& req) const;
    void handleLayer(const httplib::Request& req, httplib::Response& res);
    void handleParams(const httplib::Request& req, httplib::Response& res);
};

class Server::Impl::Watched {
public:
    Watched(Impl& impl, std::shared_ptr<std::atomic<bool>> flag) : impl_(impl), flag_(flag) {
        std::lock_guard lock(impl_.flagsMu);
        impl_.flags.insert(flag_);
        if (impl_.stopping) {
            flag_->store(true);
        }
    }
    ~Watched() {
        std::lock_guard lock(impl_.flagsMu);
        impl_.flags.erase(flag_);
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

private:
    Impl& impl_;
    std::shared_ptr<std::atomic<bool>> flag_;
};

} // namespace obs::preview

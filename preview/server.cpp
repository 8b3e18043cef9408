/*
 * Sets up the preview's HTTP server and takes it through its life. create() gathers what the
 * requests share (library, memory budget, sessions, a separate about instance, decoders and
 * routes) and hands out a Server only when all of it is ready. The caller then calls bind(), which
 * reports the real port, and run(), which listens on that bound socket, so bind() must succeed
 * first. stop() interrupts renders before it shuts down the decoders and the listener, and the
 * destructor calls it too.
 */
#include "preview/server.h"

#include <sys/socket.h>

#include <memory>
#include <string>

#include "server_impl.h"

namespace obs::preview {

using minihost::Image;
using minihost::Result;
using minihost::Status;

namespace {

GateOptions gateOptions(const ServerOptions& o) {
    GateOptions g;
    g.lightWorkers = o.pageWorkers;
    g.renderWorkers = o.renderWorkers;
    g.uploadWorkers = o.decoders;
    g.queue = o.renderQueue;
    g.perAddress = o.connectionsPerAddress;
    g.total = o.connections;
    g.requestSeconds = o.requestSeconds;
    g.idleSeconds = o.idleSeconds;
    return g;
}

} // namespace

// `options` is declared before `http` in Impl, so gateOptions reads the member that has just been
// filled, not the moved-from argument.
Server::Impl::Impl(ServerOptions o) : options(std::move(o)), http(gateOptions(options)) {}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
    stop();
}

Result<std::unique_ptr<Server>> Server::create(ServerOptions options, Image layer) {
    auto impl = std::make_unique<Impl>(std::move(options));
    if (layer.empty()) {
        return Status::error(ErrBadCallbackParam, "no layer image");
    }
    auto lib = minihost::Library::open(impl->options.effectPath);
    if (!lib) {
        return lib.status();
    }
    impl->library = *lib;
    impl->budget = std::make_unique<MemoryBudget>(impl->options.memoryBudgetBytes != 0
                                                      ? impl->options.memoryBudgetBytes
                                                      : defaultMemoryBudget());
    // Charged with take(), not reserve(), because the layer is already in memory and counts even
    // beyond the total. It must come before the layer is moved away below. A 1920 x 1080 layer
    // adds 1920 * 1080 * 4 = 8,294,400 bytes.
    impl->budget->take(uint64_t(layer.width()) * uint64_t(layer.height()) * 4u);
    impl->sessions =
        std::make_unique<Sessions>(impl->library, std::make_shared<const Image>(std::move(layer)),
                                   impl->options.threads, impl->options.maxSessions, *impl->budget);
    // Started now so that an effect that cannot start makes create() fail.
    auto about = startInstance(impl->library, impl->options.threads);
    if (!about) {
        return about.status();
    }
    impl->aboutInstance = std::move(*about);
    impl->http.set_payload_max_length(impl->options.maxUploadBytes);
    // cpp-httplib sets SO_REUSEPORT as well, which lets a second server bind a port in use and
    // take a share of its connections: only SO_REUSEADDR, for a port left in TIME_WAIT.
    impl->http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    impl->decoders = std::make_unique<Decoders>(
        impl->options.decoderPath.empty() ? decoderBesideThisProgram() : impl->options.decoderPath,
        impl->options.decoders, impl->options.decodeSeconds);
    if (impl->options.prestartDecoder) {
        impl->decoders->prestart();
    }
    impl->routes();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<int> Server::bind() {
    // Port 0 lets the system choose one. Both branches end in the port or a negative number, so
    // one test below covers both.
    const int port =
        impl_->options.port == 0
            ? impl_->http.bind_to_any_port(impl_->options.bindAddress)
            : (impl_->http.bind_to_port(impl_->options.bindAddress, impl_->options.port)
                   ? impl_->options.port
                   : -1);
    if (port < 0) {
        return Status::error(ErrBadCallbackParam, "cannot listen on " + impl_->options.bindAddress +
                                                      " port " +
                                                      std::to_string(impl_->options.port) +
                                                      ": the port is in use or not allowed");
    }
    impl_->boundPort = port;
    impl_->http.widenBacklog();
    return port;
}

void Server::run() {
    impl_->http.listen_after_bind();
}

void Server::stop() {
    if (impl_) {
        impl_->interruptAll();
        impl_->decoders->stop();
        impl_->http.stop();
        impl_->http.shutdown();
    }
}

void Server::Impl::interruptAll() {
    // Watched registers under the same mutex. A render that registered earlier is in `flags` and
    // is interrupted here; one that comes later sees `stopping` and sets its own flag, so none
    // slips between.
    std::lock_guard lock(flagsMu);
    stopping = true;
    for (const auto& f : flags) {
        f->store(true);
    }
}

} // namespace obs::preview

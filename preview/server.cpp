#include "preview/server.h"

#include <memory>
#include <string>

#include "server_impl.h"

namespace obs::preview {

using minihost::Image;
using minihost::Result;
using minihost::Status;

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
    stop();
}

Result<std::unique_ptr<Server>> Server::create(ServerOptions options, Image layer) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (layer.empty()) {
        return Status::error(ErrBadCallbackParam, "no layer image");
    }
    auto lib = minihost::Library::open(impl->options.effectPath);
    if (!lib) {
        return lib.status();
    }
    impl->library = *lib;
    impl->sessions =
        std::make_unique<Sessions>(impl->library, std::make_shared<const Image>(std::move(layer)),
                                   impl->options.threads, impl->options.maxSessions);
    auto about = startInstance(impl->library, impl->options.threads);
    if (!about) {
        return about.status();
    }
    impl->aboutInstance = std::move(*about);
    impl->http.set_payload_max_length(impl->options.maxUploadBytes);
    impl->routes();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<int> Server::bind() {
    const int port =
        impl_->options.port == 0
            ? impl_->http.bind_to_any_port(impl_->options.bindAddress)
            : (impl_->http.bind_to_port(impl_->options.bindAddress, impl_->options.port)
                   ? impl_->options.port
                   : -1);
    if (port < 0) {
        return Status::error(ErrBadCallbackParam, "cannot listen on " + impl_->options.bindAddress +
                                                      " port " +
                                                      std::to_string(impl_->options.port));
    }
    impl_->boundPort = port;
    return port;
}

void Server::run() {
    impl_->http.listen_after_bind();
}

void Server::stop() {
    if (impl_) {
        impl_->http.stop();
    }
}

} // namespace obs::preview

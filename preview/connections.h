// The preview's connections, between cpp-httplib's accept loop and its request handling.
//
// cpp-httplib gives each connection a worker thread for as long as it is open, so clients that
// trickle a byte at a time hold every worker, and its read timeout is per recv, which one byte a
// second renews. Here one thread polls every connection that is between requests and reads each
// request's headers (and a body of up to kPrereadBody) as it comes, under a deadline for the whole
// request; only a complete request goes to a worker. Slow clients then cost a socket each, never
// a worker; each address may hold at most `perAddress` connections. Renders and exports, and
// uploads, go to pools of their own with bounded queues, so the page and small requests never
// wait behind them, nor previews behind an upload its decoder takes long over.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace obs::preview {

struct GateOptions {
    size_t lightWorkers = 4;  // the page, parameters, sessions, the about text
    size_t renderWorkers = 2; // renders and exports running at once
    size_t uploadWorkers = 2; // uploads, each waiting for its decoder process
    size_t queue = 16;        // renders or uploads waiting: more are answered 503 at once
    size_t perAddress = 128;  // open connections of one client address
    // Open connections in all, each holding up to 1 MiB of a request read ahead.
    size_t total = 512;
    double requestSeconds = 10; // from a request's first byte to the end of its body
    double idleSeconds = 5;     // a kept-alive connection's wait for its next request
    double writeSeconds = 10;   // a response's write without progress
};

class Gate : public httplib::Server {
public:
    explicit Gate(GateOptions options);
    ~Gate() override;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // cpp-httplib listens with a backlog of 5: a burst of connections beyond that loses its
    // SYNs, and each lost one waits a second or more for its retry. Call after binding.
    void widenBacklog();

    // Closes every connection and stops the workers once their requests return; queued ones
    // are dropped. Call after httplib::Server::stop().
    void shutdown();

    // Raised when the client of the request this worker thread serves hangs up (or now, when it
    // has already). The flag is held weakly: a request that has finished leaves nothing behind.
    static void raiseOnHangup(const std::shared_ptr<std::atomic<bool>>& flag);

    struct Impl;

private:
    bool process_and_close_socket(socket_t sock) override;
    std::unique_ptr<Impl> impl_;
};

} // namespace obs::preview

// The preview's web server: the effect's controls and renders over HTTP for a page in the
// browser. Each browser tab opens a session of its own (its own host instance, parameter values
// and layer), so several tabs never disturb each other.
//
// Coordinates: point values travel in layer pixels at full resolution; render responses give
// the output's size and the layer's origin in pixels of the render scale.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "minihost/host.h"
#include "preview/sequence.h"

namespace obs::preview {

struct ServerOptions {
    std::string effectPath;
    std::string bindAddress = "127.0.0.1";
    // Names (or addresses) besides the loopback ones and the bound address that pages may reach
    // the server by, as in the Host header; --allow-host.
    std::vector<std::string> allowedHosts;
    int port = 0;    // 0: any free port
    int threads = 0; // render threads of each session's instance; 0: one per hardware thread
    size_t maxUploadBytes = size_t(64) << 20;
    size_t maxRequestBytes = size_t(1) << 20; // JSON bodies
    size_t maxSessions = 8;                   // the least recently used one goes beyond this
    // Bytes of images all sessions and uploads may hold together; 0: half the machine's memory.
    // Beyond it the least recently used sessions are closed, and an upload that cannot fit is
    // refused.
    uint64_t memoryBudgetBytes = 0;
    // Requests of the page, parameters and sessions served at once; renders and exports have
    // workers of their own, as uploads do (one for each decoder), and beyond renderQueue waiting
    // for either they are answered 503.
    size_t pageWorkers = 4;
    size_t renderWorkers = 2;
    size_t renderQueue = 16;
    // Open connections of one client address; a slow one costs a socket, not a worker, so this
    // is well above what a page opens and leaves the page served beside a hundred slow ones.
    size_t connectionsPerAddress = 128;
    // And in all, whatever the addresses: each may hold a request's first MiB read ahead.
    size_t connections = 512;
    double requestSeconds = 10; // a request's headers and body must come within this
    double idleSeconds = 5;     // a kept-alive connection without a next request is closed
    // Uploads are decoded in processes of this program, obscurandelle-decode (empty: the one
    // beside the running program), at most `decoders` at once, each stopped after
    // decodeSeconds.
    std::string decoderPath;
    size_t decoders = 2;
    double decodeSeconds = 20;
    bool prestartDecoder = false; // start one when the server starts: it takes ~0.3 s to load
    // Called with a preview render's sequence number (-1 for an export) and interrupt flag just
    // before it starts (tests hold a render here to see it superseded or abandoned).
    std::function<void(int64_t seq, const std::atomic<bool>& interrupt)> beforeRender;
    // The start-up layer's file as it was named (the input of the command line the page copies;
    // empty: "INPUT.png"), and what an export keeps of it as `render` would: its depth and
    // metadata, in the format of its extension.
    std::string inputPath;
    imageio::Depth inputDepth = imageio::Depth::Uint8;
    std::shared_ptr<const imageio::Metadata> inputMetadata;
    // A sequence (inputPath is its pattern): the frames on the timeline, the first of which is
    // the layer given to create(), and the rate they play at.
    std::vector<FrameFile> sequence;
    double frameRate = 24;
};

class Server {
public:
    // Loads the effect and checks that an instance starts; `layer` is every new session's layer.
    static minihost::Result<std::unique_ptr<Server>> create(ServerOptions options,
                                                            minihost::Image layer);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the address and port; the port actually bound, or an error.
    minihost::Result<int> bind();
    // Serves until stop(); call after bind().
    void run();
    void stop(); // from any thread

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The command `obscurandelle preview IN [--port N] [--bind ADDR] [--effect PATH] [--threads N]`.
// argv[0] is "preview".
int runPreview(int argc, char** argv, const std::string& defaultEffectPath);

} // namespace obs::preview

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "imageio/imageio.h"
#include "minihost/tool_args.h"
#include "preview/command.h"
#include "preview/sequence.h"
#include "preview/server.h"

namespace obs::preview {

namespace {

constexpr const char* kUsage =
    "usage: obscurandelle preview IN [--port N] [--bind ADDR] [--effect PATH] [--threads N]\n"
    "                             [--allow-host NAME]... [--memory-budget MB]\n"
    "\n"
    "Serves the effect's controls and a live viewer of IN to a web browser. IN may be a frame\n"
    "pattern as render takes it (shot.%04d.png, shot.#.png): its frames go on a timeline.\n"
    "  --port N       port to listen on (default 8080; 0 picks a free one)\n"
    "  --bind ADDR    address to listen on (default 127.0.0.1, this machine only)\n"
    "  --allow-host NAME  a name or address other machines' browsers reach this one by\n"
    "                 (repeatable); pages by any other name are refused\n"
    "  --effect PATH  the effect library (default: OBSCURANDELLE_EFFECT, else the built one)\n"
    "  --threads N    render threads (default: one per hardware thread)\n"
    "  --memory-budget MB  memory for all tabs' layers and renders together (default: half of\n"
    "                 this machine's memory); beyond it the least recently used tab is closed\n";

int usageError(const std::string& what) {
    std::fprintf(stderr, "obscurandelle: %s\n%s", what.c_str(), kUsage);
    return 2;
}

bool parseInt(std::string_view text, int lo, int hi, int& out) {
    const auto v = minihost::parseInteger(text);
    if (!v || *v < lo || *v > hi) {
        return false;
    }
    out = int(*v);
    return true;
}

} // namespace

int runPreview(int argc, char** argv, const std::string& defaultEffectPath) {
    ServerOptions options;
    options.port = 8080;
    options.prestartDecoder = true;
    std::optional<std::string> chosenEffect;
    std::string input;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string_view name) -> const char* {
            if (i + 1 >= argc) {
                return nullptr;
            }
            (void)name;
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--port") {
            const char* v = value(arg);
            if (v == nullptr || !parseInt(v, 0, 65535, options.port)) {
                return usageError("--port: expected a port number 0 to 65535");
            }
        } else if (arg == "--bind") {
            const char* v = value(arg);
            if (v == nullptr || *v == 0) {
                return usageError("--bind: expected an address");
            }
            options.bindAddress = v;
        } else if (arg == "--allow-host") {
            const char* v = value(arg);
            // IPv6 addresses come without brackets, as --bind takes them.
            if (v == nullptr || *v == 0 ||
                std::string_view(v).find_first_of("/[] ") != std::string_view::npos) {
                return usageError("--allow-host: expected a host name or address, without a port");
            }
            options.allowedHosts.push_back(v);
        } else if (arg == "--effect") {
            const char* v = value(arg);
            if (v == nullptr || *v == 0) {
                return usageError("--effect: expected the path of the effect library");
            }
            chosenEffect = v;
        } else if (arg == "--threads") {
            const char* v = value(arg);
            if (v == nullptr || !parseInt(v, 1, 1024, options.threads)) {
                return usageError("--threads: expected a number of threads 1 to 1024");
            }
        } else if (arg == "--memory-budget") {
            const char* v = value(arg);
            int mb = 0;
            if (v == nullptr || !parseInt(v, 64, 1 << 30, mb)) {
                return usageError("--memory-budget: expected megabytes, 64 or more");
            }
            options.memoryBudgetBytes = uint64_t(mb) << 20;
        } else if (arg.starts_with("-") && arg != "-") {
            return usageError("unknown option " + std::string(arg));
        } else if (input.empty()) {
            input = arg;
        } else {
            return usageError("preview takes one input image");
        }
    }
    if (input.empty()) {
        return usageError("preview needs an input image");
    }
    options.effectPath = minihost::effectPath(chosenEffect, defaultEffectPath);

    // Ctrl-C, SIGTERM and SIGHUP are taken by this thread alone, so the server stops cleanly; the
    // threads started after the mask inherit it: the image library's (reading the input
    // starts them) and the server's.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // A frame pattern is a sequence on the timeline, its first frame the layer to start with.
    options.sequence = findFrames(input);
    const std::string first = options.sequence.empty() ? input : options.sequence.front().path;
    if (options.sequence.empty() && input.find_first_of("%#@") != std::string::npos &&
        !std::filesystem::exists(input)) {
        std::fprintf(stderr, "obscurandelle: %s: no frame of this pattern exists\n", input.c_str());
        return 3;
    }
    auto layer = imageio::readImage(first);
    if (!layer) {
        std::fprintf(stderr, "obscurandelle: %s\n", layer.status().message.c_str());
        return 3;
    }
    // Every connection is a descriptor, kept open while it is slow: as many as the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    options.inputPath = input;
    options.inputDepth = layer->depth;
    options.inputMetadata = layer->metadata;
    auto server = Server::create(options, std::move(layer->image));
    if (!server) {
        std::fprintf(stderr, "obscurandelle: %s\n", server.status().message.c_str());
        return 4;
    }
    auto port = (*server)->bind();
    if (!port) {
        std::fprintf(stderr, "obscurandelle: %s\n", port.status().message.c_str());
        return 3;
    }

    Server* srv = server->get();
    std::thread serving([srv] { srv->run(); });
    const std::string host = options.bindAddress.find(':') != std::string::npos
                                 ? "[" + options.bindAddress + "]"
                                 : options.bindAddress;
    std::printf("Preview at http://%s:%d/\n", host.c_str(), *port);
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    const int code = 128 + sig; // as a shell reports a process that signal ended
    // Renders and exports stop at their interrupt flag and the decoder processes are killed;
    // a worker still in an encode that does not look at its flag is not waited for beyond the
    // bound below. Nothing the preview holds lives outside its memory and its decoders, whose
    // pipes close with the process, so nothing is left behind.
    std::promise<void> stopped;
    auto done = stopped.get_future();
    std::thread stopping([&] {
        srv->stop();
        serving.join();
        stopped.set_value();
    });
    if (done.wait_for(std::chrono::milliseconds(1500)) != std::future_status::ready) {
        std::fflush(stdout);
        std::_Exit(code);
    }
    stopping.join();
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    return code;
}

} // namespace obs::preview

int RunPreviewCommand(int argc, char** argv) {
    return obs::preview::runPreview(argc, argv, OBS_DEFAULT_EFFECT);
}

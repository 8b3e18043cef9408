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
#include <variant>
#include <vector>

#include "imageio/imageio.h"
#include "preview/command.h"
#include "preview/sequence.h"
#include "preview/server.h"
#include "tools/exit.h"
#include "tools/option_table.h"
#include "tools/tool_args.h"

namespace obs::preview {

namespace {

constexpr const char* kUsageHead =
    "usage: obscurandelle preview IN [--port N] [--bind ADDR] [--effect PATH] [--threads N]\n"
    "                             [--allow-host NAME]... [--memory-budget MB]\n"
    "\n"
    "Serves the effect's controls and a live viewer of IN to a web browser. IN may be a frame\n"
    "pattern as render takes it (shot.%04d.png, shot.#.png): its frames go on a timeline.\n";

std::string usage();

int usageError(const std::string& what) {
    std::fprintf(stderr, "obscurandelle: %s\n%s", what.c_str(), usage().c_str());
    return tools::ExitUsage;
}

bool parseInt(std::string_view text, int lo, int hi, int& out) {
    const auto v = tools::parseInteger(text);
    if (!v || *v < lo || *v > hi) {
        return false;
    }
    out = int(*v);
    return true;
}

struct PreviewArgs {
    ServerOptions server;
    std::optional<std::string> effect;
    bool help = false;
};

using minihost::Status;

Status ok() {
    return Status::success();
}

// The preview's options, in the order its usage shows them.
constexpr tools::Option<PreviewArgs> kOptions[] = {
    {"--port", "N", "port to listen on (default 8080; 0 picks a free one)",
     [](PreviewArgs& o, std::string_view v) {
         return parseInt(v, 0, 65535, o.server.port)
                    ? ok()
                    : tools::refusal("--port: expected a port number 0 to 65535");
     }},
    {"--bind", "ADDR", "address to listen on (default 127.0.0.1, this machine only)",
     [](PreviewArgs& o, std::string_view v) {
         if (v.empty()) {
             return tools::refusal("--bind: expected an address");
         }
         o.server.bindAddress = std::string(v);
         return ok();
     }},
    // IPv6 addresses come without brackets, as --bind takes them.
    {"--allow-host", "NAME",
     "a name or address other machines' browsers reach this one by (repeatable); pages by any "
     "other name are refused",
     [](PreviewArgs& o, std::string_view v) {
         if (v.empty() || v.find_first_of("/[] ") != std::string_view::npos) {
             return tools::refusal("--allow-host: expected a host name or address, without a port");
         }
         o.server.allowedHosts.emplace_back(v);
         return ok();
     }},
    {"--effect", "PATH", "the effect library (default: OBSCURANDELLE_EFFECT, else the built one)",
     [](PreviewArgs& o, std::string_view v) {
         if (v.empty()) {
             return tools::refusal("--effect: expected the path of the effect library");
         }
         o.effect = std::string(v);
         return ok();
     }},
    {"--threads", "N", "render threads (default: one per hardware thread)",
     [](PreviewArgs& o, std::string_view v) {
         return parseInt(v, 1, 1024, o.server.threads)
                    ? ok()
                    : tools::refusal("--threads: expected a number of threads 1 to 1024");
     }},
    {"--memory-budget", "MB",
     "memory for all tabs' layers and renders together (default: half of this machine's "
     "memory); beyond it the least recently used tab is closed",
     [](PreviewArgs& o, std::string_view v) {
         int mb = 0;
         if (!parseInt(v, 64, 1 << 30, mb)) {
             return tools::refusal("--memory-budget: expected megabytes, 64 or more");
         }
         o.server.memoryBudgetBytes = uint64_t(mb) << 20;
         return ok();
     }},
    {"--help", "", "this text",
     [](PreviewArgs& o, std::string_view) { return (o.help = true, ok()); }, true},
    {"-h", "", "", [](PreviewArgs& o, std::string_view) { return (o.help = true, ok()); }, true},
};

std::string usage() {
    return kUsageHead +
           tools::optionLines(std::span<const tools::Option<PreviewArgs>>(kOptions), 17);
}

// The options and the one input image, or the exit code of a usage error or of --help.
std::variant<PreviewArgs, int> parseArgs(int argc, char** argv, std::string& input) {
    PreviewArgs o;
    o.server.port = 8080;
    o.server.prestartDecoder = true;
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto words = tools::parseOptions<PreviewArgs>(kOptions, args, o);
    if (!words) {
        return usageError(words.status().message);
    }
    if (o.help) {
        std::fputs(usage().c_str(), stdout);
        return tools::ExitOk;
    }
    if (words->empty()) {
        return usageError("preview needs an input image");
    }
    if (words->size() > 1) {
        return usageError("preview takes one input image");
    }
    input = words->front();
    return o;
}

} // namespace

int runPreview(int argc, char** argv, const std::string& defaultEffectPath) {
    std::string input;
    auto parsed = parseArgs(argc, argv, input);
    if (const int* code = std::get_if<int>(&parsed)) {
        return *code;
    }
    ServerOptions options = std::get<PreviewArgs>(parsed).server;
    options.effectPath = tools::effectPath(std::get<PreviewArgs>(parsed).effect, defaultEffectPath);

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
        return tools::fail(tools::ExitFile, input + ": no frame of this pattern exists");
    }
    auto layer = imageio::readImage(first);
    if (!layer) {
        // The reader's message names the file.
        return tools::fail(tools::ExitFile, layer.status().message);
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
        return tools::fail(tools::ExitEffect, server.status().message);
    }
    auto port = (*server)->bind();
    if (!port) {
        return tools::fail(tools::ExitFile, port.status().message);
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

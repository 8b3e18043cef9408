// `obscurandelle render`: one image or a sequence through our host.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "app.h"
#include "cli/canvas.h"
#include "imageio/imageio.h"

namespace obs::cli {
namespace {

namespace fs = std::filesystem;

// Set by the first SIGINT; the host's iterate and blur poll it and answer ErrInterrupted. The
// kernel resets the handler as it delivers that first one, so a second Ctrl-C ends the process at
// once whatever it is busy with (a long decode does not poll). A temporary output it leaves was
// created exclusively under a hidden name, so it is never mistaken for an output.
std::atomic<bool> gInterrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into it");

extern "C" void onInterrupt(int) {
    gInterrupt.store(true);
}

class InterruptHandler {
public:
    InterruptHandler() {
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &previous_);
    }
    ~InterruptHandler() { sigaction(SIGINT, &previous_, nullptr); }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    struct sigaction previous_ {};
};

// Decoders of some formats print their own complaints on stderr; ours is the one line.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) {
            ::dup2(null, 2);
        }
        if (null >= 0) {
            ::close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

minihost::Result<imageio::Layer> readQuietly(const std::string& path,
                                             const minihost::Limits& limits) {
    QuietStderr quiet;
    return imageio::readImage(path, limits);
}

// A bar on a terminal, redrawn in place; nothing otherwise (the per-frame lines suffice).
class ProgressBar {
public:
    explicit ProgressBar(bool tty) : tty_(tty) {}

    void frame(size_t ordinal, size_t count, int64_t number) {
        ordinal_ = ordinal;
        count_ = count;
        number_ = number;
        shown_ = -1;
    }
    void update(const minihost::Progress& p) {
        if (!tty_ || p.total <= 0) {
            return;
        }
        const int percent = int(std::clamp<int64_t>(p.done * 100 / p.total, 0, 100));
        const int phase = p.phase == minihost::Progress::Phase::Blur ? 0 : 1;
        if (percent == shown_ && phase == phase_) {
            return;
        }
        shown_ = percent;
        phase_ = phase;
        constexpr int kWidth = 30;
        const int filled = percent * kWidth / 100;
        std::string line = "\r[" + std::string(size_t(filled), '#') +
                           std::string(size_t(kWidth - filled), '-') + "] " +
                           std::to_string(percent) + "% " + (phase == 0 ? "blur  " : "shadow") +
                           "  frame " + std::to_string(number_);
        if (count_ > 1) {
            line += " (" + std::to_string(ordinal_) + " of " + std::to_string(count_) + ")";
        }
        std::fputs(line.c_str(), stderr);
        width_ = std::max(width_, line.size());
        std::fflush(stderr);
    }
    void clear() {
        if (tty_ && width_ > 0) {
            std::fputs(("\r" + std::string(width_, ' ') + "\r").c_str(), stderr);
            std::fflush(stderr);
            width_ = 0;
        }
    }
    bool tty() const { return tty_; }

private:
    bool tty_;
    size_t ordinal_ = 0, count_ = 0;
    int64_t number_ = 0;
    int shown_ = -1, phase_ = -1;
    size_t width_ = 0;
};

void printHelp(const std::vector<minihost::ParamInfo>* params, const std::string& loadError) {
    std::string text =
        "usage: obscurandelle render IN -o OUT [options]\n"
        "\n"
        "Casts the shadow of the layer in IN and writes the result to OUT, in the format of\n"
        "OUT's extension. IN and OUT may be frame patterns (shot.%04d.png or shot.####.png)\n"
        "with --frames; a plain IN with a pattern OUT renders the same layer on every frame.\n"
        "\n"
        "  -o, --output FILE     the output image or pattern\n"
        "  --frames A-B | A      the frames to render (a single render is frame 1 by default)\n"
        "  --skip-existing       leave frames whose output already exists\n"
        "  --canvas C            one canvas for every frame: union (of every frame's output; the\n"
        "                        default for a sequence with a keyframed value), layer (the\n"
        "                        layer's own frame) or WxH+X+Y (X,Y: the canvas's top-left in\n"
        "                        layer pixels, negative allowed, as 640x480-20+0)\n"
        "  --scale S             render scale: 1/2, 1/4, m/n or 0.5 (the output is that size)\n"
        "  --threads N           threads for the render (default: one per core)\n"
        "  --effect PATH         the effect library (default: $OBSCURANDELLE_EFFECT, else the\n"
        "                        one this build made)\n"
        "  --locale FILE         translated texts for the effect (KEY=TEXT lines)\n"
        "  -h, --help            this text\n"
        "\n"
        "Parameters, as the effect registers them (any value may be keyframed as\n"
        "\"FRAME:VALUE FRAME:VALUE ...\", linear between keys, held outside them):\n";
    if (!params) {
        text += "  (unavailable: " + loadError + ")\n";
    } else {
        for (const auto& p : *params) {
            std::string form;
            switch (p.type) {
            case ParamTypeColor:
                form = "#RRGGBB | r,g,b";
                break;
            case ParamTypeFixedSlider:
                form = p.percent ? "N% | fraction (" + formatNumber(p.validMin * 100) + "% to " +
                                       formatNumber(p.validMax * 100) + "%)"
                                 : "N (" + formatNumber(p.validMin) + " to " +
                                       formatNumber(p.validMax) + ")";
                break;
            case ParamTypePoint:
                form = "X,Y pixels | X%,Y% of the layer";
                break;
            case ParamTypePopup:
                for (const auto& c : p.choices) {
                    form += (form.empty() ? "" : " | ") + choiceName(c);
                }
                break;
            case ParamTypeCheckbox:
                form = "(flag; =on|off)";
                break;
            default:
                continue;
            }
            std::string opt = "  --" + optionName(p) + " ";
            if (opt.size() < 24) {
                opt.resize(24, ' ');
            }
            text += opt + form + "\n";
        }
        text += "See obscurandelle params for defaults and slider ranges.\n";
    }
    text += "\nExit codes: 0 done, 2 usage or bad value, 3 file problem, 4 effect library\n"
            "problem, 5 render failed, 130 interrupted.\n";
    std::fputs(text.c_str(), stdout);
}

// Popups and checkboxes first: a change there may enable or disable other controls.
std::vector<const Track*> applyOrder(const std::vector<Track>& tracks,
                                     const minihost::ParamStore& store) {
    std::vector<const Track*> order;
    for (const auto& t : tracks) {
        order.push_back(&t);
    }
    auto rank = [&](const Track* t) {
        auto info = store.find(t->index);
        return info && (info->type == ParamTypePopup || info->type == ParamTypeCheckbox) ? 0 : 1;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](const Track* a, const Track* b) { return rank(a) < rank(b); });
    return order;
}

} // namespace

int RunRender(std::span<const std::string> args) {
    auto choice = scanEffectChoice(args);
    if (!choice) {
        return fail(ExitUsage, choice.status().message);
    }
    int threads = 0;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--threads") {
            if (auto t = parseThreads(args[i + 1])) {
                threads = *t;
            }
        }
    }
    int code = ExitOk;
    std::optional<Effect> effect;
    if (choice->help) {
        // Help works without a loadable effect; it then lists no parameter options.
        std::string loadError;
        {
            QuietStderr quiet;
            effect = loadEffect(*choice, 1, code);
        }
        if (!effect) {
            loadError = "the effect library " + effectPath(*choice) + " cannot be loaded";
            printHelp(nullptr, loadError);
        } else {
            auto params = effect->instance->params().list();
            printHelp(&params, "");
        }
        return ExitOk;
    }
    effect = loadEffect(*choice, threads, code);
    if (!effect) {
        return code;
    }
    minihost::Instance& inst = *effect->instance;
    const std::vector<minihost::ParamInfo> params = inst.params().list();
    auto parsed = parseRenderArgs(args, params);
    if (!parsed) {
        return fail(ExitUsage, parsed.status().message);
    }
    const RenderOptions& opt = *parsed;

    const auto inPattern = FramePattern::parse(opt.input);
    const auto outPattern = FramePattern::parse(opt.output);
    FrameRange frames = opt.frames.value_or(FrameRange{1, 1});
    if ((inPattern || outPattern) && !opt.frames) {
        return fail(ExitUsage, std::string(outPattern ? "the output " : "the input ") +
                                   (outPattern ? opt.output : opt.input) +
                                   " is a frame pattern; say which frames with --frames A-B");
    }
    if (!outPattern && frames.last != frames.first) {
        return fail(ExitUsage, "several frames need an output pattern such as out.%04d.png, not " +
                                   opt.output);
    }
    if (!imageio::canWrite(opt.output)) {
        return fail(ExitFile, opt.output + ": no image format is known for the extension \"" +
                                  fs::path(opt.output).extension().string() + "\"");
    }
    {
        std::error_code ec;
        const fs::path folder = fs::absolute(opt.output, ec).parent_path();
        if (!fs::is_directory(folder, ec)) {
            return fail(ExitFile, opt.output + ": cannot write: the folder " + folder.string() +
                                      " does not exist");
        }
        if (::access(folder.c_str(), W_OK) != 0) {
            return fail(ExitFile, opt.output + ": cannot write: the folder " + folder.string() +
                                      " is not writable");
        }
    }

    const auto canvas = sequenceCanvas(inst, opt, frames);
    if (!canvas) {
        const int32_t c = canvas.status().code;
        return fail(c == ErrBadCallbackParam ? ExitUsage
                    : c >= int32_t(imageio::ErrorKind::Missing) &&
                            c <= int32_t(imageio::ErrorKind::WriteFailed)
                        ? ExitFile
                        : ExitRender,
                    canvas.status().message);
    }

    InterruptHandler handler;
    gInterrupt.store(false);
    ProgressBar bar(::isatty(2) == 1);
    const minihost::Limits limits = inst.options().limits;
    std::optional<imageio::Layer> still; // a plain input, read once for every frame
    bool warned = false;
    const size_t count = size_t(frames.last - frames.first + 1);
    for (int64_t frame = frames.first; frame <= frames.last; ++frame) {
        const size_t ordinal = size_t(frame - frames.first + 1);
        if (gInterrupt.load()) {
            return fail(ExitInterrupted, "interrupted");
        }
        const std::string outPath = outPattern ? outPattern->at(frame) : opt.output;
        std::error_code ec;
        if (opt.skipExisting && fs::exists(outPath, ec)) {
            std::printf("%s: exists, skipped\n", outPath.c_str());
            std::fflush(stdout);
            continue;
        }
        const std::string inPath = inPattern ? inPattern->at(frame) : opt.input;
        std::optional<imageio::Layer> current;
        if (inPattern || !still) {
            auto layer = readQuietly(inPath, limits);
            if (!layer) {
                return fail(ExitFile, layer.status().message);
            }
            (inPattern ? current : still) = std::move(*layer);
        }
        const minihost::Image& image = (inPattern ? current : still)->image;

        for (const Track* t : applyOrder(opt.tracks, inst.params())) {
            const auto value = evaluate(*t, frame, image.width(), image.height());
            if (auto s = inst.setParam(t->index, value); !s.ok()) {
                return fail(ExitUsage, "--" + t->option + ": " + s.message);
            }
        }
        if (!warned) {
            warned = true;
            for (const Track& t : opt.tracks) {
                auto info = inst.params().find(t.index);
                if (info && (info->uiFlags & UiFlagDisabled)) {
                    fail(ExitOk, "warning: --" + t.option +
                                     " is disabled by the effect with these settings and has "
                                     "no effect");
                }
            }
        }

        bar.frame(ordinal, count, frame);
        minihost::RenderRequest request;
        request.layer = &image;
        request.scale = opt.scale;
        request.interrupt = &gInterrupt;
        request.progress = [&bar](const minihost::Progress& p) { bar.update(p); };
        minihost::RenderResult result = inst.render(request);
        bar.clear();
        if (result.status.code == ErrInterrupted || gInterrupt.load()) {
            return fail(ExitInterrupted, "interrupted; " + outPath + " not written");
        }
        if (!result.status.ok()) {
            return fail(ExitRender, "render failed at frame " + std::to_string(frame) + ": " +
                                        result.status.message + " (code " +
                                        std::to_string(result.status.code) + ")");
        }
        if (*canvas) {
            result.output = placeOnCanvas(result.output, result.originX, result.originY, **canvas);
            result.originX = -(*canvas)->x;
            result.originY = -(*canvas)->y;
        }
        imageio::WriteOptions wo;
        wo.offsetX = result.originX;
        wo.offsetY = result.originY;
        wo.cancel = &gInterrupt;
        if (auto e = imageio::writeImage(outPath, result.output, wo); !e.ok()) {
            if (imageio::errorKind(e) == imageio::ErrorKind::Cancelled) {
                return fail(ExitInterrupted, "interrupted; " + outPath + " not written");
            }
            return fail(ExitFile, e.message);
        }
        std::printf("%s: %dx%d, layer at (%d, %d)\n", outPath.c_str(), result.output.width(),
                    result.output.height(), result.originX, result.originY);
        std::fflush(stdout);
        if (!bar.tty() && count > 1) {
            std::fprintf(stderr, "frame %lld done (%zu of %zu)\n", static_cast<long long>(frame),
                         ordinal, count);
        }
    }
    return ExitOk;
}

} // namespace obs::cli

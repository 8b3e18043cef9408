// `obscurandelle render`: one image or a sequence through our host.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "cli/canvas.h"
#include "imageio/imageio.h"
#include "in_flight.h"
#include "minihost/cut_off.h"
#include "minihost/param_text.h"

namespace obs::cli {
namespace {

namespace fs = std::filesystem;

// Set by the first SIGINT, SIGTERM or SIGHUP (Ctrl-C, a batch scheduler's cancel or time limit,
// a closed terminal); the host's iterate and blur poll it and answer ErrInterrupted, and the
// write looks at it between bands of rows and before its file is put in place. A second signal
// ends the process at once whatever it is busy with (a long decode does not poll), by its
// default action once the temporaries of the writes under way are removed.
std::atomic<bool> gInterrupt{false};
std::atomic<int> gSignal{0};
// The writes' cancel flag: set with the interrupt, and when a frame before them has failed, so
// that frames still encoding after the one that stops the job are not put in place.
std::atomic<bool> gStopWrites{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into it");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

extern "C" void onInterrupt(int signal) {
    int none = 0;
    gSignal.compare_exchange_strong(none, signal);
    gStopWrites.store(true);
    if (gInterrupt.exchange(true)) {
        imageio::discardTemporaries();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

class InterruptHandler {
public:
    InterruptHandler() {
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sa.sa_flags = 0;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(kStopSignals); ++i) {
            // A signal ignored by whoever started us (nohup's SIGHUP) stays ignored.
            sigaction(kStopSignals[i], nullptr, &previous_[i]);
            if (previous_[i].sa_handler != SIG_IGN) {
                sigaction(kStopSignals[i], &sa, nullptr);
            }
        }
    }
    ~InterruptHandler() {
        for (size_t i = 0; i < std::size(kStopSignals); ++i) {
            sigaction(kStopSignals[i], &previous_[i], nullptr);
        }
    }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    struct sigaction previous_[std::size(kStopSignals)]{};
};

// 128 + the signal that stopped the render, as a shell reports a process that signal ended.
int stopped(const std::string& what) {
    const int signal = gSignal.load();
    const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "SIGINT";
    return fail(128 + (signal > 0 ? signal : SIGINT),
                std::string("interrupted (") + name + ")" + (what.empty() ? "" : "; " + what));
}

// Decoders of some formats print their own complaints on stderr; ours is the one line. While
// any decode runs (frames decode on several threads) descriptor 2 is /dev/null, and our own
// messages go to the descriptor saved from it, so none is lost to a decode running beside them.
class StderrGate {
public:
    void quiet() {
        std::lock_guard lock(mu_);
        if (quiet_++ > 0) {
            return;
        }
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
    void loud() {
        std::lock_guard lock(mu_);
        if (--quiet_ > 0) {
            return;
        }
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    void print(const std::string& text) {
        std::lock_guard lock(mu_);
        if (quiet_ == 0 || saved_ < 0) {
            std::fputs(text.c_str(), stderr);
            std::fflush(stderr);
            return;
        }
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(saved_, text.data() + at, text.size() - at);
            if (n <= 0) {
                break;
            }
            at += size_t(n);
        }
    }

private:
    std::mutex mu_;
    int quiet_ = 0;
    int saved_ = -1;
};

StderrGate gStderr;

class QuietStderr {
public:
    QuietStderr() { gStderr.quiet(); }
    ~QuietStderr() { gStderr.loud(); }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
};

// "obscurandelle: <message>" on stderr, as fail() prints it, through the gate.
void say(std::string_view message) {
    gStderr.print(messageLine(message));
}

minihost::Result<imageio::Layer>
readQuietly(const std::string& path, const minihost::Limits& limits, const RenderOptions& opt) {
    QuietStderr quiet;
    return imageio::readImage(path, limits,
                              {.colorspace = opt.inputColorspace, .cancel = &gInterrupt});
}

// Refusals that need no render: an output that is an input (by device and inode, so another
// name or a link to the same file counts too), a format that would lose the alpha.
int checkFiles(const RenderOptions& opt, const std::optional<FramePattern>& inPattern,
               const std::optional<FramePattern>& outPattern, const FrameSet& frames) {
    if (!imageio::keepsAlpha(opt.output) && !opt.background) {
        return fail(ExitUsage, opt.output + ": this format keeps no alpha, so the shadow and the "
                                            "clear parts would be lost; write PNG, TIFF or EXR, "
                                            "or flatten with --background COLOR");
    }
    const uint64_t count = inPattern || outPattern ? frames.count() : 1;
    for (uint64_t k = 0; k < count; ++k) {
        const int64_t f = frames.at(k);
        const std::string in = inPattern ? inPattern->at(f) : opt.input;
        const std::string out = outPattern ? outPattern->at(f) : opt.output;
        struct stat a {
        }, b{};
        if (::stat(in.c_str(), &a) == 0 && ::stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino) {
            return fail(ExitUsage,
                        out + ": is the input " + in + "; writing it would destroy the source");
        }
    }
    return ExitOk;
}

// What the command says about colour once per run: the conversion each side made.
struct ColourNotes {
    bool inputSaid = false;
    bool outputSaid = false;
};

// Writes one frame's output with the input's depth, metadata and the position in the format's
// own convention: the output's top-left on the canvas of the layer's frame, so the layer's
// corner at (originX, originY) in the output is the output at (-originX, -originY).
minihost::Status writeOutput(const std::string& outPath, const minihost::RenderResult& result,
                             const imageio::Layer& layer, const RenderOptions& opt,
                             imageio::WriteReport& report) {
    imageio::removeLeftovers(outPath);
    imageio::WriteOptions wo;
    wo.offsetX = -result.originX;
    wo.offsetY = -result.originY;
    // The layer's side at the render scale, rounded as the host scales it.
    auto side = [](int32_t s, Rational r) {
        return int32_t(std::max<int64_t>(1, (int64_t(s) * r.num + int64_t(r.den) / 2) / r.den));
    };
    wo.canvasWidth = side(layer.image.width(), opt.scale.x);
    wo.canvasHeight = side(layer.image.height(), opt.scale.y);
    if (opt.depth.empty()) {
        wo.sourceDepth = layer.depth;
    } else {
        wo.depth = imageio::depthFromName(opt.depth);
    }
    wo.colorspace = opt.outputColorspace;
    wo.background = opt.background;
    wo.metadata = layer.metadata;
    wo.software = "Obscurandelle " + std::string(kVersion);
    wo.keepExisting = opt.noClobber;
    wo.cancel = &gStopWrites;
    wo.compression =
        imageio::compressionFromName(opt.compression).value_or(imageio::Compression::Default);
    wo.report = &report;
    return imageio::writeImage(outPath, result.output, wo);
}

std::string inputNote(const imageio::Layer& layer) {
    return "input converted from " + layer.colorspace + " to sRGB, 8 bits, for the effect";
}

std::string outputNote(const imageio::WriteReport& report) {
    return "output converted from sRGB to " + report.colorspace + ", " +
           imageio::depthName(report.depth) +
           (report.depth == imageio::Depth::Uint8 || report.depth == imageio::Depth::Uint16
                ? " bits"
                : "");
}

bool frameCutOff(const minihost::RenderResult& result, const minihost::Image& layer,
                 const RenderOptions& opt) {
    const bool full = int64_t(opt.scale.x.num) == int64_t(opt.scale.x.den) &&
                      int64_t(opt.scale.y.num) == int64_t(opt.scale.y.den);
    std::optional<minihost::Image> scaled;
    if (!full) {
        if (auto s = minihost::scaleLayer(layer, opt.scale)) {
            scaled = std::move(*s);
        }
    }
    return minihost::shadowCutOff(result.output,
                                  full     ? &layer
                                  : scaled ? &*scaled
                                           : nullptr,
                                  result.originX, result.originY);
}

// "3" or "1-4, 7, 9-10" for the frames listed in order.
std::string frameList(const std::vector<int64_t>& frames) {
    std::string text;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) {
            ++j;
        }
        text += (text.empty() ? "" : ", ") + std::to_string(frames[i]) +
                (j > i ? "-" + std::to_string(frames[j]) : "");
        i = j + 1;
    }
    return text;
}

void warnCutOff(const std::vector<int64_t>& cut, size_t count) {
    if (cut.empty()) {
        return;
    }
    fail(ExitOk, count > 1 ? "warning: the shadow is cut off at the output's edge in frame" +
                                 std::string(cut.size() > 1 ? "s " : " ") + frameList(cut) +
                                 "; --resize-layer grows the output to hold it"
                           : std::string("warning: the shadow is cut off at the output's edge; "
                                         "--resize-layer grows the output to hold it"));
}

std::string clockText(double seconds) {
    const long long t = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (t >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
    }
    return buf;
}

// A bar on a terminal, redrawn in place: for a sequence the frames done, their rate and the
// time left at it, with the render of the frame on the way; for one frame that render alone.
// Nothing otherwise (logs get the one line per frame).
class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;
    ProgressBar(bool tty, uint64_t count) : tty_(tty), count_(count), start_(Clock::now()) {}

    // The frame the render is on.
    void frame(uint64_t ordinal, int64_t number) {
        std::lock_guard lock(mu_);
        ordinal_ = ordinal;
        number_ = number;
        percent_ = -1;
    }
    // Frames finished (written, skipped or kept).
    void done(uint64_t frames) {
        std::lock_guard lock(mu_);
        done_ = frames;
        draw();
    }
    void update(const minihost::Progress& p) {
        if (!tty_ || p.total <= 0) {
            return;
        }
        std::lock_guard lock(mu_);
        const int percent = int(std::clamp<int64_t>(p.done * 100 / p.total, 0, 100));
        const int phase = p.phase == minihost::Progress::Phase::Blur ? 0 : 1;
        const int second = int(elapsed());
        if (percent == percent_ && phase == phase_ && second == second_) {
            return;
        }
        percent_ = percent;
        phase_ = phase;
        second_ = second;
        draw();
    }
    void clear() {
        std::lock_guard lock(mu_);
        if (tty_ && width_ > 0) {
            gStderr.print("\r" + std::string(width_, ' ') + "\r");
            width_ = 0;
        }
    }

private:
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    void draw() {
        if (!tty_) {
            return;
        }
        const double seconds = elapsed();
        // The blur and the shadow pass each fill a frame's render once: half done after the blur.
        const double inFrame = percent_ < 0 ? 0.0 : (phase_ == 0 ? 0.0 : 0.5) + percent_ / 200.0;
        const bool sequence = count_ > 1;
        const double done =
            sequence ? double(done_) / double(count_) : std::min(1.0, double(done_) + inFrame);
        constexpr int kWidth = 30;
        const int filled = int(done * kWidth);
        std::string line = "\r[" + std::string(size_t(filled), '#') +
                           std::string(size_t(kWidth - filled), '-') + "] ";
        if (sequence) {
            line += std::to_string(done_) + " of " + std::to_string(count_) + " frames";
            if (done_ > 0 && seconds >= 1) {
                char rate[32];
                std::snprintf(rate, sizeof rate, ", %.1f frames/s", double(done_) / seconds);
                line += rate;
            }
            if (ordinal_ > done_ && percent_ >= 0) {
                line += "  frame " + std::to_string(number_) + " " + std::to_string(percent_) +
                        "% " + (phase_ == 0 ? "blur  " : "shadow");
            }
        } else {
            line += std::to_string(std::max(percent_, 0)) + "% " +
                    (phase_ == 0 ? "blur  " : "shadow") + "  frame " + std::to_string(number_);
        }
        line += "  " + clockText(seconds) + " elapsed";
        // A sequence's estimate is the rate of the frames done so far, frames in flight
        // overlapping; a single frame's is its render's.
        const double estimate = sequence ? (done_ > 0 ? double(done_) / double(count_) : 0) : done;
        if (estimate > 0.01 && seconds >= 1) {
            line += ", " + clockText(seconds / estimate * (1 - estimate)) + " left";
        }
        line += "  ";
        gStderr.print(line);
        width_ = std::max(width_, line.size());
    }

    bool tty_;
    uint64_t count_;
    Clock::time_point start_;
    std::mutex mu_;
    uint64_t ordinal_ = 0, done_ = 0;
    int64_t number_ = 0;
    int percent_ = -1, phase_ = -1, second_ = -1;
    size_t width_ = 0;
};

// A value as the help and -v show it, in the unit the panel shows.
std::string valueText(const minihost::ParamInfo& p, const ValueSpec& v) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Pixel8>) {
                const std::string name = minihost::colorName(x);
                return minihost::colorText(x) + (name.empty() ? "" : " (" + name + ")");
            } else if constexpr (std::is_same_v<T, double>) {
                return sliderText(p, x);
            } else if constexpr (std::is_same_v<T, PointSpec>) {
                return formatNumber(x.x) + (x.xPercent ? "%" : "") + "," + formatNumber(x.y) +
                       (x.yPercent ? "%" : "");
            } else if constexpr (std::is_same_v<T, int32_t>) {
                return x >= 1 && size_t(x) <= p.choices.size()
                           ? choiceName(p.choices[size_t(x) - 1])
                           : std::to_string(x);
            } else {
                return x ? "on" : "off";
            }
        },
        v);
}

void printHelp(const std::vector<minihost::ParamInfo>* params, const std::string& loadError) {
    // Help texts wrap at 79 columns, under their own column.
    constexpr size_t kColumn = 30, kRight = 79;
    auto row = [&](std::string left, std::string_view help) {
        std::string out = "  " + left;
        if (out.size() + 1 > kColumn) {
            out += "\n" + std::string(kColumn, ' ');
        } else {
            out.resize(kColumn, ' ');
        }
        size_t used = kColumn;
        std::string_view rest = help;
        while (!rest.empty()) {
            size_t take = rest.size();
            if (used + take > kRight) {
                take = rest.rfind(' ', kRight - used);
                if (take == std::string_view::npos || take == 0) {
                    take = std::min(rest.find(' '), rest.size());
                }
            }
            out += std::string(rest.substr(0, take));
            rest.remove_prefix(take);
            while (!rest.empty() && rest.front() == ' ') {
                rest.remove_prefix(1);
            }
            if (!rest.empty()) {
                out += "\n" + std::string(kColumn, ' ');
            }
        }
        return out + "\n";
    };
    auto helpDefault = [](const minihost::ParamInfo& p) {
        const auto& d = p.defaultValue;
        if (const Pixel8* c = std::get_if<Pixel8>(&d)) {
            const std::string name = minihost::colorName(*c);
            return minihost::colorText(*c) + (name.empty() ? "" : ", " + name);
        }
        if (p.type == ParamTypePoint) {
            return formatNumber(p.xDefaultPercent) + "%," + formatNumber(p.yDefaultPercent) + "%";
        }
        if (const int32_t* i = std::get_if<int32_t>(&d);
            i && p.type == ParamTypePopup && *i >= 1 && size_t(*i) <= p.choices.size()) {
            return choiceName(p.choices[size_t(*i) - 1]);
        }
        return defaultText(p);
    };
    std::string text =
        "usage: obscurandelle render IN -o OUT [options]\n"
        "\n"
        "Casts the shadow of the layer in IN and writes the result to OUT, in the format of\n"
        "OUT's extension (obscurandelle formats lists them). IN and OUT may be frame patterns\n"
        "(shot.%04d.png, shot.#.png with # four digits, shot.@@@.png with @ one digit) with\n"
        "--frames; a plain IN with a pattern OUT renders the same layer on every frame.\n"
        "\n";
    for (const OptionInfo& o : renderOptions()) {
        std::string left = o.shortName ? std::string("-") + o.shortName + ", " : std::string();
        left += "--" + std::string(o.name);
        if (!o.value.empty()) {
            left += " " + std::string(o.value);
        }
        text += row(left, o.help);
    }
    text += "\n"
            "Files: the effect works on display-encoded sRGB, 8 bits, straight alpha. Each input\n"
            "is converted to that through OpenColorIO ($OCIO, else a built-in config) and the\n"
            "output back to its own space and depth; OpenEXR gets associated alpha, other formats\n"
            "straight. The output is positioned on the canvas of the layer's frame: the OpenEXR\n"
            "display window is the layer, the data window the output (a negative origin where it\n"
            "grows up or left); PNG oFFs holds the same signed position; TIFF cannot hold a\n"
            "negative one and is written at (0, 0) with a warning. The input's metadata is kept,\n"
            "with a Software tag. An output that is the input is refused. SIGINT, SIGTERM and\n"
            "SIGHUP stop the render; the previous output stays as it was.\n";
    text += "\nParameters, as the effect registers them (any value may be keyframed as\n"
            "\"FRAME:VALUE FRAME:VALUE ...\", linear between keys, held outside them):\n";
    if (!params) {
        text += "  (unavailable: " + loadError + ")\n";
    } else {
        for (const auto& p : *params) {
            const ParamAlias* alias = aliasOf(p);
            const std::string_view unit = alias ? alias->unit : std::string_view();
            std::string value, form;
            switch (p.type) {
            case ParamTypeColor:
                value = "COLOR";
                form = "red, #f00, #ff0000, rgb(255,0,0), 255,0,0 or 1.0,0,0";
                break;
            case ParamTypeFixedSlider:
                if (p.percent) {
                    value = "N";
                    form = sliderText(p, p.validMin) + " to " + sliderText(p, p.validMax) +
                           "; 60 and 60% are both sixty percent";
                } else {
                    value = unit == "px" ? "Npx" : "N";
                    form = formatNumber(p.validMin) + " to " + formatNumber(p.validMax) +
                           (unit == "px"  ? " pixels"
                            : unit == "%" ? " percent"
                                          : "");
                }
                break;
            case ParamTypePoint:
                value = "X,Y";
                form = "pixels, or X%,Y% of the layer";
                break;
            case ParamTypePopup:
                value = "MODE";
                for (const auto& c : p.choices) {
                    form += (form.empty() ? "" : " | ") + choiceName(c);
                }
                break;
            case ParamTypeCheckbox:
                form = "on with the flag; --no-" + optionName(p) + " or =off for off";
                break;
            default:
                continue;
            }
            // Short forms go on the line below, so every row starts with the registered name.
            const std::string left = "--" + optionName(p) + (value.empty() ? "" : " " + value);
            std::string help = form + " (default: " + helpDefault(p) + ")";
            if (p.uiFlags & UiFlagDisabled) {
                help += "; disabled with the default settings";
            }
            text += row(left, help);
            std::string also;
            if (alias && alias->shortName) {
                also = std::string("-") + alias->shortName;
            }
            for (std::string_view a :
                 alias ? alias->aliases : std::span<const std::string_view>()) {
                if (!a.empty()) {
                    also += (also.empty() ? "--" : ", --") + std::string(a);
                }
            }
            if (!also.empty()) {
                text += std::string(kColumn, ' ') + "also " + also + "\n";
            }
        }
    }
    text += "\nExit codes: 0 done, 2 usage or bad value, 3 file problem, 4 effect library\n"
            "problem, 5 render failed, 128 + the signal when stopped (130 SIGINT, 143 SIGTERM,\n"
            "129 SIGHUP).\n";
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

// A message of a frame, held until the frames before it are done so that the output reads as
// if the frames had been made one after another: a line on stdout, or one on stderr.
struct Message {
    bool out = false;
    std::string text;
};

// Where the job ends: at a frame that failed or was stopped.
struct Stop {
    int code = ExitOk;
    std::string message;
    bool interrupted = false; // message: what was not written
    bool warnCutOff = false;  // the clipping warning comes first (a write that failed)
};

// A frame's work before the render, done on a worker.
struct Prepared {
    enum class Kind { Render, Exists, Missing } kind = Kind::Render;
    std::vector<Message> notes;
    std::optional<minihost::Result<imageio::Layer>> layer; // a pattern's input frame, read
    double seconds = 0;
};

// A frame's work after the render, done on a worker.
struct Written {
    minihost::Status status;
    imageio::WriteReport report;
    bool cutOff = false;
    int32_t width = 0, height = 0, originX = 0, originY = 0; // the output as written
    double seconds = 0;
};

struct Slot {
    uint64_t ordinal = 0; // from 1
    int64_t frame = 0;
    std::string outPath, inPath;
    std::future<Prepared> prepared;
    std::vector<Message> messages;
    std::optional<Stop> stop;
    std::future<Written> written; // valid from the render to the retirement of the frame
    std::shared_ptr<const imageio::Layer> source;
    std::string heldNote;
    double seconds = 0; // of work on this frame, whatever ran beside it
};

// What a frame in flight holds: the input, and the output twice (as rendered and placed on the
// canvas).
uint64_t bytesAFrame(const minihost::Image& input, int32_t width, int32_t height,
                     const std::optional<Canvas>& canvas) {
    if (canvas) {
        width = canvas->width;
        height = canvas->height;
    }
    return uint64_t(input.width()) * uint64_t(input.height()) * 4 +
           2 * uint64_t(width) * uint64_t(height) * 4;
}

// Half of what is free: the render's work images and the rest of the machine need the other
// half; never beyond the cap on a render's own images.
uint64_t inFlightBudget(const minihost::Limits& limits) {
    return std::min(availableMemory() / 2, limits.memoryCap);
}

// A job whose every frame was left out under --missing skip did nothing: a failure, naming them.
int noInputFrame(const FrameSet& frames, const std::string& first, const std::string& last) {
    const bool one = frames.count() == 1;
    return fail(ExitFile, "no frame of the input exists (" + first + (one ? "" : " to " + last) +
                              ", frame" + (one ? " " : "s ") + frames.text() +
                              "); nothing was written");
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int RunRender(std::span<const std::string> args) {
    auto choice = scanEffectChoice(args);
    if (!choice) {
        return fail(ExitUsage, choice.status().message);
    }
    const int threads = choice->threads;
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
    if (!opt.quiet) {
        for (const std::string& note : opt.notes) {
            fail(ExitOk, "note: " + note);
        }
    }

    const auto inPattern = FramePattern::parse(opt.input);
    const auto outPattern = FramePattern::parse(opt.output);
    for (const auto& [pattern, path] :
         {std::pair(&inPattern, &opt.input), {&outPattern, &opt.output}}) {
        if (*pattern && !opt.quiet) {
            if (auto note = (*pattern)->hashNote(*path)) {
                fail(ExitOk, "note: " + *note);
            }
        }
    }
    const FrameSet frames = opt.frames.value_or(FrameSet{{FrameRange{1, 1, 1}}});
    const uint64_t count = frames.count();
    if ((inPattern || outPattern) && !opt.frames) {
        return fail(ExitUsage, std::string(outPattern ? "the output " : "the input ") +
                                   (outPattern ? opt.output : opt.input) +
                                   " is a frame pattern; say which frames with --frames A-B");
    }
    if (!outPattern && count > 1) {
        return fail(ExitUsage, "several frames need an output pattern such as out.%04d.png, not " +
                                   opt.output);
    }
    if (auto loaded = imageio::loadLibrary(); !loaded.ok()) {
        return fail(ExitFile, loaded.message);
    }
    imageio::setThreads(threads);
    if (!imageio::canWrite(opt.output)) {
        std::string names;
        for (std::string_view e : imageio::writableExtensions()) {
            names += (names.empty() ? "" : ", ") + std::string(e);
        }
        return fail(ExitUsage, opt.output + ": render does not write the extension \"" +
                                   fs::path(opt.output).extension().string() + "\"; it writes " +
                                   names);
    }
    {
        std::error_code ec;
        const fs::path folder = fs::absolute(opt.output, ec).parent_path();
        if (!fs::is_directory(folder, ec) && !opt.dryRun) {
            fs::create_directories(folder, ec);
            if (ec || !fs::is_directory(folder)) {
                return fail(ExitFile, opt.output + ": cannot create the folder " + folder.string() +
                                          (ec ? ": " + ec.message() : std::string()));
            }
        }
        if (!opt.dryRun && ::access(folder.c_str(), W_OK) != 0) {
            return fail(ExitFile, opt.output + ": cannot write: the folder " + folder.string() +
                                      " is not writable");
        }
    }
    const auto inputAt = [&](int64_t frame) {
        return inPattern ? inPattern->at(frame) : opt.input;
    };
    // Absent input frames are found before any work, so a failing job fails at once.
    constexpr uint64_t kCheckAhead = 100000;
    if (inPattern && opt.missing == Missing::Fail && count <= kCheckAhead) {
        std::vector<int64_t> absent;
        for (uint64_t k = 0; k < count; ++k) {
            std::error_code ec;
            if (!fs::exists(inputAt(frames.at(k)), ec)) {
                absent.push_back(frames.at(k));
            }
        }
        if (!absent.empty()) {
            FrameSet list;
            for (int64_t f : absent) {
                if (!list.parts.empty() && list.parts.back().last + 1 == f &&
                    list.parts.back().step == 1) {
                    list.parts.back().last = f;
                } else {
                    list.parts.push_back({f, f, 1});
                }
            }
            return fail(ExitFile, "frame " + std::to_string(absent.front()) +
                                      " of the input is missing: " + inputAt(absent.front()) +
                                      " does not exist (" + std::to_string(absent.size()) + " of " +
                                      std::to_string(count) + " frames missing: " + list.text() +
                                      "; --missing skip or hold renders the rest)");
        }
    }
    if (opt.verbose) {
        fail(ExitOk, "effect " + effect->library->path());
        for (const Track& t : opt.tracks) {
            auto info = inst.params().find(t.index);
            if (!info) {
                continue;
            }
            std::string keys;
            for (const Keyframe& k : t.keys) {
                keys += (keys.empty() ? "" : " ") +
                        (t.keys.size() > 1 ? std::to_string(k.frame) + ":" : std::string()) +
                        valueText(*info, k.value);
            }
            fail(ExitOk, "--" + t.option + " " + keys);
        }
        fail(ExitOk, "frames " + frames.text() + " (" + std::to_string(count) + ")");
    }

    if (int e = checkFiles(opt, inPattern, outPattern, frames); e != ExitOk) {
        return e;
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
    gStopWrites.store(false);
    gSignal.store(0);
    ColourNotes colourNotes;
    std::vector<int64_t> cutFrames;
    ProgressBar bar(::isatty(2) == 1 && !opt.quiet && !opt.dryRun, count);
    const minihost::Limits limits = inst.options().limits;
    std::shared_ptr<const imageio::Layer> still; // a plain input, read once for every frame
    std::shared_ptr<const imageio::Layer> held;  // the last input frame read, for --missing hold
    int64_t heldFrame = 0;
    bool warned = false;
    const auto readInput = [&](const std::string& path) -> minihost::Result<imageio::Layer> {
        auto layer = readQuietly(path, limits, opt);
        if (!layer && imageio::errorKind(layer.status()) == imageio::ErrorKind::Unreadable &&
            fs::is_regular_file(path)) {
            if (auto why = unsupportedInput(path)) {
                return minihost::Status::error(layer.status().code, *why);
            }
        }
        return layer;
    };
    const std::optional<Canvas> onCanvas = *canvas;

    // Frames in flight: decoded ahead, rendered one at a time here (each render uses every
    // core), encoded behind on the workers. Until the first render tells the frame's size, the
    // next frame decodes beside it; one in flight is the one-after-another order.
    const int cores = threads > 0 ? std::min(threads, usableCores()) : usableCores();
    size_t inFlight = opt.framesInFlight == 1 ? 1 : 2; // until the first frame's size is known
    bool sized = false;
    // Declared after everything its jobs use, so that it is joined before they go.
    Workers workers;
    workers.grow(inFlight);
    std::deque<Slot> window;
    uint64_t next = 0;     // the ordinal, from 0, of the next frame to start
    size_t rendered = 0;   // slots at the front of the window that are past their render
    uint64_t finished = 0; // frames retired
    uint64_t leftOut = 0;  // frames left out as their input is missing
    bool ending = false;   // a frame stops the job: start and render no more

    const auto line = [&](Slot& s, const std::string& text) {
        if (!opt.quiet) {
            s.messages.push_back({true, text});
        }
    };
    const auto note = [&](Slot& s, const std::string& text) {
        s.messages.push_back({false, text});
    };

    const auto start = [&](uint64_t k) {
        Slot s;
        s.ordinal = k + 1;
        s.frame = frames.at(k);
        s.outPath = outPattern ? outPattern->at(s.frame) : opt.output;
        s.inPath = inputAt(s.frame);
        const bool pattern = bool(inPattern);
        s.prepared = workers.submit([&, outPath = s.outPath, inPath = s.inPath, pattern] {
            const auto began = std::chrono::steady_clock::now();
            Prepared p;
            std::error_code ec;
            if ((opt.skipExisting || opt.noClobber) && fs::exists(outPath, ec)) {
                // A frame cut short by a killed writer or a full disk is no finished frame;
                // only --no-clobber keeps whatever is there.
                if (opt.noClobber || readQuietly(outPath, limits, {}).ok()) {
                    p.kind = Prepared::Kind::Exists;
                    return p;
                }
                if (!opt.quiet) {
                    p.notes.push_back(
                        {false, "note: " + outPath + " exists but does not read; rendered again"});
                }
            }
            if (pattern && !fs::exists(inPath, ec)) {
                p.kind = Prepared::Kind::Missing;
            } else if (pattern) {
                p.layer = readInput(inPath);
            }
            p.seconds = secondsSince(began);
            return p;
        });
        window.push_back(std::move(s));
    };

    // Everything up to the render and the render itself, in frame order on this thread; the
    // encode goes to a worker.
    const auto render = [&](Slot& s) {
        Prepared p = s.prepared.get();
        const auto began = std::chrono::steady_clock::now();
        if (gInterrupt.load()) {
            s.stop = Stop{ExitOk, "", true};
            return;
        }
        s.seconds = p.seconds;
        s.messages = std::move(p.notes);
        const int64_t frame = s.frame;
        const std::string& outPath = s.outPath;
        const std::string& inPath = s.inPath;
        // A read the interrupt cut short is the interrupt, not a file problem.
        const auto fails = [&](int exitCode, std::string message) {
            s.stop =
                gInterrupt.load() ? Stop{ExitOk, "", true} : Stop{exitCode, std::move(message)};
        };
        if (p.kind == Prepared::Kind::Exists) {
            line(s, outPath + ": exists, " + (opt.noClobber ? "kept" : "skipped"));
            return;
        }
        std::shared_ptr<const imageio::Layer> source;
        if (p.kind == Prepared::Kind::Missing) {
            std::error_code ec;
            if (opt.missing == Missing::Skip) {
                line(s, outPath + ": input " + inPath + " is missing, skipped");
                ++leftOut;
                return;
            }
            if (opt.missing == Missing::Hold) {
                // The frame before, else the first later one that exists.
                for (uint64_t j = s.ordinal; !held && j < count; ++j) {
                    if (fs::exists(inputAt(frames.at(j)), ec)) {
                        auto layer = readInput(inputAt(frames.at(j)));
                        if (!layer) {
                            return fails(ExitFile, layer.status().message);
                        }
                        held = std::make_shared<const imageio::Layer>(std::move(*layer));
                        heldFrame = frames.at(j);
                    }
                }
                if (!held) {
                    return fails(ExitFile, "frame " + std::to_string(frame) +
                                               " of the input is missing (" + inPath +
                                               ") and no frame of the input exists to hold");
                }
                s.heldNote = " (input frame " + std::to_string(heldFrame) + " held)";
                source = held;
            } else {
                return fails(ExitFile, "frame " + std::to_string(frame) +
                                           " of the input is missing: " + inPath +
                                           " does not exist");
            }
        } else if (inPattern || !still) {
            auto layer = inPattern ? std::move(*p.layer) : readInput(inPath);
            if (!layer) {
                const bool named =
                    imageio::errorKind(layer.status()) == imageio::ErrorKind::BadColorspace;
                return fails(named ? ExitUsage : ExitFile, layer.status().message);
            }
            (inPattern ? held : still) = std::make_shared<const imageio::Layer>(std::move(*layer));
            if (inPattern) {
                heldFrame = frame;
            }
        }
        if (!source) {
            source = inPattern ? held : still;
        }
        const minihost::Image& image = source->image;

        for (const Track* t : applyOrder(opt.tracks, inst.params())) {
            const auto value = evaluate(*t, frame, image.width(), image.height());
            if (auto e = inst.setParam(t->index, value); !e.ok()) {
                return fails(ExitUsage, "--" + t->option + ": " + e.message);
            }
        }
        if (!warned) {
            warned = true;
            for (const Track& t : opt.tracks) {
                auto info = inst.params().find(t.index);
                if (info && (info->uiFlags & UiFlagDisabled) && !opt.quiet) {
                    note(s, "warning: --" + t.option +
                                " is disabled by the effect with these settings and has no "
                                "effect");
                }
            }
        }
        // Once the first frame shows its size: as many as the machine holds.
        const auto size = [&](int32_t width, int32_t height) {
            if (sized || count == 1) {
                return;
            }
            sized = true;
            const InFlight f = framesInFlight(bytesAFrame(image, width, height, onCanvas), cores,
                                              inFlightBudget(limits), opt.framesInFlight);
            inFlight = size_t(f.frames);
            workers.grow(inFlight);
            if (opt.verbose || (f.capped && !opt.quiet)) {
                note(s, std::string(opt.verbose ? "" : "note: ") + std::to_string(inFlight) +
                            " frames in flight (" + f.why + ")");
            }
        };

        if (opt.dryRun) {
            const auto setup = inst.frameSetup(image, opt.scale);
            if (!setup.status.ok()) {
                return fails(ExitRender, "frame setup failed at frame " + std::to_string(frame) +
                                             ": " + setup.status.message + " (code " +
                                             std::to_string(setup.status.code) + ")");
            }
            size(setup.width, setup.height);
            line(s, outPath + ": " + std::to_string(setup.width) + "x" +
                        std::to_string(setup.height) + ", layer at (" +
                        std::to_string(setup.originX) + ", " + std::to_string(setup.originY) +
                        ") from " + inPath + s.heldNote + " (dry run: not written)");
            return;
        }

        bar.frame(s.ordinal, frame);
        minihost::RenderRequest request;
        request.layer = &image;
        request.scale = opt.scale;
        request.interrupt = &gInterrupt;
        request.progress = [&bar](const minihost::Progress& pr) { bar.update(pr); };
        minihost::RenderResult result = inst.render(request);
        if (result.status.code == ErrInterrupted || gInterrupt.load()) {
            s.stop = Stop{ExitOk, outPath + " not written", true};
            return;
        }
        if (!result.status.ok()) {
            return fails(ExitRender, "render failed at frame " + std::to_string(frame) + ": " +
                                         result.status.message + " (code " +
                                         std::to_string(result.status.code) + ")");
        }
        size(result.output.width(), result.output.height());
        s.source = source;
        s.written =
            workers.submit([&opt, onCanvas, outPath, source, result = std::move(result)]() mutable {
                const auto encodeBegan = std::chrono::steady_clock::now();
                Written w;
                w.cutOff = frameCutOff(result, source->image, opt);
                if (onCanvas) {
                    result.output =
                        placeOnCanvas(result.output, result.originX, result.originY, *onCanvas);
                    result.originX = -onCanvas->x;
                    result.originY = -onCanvas->y;
                }
                w.status = writeOutput(outPath, result, *source, opt, w.report);
                w.width = result.output.width();
                w.height = result.output.height();
                w.originX = result.originX;
                w.originY = result.originY;
                w.seconds = secondsSince(encodeBegan);
                return w;
            });
        s.seconds += secondsSince(began);
    };

    // The frame at the front, once its write is done: its messages, in the order a frame made
    // alone prints them.
    const auto retire = [&](Slot& s) {
        if (s.written.valid()) {
            Written w = s.written.get();
            s.seconds += w.seconds;
            if (w.cutOff) {
                cutFrames.push_back(s.frame);
            }
            if (!colourNotes.inputSaid && s.source->converted) {
                colourNotes.inputSaid = true;
                note(s, inputNote(*s.source));
            }
            const auto kind = imageio::errorKind(w.status);
            if (w.status.ok()) {
                if (!colourNotes.outputSaid && w.report.converted) {
                    colourNotes.outputSaid = true;
                    note(s, outputNote(w.report));
                }
                for (const auto& n : w.report.notes) {
                    note(s, "warning: " + n);
                }
                std::string text = s.outPath + ": " + std::to_string(w.width) + "x" +
                                   std::to_string(w.height) + ", layer at (" +
                                   std::to_string(w.originX) + ", " + std::to_string(w.originY) +
                                   ")" + s.heldNote;
                if (opt.verbose) {
                    char took[48];
                    std::snprintf(took, sizeof took, " in %.2f s", s.seconds);
                    if (count > 1) {
                        text += " (frame " + std::to_string(s.frame) + ", " +
                                std::to_string(s.ordinal) + " of " + std::to_string(count) + ")";
                    }
                    text += took;
                }
                line(s, text);
            } else if (kind == imageio::ErrorKind::Cancelled) {
                s.stop = Stop{ExitOk, s.outPath + " not written", true};
            } else if (kind == imageio::ErrorKind::Exists) {
                line(s, s.outPath + ": exists, kept");
            } else {
                s.stop = Stop{kind == imageio::ErrorKind::BadColorspace ? ExitUsage : ExitFile,
                              w.status.message, false, true};
            }
        }
        bar.clear();
        for (const Message& m : s.messages) {
            if (m.out) {
                std::printf("%s\n", m.text.c_str());
                std::fflush(stdout);
            } else {
                say(m.text);
            }
        }
        bar.done(++finished);
    };

    // Frames after the one that stops the job are let finish what they are doing, but no
    // write of theirs is put in place once this is known; the message comes when no decode
    // runs beside it.
    const auto finish = [&](const Stop& stop) {
        gStopWrites.store(true);
        for (Slot& s : window) {
            if (s.prepared.valid()) {
                s.prepared.wait();
            }
            if (s.written.valid()) {
                s.written.wait();
            }
        }
        bar.clear();
        if (stop.warnCutOff) {
            warnCutOff(cutFrames, count);
        }
        return stop.interrupted ? stopped(stop.message) : fail(stop.code, stop.message);
    };

    const auto writing = [&](const std::string& path) {
        return std::any_of(window.begin(), window.end(),
                           [&](const Slot& s) { return s.outPath == path; });
    };
    const auto runWindow = [&]() -> int {
        while (true) {
            while (!window.empty() && rendered > 0 &&
                   (!window.front().written.valid() ||
                    window.front().written.wait_for(std::chrono::seconds(0)) ==
                        std::future_status::ready)) {
                retire(window.front());
                if (window.front().stop) {
                    return finish(*window.front().stop);
                }
                window.pop_front();
                --rendered;
            }
            // A frame listed twice waits for its first time to be done, as --skip-existing and the
            // one writer of a file expect.
            while (!ending && next < count && window.size() < inFlight &&
                   !writing(outPattern ? outPattern->at(frames.at(next)) : opt.output)) {
                start(next++);
            }
            if (!ending && rendered < window.size()) {
                render(window[rendered]);
                ending = window[rendered].stop.has_value();
                ++rendered;
                continue;
            }
            if (window.empty()) {
                break;
            }
            // Nothing to render until the oldest frame is written.
            window.front().written.wait();
        }
        bar.clear();
        warnCutOff(cutFrames, count);
        if (leftOut == count) {
            return noInputFrame(frames, inputAt(frames.at(0)), inputAt(frames.at(count - 1)));
        }
        return int(ExitOk);
    };
    // A job that throws (out of memory, say) stops the job as a failed frame would: nothing more
    // is put in place, and what runs on the workers is let finish before the message.
    try {
        return runWindow();
    } catch (const std::bad_alloc&) {
        return finish(Stop{ExitRender, "out of memory; hold fewer frames in flight (--in-flight) "
                                       "or render at a smaller --scale"});
    } catch (const std::exception& e) {
        return finish(Stop{ExitRender, std::string("stopped: ") + e.what()});
    }
}

} // namespace obs::cli

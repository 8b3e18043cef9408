// `obscurandelle render`: one image or a sequence through our host.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "cli/canvas.h"
#include "imageio/imageio.h"
#include "minihost/cut_off.h"
#include "minihost/param_text.h"

namespace obs::cli {
namespace {

namespace fs = std::filesystem;

// Set by the first SIGINT, SIGTERM or SIGHUP (Ctrl-C, a batch scheduler's cancel or time limit,
// a closed terminal); the host's iterate and blur poll it and answer ErrInterrupted, and the
// write checks it before its file is put in place. The kernel resets the handler as it delivers
// that first one, so a second signal ends the process at once whatever it is busy with (a long
// decode does not poll); the temporary it may leave is removed by the next run that writes the
// same output.
std::atomic<bool> gInterrupt{false};
std::atomic<int> gSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into it");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

extern "C" void onInterrupt(int signal) {
    int none = 0;
    gSignal.compare_exchange_strong(none, signal);
    gInterrupt.store(true);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

class InterruptHandler {
public:
    InterruptHandler() {
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sa.sa_flags = SA_RESETHAND;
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

minihost::Result<imageio::Layer>
readQuietly(const std::string& path, const minihost::Limits& limits, const RenderOptions& opt) {
    QuietStderr quiet;
    return imageio::readImage(path, limits, {.colorspace = opt.inputColorspace});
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
                             ColourNotes& notes) {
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
    wo.cancel = &gInterrupt;
    imageio::WriteReport report;
    wo.report = &report;
    if (!notes.inputSaid && layer.converted) {
        notes.inputSaid = true;
        std::fprintf(stderr,
                     "obscurandelle: input converted from %s to sRGB, 8 bits, for the "
                     "effect\n",
                     layer.colorspace.c_str());
    }
    auto e = imageio::writeImage(outPath, result.output, wo);
    if (e.ok()) {
        if (!notes.outputSaid && report.converted) {
            notes.outputSaid = true;
            std::fprintf(
                stderr, "obscurandelle: output converted from sRGB to %s, %s\n",
                report.colorspace.c_str(),
                (imageio::depthName(report.depth) +
                 (report.depth == imageio::Depth::Uint8 || report.depth == imageio::Depth::Uint16
                      ? " bits"
                      : ""))
                    .c_str());
        }
        for (const auto& n : report.notes) {
            fail(ExitOk, "warning: " + n);
        }
    }
    return e;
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

// A bar on a terminal, redrawn in place, with the time the job has taken and an estimate of
// what is left; nothing otherwise (logs get the one line per frame).
class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressBar(bool tty) : tty_(tty), start_(Clock::now()) {}

    void frame(uint64_t ordinal, uint64_t count, int64_t number) {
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
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        const int second = int(elapsed);
        if (percent == shown_ && phase == phase_ && second == second_) {
            return;
        }
        shown_ = percent;
        phase_ = phase;
        second_ = second;
        constexpr int kWidth = 30;
        const int filled = percent * kWidth / 100;
        std::string line = "\r[" + std::string(size_t(filled), '#') +
                           std::string(size_t(kWidth - filled), '-') + "] " +
                           std::to_string(percent) + "% " + (phase == 0 ? "blur  " : "shadow") +
                           "  frame " + std::to_string(number_);
        if (count_ > 1) {
            line += " (" + std::to_string(ordinal_) + " of " + std::to_string(count_) + ")";
        }
        // The blur and the shadow pass each fill the bar once: a frame is half done after the
        // blur.
        const double inFrame = (phase == 0 ? 0.0 : 0.5) + percent / 200.0;
        const double done =
            (double(ordinal_ - 1) + inFrame) / double(std::max<uint64_t>(count_, 1));
        line += "  " + clockText(elapsed) + " elapsed";
        if (done > 0.01 && elapsed >= 1) {
            line += ", " + clockText(elapsed / done * (1 - done)) + " left";
        }
        line += "  ";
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
    Clock::time_point start_;
    uint64_t ordinal_ = 0, count_ = 0;
    int64_t number_ = 0;
    int shown_ = -1, phase_ = -1, second_ = -1;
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
    gSignal.store(0);
    ColourNotes colourNotes;
    std::vector<int64_t> cutFrames;
    ProgressBar bar(::isatty(2) == 1 && !opt.quiet && !opt.dryRun);
    const minihost::Limits limits = inst.options().limits;
    std::optional<imageio::Layer> still; // a plain input, read once for every frame
    std::optional<imageio::Layer> held;  // the last input frame read, for --missing hold
    int64_t heldFrame = 0;
    bool warned = false;
    const auto line = [&](const std::string& text) {
        if (!opt.quiet) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    };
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
    for (uint64_t k = 0; k < count; ++k) {
        const int64_t frame = frames.at(k);
        const uint64_t ordinal = k + 1;
        const auto started = std::chrono::steady_clock::now();
        if (gInterrupt.load()) {
            return stopped("");
        }
        const std::string outPath = outPattern ? outPattern->at(frame) : opt.output;
        std::error_code ec;
        if ((opt.skipExisting || opt.noClobber) && fs::exists(outPath, ec)) {
            // A frame cut short by a killed writer or a full disk is no finished frame; only
            // --no-clobber keeps whatever is there.
            if (opt.noClobber || readQuietly(outPath, limits, {}).ok()) {
                line(outPath + ": exists, " + (opt.noClobber ? "kept" : "skipped"));
                continue;
            }
            if (!opt.quiet) {
                fail(ExitOk, "note: " + outPath + " exists but does not read; rendered again");
            }
        }
        const std::string inPath = inputAt(frame);
        std::string heldNote;
        if (inPattern && !fs::exists(inPath, ec)) {
            if (opt.missing == Missing::Skip) {
                line(outPath + ": input " + inPath + " is missing, skipped");
                continue;
            }
            if (opt.missing == Missing::Hold) {
                // The frame before, else the first later one that exists.
                for (uint64_t j = k + 1; !held && j < count; ++j) {
                    if (fs::exists(inputAt(frames.at(j)), ec)) {
                        auto layer = readInput(inputAt(frames.at(j)));
                        if (!layer) {
                            return fail(ExitFile, layer.status().message);
                        }
                        held = std::move(*layer);
                        heldFrame = frames.at(j);
                    }
                }
                if (!held) {
                    return fail(ExitFile, "frame " + std::to_string(frame) +
                                              " of the input is missing (" + inPath +
                                              ") and no frame of the input exists to hold");
                }
                heldNote = " (input frame " + std::to_string(heldFrame) + " held)";
            } else {
                return fail(ExitFile, "frame " + std::to_string(frame) +
                                          " of the input is missing: " + inPath +
                                          " does not exist");
            }
        } else if (inPattern || !still) {
            auto layer = readInput(inPath);
            if (!layer) {
                const bool named =
                    imageio::errorKind(layer.status()) == imageio::ErrorKind::BadColorspace;
                return fail(named ? ExitUsage : ExitFile, layer.status().message);
            }
            if (inPattern) {
                held = std::move(*layer);
                heldFrame = frame;
            } else {
                still = std::move(*layer);
            }
        }
        const imageio::Layer& source = *(inPattern ? held : still);
        const minihost::Image& image = source.image;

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
                if (info && (info->uiFlags & UiFlagDisabled) && !opt.quiet) {
                    fail(ExitOk, "warning: --" + t.option +
                                     " is disabled by the effect with these settings and has "
                                     "no effect");
                }
            }
        }
        const std::string where = count > 1 ? " (frame " + std::to_string(frame) + ", " +
                                                  std::to_string(ordinal) + " of " +
                                                  std::to_string(count) + ")"
                                            : std::string();

        if (opt.dryRun) {
            const auto setup = inst.frameSetup(image, opt.scale);
            if (!setup.status.ok()) {
                return fail(ExitRender, "frame setup failed at frame " + std::to_string(frame) +
                                            ": " + setup.status.message + " (code " +
                                            std::to_string(setup.status.code) + ")");
            }
            line(outPath + ": " + std::to_string(setup.width) + "x" + std::to_string(setup.height) +
                 ", layer at (" + std::to_string(setup.originX) + ", " +
                 std::to_string(setup.originY) + ") from " + inPath + heldNote +
                 " (dry run: not written)");
            continue;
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
            return stopped(outPath + " not written");
        }
        if (!result.status.ok()) {
            return fail(ExitRender, "render failed at frame " + std::to_string(frame) + ": " +
                                        result.status.message + " (code " +
                                        std::to_string(result.status.code) + ")");
        }
        if (frameCutOff(result, image, opt)) {
            cutFrames.push_back(frame);
        }
        if (*canvas) {
            result.output = placeOnCanvas(result.output, result.originX, result.originY, **canvas);
            result.originX = -(*canvas)->x;
            result.originY = -(*canvas)->y;
        }
        if (auto e = writeOutput(outPath, result, source, opt, colourNotes); !e.ok()) {
            if (imageio::errorKind(e) == imageio::ErrorKind::Cancelled) {
                return stopped(outPath + " not written");
            }
            if (imageio::errorKind(e) == imageio::ErrorKind::Exists) {
                line(outPath + ": exists, kept");
                continue;
            }
            warnCutOff(cutFrames, count);
            return fail(imageio::errorKind(e) == imageio::ErrorKind::BadColorspace ? ExitUsage
                                                                                   : ExitFile,
                        e.message);
        }
        std::string text = outPath + ": " + std::to_string(result.output.width()) + "x" +
                           std::to_string(result.output.height()) + ", layer at (" +
                           std::to_string(result.originX) + ", " + std::to_string(result.originY) +
                           ")" + heldNote;
        if (opt.verbose) {
            char took[48];
            std::snprintf(
                took, sizeof took, " in %.2f s",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            text += where + took;
        }
        line(text);
    }
    warnCutOff(cutFrames, count);
    return ExitOk;
}

} // namespace obs::cli

/*
 * Puts a render's messages, its warnings and its progress bar on the terminal. Lines from say()
 * and the bar's redraws go through one process-wide gate, which knows whether descriptor 2 is
 * silenced at the moment and then writes to the saved descriptor instead. Messages for stdout
 * bypass the gate. The bar keeps its counters under its own mutex and takes the gate's lock while
 * holding it, so the gate must never call back into the bar.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "../app.h"
#include "cli/options.h"
#include "minihost/cut_off.h"

namespace obs::cli {
namespace {

class StderrGate {
public:
    void quiet() {
        std::lock_guard lock(mu_);
        // Silencing is counted, since holders overlap across threads: only the first redirects the
        // descriptor, and only the last loud() restores it.
        if (quiet_++ > 0) {
            return;
        }
        // Pending text has to leave while descriptor 2 still points at the real stderr.
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        // If dup failed there would be no way back, so descriptor 2 stays as it is and print()
        // goes on using stderr.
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
        // The lock is held through the write, so descriptor 2 can't be switched between the test
        // and the output.
        std::lock_guard lock(mu_);
        if (quiet_ == 0 || saved_ < 0) {
            std::fputs(text.c_str(), stderr);
            std::fflush(stderr);
            return;
        }
        // write() may accept only part of the text, so each pass resumes after the bytes already
        // taken.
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

std::string clockText(double seconds) {
    // Rounds to the nearest second: 59.6 gives "1:00", and 3725 gives "1:02:05".
    const long long t = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (t >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
    }
    return buf;
}

} // namespace

QuietStderr::QuietStderr() {
    gStderr.quiet();
}
QuietStderr::~QuietStderr() {
    gStderr.loud();
}

void say(std::string_view message) {
    gStderr.print(messageLine(message));
}

void print(std::span<const Message> messages) {
    for (const Message& m : messages) {
        if (m.out) {
            std::printf("%s\n", m.text.c_str());
            // Without the flush, a buffered stdout line could show up after stderr messages that
            // follow it in the span.
            std::fflush(stdout);
        } else {
            say(m.text);
        }
    }
}

std::string frameList(const std::vector<int64_t>& frames) {
    return FrameSet::of(frames).text(", ");
}

namespace {

// `count` is the size of the job, not of `cut`: a job of one frame needs no frame named, while a
// single cut frame in a longer job gives " in frame 3".
std::string inFrames(const std::vector<int64_t>& cut, size_t count) {
    return count > 1 ? " in frame" + std::string(cut.size() > 1 ? "s " : " ") + frameList(cut)
                     : std::string();
}

} // namespace

void warnCutOff(const CutOff& cut, const CutOff& cutResized, size_t count) {
    if (!cut.frames.empty()) {
        fail(ExitOk, "warning: the shadow is cut off at the output's edge" +
                         inFrames(cut.frames, count) +
                         "; --resize-layer grows the output to hold it");
    }
    if (!cutResized.frames.empty()) {
        fail(ExitOk, "warning: the shadow reaches past the box the effect asks for" +
                         inFrames(cutResized.frames, count) + " and is cut off at " +
                         minihost::cutEdgeNames(cutResized.edges) +
                         " of the output; a Light Source nearer the layer or a shorter "
                         "Projection Distance keeps it within the box");
    }
}

void warnKeysOutside(std::span<const Track> tracks, const FrameSet& frames) {
    // Only the outermost bounds are kept, so with frames 1-4 and 9-10 a key at 6 is not reported.
    // Needs at least one range in `frames`.
    int64_t first = INT64_MAX, last = INT64_MIN;
    for (const FrameRange& r : frames.parts) {
        first = std::min(first, r.first);
        last = std::max(last, r.last);
    }
    const std::string rendered =
        std::to_string(first) + (last == first ? std::string() : "-" + std::to_string(last));
    for (const Track& t : tracks) {
        std::vector<int64_t> outside;
        for (const Keyframe& k : t.keys) {
            // A track with a single key is never reported, wherever that key lies.
            if (t.keys.size() > 1 && (k.frame < first || k.frame > last)) {
                outside.push_back(k.frame);
            }
        }
        if (outside.empty()) {
            continue;
        }
        const bool one = outside.size() == 1;
        fail(ExitOk, "warning: --" + t.option + ": " + (one ? "key at frame " : "keys at frames ") +
                         frameList(outside) + (one ? " lies" : " lie") +
                         " outside the frames rendered (" + rendered + ")");
    }
}

void ProgressBar::frame(uint64_t ordinal, int64_t number) {
    std::lock_guard lock(mu_);
    ordinal_ = ordinal;
    number_ = number;
    // -1 means no progress reported yet for this frame; it also makes the next update() differ and
    // so redraw.
    percent_ = -1;
}

void ProgressBar::done(uint64_t frames) {
    std::lock_guard lock(mu_);
    done_ = frames;
    draw();
}

void ProgressBar::update(const minihost::Progress& p) {
    if (!tty_ || p.total <= 0) {
        return;
    }
    std::lock_guard lock(mu_);
    const int percent = int(std::clamp<int64_t>(p.done * 100 / p.total, 0, 100));
    const int phase = p.phase == minihost::Progress::Phase::Blur ? 0 : 1;
    const int second = int(elapsed());
    // Progress calls can come often; the bar is redrawn only when the percentage, phase or whole
    // second shown has changed.
    if (percent == percent_ && phase == phase_ && second == second_) {
        return;
    }
    percent_ = percent;
    phase_ = phase;
    second_ = second;
    draw();
}

void ProgressBar::clear() {
    std::lock_guard lock(mu_);
    if (tty_ && width_ > 0) {
        gStderr.print("\r" + std::string(width_, ' ') + "\r");
        // A second clear() then prints nothing until the bar is drawn again.
        width_ = 0;
    }
}

// Callers hold mu_.
void ProgressBar::draw() {
    if (!tty_) {
        return;
    }
    const double seconds = elapsed();
    // The blur and the shadow pass each fill a frame's render once: half done after the blur.
    const double inFrame = percent_ < 0 ? 0.0 : (phase_ == 0 ? 0.0 : 0.5) + percent_ / 200.0;
    const bool sequence = count_ > 1;
    // A sequence advances by whole frames. A single frame at 50% of the shadow pass gives 0.5 +
    // 0.25 = 0.75, so 22 of 30 cells are filled. The cap matters once that frame is done, when
    // done_ and inFrame add up to more than 1 and the count of dashes would go negative.
    const double done =
        sequence ? double(done_) / double(count_) : std::min(1.0, double(done_) + inFrame);
    constexpr int kWidth = 30;
    const int filled = int(done * kWidth);
    std::string line =
        "\r[" + std::string(size_t(filled), '#') + std::string(size_t(kWidth - filled), '-') + "] ";
    if (sequence) {
        line += std::to_string(done_) + " of " + std::to_string(count_) + " frames";
        if (done_ > 0 && seconds >= 1) {
            char rate[32];
            std::snprintf(rate, sizeof rate, ", %.1f frames/s", double(done_) / seconds);
            line += rate;
        }
        // Shown only while the frame being rendered is ahead of those finished and has reported
        // progress.
        if (ordinal_ > done_ && percent_ >= 0) {
            line += "  frame " + std::to_string(number_) + " " + std::to_string(percent_) + "% " +
                    (phase_ == 0 ? "blur  " : "shadow");
        }
    } else {
        line += std::to_string(std::max(percent_, 0)) + "% " + (phase_ == 0 ? "blur  " : "shadow") +
                "  frame " + std::to_string(number_);
    }
    line += "  " + clockText(seconds) + " elapsed";
    // A sequence's estimate is the rate of the frames done so far, frames in flight
    // overlapping; a single frame's is its render's.
    const double estimate = sequence ? (done_ > 0 ? double(done_) / double(count_) : 0) : done;
    // At 10 s and an estimate of 0.25, 10 / 0.25 * 0.75 leaves "0:30". The thresholds avoid a
    // division by zero and wild early guesses.
    if (estimate > 0.01 && seconds >= 1) {
        line += ", " + clockText(seconds / estimate * (1 - estimate)) + " left";
    }
    // Blanks cover the tail of a previous line up to two characters longer.
    line += "  ";
    gStderr.print(line);
    // Keeps the longest line since the last clear(), so that clear() wipes leftovers of longer
    // lines too.
    width_ = std::max(width_, line.size());
}

} // namespace obs::cli

// What a render says, in order: each frame's lines once the frames before it are done, as if
// the frames had been made one after another, and a progress bar on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "minihost/host.h"

namespace obs::cli {

// Decoders of some formats print their own complaints on stderr; ours is the one line. While
// one of these lives (frames decode on several threads) descriptor 2 is /dev/null, and our own
// messages go to the descriptor saved from it, so none is lost to a decode running beside them.
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
};

// "obscurandelle: <message>" on stderr, as fail() prints it, past any QuietStderr.
void say(std::string_view message);

// A message of a frame, held until the frames before it are done: a line on stdout, or one on
// stderr.
struct Message {
    bool out = false;
    std::string text;
    bool operator==(const Message&) const = default;
};
// Prints them, stdout's flushed line by line.
void print(std::span<const Message> messages);

// "3" or "1-4, 7, 9-10" for the frames listed in order.
std::string frameList(const std::vector<int64_t>& frames);
// The warnings that the shadow is cut off in frames of a job of `count`; none when no frame is.
struct CutOff {
    std::vector<int64_t> frames;
    uint8_t edges = 0; // minihost::CutEdge bits
};
// With Resize Layer off the remedy is to turn it on; with it on, the shadow reaches past the box
// the effect sizes, and the warning says at which edges.
void warnCutOff(const CutOff& cut, const CutOff& cutResized, size_t count);

// A warning for each keyframed value with keys before the first frame rendered or after the
// last: "key at frame 40 lies outside the frames rendered (1-24)".
void warnKeysOutside(std::span<const Track> tracks, const FrameSet& frames);

// A bar on a terminal, redrawn in place: for a sequence the frames done, their rate and the
// time left at it, with the render of the frame on the way; for one frame that render alone.
// Nothing otherwise (logs get the one line per frame).
class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;
    ProgressBar(bool tty, uint64_t count) : tty_(tty), count_(count), start_(Clock::now()) {}

    // The frame the render is on.
    void frame(uint64_t ordinal, int64_t number);
    // Frames finished (written, skipped or kept).
    void done(uint64_t frames);
    void update(const minihost::Progress& p);
    void clear();

private:
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    void draw();

    bool tty_;
    uint64_t count_;
    Clock::time_point start_;
    std::mutex mu_;
    uint64_t ordinal_ = 0, done_ = 0;
    int64_t number_ = 0;
    int percent_ = -1, phase_ = -1, second_ = -1;
    size_t width_ = 0;
};

} // namespace obs::cli

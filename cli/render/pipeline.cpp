#include "pipeline.h"

#include <algorithm>
#include <chrono>

#include "../app.h"

namespace obs::cli {

FramePipeline::FramePipeline(FrameStages& stages) : stages_(stages) {}

FramePipeline::~FramePipeline() = default;

std::optional<Stop> FramePipeline::run() {
    // A job that throws stops the job as a failed frame would: nothing more is put in place,
    // and what runs on the workers is let finish before the message.
    try {
        return loop();
    } catch (const std::bad_alloc&) {
        return finish(Stop{ExitRender, "out of memory; hold fewer frames in flight (--in-flight) "
                                       "or render at a smaller --scale"});
    } catch (const std::exception& e) {
        return finish(Stop{ExitRender, std::string("stopped: ") + e.what()});
    }
}

std::optional<Stop> FramePipeline::loop() {
    while (true) {
        if (retireReady()) {
            Stop stop = *window_.front().stop;
            return finish(std::move(stop));
        }
        startMore();
        if (!ending_ && rendered_ < window_.size()) {
            renderNext();
            continue;
        }
        if (window_.empty()) {
            return std::nullopt;
        }
        // Nothing to render until the oldest frame is written.
        window_.front().written.wait();
    }
}

// Retires the frames at the front that are past their render and written; true when one of
// them stops the job (it is then left at the front).
bool FramePipeline::retireReady() {
    while (!window_.empty() && rendered_ > 0) {
        Slot& s = window_.front();
        if (s.written.valid() &&
            s.written.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return false;
        }
        std::optional<Written> written;
        if (s.written.valid()) {
            written = s.written.get();
        }
        stages_.retire(s, std::move(written));
        if (s.stop) {
            return true;
        }
        window_.pop_front();
        --rendered_;
    }
    return false;
}

// A frame listed twice waits for its first time to be done, as --skip-existing and the one
// writer of a file expect.
void FramePipeline::startMore() {
    const size_t limit = std::max<size_t>(1, stages_.inFlight());
    workers_.grow(limit);
    while (!ending_ && next_ < stages_.count() && window_.size() < limit) {
        FrameRef ref = stages_.frame(next_);
        if (writing(ref.outPath)) {
            return;
        }
        next_ += std::max<uint64_t>(ref.span, 1);
        Slot s;
        s.ref = ref;
        s.prepared = workers_.submit([this, ref = std::move(ref)] { return stages_.prepare(ref); });
        window_.push_back(std::move(s));
    }
}

void FramePipeline::renderNext() {
    Slot& s = window_[rendered_];
    ++rendered_;
    WriteJob write = stages_.render(s, s.prepared.get());
    ending_ = s.stop.has_value();
    if (write && !ending_) {
        s.written = workers_.submit(std::move(write));
    }
}

bool FramePipeline::writing(const std::string& path) const {
    return std::any_of(window_.begin(), window_.end(),
                       [&](const Slot& s) { return s.ref.outPath == path; });
}

// Frames after the one that stops the job are let finish what they are doing, but no write of
// theirs is put in place once this is known.
std::optional<Stop> FramePipeline::finish(Stop stop) {
    stages_.stopWrites();
    for (Slot& s : window_) {
        if (s.prepared.valid()) {
            s.prepared.wait();
        }
        if (s.written.valid()) {
            s.written.wait();
        }
    }
    return stop;
}

} // namespace obs::cli

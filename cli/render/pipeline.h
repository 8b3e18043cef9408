// The frames of a sequence through four stages, as a pipeline with a limit on the frames in
// flight:
//   prepare  parallel, on a worker: what a frame needs before its render (its input read);
//   render   in frame order, on the calling thread, one frame at a time (each render uses every
//            core); the only stage that touches the effect's instance;
//   write    parallel, on a worker: the encode and the file put in place;
//   retire   in frame order, on the calling thread, once the frame's write is done; the only
//            stage that prints.
// The first frame whose render or retire sets a Stop ends the job: no frame after it is rendered,
// the writes still running are told to put nothing in place, and each is let finish.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../in_flight.h"
#include "imageio/imageio.h"
#include "report.h"

namespace obs::cli {

// Where the job ends: at a frame that failed or was stopped.
struct Stop {
    int code = 0;
    std::string message;
    bool interrupted = false; // message: what was not written
    bool warnCutOff = false;  // the clipping warning comes first (a write that failed)
};

// One frame of the job: which, from where, to where.
struct FrameRef {
    uint64_t ordinal = 0; // from 1
    int64_t frame = 0;
    std::string inPath, outPath;
    // In a dry run, the frames this one stands for (itself and the frames after it that print
    // the same line but for their numbers), the last of them and its files.
    uint64_t span = 1;
    int64_t lastFrame = 0;
    std::string lastInPath{}, lastOutPath{};
    bool outputsRead = false; // their outputs are there and were found to read
};

// A frame's work before the render.
struct Prepared {
    enum class Kind { Render, Exists, Missing } kind = Kind::Render;
    std::vector<Message> notes;
    std::optional<minihost::Result<imageio::Layer>> layer; // a pattern's input frame, read
    double seconds = 0;
};

// A frame's work after the render.
struct Written {
    minihost::Status status;
    imageio::WriteReport report;
    uint8_t cutOff = 0;                                      // minihost::CutEdge bits
    int32_t width = 0, height = 0, originX = 0, originY = 0; // the output as written
    double seconds = 0;
};

// A frame in flight, from its start to its retirement.
struct Slot {
    FrameRef ref;
    std::future<Prepared> prepared;
    std::vector<Message> messages;
    std::optional<Stop> stop;
    std::future<Written> written; // valid from the render to the retirement of the frame
    std::shared_ptr<const imageio::Layer> source;
    std::string heldNote;
    std::string values;   // " with --opacity 42%": the keyframed values that changed
    bool resized = false; // Resize Layer on for this frame
    double seconds = 0;   // of work on this frame, whatever ran beside it
};

using WriteJob = std::function<Written()>;

class FrameStages {
public:
    virtual ~FrameStages() = default;
    virtual uint64_t count() const = 0;
    // The frame at `ordinal` (from 0).
    virtual FrameRef frame(uint64_t ordinal) const = 0;
    // Frames the pipeline may hold at once; read before each start, so it may grow as the job
    // learns its frames' size.
    virtual size_t inFlight() const = 0;
    virtual Prepared prepare(const FrameRef& frame) = 0;
    // Sets s.stop to end the job here; returns the write to run, or none.
    virtual WriteJob render(Slot& s, Prepared prepared) = 0;
    // `written` is the write's result when render gave one.
    virtual void retire(Slot& s, std::optional<Written> written) = 0;
    // Called once the job is ending at a Stop: no write still running may be put in place.
    virtual void stopWrites() = 0;
};

class FramePipeline {
public:
    explicit FramePipeline(FrameStages& stages);
    ~FramePipeline();
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The Stop that ended the job (one the stages set, or an exception's: out of memory, say),
    // or none when every frame retired. Nothing of the job runs any more when it returns.
    std::optional<Stop> run();

private:
    std::optional<Stop> loop();
    bool retireReady();
    void startMore();
    void renderNext();
    bool writing(const std::string& path) const;
    std::optional<Stop> finish(Stop stop);

    FrameStages& stages_;
    std::deque<Slot> window_;
    uint64_t next_ = 0;   // the ordinal, from 0, of the next frame to start
    size_t rendered_ = 0; // slots at the front of the window that are past their render
    bool ending_ = false; // a frame stops the job: start and render no more
    // Last, so that it is joined before the window its jobs fill goes.
    Workers workers_;
};

} // namespace obs::cli

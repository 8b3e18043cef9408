// A rendered frame into its file: onto the job's canvas, in the output's depth, colour space and
// compression, with the input's metadata and the position in the format's own convention.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/canvas.h"
#include "minihost/imaging/thread_pool.h"
#include "pipeline.h"

namespace obs::cli {

class FrameOutput {
public:
    FrameOutput(const RenderOptions& options, std::optional<Canvas> canvas, int threads);
    // On a worker. The write is cancelled (nothing put in place) once gStopWrites is set.
    // `layerShown`: the output holds the layer over its shadow (Shadow Only off). A source with
    // its linear pixels and a result with the shadow alone give the layer in its own precision.
    Written write(const std::string& outPath, minihost::RenderResult result,
                  const imageio::Layer& source, bool layerShown) const;
    const std::optional<Canvas>& canvas() const { return canvas_; }

private:
    imageio::LinearImage inOwnPrecision(const minihost::RenderResult& result,
                                        const imageio::LinearImage& layer) const;
    minihost::imaging::ThreadPool& pool() const;
    imageio::WriteOptions writeOptions(const minihost::RenderResult& result,
                                       const imageio::Layer& layer) const;
    uint8_t cutOff(const minihost::RenderResult& result, const minihost::Image* layer) const;

    const RenderOptions& opt_;
    std::optional<Canvas> canvas_;
    int threads_;
    mutable std::once_flag poolStarted_;
    mutable std::unique_ptr<minihost::imaging::ThreadPool> pool_; // the composites', shared
};

// What the command says about colour once per run: the conversion each side made.
std::string inputNote(const imageio::Layer& layer);
// Once a sequence: what the layer does not take from the file as it is.
std::string alphaNote(const std::string& inPath);
std::string leftOutNote(const std::string& inPath, const std::vector<std::string>& channels);
std::string outputNote(const imageio::WriteReport& report);

} // namespace obs::cli

/*
 * Turns one rendered frame into an image file and a record of how that went. The write step first
 * checks the effect's own output for cut-off edges, then, for a layer that also has linear float
 * pixels, may lay those over the shadow, then moves the result onto the canvas if there is one.
 * The write options are built last, from the origin those steps leave behind. The free functions
 * at the end word the notes about input and output.
 */
#include "frame_output.h"

#include <chrono>

#include "../app.h"
#include "composite.h"
#include "minihost/cut_off.h"
#include "signals.h"

namespace obs::cli {
namespace {

// Compares each fraction's two halves, so 2/2 counts as full scale just as 1/1 does.
bool fullScale(const minihost::RenderScale& scale) {
    return int64_t(scale.x.num) == int64_t(scale.x.den) &&
           int64_t(scale.y.num) == int64_t(scale.y.den);
}

} // namespace

FrameOutput::FrameOutput(const RenderOptions& options, std::optional<Canvas> canvas, int threads)
    : opt_(options), canvas_(canvas), threads_(threads) {}

// The pool is made on first use, so a run that composites nothing in float starts no threads here.
// call_once lets concurrent frames share the one pool.
minihost::imaging::ThreadPool& FrameOutput::pool() const {
    std::call_once(poolStarted_,
                   [&] { pool_ = std::make_unique<minihost::imaging::ThreadPool>(threads_); });
    return *pool_;
}

// The effect's shadow with the layer, untouched, over it, where the output is written: on the
// canvas, else where the effect put it.
imageio::LinearImage FrameOutput::inOwnPrecision(const minihost::RenderResult& result,
                                                 const imageio::LinearImage& layer) const {
    const Placement shadowAt{result.shadow->width(), result.shadow->height(), result.originX,
                             result.originY};
    // A Placement holds the layer's corner within the image, while the canvas holds its own corner
    // relative to the layer, hence the signs: a canvas at x = -20 has the layer's corner at column
    // 20.
    const Placement target =
        canvas_ ? Placement{canvas_->width, canvas_->height, -canvas_->x, -canvas_->y} : shadowAt;
    if (fullScale(opt_.scale)) {
        return layerOverShadow(*result.shadow, shadowAt, layer, target, pool());
    }
    return layerOverShadow(*result.shadow, shadowAt, scaleLinear(layer, opt_.scale, pool()), target,
                           pool());
}

// The result is taken by value because it is changed on the way: its shadow is dropped and its
// output and origin may be replaced.
Written FrameOutput::write(const std::string& outPath, minihost::RenderResult result,
                           const imageio::Layer& source, bool layerShown) const {
    const auto began = std::chrono::steady_clock::now();
    Written w;
    // With Shadow Only the output is the shadow alone: all it holds on its border is shadow.
    w.cutOff = cutOff(result, layerShown ? &source.image : nullptr);
    std::optional<imageio::LinearImage> linear;
    // If any of the three is missing, the effect's 8-bit output is written instead.
    if (opt_.precision == Precision::Layer && source.linear && result.shadow) {
        linear = inOwnPrecision(result, *source.linear);
        result.shadow.reset();
    }
    w.ownPrecision = linear.has_value();
    // Must follow the two steps above, which need the origin the effect gave. The float image is
    // already on the canvas, so only the 8-bit one moves here.
    if (canvas_) {
        result.output = placeOnCanvas(result.output, result.originX, result.originY, *canvas_);
        result.originX = -canvas_->x;
        result.originY = -canvas_->y;
    }
    imageio::removeLeftovers(outPath);
    imageio::WriteOptions wo = writeOptions(result, source);
    // The options only point at the report and the float image, so both must outlive the write.
    wo.report = &w.report;
    wo.linear = linear ? &*linear : nullptr;
    w.status = imageio::writeImage(outPath, result.output, wo);
    w.width = result.output.width();
    w.height = result.output.height();
    w.originX = result.originX;
    w.originY = result.originY;
    w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return w;
}

// The input's depth, metadata and the position in the format's own convention: the output's
// top-left on the canvas of the layer's frame, so the layer's corner at (originX, originY) in
// the output is the output at (-originX, -originY).
imageio::WriteOptions FrameOutput::writeOptions(const minihost::RenderResult& result,
                                                const imageio::Layer& layer) const {
    imageio::WriteOptions wo;
    wo.offsetX = -result.originX;
    wo.offsetY = -result.originY;
    // Uses the same rounding as scaleLinear, so this size matches the scaled layer.
    wo.canvasWidth = minihost::scaledSide(layer.image.width(), opt_.scale.x);
    wo.canvasHeight = minihost::scaledSide(layer.image.height(), opt_.scale.y);
    // A depth asked for by option wins; otherwise the input's depth goes in a separate field.
    if (opt_.depth) {
        wo.depth = opt_.depth;
    } else {
        wo.sourceDepth = layer.depth;
    }
    wo.colorspace = opt_.outputColorspace;
    wo.background = opt_.background;
    wo.metadata = layer.metadata;
    wo.software = "Obscurandelle " OBS_VERSION;
    wo.keepExisting = opt_.noClobber;
    wo.cancel = &gStopWrites;
    wo.compression = opt_.compression;
    return wo;
}

uint8_t FrameOutput::cutOff(const minihost::RenderResult& result,
                            const minihost::Image* layer) const {
    const bool full = fullScale(opt_.scale);
    std::optional<minihost::Image> scaled;
    if (layer != nullptr && !full) {
        // If scaling fails, the check runs without a layer, as for Shadow Only, and the frame is
        // still written.
        if (auto s = minihost::scaleLayer(*layer, opt_.scale)) {
            scaled = std::move(*s);
        }
    }
    const minihost::Image* shown = full ? layer : scaled ? &*scaled : nullptr;
    return minihost::cutOffEdges(result.output, shown, result.originX, result.originY);
}

std::string inputNote(const imageio::Layer& layer) {
    return "input converted from " + layer.colorspace + " to sRGB, 8 bits, for the effect";
}

std::string alphaNote(const std::string& inPath) {
    return "warning: " + inPath +
           " has no alpha: taken as fully opaque, it casts a rectangular shadow";
}

std::string leftOutNote(const std::string& inPath, const std::vector<std::string>& channels) {
    std::string names;
    // Two names give "A and B", three give "A, B and C".
    for (size_t i = 0; i < channels.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == channels.size() ? " and " : ", ") + channels[i];
    }
    return "warning: " + inPath + ": " + names + (channels.size() == 1 ? " is" : " are") +
           " not carried to the output";
}

std::string outputNote(const imageio::WriteReport& report) {
    return "output converted from sRGB to " + report.colorspace + ", " +
           imageio::depthName(report.depth) +
           (report.depth == imageio::Depth::Uint8 || report.depth == imageio::Depth::Uint16
                ? " bits"
                : "");
}

} // namespace obs::cli

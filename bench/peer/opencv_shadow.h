// The projected shadow as a user without our host would script it with OpenCV: the peer of the
// speed comparison. GaussianBlur of the padded alpha (or of premultiplied RGBA for Glass Edge),
// warpAffine with the inverse map of the projection, then the opacity, the shadow colour and
// the straight-alpha "over" of the layer at the output origin, on OpenCV's own threads.
//
// Where it differs from our render (so results agree closely, not bit for bit):
// - the blur is OpenCV's Gaussian (sigma = radius / 3, kernel floor(radius) + 1 to each side,
//   8-bit rounding once per pass) instead of our host's blur;
// - warpAffine's bilinear filter quantises positions to 1/32 pixel and rounds its weights;
// - Glass Edge blurs and warps 8-bit premultiplied colour, so colour at very low alpha is
//   coarser (alpha itself is unaffected); the colour mix itself follows the effect's arithmetic.
// Opacity, the shadow colour, the Glass Edge mix and the "over" use the effect's and our host's
// arithmetic exactly.
#pragma once

#include <cstdint>
#include <memory>

#include "examples/reference_layer.h"

namespace obs::bench {

// Values as the effect's parameters hold them, at full render scale; output size and origin as
// the effect's frame set-up answers.
struct PeerShadowParams {
    double lightX = 0; // layer pixels
    double lightY = 0;
    double projectionDistance = 0; // percent; the sampled fraction is a hundredth of it
    double softness = 0;           // blur radius = softness / 2, pixels
    double opacity = 1.0;          // 0 to 1
    Colour shadowColour{};
    bool glassEdge = false;
    double colorInfluence = 0; // 1.0 = 100 %
    bool shadowOnly = false;
    bool resizeLayer = false;
    int32_t outputWidth = 0;
    int32_t outputHeight = 0;
    int32_t originX = 0; // the layer's top-left corner in the output
    int32_t originY = 0;
};

PeerShadowParams peerParams(const ReferenceWorkload& workload, bool glassEdge);

// Seconds spent in each stage of one call.
struct PeerStageTimes {
    double prepare = 0; // padded alpha, or padded premultiplied RGBA, one plane per channel
    double blur = 0;    // GaussianBlur of each plane; for Glass Edge also their interleaving
    double warp = 0;    // warpAffine into the output size
    double finish = 0;  // opacity, colour, Glass Edge mix and the over-composite
};

// The peer's working images, kept between calls by a caller that renders again and again, as our
// host keeps its blocks: a call with a scratch of the right sizes allocates no image. Without
// one, every call allocates its images afresh (and large ones come from the kernel each time).
class PeerScratch {
public:
    PeerScratch();
    ~PeerScratch();
    PeerScratch(const PeerScratch&) = delete;
    PeerScratch& operator=(const PeerScratch&) = delete;

    struct Mats;
    Mats& mats() { return *mats_; }

private:
    std::unique_ptr<Mats> mats_;
};

// Renders the shadow of `layer` into `output`, which is resized to the output size when it
// differs (an output of the right size is reused without a new allocation). Returns false, and
// leaves `output` alone, when the layer or the output size is empty.
bool renderPeerShadow(const RgbaImage& layer, const PeerShadowParams& params, RgbaImage& output,
                      PeerStageTimes* times = nullptr, PeerScratch* scratch = nullptr);

// OpenCV's thread count for every later call: 1 runs each stage on the calling thread, 0 or
// less restores its default (all cores). Returns the count OpenCV reports afterwards.
int setPeerThreads(int threads);

} // namespace obs::bench

/*
 * Draws one frame in a fixed order: the output is cleared, the layer may be copied into a larger
 * image and blurred, a pixel function fills the output with shadow, and the layer is laid on top.
 * Render reads the parameters into one ShadowSampleContext, which the host hands to the pixel
 * function for each output pixel. That context borrows its source image, either the layer or the
 * padded copy, so the copy must outlive the iteration. Host calls report failure by code, and
 * after the first clear a failing code ends the drawing.
 */
#include "effect/render.h"
#include "effect/params.h"

#include "effect/geometry.h"
#include "effect/sampler.h"

namespace {

constexpr int32_t kFixedOne = 65536;

// n * 65536 as a Fixed offset; saturates where a huge margin or origin would not fit 32 bits.
Fixed ToFixedOffset(int64_t n) {
    // An n of 3 gives 196608, while 32768 would give 2^31 and is held at 2147483647.
    return ClampToInt32(n * kFixedOne);
}

int32_t BlurPass(EffectInput* in, EffectOutput* out, double radius, const BlurStage& stage,
                 int32_t flags, LayerImage* image) {
    // The host can report success and still leave the pointer null, so both are tested before the
    // call. The same `image` is source and destination.
    HostCallbackFn fn = nullptr;
    int32_t err = in->utilities->getCallbackAddr(in->effectRef, in->quality, TransferModeFlagsPlain,
                                                 CallbackIdFastBlur, &fn);
    if (err != ErrNone) {
        return err;
    }
    if (fn == nullptr) {
        return ErrBadCallbackParam;
    }
    return reinterpret_cast<HostFastBlur>(fn)(in, out, radius, &stage, flags, image);
}

// Lays the layer into `padded` inside a transparent margin and blurs it in place.
int32_t PreparePadded(EffectInput* in, EffectOutput* out, const LayerImage* layer,
                      const BlurMargins& m, int32_t mode, LayerImage* padded) {
    HostUtilities* u = in->utilities;
    void* ref = in->effectRef;
    // 64-bit differences: the sizes are the host's, the margins the effect's; clamped so that
    // no pairing of the two can overflow.
    const int32_t W = padded->width;
    const int32_t H = padded->height;
    const int32_t bottomTop = ClampToInt32(int64_t{H} - m.padY);
    const int32_t rightLeft = ClampToInt32(int64_t{W} - m.padX);
    // The top and bottom bands own the corners, so the side bands run only between them. With W
    // 100, H 80, padX 10 and padY 5 they cover rows 0-5 and 75-80, then columns 0-10 and 90-100 of
    // rows 5-75.
    const Rect bands[4] = {
        {0, 0, W, m.padY},                 // top
        {0, bottomTop, W, H},              // bottom
        {0, m.padY, m.padX, bottomTop},    // left
        {rightLeft, m.padY, W, bottomTop}, // right
    };
    int32_t err = ErrNone;
    for (const Rect& band : bands) {
        if ((err = u->fill(ref, nullptr, &band, padded)) != ErrNone) {
            return err;
        }
    }
    // The rectangle has the layer's own size, so the copy does not scale. Together with the bands
    // it covers the whole image, which Render made two margins larger than the layer each way.
    const Rect centre = {m.padX, m.padY, ClampToInt32(int64_t{m.padX} + layer->width),
                         ClampToInt32(int64_t{m.padY} + layer->height)};
    if ((err = u->copy(ref, layer, padded, nullptr, &centre)) != ErrNone) {
        return err;
    }
    // The Regular sampler reads only the alpha of a sample, so blurring the colour channels would
    // be wasted there. The glass sampler mixes in the sampled colour and needs them all.
    const int32_t channels =
        mode == static_cast<int32_t>(RenderMode::Regular) ? BlurChannelsAlpha : BlurChannelsAll;
    if ((err = BlurPass(in, out, m.blurRadiusX, kHorizontalBlurStage, channels | BlurFlagHorizontal,
                        padded)) != ErrNone) {
        return err;
    }
    return BlurPass(in, out, m.blurRadiusY, kVerticalBlurStage, channels | BlurFlagVertical,
                    padded);
}

// A mode that is neither of the two gives null, and Render then skips the iteration and draws no
// shadow.
PixelFunction ChoosePixelFunction(int32_t mode, bool shadowOnly) {
    if (mode == static_cast<int32_t>(RenderMode::Regular)) {
        return shadowOnly ? SampleRegularShadowOnly : SampleRegularComposite;
    }
    if (mode == static_cast<int32_t>(RenderMode::GlassEdge)) {
        return shadowOnly ? SampleGlassShadowOnly : SampleGlassComposite;
    }
    return nullptr;
}

} // namespace

int32_t Render(EffectInput* in, EffectOutput* out, ParamRecord* params[], LayerImage* output) {
    HostUtilities* u = in->utilities;
    void* ref = in->effectRef;
    LayerImage* layer = &params[ParamInput]->u.layer.value;

    int32_t mode = params[ParamRender]->u.popup.value;
    const Fixed softness = params[ParamSoftness]->u.slider.value;
    const bool shadowOnly = params[ParamShadowOnly]->u.checkbox.value != 0;
    const double halfSoftness = HalfSoftness(softness);

    // The first clear's code is kept, not tested: a successful pre-pass or iteration replaces it.
    int32_t err = u->fill(ref, nullptr, nullptr, output);

    const Fixed opacityWord = params[ParamOpacity]->u.slider.value;
    ShadowSampleContext ctx = {};
    ctx.lightX = static_cast<float>(FixedToReal(params[ParamLightSource]->u.point.x));
    ctx.lightY = static_cast<float>(FixedToReal(params[ParamLightSource]->u.point.y));
    ctx.projectionFraction =
        static_cast<float>(ProjectionFraction(params[ParamProjectionDistance]->u.slider.value));
    ctx.opacity = static_cast<float>(FixedToReal(opacityWord));
    ctx.shadowColor = params[ParamShadowColor]->u.color.value;
    ctx.influenceFactor = FixedToReal(params[ParamColorInfluence]->u.slider.value) / 127.5;

    // Tested before the padded image exists, so these early returns have nothing to dispose of.
    if (opacityWord == 0) {
        if (!shadowOnly) {
            return u->copy(ref, layer, output, nullptr, nullptr);
        }
        return u->fill(ref, nullptr, nullptr, output);
    }

    ctx.in = in;
    ctx.sampling.sourceImage = layer;
    ctx.offsetX = 0;
    ctx.offsetY = 0;
    // With a factor of zero GlassPixel falls through to the plain shadow colour for every alpha.
    // The mode has to change here, before PreparePadded picks its channels and ChoosePixelFunction
    // its sampler.
    if (ctx.influenceFactor == 0.0) {
        mode = static_cast<int32_t>(RenderMode::Regular); // same pixels, cheaper path
    }

    LayerImage padded = {};
    const bool prePass = halfSoftness > 0.0;
    if (prePass) {
        // The margin moves the layer inside the padded image, so the sample offset grows by the
        // same amount. A layer 100 wide with padX 12 becomes 124 wide, and its column 0 is found
        // at column 12.
        const BlurMargins m = ComputeBlurMargins(in->downsampleX, in->downsampleY, softness);
        ctx.offsetX = ToFixedOffset(m.padX);
        ctx.offsetY = ToFixedOffset(m.padY);
        const int32_t width = ClampToInt32(int64_t{layer->width} + 2 * int64_t{m.padX});
        const int32_t height = ClampToInt32(int64_t{layer->height} + 2 * int64_t{m.padY});
        if ((err = u->newWorld(ref, width, height, 0, &padded)) != ErrNone) {
            return err;
        }
        if ((err = PreparePadded(in, out, layer, m, mode, &padded)) != ErrNone) {
            // Once newWorld has succeeded the image belongs to Render, so this exit gives it back
            // itself.
            u->disposeWorld(ref, &padded);
            return err;
        }
        ctx.sampling.sourceImage = &padded;
    }

    // Output pixel x shows layer column x minus the origin. Adding the origin to the light and
    // taking it from the offset gives the same sample point: with origin 20, light 100, fraction
    // 0.5 and x 30, (120 - 30) * 0.5 + 30 - 20 is 55, as is (100 - 10) * 0.5 + 10.
    if (params[ParamResizeLayer]->u.checkbox.value != 0) {
        ctx.offsetX = ClampToInt32(int64_t{ctx.offsetX} - int64_t{in->outputOriginX} * kFixedOne);
        ctx.offsetY = ClampToInt32(int64_t{ctx.offsetY} - int64_t{in->outputOriginY} * kFixedOne);
        ctx.lightX = ctx.lightX + static_cast<float>(in->outputOriginX);
        ctx.lightY = ctx.lightY + static_cast<float>(in->outputOriginY);
    }

    const PixelFunction fn = ChoosePixelFunction(mode, shadowOnly);
    if (fn != nullptr) {
        // Progress counts rows; the host takes the final mark as a signed 16-bit number.
        const int32_t progressFinal = static_cast<int16_t>(output->height);
        err = u->iterate(in, 0, progressFinal, nullptr, nullptr, &ctx, fn, output);
    }

    // The unblurred layer goes in front, placed at the output origin. A failed step leaves its
    // code in `err` and skips this one.
    if (!shadowOnly && err == ErrNone) {
        const Rect source = {0, 0, layer->width, layer->height};
        CompositeMode composite = {};
        composite.transferMode = TransferModeInFront;
        composite.opacity = 255;
        err = u->transferRect(ref, in->quality, TransferModeFlagsPlain, in->field, &source, layer,
                              &composite, nullptr, in->outputOriginX, in->outputOriginY, output);
    }

    if (prePass) {
        u->disposeWorld(ref, &padded);
    }
    return err;
}

// The host's service tables and the per-call records of FilterMain.
//
// Threads. "Command thread" is the thread on which the host called FilterMain; a service marked
// so must be called from it, before the command returns. "Any thread" also allows the threads on
// which iterate runs a PixelFunction. Several commands of one loaded library may run at once on
// different command threads (the effect declares OutFlag2ThreadedRender), each with its own
// records.
//
// Commands. The commands during which a service may be called (kServiceRules of service_rules.h
// holds these rules and the threads as a table a host reads); our host records a call during
// any other command as a slip of the effect's conduct.
//
// Codes. Every service that returns int32_t answers ErrNone on success. ErrBadCallbackParam means
// a malformed call (null record, rectangle outside its image, sizes that do not match, unknown or
// already disposed handle or image); the service then touched nothing. ErrOutOfMemory means the
// request is over the host's limits or memory cap. Any service may also answer ErrInterrupted when
// the host cancels the command, and our host can make any service fail with a chosen code to test
// the effect's failure paths.
//
// Every table starts with `size`, its size in bytes, so a table can grow at its end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "abi/params.h"
#include "abi/records.h"

struct EffectInput;
struct EffectOutput;

// Sampling settings of subpixelSample. Every field but sourceImage is zero.
struct SamplingParams {
    const LayerImage* sourceImage;
    int32_t reserved[4];
};

// Transfer modes of CompositeMode.
enum : int32_t {
    TransferModeInFront = 2, // straight-alpha "over": the source is laid in front
};

// Mode flags of transferRect and getCallbackAddr.
enum : int32_t {
    TransferModeFlagsPlain = 1,
};

// Compositing settings of transferRect.
struct CompositeMode {
    int32_t transferMode; // TransferModeInFront
    int32_t reserved0;    // 0
    uint8_t opacity;      // 255: full opacity
    uint8_t reserved1[3];
    int32_t reserved2;
};

// Progress marks of one blur pass: the pass runs from `start` to `end` out of `total`.
struct BlurStage {
    int32_t start;
    int32_t end;
    int32_t total;
};

// Called by iterate once per destination pixel: `refcon` as given to iterate, the pixel's column
// and row in the destination, the matching source pixel (null without a source image) and the
// destination pixel. Its nonzero result stops the iteration. May run on several threads at once.
typedef int32_t (*PixelFunction)(void* refcon, int32_t x, int32_t y, Pixel8* src, Pixel8* dst);

// Blur flags: a channel mask ORed with the axis of the pass.
enum : int32_t {
    BlurChannelsAlpha = 1, // alpha only
    BlurChannelsAll = 15,  // alpha, red, green, blue
    BlurFlagVertical = 0x20,
    BlurFlagHorizontal = 0x40,
};

// Blurs `image` in place along one axis, changing only the channels of the mask in `flags`
// (BlurChannelsAlpha or BlurChannelsAll, with BlurFlagHorizontal or BlurFlagVertical).
// `radius` is in pixels and may be fractional; the blur spreads at most floor(radius) + 1 pixels.
// Codes: ErrNone, ErrBadCallbackParam (unknown image, bad flags, negative or non-finite radius).
// Commands: Render. Threads: command thread.
typedef int32_t (*HostFastBlur)(EffectInput* in, EffectOutput* out, double radius,
                                const BlurStage* stage, int32_t flags, LayerImage* image);

// Any function handed out by getCallbackAddr; cast it to the type its id names.
typedef void (*HostCallbackFn)(void);

// Callback ids of getCallbackAddr.
enum : int32_t {
    CallbackIdFastBlur = -2, // hands out a HostFastBlur
};

// addParam's index: append after the last definition.
enum : int32_t {
    ParamIndexAppend = -1,
};

// The second argument of registerStrings.
enum : int32_t {
    StringServiceMagic = 4184,
};

struct HostInteraction {
    uint32_t size;

    // Appends a parameter definition. `index` is ParamIndexAppend; the host numbers definitions 1
    // to 9 in arrival order and copies what it keeps during the call, texts included.
    // Codes: ErrNone, ErrBadCallbackParam, ErrOutOfMemory. Commands: ParamsSetup.
    // Threads: command thread.
    int32_t (*addParam)(void* effectRef, int32_t index, const ParamRecord* definition);

    // The string service: register, fetch, release.

    // `slot` holds the address of a StringTableDescriptor on entry and the table's token on
    // success; after a failure it holds null or a value releaseStrings accepts. `magic` is
    // StringServiceMagic. Codes: ErrNone, ErrBadCallbackParam, ErrOutOfMemory.
    // Commands: GlobalSetup. Threads: command thread.
    int32_t (*registerStrings)(void** slot, int32_t magic);

    // The text of entry `id` of the table behind `token`: its translation in the host's locale,
    // else its default text; null for an unknown token or id. Valid until the command returns.
    // The two reserved arguments are 0. Commands: About, GlobalSetup, ParamsSetup,
    // UserChangedParam, UpdateParamsUi. Threads: command thread.
    const char* (*getString)(void* token, int32_t id, int32_t reserved0, int32_t reserved1);

    // Gives back the table whose token `slot` holds. Codes: ErrNone, ErrBadCallbackParam.
    // Commands: GlobalSetup (when it fails), GlobalSetdown. Threads: command thread.
    int32_t (*releaseStrings)(void** slot);
};

struct HostUtilities {
    uint32_t size;

    // A zero-filled block of `bytes` bytes, or null when it cannot be had (0 bytes, over the
    // memory cap). Commands: any. Threads: command thread.
    Handle (*newHandle)(uint64_t bytes);
    // Gives a block back. Codes: ErrNone, ErrBadCallbackParam. Commands: any.
    // Threads: command thread.
    int32_t (*disposeHandle)(Handle handle);

    // printf-style formatting into `dest`, which must have room for 256 bytes; the result is cut
    // to 255 bytes and always terminated. "%ld" reads a 64-bit integer. Codes: ErrNone,
    // ErrBadCallbackParam (null argument or a malformed format). Commands: any. Threads: any.
    int32_t (*formatString)(char* dest, const char* format, ...);
    // Copies a zero-terminated text, terminator included; `dest` must have room for it.
    // Codes: ErrNone, ErrBadCallbackParam. Commands: any. Threads: any.
    int32_t (*copyString)(char* dest, const char* source);

    // Sets every pixel of `rect` (null: the whole image) to `color` (null: all bytes 0).
    // Codes: ErrNone, ErrBadCallbackParam. Commands: Render. Threads: command thread.
    int32_t (*fill)(void* effectRef, const Pixel8* color, const Rect* rect, LayerImage* image);
    // Copies `srcRect` of `src` (null: whole) to `dstRect` of `dst` (null: whole); the two
    // rectangles have one size. Codes: ErrNone, ErrBadCallbackParam. Commands: Render.
    // Threads: command thread.
    int32_t (*copy)(void* effectRef, const LayerImage* src, LayerImage* dst, const Rect* srcRect,
                    const Rect* dstRect);
    // Creates an image and fills in `world`; its pixels are not cleared. `flags` is 0.
    // Codes: ErrNone, ErrBadCallbackParam (sides of 0 or below, or over the host's limit),
    // ErrOutOfMemory. Commands: Render. Threads: command thread.
    int32_t (*newWorld)(void* effectRef, int32_t width, int32_t height, int32_t flags,
                        LayerImage* world);
    // Frees an image made by newWorld and clears the record. Codes: ErrNone,
    // ErrBadCallbackParam. Commands: Render. Threads: command thread.
    int32_t (*disposeWorld)(void* effectRef, LayerImage* world);

    // The pixel of `params->sourceImage` at the 16.16 position (x, y): (0, 0) is the centre of
    // the top-left pixel; a whole-number position gives that pixel exactly; between pixels a
    // bilinear mix with colours weighted by alpha; outside the image pixels count as
    // transparent, so alpha fades to 0 over one pixel at the border.
    // Codes: ErrNone, ErrBadCallbackParam. Commands: Render. Threads: any.
    int32_t (*subpixelSample)(void* effectRef, Fixed x, Fixed y, const SamplingParams* params,
                              Pixel8* out);

    // Calls `fn` once for every pixel of `area` of `dst` (null: whole), on as many threads as
    // the host likes, and returns when all calls are done. Progress runs from `progressBase` to
    // `progressFinal`. `src` (may be null) supplies the matching source pixels; source and
    // destination may not be the same image. Stops at the first nonzero result of `fn` and
    // returns it. Codes: ErrNone, ErrBadCallbackParam, ErrInterrupted, or the code of `fn`.
    // Commands: Render. Threads: command thread.
    int32_t (*iterate)(EffectInput* in, int32_t progressBase, int32_t progressFinal,
                       const LayerImage* src, const Rect* area, void* refcon, PixelFunction fn,
                       LayerImage* dst);

    // Draws `srcRect` of `src` onto `dst` with its top-left corner at (x, y), by `mode`,
    // clipped to `dst` at any origin. `mask` is null. `modeFlags` is TransferModeFlagsPlain.
    // Source and destination may not be the same image. Codes: ErrNone, ErrBadCallbackParam.
    // Commands: Render. Threads: command thread.
    int32_t (*transferRect)(void* effectRef, int32_t quality, int32_t modeFlags, int32_t field,
                            const Rect* srcRect, const LayerImage* src, const CompositeMode* mode,
                            const void* mask, int32_t x, int32_t y, LayerImage* dst);

    // Hands out the host function named by `callbackId` (CallbackIdFastBlur: a HostFastBlur)
    // in `*fn`. Codes: ErrNone, ErrBadCallbackParam (unknown id). Commands: Render.
    // Threads: command thread.
    int32_t (*getCallbackAddr)(void* effectRef, int32_t quality, int32_t modeFlags,
                               int32_t callbackId, HostCallbackFn* fn);
};

struct SuiteBroker {
    uint32_t size;
    // Sets `*suite` to the table of the named suite at that version, or leaves it null.
    // Codes: ErrNone, ErrBadCallbackParam (no such suite). Commands: UserChangedParam,
    // UpdateParamsUi. Threads: command thread.
    int32_t (*acquireSuite)(const char* name, int32_t version, const void** suite);
    // Gives one acquisition back. Codes: ErrNone, ErrBadCallbackParam (not held).
    // Commands: UserChangedParam, UpdateParamsUi. Threads: command thread.
    int32_t (*releaseSuite)(const char* name, int32_t version);
};

// The suite through which an effect changes a control's UI state, by the name and version under
// which acquireSuite hands it out. A suite's layout is fixed by its version, so its first entry
// is a function, not a size word.
inline constexpr const char* kParamUtilsSuiteName = "PF Param Utils Suite";
inline constexpr int32_t kParamUtilsSuiteVersion = 3;
struct ParamUtilsSuite {
    // Makes the control of parameter `index` take the UI state (uiFlags) of `definition`.
    // Codes: ErrNone, ErrBadCallbackParam. Commands: UserChangedParam, UpdateParamsUi.
    // Threads: command thread.
    int32_t (*updateParamUi)(void* effectRef, int32_t index, const ParamRecord* definition);
};

// Read-only for the effect, but for globalData, which GlobalSetup and GlobalSetdown write.
struct EffectInput {
    uint32_t size;
    HostInteraction interaction;
    HostUtilities* utilities;
    void* effectRef; // first argument of most services
    int32_t quality;
    int32_t field;         // interlace field being rendered
    int32_t outputOriginX; // the input layer's top-left corner in a grown output
    int32_t outputOriginY;
    Rational downsampleX;
    Rational downsampleY;
    Handle globalData;
    SuiteBroker* suiteBroker; // may be null
};

struct EffectOutput {
    uint32_t version;
    Handle globalData;
    int32_t paramCount;
    int32_t width;
    int32_t height;
    int32_t originX;
    int32_t originY;
    uint32_t outFlags; // bits are only ever added
    char returnMessage[256];
    uint32_t outFlags2;
};

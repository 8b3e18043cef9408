// Basic records, codes and flags shared by the effect and its host.
//
// This header, with the others of host/, is the one declaration of the boundary: the effect
// library and our host both include it and nothing re-declares what it holds. Every record is a
// plain standard-layout struct with fixed-width fields, so the layout is the same for every
// compiler that builds either side on a 64-bit target.
#pragma once

#include <stdint.h>

// Signed 16.16 fixed-point number: the real value is the raw word times 2^-16.
typedef int32_t Fixed;

// A memory block handed out by newHandle: a pointer to the block's pointer.
typedef void** Handle;

// Error codes. Services answer with one of these or with a code of the host's own; the effect
// passes any nonzero code on unchanged.
enum ErrorCode : int32_t {
    ErrNone = 0,
    ErrOutOfMemory = 4,
    ErrBadCallbackParam = 516,
    // Codes of our host, distinct from the three above.
    ErrInterrupted = 0x4F01,   // the run was cancelled (Ctrl-C, a superseded preview request)
    ErrInternalFault = 0x4F02, // the host itself hit an unexpected failure
};

// One 8-bit-per-channel pixel, alpha first in memory; straight (not premultiplied) colour.
// The effect copies it whole as one 32-bit word.
struct Pixel8 {
    uint8_t alpha;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};
static_assert(sizeof(Pixel8) == 4, "Pixel8 is one 32-bit word");

// Rectangle in pixels; right and bottom are exclusive.
struct Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// The host's image record. Only host services touch the pixels: rows of Pixel8, `rowBytes`
// apart (at least width * 4, a multiple of 4). `hostRef` is the host's own bookkeeping for the
// image (which allocation it is); the effect never reads it.
struct LayerImage {
    int32_t width;
    int32_t height;
    int64_t rowBytes;
    Pixel8* data;
    void* hostRef;
};

// Render scale along one axis: numerator / denominator.
struct Rational {
    int32_t num;
    uint32_t den;
};

// Commands of FilterMain, compared as unsigned 32-bit numbers. Any other value is ignored.
enum class HostCommand : uint32_t {
    About = 0,
    GlobalSetup = 1,
    GlobalSetdown = 3,
    ParamsSetup = 4,
    FrameSetup = 10,
    Render = 11,
    UserChangedParam = 13,
    UpdateParamsUi = 14,
};

// Bits of EffectOutput::outFlags.
enum : uint32_t {
    OutFlagDisplayErrorMessage = 0x100, // show returnMessage as an error
    OutFlagExpandsBuffer = 0x200,       // the output may be larger than the input layer
    OutFlagRefreshUi = 0x20000,         // redraw the parameter controls
};

// Bits of EffectOutput::outFlags2.
enum : uint32_t {
    OutFlag2ThreadedRender = 0x8000000, // several Renders may run at once
};

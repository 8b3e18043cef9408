// This effect's parameters as the params array holds them, and the values of its Render popup:
// what a tool that drives this particular effect (its checker, its tests) may name.
#pragma once

#include <stdint.h>

#include "abi/params.h"

// Positions in the params array; each definition's id equals its index.
enum ParamIndex : int32_t {
    ParamInput = ParamIndexInputLayer,
    ParamShadowColor = 1,
    ParamOpacity = 2,
    ParamLightSource = 3,
    ParamProjectionDistance = 4,
    ParamSoftness = 5,
    ParamRender = 6,
    ParamColorInfluence = 7,
    ParamShadowOnly = 8,
    ParamResizeLayer = 9,
    ParamCount = 10, // the input layer and the nine parameters
};

// Values of the Render popup, counted from 1 in the order of its choice text.
enum class RenderMode : int32_t {
    Regular = 1,
    GlassEdge = 2,
};

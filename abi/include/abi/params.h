// Parameter records: the definition the effect hands to addParam, and the record through which
// the host passes each parameter's current value to every command.
#pragma once

#include <stdint.h>

#include "abi/records.h"

enum ParamType : int32_t {
    ParamTypeLayer = 0,
    ParamTypeFixedSlider = 2,
    ParamTypeCheckbox = 4,
    ParamTypeColor = 5,
    ParamTypePoint = 6,
    ParamTypePopup = 7,
};

// The params array of every command holds the input layer first, then the effect's own
// parameters in the order it defined them: entry i has id i. Its length is the paramCount the
// effect reported from ParamsSetup.
enum : int32_t {
    ParamIndexInputLayer = 0, // supplied by the host, never defined by the effect
};

// Bits of ParamRecord::flags.
enum : uint32_t {
    ParamFlagStartCollapsed = 0x20, // the control is first shown folded
    ParamFlagSupervise = 0x40,      // the host sends UserChangedParam when the user changes it
};

// Bits of ParamRecord::uiFlags.
enum : uint32_t {
    UiFlagDisabled = 0x20, // greyed out; nobody can change it
};

// Bits of FixedSliderPart::displayFlags.
enum : int16_t {
    DisplayFlagPercent = 1, // show value * 100 as a percentage
};

struct LayerPart {
    LayerImage value; // the input layer at the current render scale
};

struct ColorPart {
    Pixel8 value;
    Pixel8 defaultValue;
};

struct FixedSliderPart {
    Fixed value;
    char valueStr[32];
    char valueDesc[32];
    Fixed validMin; // the range the host accepts
    Fixed validMax;
    Fixed sliderMin; // the span of the slider
    Fixed sliderMax;
    Fixed defaultValue;
    int16_t precision; // decimals shown
    int16_t displayFlags;
};

struct PointPart {
    Fixed x; // value: layer pixels at the current render scale
    Fixed y;
    uint8_t restrictBounds; // 0 lets the point leave the layer
    Fixed xDefault;         // default: percent of the layer's width
    Fixed yDefault;         // default: percent of the layer's height
};

struct PopupPart {
    int32_t value; // chosen entry, counted from 1
    int16_t choiceCount;
    int16_t defaultValue;    // counted from 1
    const char* choiceNames; // entries separated by "|"
};

struct CheckboxPart {
    int32_t value; // 0 off, anything else on
    uint8_t defaultValue;
    const char* labelText; // shown beside the box
};

// The type parts share storage: a definition only ever fills the part of its own type, so what
// an earlier definition left in the record lies in bytes the new type does not read.
union ParamTypePart {
    LayerPart layer;
    ColorPart color;
    FixedSliderPart slider;
    PointPart point;
    PopupPart popup;
    CheckboxPart checkbox;
};

struct ParamRecord {
    int32_t id;
    uint32_t uiFlags;
    int16_t uiWidth;
    int16_t uiHeight;
    int32_t paramType; // a ParamType
    char name[32];     // zero-terminated, at most 31 bytes of text
    uint32_t flags;
    ParamTypePart u;
};

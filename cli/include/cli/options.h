// obs_cli_options: what a person types on the command line, turned into values for our host.
//
// Parameter options are made from the definitions the effect registered (minihost::ParamInfo);
// nothing here knows the effect's parameters by name. Value forms:
//   colour     #RRGGBB or r,g,b (0 to 255 each); alpha is always 255, as the colour control
//              carries none
//   slider     a number in the slider's unit; a percent-display slider also takes 50%
//   point      X,Y in layer pixels at full resolution, or 25%,25% of the layer's size (each
//              axis on its own)
//   popup      the choice text lower-cased with '-' for spaces, the exact text, or its number
//              from 1
//   checkbox   the bare option means on; --name=on|off (also true/false, yes/no, 1/0)
// Any value may be keyframed: "FRAME:VALUE FRAME:VALUE ...", linear between keys (colours per
// channel, points per axis; popups and checkboxes hold the earlier key), held outside them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "minihost/host.h"

namespace obs::cli {

// Every parser answers a minihost::Result: the value, or a Status (ErrBadCallbackParam) whose
// message is one line for the user, without the "obscurandelle: " prefix.
using minihost::Result;

// The option name of a parameter, without "--": its name (or, when the name is blank, its
// label) lower-cased, spaces and '_' to '-', other ASCII punctuation dropped.
std::string optionName(const minihost::ParamInfo& param);
// A popup choice as typed: "Glass Edge" -> "glass-edge".
std::string choiceName(std::string_view choice);

// A point as typed: each axis in pixels or in percent of the layer's side.
struct PointSpec {
    double x = 0;
    double y = 0;
    bool xPercent = false;
    bool yPercent = false;
    bool operator==(const PointSpec&) const = default;
};

// A value as typed, before the layer size is known: colour, slider (real value), point, popup
// index (from 1), checkbox.
using ValueSpec = std::variant<Pixel8, double, PointSpec, int32_t, bool>;

struct Keyframe {
    int64_t frame = 0;
    ValueSpec value;
};

// The values one parameter takes over frames; one key means a constant.
struct Track {
    int32_t index = 0;
    std::string option;         // without "--"
    std::vector<Keyframe> keys; // by frame, no frame twice
};

// One value; the accepted range is checked here so the message speaks the unit typed.
Result<ValueSpec> parseValue(const minihost::ParamInfo& param, std::string_view text);
// A value or a keyframe list.
Result<Track> parseTrack(const minihost::ParamInfo& param, std::string_view text);
// The value at `frame` for a layer of the given size at full resolution.
minihost::ParamValue evaluate(const Track& track, int64_t frame, int32_t layerWidth,
                              int32_t layerHeight);

struct FrameRange {
    int64_t first = 1;
    int64_t last = 1;
    bool operator==(const FrameRange&) const = default;
};

// "1/2", "m/n", "0.5", "1": each axis the same, in (0, 1].
Result<minihost::RenderScale> parseScale(std::string_view text);
// "A-B" or "A"; frames are whole numbers from 0 to 999999999, A <= B.
Result<FrameRange> parseFrames(std::string_view text);
// 1 to 1024.
Result<int> parseThreads(std::string_view text);

// A file name with one frame-number field: "%04d", "%d" or a run of '#' (as many digits as '#').
class FramePattern {
public:
    // nullopt when `path` holds no field.
    static std::optional<FramePattern> parse(std::string_view path);
    std::string at(int64_t frame) const;

private:
    std::string head_, tail_;
    int width_ = 0;
};

// Options of `render` that decide which effect to load, found before the definitions are known.
struct EffectChoice {
    std::optional<std::string> effect; // --effect PATH
    std::optional<std::string> locale; // --locale FILE
    bool help = false;                 // --help, -h
};
Result<EffectChoice> scanEffectChoice(std::span<const std::string> args);

struct RenderOptions {
    std::string input;
    std::string output;
    EffectChoice choice;
    minihost::RenderScale scale;
    int threads = 0; // 0: one per hardware thread
    std::optional<FrameRange> frames;
    bool skipExisting = false;
    std::vector<Track> tracks; // in the order typed; a later option of the same name replaces
    std::optional<std::string> canvas; // --canvas as typed: union, layer or WxH+X+Y
};

// The arguments after "render", with the parameter options made from `params`.
Result<RenderOptions> parseRenderArgs(std::span<const std::string> args,
                                      std::span<const minihost::ParamInfo> params);

// Numbers as people read them: shortest form, no trailing zeros ("0.5", "100", "12.25").
std::string formatNumber(double value);

} // namespace obs::cli

// obs_cli_options: what a person types on the command line, turned into values for our host.
//
// Parameter options are made from the definitions the effect registered (minihost::ParamInfo);
// the only names known here are the short forms and aliases people guess (-l, --light,
// --distance, --color, ...), in one table beside the render options. Value forms:
//   colour     any form minihost::parseColor reads (red, #f00, #ff0000, rgb(255,0,0), 255,0,0,
//              1.0,0,0); alpha is always 255, as the colour control carries none
//   slider     a number in the unit the panel shows: for a percent slider a bare number is a
//              percent (60 is 60 %, 0.6 is 0.6 %); "60%" anywhere a percent means something,
//              "12px" where the value is in pixels
//   point      X,Y in layer pixels at full resolution (100,80 or 100px,80px), or 25%,25% of the
//              layer's size (each axis on its own)
//   popup      the choice text lower-cased with '-' for spaces, the exact text, or its number
//              from 1
//   checkbox   the bare option means on, --no-NAME off; --name=on|off or --name on|off (also
//              true/false, yes/no, 1/0), and a keyframe list after it, "1:off 12:on"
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

#include "imageio/imageio.h"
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

// One value; the accepted range is checked here so the message speaks the unit typed. A reading
// worth echoing (a percent below 1, which may have been meant as a fraction) is added to
// `notes`, one line each, when given.
Result<ValueSpec> parseValue(const minihost::ParamInfo& param, std::string_view text,
                             std::vector<std::string>* notes = nullptr);
// A value or a keyframe list.
Result<Track> parseTrack(const minihost::ParamInfo& param, std::string_view text,
                         std::vector<std::string>* notes = nullptr);
// The value at `frame` for a layer of the given size at full resolution.
minihost::ParamValue evaluate(const Track& track, int64_t frame, int32_t layerWidth,
                              int32_t layerHeight);

// first, first + step, ... up to last.
struct FrameRange {
    int64_t first = 1;
    int64_t last = 1;
    int64_t step = 1;
    bool operator==(const FrameRange&) const = default;
};

// The frames to render, in the order typed (a frame listed twice renders twice).
struct FrameSet {
    std::vector<FrameRange> parts;
    uint64_t count() const;
    // The frame at `ordinal` (from 0, below count()).
    int64_t at(uint64_t ordinal) const;
    // As oiiotool would write it: "1-51x10,60" (or with another separator: "1-4, 7").
    std::string text(std::string_view separator = ",") const;
    // The frames listed, each run of consecutive ones a range.
    static FrameSet of(std::span<const int64_t> frames);
    bool operator==(const FrameSet&) const = default;
};

// "1/2", "m/n", "0.5", "1": each axis the same, in (0, 1].
Result<minihost::RenderScale> parseScale(std::string_view text);
// As oiiotool and render farms write them, items separated by commas: "A", "A-B", "A-BxN"
// (every Nth frame from A), with ':' in place of '-' as well ("1:3"). Frames are whole numbers
// from 0 to 999999999, A at most B; at most 10000 items.
Result<FrameSet> parseFrames(std::string_view text);
// 1 to 1024.
Result<int> parseThreads(std::string_view text);

// A file name with one frame-number field, as oiiotool reads them: "%04d" or "%d", or a run of
// '#' (four digits each) and '@' (one digit each): shot.#.png and shot.@@@@.png are
// shot.0007.png at frame 7. The field nearest the end of the name counts (folders may hold '#').
// A frame list written just before a '#'/'@' field names the frames, as oiiotool reads
// shot.1-24#.png: frames 1 to 24 of shot.#.png.
class FramePattern {
public:
    // nullopt when `path` holds no field (or an inline list that does not read).
    static std::optional<FramePattern> parse(std::string_view path);
    std::string at(int64_t frame) const;
    // The frame whose file is `name` (a name in the pattern's folder, without the folder), or
    // nullopt when the pattern does not make it.
    std::optional<int64_t> frameOf(std::string_view name) const;
    // The folder the pattern's files are in ("." when the pattern names none).
    std::string folder() const;
    // The frames written in the name (shot.1-24#.png), if any.
    const std::optional<FrameSet>& inlineFrames() const { return inline_; }
    // A note when the field is a run of several '#', which other tools read as one digit each.
    std::optional<std::string> hashNote(std::string_view path) const;

private:
    std::string head_, tail_;
    int width_ = 0;
    int hashes_ = 0;
    std::optional<FrameSet> inline_;
};

// The frames of `pattern` whose files are in its folder, sorted, from one listing of the folder
// (not a look at each frame): a range of a billion frames over a folder of a few is answered
// at once. Empty when the folder is absent.
std::vector<int64_t> framesOnDisk(const FramePattern& pattern);
// The frames of `frames` not in `present` (sorted), as runs, in the order of `frames`.
FrameSet framesWithout(const FrameSet& frames, std::span<const int64_t> present);

// A rectangle in the layer's coordinates (output pixels at the render's scale, the layer's
// top-left at 0,0): x,y is the canvas's top-left corner, so the layer sits at (-x, -y) in it.
struct Canvas {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Canvas&) const = default;
};

struct CanvasChoice {
    enum class Kind { Union, Layer, Explicit } kind = Kind::Union;
    Canvas explicitCanvas{}; // for Explicit
};

// "union", "layer" or WxH+X+Y (each offset +N or -N, as in 200x100-20+0).
Result<CanvasChoice> parseCanvas(std::string_view text);
// Options of `render` that decide which effect to load, found before the definitions are known.
struct EffectChoice {
    std::optional<std::string> effect; // --effect PATH
    std::optional<std::string> locale; // --locale FILE
    bool help = false;                 // --help, -h
    int threads = 0;                   // --threads N: the pool is made as the effect loads
};
Result<EffectChoice> scanEffectChoice(std::span<const std::string> args);

// What to do when the input frame of a pattern is absent.
enum class Missing { Fail, Skip, Hold };

struct RenderOptions {
    std::string input;
    std::string output;
    EffectChoice choice;
    minihost::RenderScale scale;
    int threads = 0;        // 0: one per hardware thread
    int framesInFlight = 0; // 0: chosen from the frame's size, the cores and the free memory
    std::optional<FrameSet> frames;
    std::optional<std::string> preset; // --preset FILE: values the command's own options override
    Missing missing = Missing::Fail;
    bool skipExisting = false;
    bool dryRun = false;
    bool quiet = false;                  // errors only
    bool verbose = false;                // also the values understood and each frame's time
    std::string inputColorspace;         // empty: each input's metadata, else its depth's rule
    std::string outputColorspace;        // empty: the output depth's rule
    std::optional<imageio::Depth> depth; // none: the input's
    std::optional<Pixel8> background;    // flattening for formats without alpha
    imageio::Compression compression = imageio::Compression::Default;
    bool noClobber = false;
    std::vector<Track> tracks;      // in the order typed; a later option of the same name replaces
    std::vector<std::string> notes; // readings worth echoing (see parseValue)
    std::optional<CanvasChoice> canvas; // --canvas: union, layer or WxH+X+Y
    int canvasMultiple = 1;             // --canvas-multiple: the canvas's sides a multiple of it
};

// What an option's value is, for its help and for the shell completions made from the table.
enum class ValueKind { Flag, File, Number, Frames, Scale, Choice, Color, Canvas, Text };

// One option of `render` besides the parameters, whole: --help, the parser (and so `farm`,
// which passes render's options on) and, later, the man page and the completions read it.
struct OptionInfo {
    std::string_view name;        // without "--"
    char shortName;               // 0: none
    std::string_view value;       // what it takes, as help shows it (choices with '|'); "": a flag
    ValueKind kind;               // Flag exactly when `value` is empty
    std::string_view help;        // one line
    std::string_view defaultText; // help says "(default: ...)" after it; "": it says none
    // Reads the value typed (empty for a flag) into the option's typed field of RenderOptions.
    minihost::Status (*fill)(RenderOptions& options, const std::string& value);
};
std::span<const OptionInfo> renderOptions();
// The row of --NAME (without "--"), or null.
const OptionInfo* renderOption(std::string_view name);

// Short forms and aliases of parameter options, by the option's own name; `unit` is what a
// plain slider's number is in ("px", "%"), so that unit may be typed after it.
struct ParamAlias {
    std::string_view option;
    char shortName;
    std::string_view aliases[3];
    std::string_view unit;
};
std::span<const ParamAlias> paramAliases();
// The alias row of a parameter's option, or null.
const ParamAlias* aliasOf(const minihost::ParamInfo& param);

// The arguments after "render", with the parameter options made from `params`.
Result<RenderOptions> parseRenderArgs(std::span<const std::string> args,
                                      std::span<const minihost::ParamInfo> params);

// Numbers as people read them: shortest form, no trailing zeros ("0.5", "100", "12.25").
std::string formatNumber(double value);

} // namespace obs::cli

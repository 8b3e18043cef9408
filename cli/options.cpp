/*
 * Turns the words of a render command into a RenderOptions, and holds the value, frame, scale and
 * file name parsers it is built from. parseRenderArgs looks each option up in a fixed table first
 * and then among the effect's parameters, whose option names are derived from their display names.
 * A table row fills its own field, while a parameter's text goes through parseTrack and parseValue
 * into sorted keyframes, which evaluate later turns into one value for a frame and layer size. The
 * parameters come from a loaded effect, so scanEffectChoice picks the library out of the same
 * words beforehand. Refusals travel back as a Status with a message, and readings that may
 * surprise are gathered as notes, so nothing is printed here.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "minihost/param_text.h"
#include "tools/tool_args.h"

namespace obs::cli {
namespace {

using minihost::ParamInfo;
using tools::parseInteger;

// Strips spaces and tabs, not line breaks. The result is a view into the caller's text and must
// not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// ASCII only and independent of the locale, so the bytes of a UTF-8 character pass through whole.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Gives the one spelling that names are compared in. Runs of spaces, underscores and dashes become
// one dash, and other ASCII punctuation is dropped: "Light Source (px)" becomes "light-source-px".
// Text made only of punctuation comes out empty.
std::string lowerDashed(std::string_view text) {
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '_' || c == '-') {
            // Testing the last character written keeps a dash from opening the name or doubling.
            // In "A & B" the dropped "&" leaves two blanks in a row, and the result is still
            // "a-b".
            if (!out.empty() && out.back() != '-') {
                out += '-';
            }
        } else if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                   (c >= 'A' && c <= 'Z')) {
            out += lower(c); // bytes of UTF-8 texts pass unchanged
        }
    }
    while (!out.empty() && out.back() == '-') {
        out.pop_back();
    }
    return out;
}

// A whole decimal number (no sign, no exponent, no "inf"/"nan").
std::optional<double> number(std::string_view s) {
    s = trim(s);
    if (s.empty()) {
        return std::nullopt;
    }
    // Letters are refused up front because from_chars would otherwise read "1e3", "inf" and "nan"
    // as numbers.
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) {
            return std::nullopt;
        }
    }
    // from_chars reads a leading minus but not a plus, so the plus is removed for it.
    if (s.front() == '+') {
        s.remove_prefix(1);
    }
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be used up: "1.2.3" stops at the second dot and is refused. A number
    // too large for a double comes back as an error code, not as infinity.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// A number with an optional unit: '%' or "px".
struct Quantity {
    double value = 0;
    // Points at a string literal and not into the typed text, so a Quantity may outlive the words
    // it was read from.
    std::string_view unit; // "", "%" or "px"
    bool percent() const { return unit == "%"; }
};
// Takes the unit off the end and leaves the rest to number(), which trims again, so "60 %" and "12
// PX" are read too. A unit with nothing before it fails there as an empty number.
std::optional<Quantity> quantity(std::string_view s) {
    s = trim(s);
    Quantity q;
    if (!s.empty() && s.back() == '%') {
        q.unit = "%";
        s.remove_suffix(1);
    } else if (s.size() > 2 && lower(s[s.size() - 2]) == 'p' && lower(s.back()) == 'x') {
        q.unit = "px";
        s.remove_suffix(2);
    }
    auto v = number(s);
    if (!v) {
        return std::nullopt;
    }
    q.value = *v;
    return q;
}

std::string quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// Refused text gets the same error code whatever the reason, so the message has to say which
// option and value were wrong.
minihost::Status usage(std::string message) {
    return minihost::Status::error(ErrBadCallbackParam, std::move(message));
}

// Puts the parameter's option name in front, as in "--softness: needs a value". The name is the
// full one even when an alias or a short form was typed.
minihost::Status bad(const ParamInfo& p, std::string message) {
    return usage("--" + optionName(p) + ": " + message);
}

// Whole channels all 0 or 1 (not all 0) read like the 0 to 1 form without its decimal point.
void noteColorAsFraction(const ParamInfo& p, std::string_view s, Pixel8 c,
                         std::vector<std::string>* notes) {
    const std::string_view t = trim(s);
    size_t channels = 0;
    // The test is <= so that an empty last channel is still looked at. For "1,0,0" the starts are
    // 0, 2 and 4, then 6 is past the size of 5 and ends the loop with three channels counted.
    for (size_t at = 0; at <= t.size(); ++channels) {
        const size_t comma = std::min(t.find(',', at), t.size());
        const std::string_view channel = trim(t.substr(at, comma - at));
        // The comparison is on the text, so "1.0", "01" and a hex colour all leave here without a
        // note: their form already says how they are meant.
        if (channel != "0" && channel != "1") {
            return;
        }
        at = comma + 1;
    }
    // "0,0,0" is black on either scale, so there is nothing to warn about.
    if (!notes || channels != 3 || (c.red == 0 && c.green == 0 && c.blue == 0)) {
        return;
    }
    const auto full = [](uint8_t v) { return v ? std::string("1.0") : std::string("0"); };
    notes->push_back("--" + optionName(p) + " " + std::string(t) + " is read as 0 to 255 (" +
                     minihost::colorText(c) + ", nearly black); for 0 to 1 write " + full(c.red) +
                     "," + full(c.green) + "," + full(c.blue));
}

Result<ValueSpec> parseColor(const ParamInfo& p, std::string_view s,
                             std::vector<std::string>* notes) {
    // Qualified because the plain name would find this function. The shared parser knows no option
    // names, so its message is wrapped with one, and the note is considered only once the colour
    // has been read.
    auto c = minihost::parseColor(s);
    if (!c) {
        return bad(p, c.status().message);
    }
    noteColorAsFraction(p, s, *c, notes);
    return ValueSpec(*c);
}

// Reads a number whose accepted units depend on the parameter: "%" for a percent slider or an
// alias row with that unit, "px" only where the alias row says so. A slider that is neither takes
// a bare number.
Result<ValueSpec> parseSlider(const ParamInfo& p, std::string_view s,
                              std::vector<std::string>* notes) {
    const ParamAlias* alias = aliasOf(p);
    const std::string_view plainUnit = alias ? alias->unit : std::string_view();
    auto q = quantity(s);
    if (!q) {
        return bad(
            p, quoted(s) + " is not a number" +
                   (p.percent ? std::string("; use 60 or 60% for sixty percent") : std::string()));
    }
    if (q->percent() && !p.percent && plainUnit != "%") {
        return bad(p, quoted(s) + ": this value is a plain number, not a percentage");
    }
    if (q->unit == "px" && plainUnit != "px") {
        return bad(p, quoted(s) + ": this value is not in pixels");
    }
    // A percent slider reads as the panel shows it: 60 and 60% are both sixty percent.
    const double scale = p.percent ? 100.0 : 1.0;
    // The result is in the effect's own unit. On a percent slider "60" becomes 0.6, while a slider
    // that gets "%" only from its alias row keeps 60.
    const double real = q->value / scale;
    // Compare in the unit typed, so 100% is inside 0..1 without a rounding step.
    if (q->value < p.validMin * scale || q->value > p.validMax * scale) {
        // The limits are shown in the unit typed. On a percent slider that accepts 0 to 1, "150%"
        // is answered with "0% to 100%" and a bare 150 with "0 to 100".
        const std::string unit(q->unit);
        return bad(p, std::string(trim(s)) + " is outside the accepted range " +
                          formatNumber(p.validMin * scale) + unit + " to " +
                          formatNumber(p.validMax * scale) + unit);
    }
    // A bare number below 1 where a plain number is a percent may have been meant as a fraction.
    const bool inPercent = p.percent || plainUnit == "%";
    // "0.5" is taken as half a percent, and the note tells the user to write 50 if fifty percent
    // was meant. Writing "0.5%" makes the intent plain and gives no note, as do 0 and 1.
    if (inPercent && q->unit.empty() && q->value > 0 && q->value < 1 && notes) {
        notes->push_back("--" + optionName(p) + " " + std::string(trim(s)) + " is read as " +
                         formatNumber(q->value) + "% (the panel's unit); for " +
                         formatNumber(q->value * 100) + "% write " + formatNumber(q->value * 100));
    }
    return ValueSpec(real);
}

// Bare axes within 0..1, one of them between whole pixels, read like a fraction of the layer.
void notePointAsFraction(const ParamInfo& p, std::string_view s, const Quantity& x,
                         const Quantity& y, std::vector<std::string>* notes) {
    // A typed unit settles the question, so only bare axes can look like fractions.
    const auto fractionLike = [](const Quantity& q) {
        return q.unit.empty() && q.value >= 0 && q.value <= 1;
    };
    const auto whole = [](const Quantity& q) { return q.value == std::floor(q.value); };
    // "0.5,0.5" gets a note that offers "50%,50%". Pairs such as 0,0 and 1,1 are ordinary pixel
    // positions and pass without one, though both axes lie within 0 to 1.
    if (!notes || !fractionLike(x) || !fractionLike(y) || (whole(x) && whole(y))) {
        return;
    }
    notes->push_back("--" + optionName(p) + " " + std::string(trim(s)) + " is read as pixels (" +
                     formatNumber(x.value) + "px," + formatNumber(y.value) +
                     "px from the layer's top-left); for that part of the layer write " +
                     formatNumber(x.value * 100) + "%," + formatNumber(y.value * 100) + "%");
}

Result<ValueSpec> parsePoint(const ParamInfo& p, std::string_view s,
                             std::vector<std::string>* notes) {
    // Splits at the first comma, so a second one ends up in the Y text, where number() refuses it.
    // With no comma both axes stay empty and share the message below.
    const size_t comma = s.find(',');
    std::optional<Quantity> x, y;
    if (comma != std::string_view::npos) {
        x = quantity(s.substr(0, comma));
        y = quantity(s.substr(comma + 1));
    }
    if (!x || !y) {
        return bad(p, quoted(s) + " is not a point; use X,Y in pixels or 25%,25% of the layer");
    }
    notePointAsFraction(p, s, *x, *y, notes);
    // Each axis keeps its own percent flag, so "25%,10px" is valid. Percentages stay unresolved
    // because the layer's size isn't known yet; resolve() applies it.
    return ValueSpec(PointSpec{x->value, y->value, x->percent(), y->percent()});
}

// Tries the choices' texts before reading a number, so a choice whose text is itself a number is
// found by that text. Either way the result counts from 1.
Result<ValueSpec> parsePopup(const ParamInfo& p, std::string_view s) {
    const std::string typed(trim(s));
    for (size_t i = 0; i < p.choices.size(); ++i) {
        // Both sides go through lowerDashed, so "Glass Edge", "glass_edge" and "glass-edge" pick
        // the same choice. If two choices reduce to one spelling, the earlier wins.
        if (typed == p.choices[i] || lowerDashed(typed) == lowerDashed(p.choices[i])) {
            return ValueSpec(int32_t(i + 1));
        }
    }
    // A number outside the list gets the range as its answer, since a spelling hint would not help
    // there.
    if (auto n = parseInteger(typed)) {
        if (*n >= 1 && *n <= int64_t(p.choices.size())) {
            return ValueSpec(int32_t(*n));
        }
        return bad(p, typed + " is outside the accepted range 1 to " +
                          std::to_string(p.choices.size()));
    }
    std::string list;
    std::vector<std::string> names;
    for (const auto& c : p.choices) {
        // Lists the choices in the dashed form, which can be typed without quotes in a shell.
        list += (list.empty() ? "" : ", ") + lowerDashed(c);
        names.push_back(lowerDashed(c));
    }
    return bad(p, quoted(typed) + " is not one of " + list + " (or 1 to " +
                      std::to_string(p.choices.size()) + ")" +
                      minihost::didYouMean(lowerDashed(typed), names));
}

// Also decides for checkboxWords whether a following word belongs to the option, so a spelling
// added here is also taken from the next word.
Result<ValueSpec> parseCheckbox(const ParamInfo& p, std::string_view s) {
    std::string t;
    for (char c : trim(s)) {
        t += lower(c);
    }
    if (t == "on" || t == "true" || t == "yes" || t == "1") {
        return ValueSpec(true);
    }
    if (t == "off" || t == "false" || t == "no" || t == "0") {
        return ValueSpec(false);
    }
    return bad(p, quoted(s) + " is not on or off");
}

// "12:..." starts a key.
bool startsKey(std::string_view token) {
    // At least one digit has to come before the colon, so ":on" and a plain "12" are values. What
    // follows the colon is not looked at: "12:" starts a key, and parseValue refuses it later if
    // it stays empty.
    size_t i = 0;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
        ++i;
    }
    return i > 0 && i < token.size() && token[i] == ':';
}

// Frame numbers stay far from overflow in every sum and count made of them.
constexpr int64_t kMaxFrame = 999999999;

double lerp(double a, double b, double t) {
    return a + (b - a) * t;
}

// Turns a typed value into one the effect can take by applying the layer's size to percent axes:
// 25% of a width of 1920 is 480. Other values pass through as they are.
minihost::ParamValue resolve(const ValueSpec& v, int32_t w, int32_t h) {
    return std::visit(
        [&](const auto& x) -> minihost::ParamValue {
            using T = std::decay_t<decltype(x)>;
            // The branch is chosen at compile time because only PointSpec has the fields it reads.
            if constexpr (std::is_same_v<T, PointSpec>) {
                return minihost::PointValue{x.xPercent ? x.x / 100.0 * w : x.x,
                                            x.yPercent ? x.y / 100.0 * h : x.y};
            } else {
                return x;
            }
        },
        v);
}

// "+N" or "-N" at the start of `s`; advances past it.
std::optional<int64_t> signedOffset(std::string_view& s) {
    // The sign is required, as it is what separates the parts of "WxH+X+Y". For "-20+0" this
    // returns -20 and leaves "+0" for the next call. On failure the caller's view is left where it
    // was.
    if (s.empty() || (s[0] != '+' && s[0] != '-')) {
        return std::nullopt;
    }
    const bool negative = s[0] == '-';
    size_t i = 1;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        ++i;
    }
    auto v = tools::parseInteger(s.substr(1, i - 1));
    // i is still 1 when no digit followed the sign.
    if (i == 1 || !v) {
        return std::nullopt;
    }
    s.remove_prefix(i);
    return negative ? -*v : *v;
}

Result<int> parseCanvasMultiple(std::string_view value) {
    auto n = parseInteger(value);
    // Text that is no integer and a number out of range share one message, and after this test the
    // value fits an int.
    if (!n || *n < 1 || *n > 256) {
        return usage("--canvas-multiple: " + quoted(trim(value)) +
                     " is outside the accepted range 1 to 256");
    }
    return int(*n);
}

Result<int> parseInFlight(std::string_view value) {
    auto n = parseInteger(value);
    if (!n || *n < 1 || *n > 1024) {
        return usage("--in-flight: " + quoted(trim(value)) +
                     " is outside the accepted range 1 to 1024");
    }
    return int(*n);
}

minihost::Status colourSpace(std::string& field, std::string_view side, const std::string& value) {
    // Only an empty name is refused here; the name itself is stored as typed, without a check that
    // it exists.
    if (value.empty()) {
        return usage("--" + std::string(side) + "-colorspace needs a colour space name");
    }
    field = value;
    return minihost::Status::success();
}

// "a, b or c".
std::string oneOf(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return text;
}

// The image library's own names, so that a depth or a compression it adds is read here too.
Result<std::optional<imageio::Depth>> parseDepth(std::string_view value) {
    // The extra optional matches the field it fills, where an empty one means that no depth was
    // asked for.
    if (auto d = imageio::depthFromName(value)) {
        return std::optional<imageio::Depth>(*d);
    }
    std::vector<std::string> names;
    // Feeds the message only. A depth added to the image library is accepted above without a
    // change here, but it has to join this list to be named in the refusal.
    for (auto d : {imageio::Depth::Uint8, imageio::Depth::Uint16, imageio::Depth::Half,
                   imageio::Depth::Float}) {
        names.push_back(imageio::depthName(d));
    }
    return usage("--depth takes " + oneOf(names) + ", not " + quoted(value));
}

Result<imageio::Compression> parseCompression(std::string_view value) {
    // As with depths, the library decides what is accepted and the list below only words the
    // refusal.
    if (auto c = imageio::compressionFromName(value)) {
        return *c;
    }
    std::vector<std::string> names;
    for (auto c :
         {imageio::Compression::Fast, imageio::Compression::Default, imageio::Compression::Small}) {
        names.push_back(imageio::compressionName(c));
    }
    return usage("--compression takes " + oneOf(names) + ", not " + quoted(value));
}

Result<std::optional<Pixel8>> parseBackground(std::string_view value) {
    auto c = minihost::parseColor(value);
    if (!c) {
        return usage("--background: " + c.status().message);
    }
    // Holding a value is what records that --background was given, so black stays distinct from no
    // background.
    return std::optional<Pixel8>(*c);
}

// Declared early because the table's "missing" row calls it. The definition comes in a later
// unnamed namespace block of this file, which is the same namespace.
Result<Missing> parseMissing(std::string_view text);

// A value that `parse` reads into `field`.
template <class T, class Parse>
minihost::Status into(T& field, const std::string& value, Parse parse) {
    // The field is written only after a successful parse, so a refused value leaves the default or
    // the earlier value in place.
    auto v = parse(value);
    if (!v) {
        return v.status();
    }
    field = *v;
    return minihost::Status::success();
}

using O = RenderOptions;
using minihost::Status;

// The render options besides the parameters: --help is made from this table, and the parser
// fills each option's field through its row.
constexpr OptionInfo kRenderOptions[] = {
    {"output", 'o', "FILE", ValueKind::File, "the output image or pattern (its folder is created)",
     "", [](O& o, const std::string& v) { return (o.output = v, Status::success()); }},
    {"frames", 0, "LIST", ValueKind::Frames,
     "frames to render: 1-240, 1-60x10 (every 10th), 1,5,9 or 1:3", "1",
     [](O& o, const std::string& v) { return into(o.frames, v, parseFrames); }},
    {"missing", 0, "fail|skip|hold", ValueKind::Choice,
     "an absent input frame: stop, leave it out, or repeat the last one", "fail",
     [](O& o, const std::string& v) { return into(o.missing, v, parseMissing); }},
    {"skip-existing", 0, "", ValueKind::Flag, "leave frames whose output already exists", "",
     [](O& o, const std::string&) { return (o.skipExisting = true, Status::success()); }},
    {"scale", 0, "S", ValueKind::Scale,
     "render scale: 1/2, 1/4, m/n, 50% or 0.5; the output is that size", "1",
     [](O& o, const std::string& v) { return into(o.scale, v, parseScale); }},
    {"threads", 0, "N", ValueKind::Number, "threads for the render, 1 to 1024", "one per core",
     [](O& o, const std::string& v) { return into(o.threads, v, parseThreads); }},
    {"in-flight", 0, "N", ValueKind::Number,
     "frames of a sequence decoded, rendered and written at once, 1 to 1024",
     "from the frame's size, the cores and the free memory; -v says how many",
     [](O& o, const std::string& v) { return into(o.framesInFlight, v, parseInFlight); }},
    {"effect", 0, "PATH", ValueKind::File, "the effect library",
     "$OBSCURANDELLE_EFFECT, else the one this build made",
     [](O& o, const std::string& v) { return (o.choice.effect = v, Status::success()); }},
    {"locale", 0, "FILE", ValueKind::File, "translated texts for the effect (KEY=TEXT lines)", "",
     [](O& o, const std::string& v) { return (o.choice.locale = v, Status::success()); }},
    {"preset", 0, "FILE", ValueKind::File,
     "the values of a preset the preview saved (JSON); options given here win over it", "",
     [](O& o, const std::string& v) { return (o.preset = v, Status::success()); }},
    {"dry-run", 0, "", ValueKind::Flag,
     "print the frames, sizes and canvas it would write; write nothing", "",
     [](O& o, const std::string&) { return (o.dryRun = true, Status::success()); }},
    {"quiet", 'q', "", ValueKind::Flag, "print errors only", "",
     [](O& o, const std::string&) {
         // quiet and verbose switch each other off, so the last one typed wins: "-v -q" is quiet.
         o.quiet = true;
         o.verbose = false;
         return Status::success();
     }},
    {"verbose", 'v', "", ValueKind::Flag,
     "also print the values understood and the time of each frame", "",
     [](O& o, const std::string&) {
         o.verbose = true;
         o.quiet = false;
         return Status::success();
     }},
    {"canvas", 0, "C", ValueKind::Canvas,
     "one canvas for every frame: union (of every frame's output; the default for a sequence "
     "with a keyframed value), layer (the layer's own frame) or WxH+X+Y (X,Y: the canvas's "
     "top-left in layer pixels, negative allowed, as 640x480-20+0)",
     "", [](O& o, const std::string& v) { return into(o.canvas, v, parseCanvas); }},
    {"canvas-multiple", 0, "N", ValueKind::Number,
     "the canvas's sides rounded up to a multiple of N, the room added right and below (2 for "
     "H.264 in yuv420p); without --canvas, the union",
     "1",
     [](O& o, const std::string& v) { return into(o.canvasMultiple, v, parseCanvasMultiple); }},
    {"no-clobber", 'n', "", ValueKind::Flag,
     "never replace an existing output (checked again as it is put in place)", "",
     [](O& o, const std::string&) { return (o.noClobber = true, Status::success()); }},
    {"input-colorspace", 0, "CS", ValueKind::Text, "the inputs' colour space",
     "each file's metadata, else scene-linear for half and float, sRGB for others",
     [](O& o, const std::string& v) { return colourSpace(o.inputColorspace, "input", v); }},
    {"output-colorspace", 0, "CS", ValueKind::Text, "the output's colour space",
     "scene-linear for half and float outputs, sRGB for 8 and 16 bits",
     [](O& o, const std::string& v) { return colourSpace(o.outputColorspace, "output", v); }},
    {"depth", 0, "D", ValueKind::Choice, "the output's depth: 8, 16, half or float",
     "the input's, as the format allows; the effect works in 8 bits",
     [](O& o, const std::string& v) { return into(o.depth, v, parseDepth); }},
    {"background", 0, "COLOR", ValueKind::Color,
     "flatten over COLOR for formats without alpha such as JPEG; they are refused without it", "",
     [](O& o, const std::string& v) { return into(o.background, v, parseBackground); }},
    {"compression", 0, "fast|default|small", ValueKind::Choice,
     "how hard PNG, TIFF and OpenEXR outputs are compressed, all lossless: fast (files up to "
     "twice as large), small (a few % smaller, three times as slow)",
     "default",
     [](O& o, const std::string& v) { return into(o.compression, v, parseCompression); }},
    {"help", 'h', "", ValueKind::Flag, "this text", "",
     [](O& o, const std::string&) { return (o.choice.help = true, Status::success()); }},
};

// Short forms and the names people guess, for the options the effect's parameters make. A row
// whose option the effect does not register (another language, another effect) does nothing.
constexpr ParamAlias kParamAliases[] = {
    {"shadow-color", 'c', {"color", "colour", "shadow-colour"}, ""},
    {"opacity", 'O', {}, ""},
    {"light-source", 'l', {"light"}, "px"},
    {"projection-distance", 'd', {"distance"}, "%"},
    {"softness", 's', {"blur"}, "px"},
};

} // namespace

// The single source of a parameter's option name; lookups, messages and help have to agree on it.
// It follows the display name, so an effect with names in another language gets other options, and
// the alias rows, which are matched on this name, stop applying.
std::string optionName(const ParamInfo& param) {
    return lowerDashed(minihost::displayName(param));
}

std::span<const OptionInfo> renderOptions() {
    return kRenderOptions;
}

// Reads the keywords exactly as written: unlike most values here the text is neither trimmed nor
// lowercased.
Result<CanvasChoice> parseCanvas(std::string_view text) {
    if (text == "union") {
        return CanvasChoice{CanvasChoice::Kind::Union, {}};
    }
    if (text == "layer") {
        return CanvasChoice{CanvasChoice::Kind::Layer, {}};
    }
    const auto bad = [&] {
        return usage("--canvas: \"" + std::string(text) +
                     "\" is not a canvas; use union, layer or WxH+X+Y (such as 1920x1080-40+0)");
    };
    const size_t x = text.find('x');
    const size_t sign = text.find_first_of("+-");
    // The offsets are not optional, so "640x480" is refused for want of a sign. A sign ahead of
    // the "x" would mean a signed width and is refused as well.
    if (x == text.npos || sign == text.npos || sign < x) {
        return bad();
    }
    // In "640x480-20+0" the "x" is at 3 and the first sign at 7, so the width is "640", the height
    // is "480" and the rest is "-20+0".
    auto w = tools::parseInteger(text.substr(0, x));
    auto h = tools::parseInteger(text.substr(x + 1, sign - x - 1));
    std::string_view rest = text.substr(sign);
    // The order of these two calls matters: each one consumes its part of rest, X before Y.
    // Anything left afterwards makes the text invalid.
    auto ox = signedOffset(rest);
    auto oy = signedOffset(rest);
    if (!w || !h || !ox || !oy || !rest.empty()) {
        return bad();
    }
    constexpr int64_t kMaxSide = 32768;
    constexpr int64_t kMaxOffset = 1 << 30;
    // Checked while the numbers are still 64 bits wide, before the casts to int32_t below.
    if (*w < 1 || *h < 1 || *w > kMaxSide || *h > kMaxSide) {
        return usage("--canvas: each side is 1 to " + std::to_string(kMaxSide) + " pixels");
    }
    // With offsets held to 2^30 either way and sides to 32768, an offset plus a side still fits in
    // 32 bits.
    if (*ox < -kMaxOffset || *ox > kMaxOffset || *oy < -kMaxOffset || *oy > kMaxOffset) {
        return usage("--canvas: the offsets are too large");
    }
    // Canvas takes the offsets first and the size second, the reverse of the order typed.
    return CanvasChoice{CanvasChoice::Kind::Explicit,
                        Canvas{int32_t(*ox), int32_t(*oy), int32_t(*w), int32_t(*h)}};
}

// The pointer leads into a constant table, so it stays valid for the whole run. It is null for an
// unknown name, and a parameter's option counts as unknown here.
const OptionInfo* renderOption(std::string_view name) {
    for (const OptionInfo& o : kRenderOptions) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

std::span<const ParamAlias> paramAliases() {
    return kParamAliases;
}

// Finds the row by the derived option name, not by the parameter's index. Null is the ordinary
// answer for a parameter without a row, so callers have to test it.
const ParamAlias* aliasOf(const ParamInfo& param) {
    const std::string name = optionName(param);
    for (const ParamAlias& a : kParamAliases) {
        if (a.option == name) {
            return &a;
        }
    }
    return nullptr;
}

// The same form that parsePopup compares in, so a name printed through here can be typed back.
std::string choiceName(std::string_view choice) {
    return lowerDashed(choice);
}

// Meant for display, not for carrying a value: six digits turn 1234567 into "1.23457e+06", which
// number() would refuse for its letter.
std::string formatNumber(double value) {
    if (value == 0) {
        return "0"; // also -0
    }
    char buf[64];
    // Six significant digits are more than any slider shows and hide binary noise (0.1 * 100).
    std::snprintf(buf, sizeof buf, "%.6g", value);
    return buf;
}

// Reads one value without keyframes, choosing the parser by the parameter's type. The parsers get
// trimmed text that isn't empty, because both are settled here. notes may be null, in which case
// no note is made.
Result<ValueSpec> parseValue(const ParamInfo& param, std::string_view text,
                             std::vector<std::string>* notes) {
    const std::string_view s = trim(text);
    if (s.empty()) {
        return bad(param, "needs a value");
    }
    switch (param.type) {
    case ParamTypeColor:
        return parseColor(param, s, notes);
    case ParamTypeFixedSlider:
        return parseSlider(param, s, notes);
    case ParamTypePoint:
        return parsePoint(param, s, notes);
    case ParamTypePopup:
        return parsePopup(param, s);
    case ParamTypeCheckbox:
        return parseCheckbox(param, s);
    default:
        return bad(param, "this parameter cannot be set from the command line");
    }
}

// Reads either one value or a list of FRAME:VALUE keys. "1:0 11:50" gives two keys between which
// evaluate blends. The keys returned are in rising order with no frame twice, which evaluate
// relies on.
Result<Track> parseTrack(const ParamInfo& param, std::string_view text,
                         std::vector<std::string>* notes) {
    Track track;
    track.index = param.index;
    track.option = optionName(param);
    const std::string_view s = trim(text);
    if (!startsKey(s)) {
        auto v = parseValue(param, s, notes);
        if (!v) {
            return v.status();
        }
        // A lone value becomes a key at frame 0. That key is both first and last, so evaluate
        // returns it for every frame.
        track.keys.push_back({0, *v});
        return track;
    }
    // Split on blanks; a token that does not start a key belongs to the previous one, so that
    // choice texts with spaces ("12:Glass Edge") stay whole.
    std::vector<std::pair<int64_t, std::string>> raw;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            ++i;
        }
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') {
            ++j;
        }
        if (j == i) {
            break;
        }
        const std::string_view token = s.substr(i, j - i);
        if (startsKey(token)) {
            const size_t colon = token.find(':');
            auto frame = parseInteger(token.substr(0, colon));
            // The token starts with digits, so a failed parse and a number above the limit are
            // treated alike as too large.
            if (!frame || *frame > kMaxFrame) {
                return usage("--" + track.option + ": frame " + quoted(token.substr(0, colon)) +
                             " is too large");
            }
            // The value text may still be empty here: in "12: on" the next word is joined to it
            // below, and parseValue trims the blank in front.
            raw.emplace_back(*frame, std::string(token.substr(colon + 1)));
        } else {
            // raw has an entry by now, since the text as a whole starts with a key and so its
            // first token made one. Words are rejoined with a single space whatever blanks
            // separated them.
            raw.back().second += " " + std::string(token);
        }
        i = j;
    }
    for (const auto& [frame, valueText] : raw) {
        auto v = parseValue(param, valueText, notes);
        if (!v) {
            // parseValue's message names the option but not the key, so the frame is added for
            // lists with many keys.
            return usage(v.status().message + " (at frame " + std::to_string(frame) + ")");
        }
        track.keys.push_back({frame, *v});
    }
    // Keys may be typed in any order. Sorting also puts equal frames side by side, which lets the
    // loop below find repeats by looking at neighbours.
    std::stable_sort(track.keys.begin(), track.keys.end(),
                     [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
    for (size_t k = 1; k < track.keys.size(); ++k) {
        if (track.keys[k].frame == track.keys[k - 1].frame) {
            // Compared as numbers, so "7:" and "007:" clash too. Two keys would leave no single
            // value for that frame.
            return usage("--" + track.option + ": frame " + std::to_string(track.keys[k].frame) +
                         " has two keys");
        }
    }
    return track;
}

// Gives a track's value at one frame of a layer w by h pixels. Before the first key and after the
// last the nearest key holds; nothing is extrapolated. An empty track gives the empty alternative.
minihost::ParamValue evaluate(const Track& track, int64_t frame, int32_t w, int32_t h) {
    const auto& keys = track.keys;
    if (keys.empty()) {
        return std::monostate{};
    }
    if (frame <= keys.front().frame) {
        return resolve(keys.front().value, w, h);
    }
    if (frame >= keys.back().frame) {
        return resolve(keys.back().value, w, h);
    }
    // The loop needs no bound: the frame is before the last key's, so a later key is found at the
    // latest there. k ends on the first key after the frame.
    size_t k = 1;
    while (keys[k].frame <= frame) {
        ++k;
    }
    const Keyframe& a = keys[k - 1];
    const Keyframe& b = keys[k];
    // The frame lies at or after a and before b, so the divisor is above zero and t is at least 0
    // and below 1. With keys at 1 and 11, frame 6 gives 5/10 = 0.5.
    const double t = double(frame - a.frame) / double(b.frame - a.frame);
    // Both keys are resolved to pixels before blending, so a key in percent can move to one in
    // pixels.
    const minihost::ParamValue va = resolve(a.value, w, h);
    const minihost::ParamValue vb = resolve(b.value, w, h);
    if (auto* ca = std::get_if<Pixel8>(&va)) {
        // The keys of a track come from one parameter's parser, so both hold the same alternative.
        // If they ever differed, std::get would throw.
        const Pixel8 cb = std::get<Pixel8>(vb);
        // Rounds to the nearest step rather than cutting off: halfway from 0 to 255 is 127.5 and
        // gives 128. As t stays within 0 to 1, the result fits the byte.
        auto mix = [&](uint8_t x, uint8_t y) { return uint8_t(std::lround(lerp(x, y, t))); };
        return Pixel8{mix(ca->alpha, cb.alpha), mix(ca->red, cb.red), mix(ca->green, cb.green),
                      mix(ca->blue, cb.blue)};
    }
    if (auto* da = std::get_if<double>(&va)) {
        return lerp(*da, std::get<double>(vb), t);
    }
    if (auto* pa = std::get_if<minihost::PointValue>(&va)) {
        const auto pb = std::get<minihost::PointValue>(vb);
        return minihost::PointValue{lerp(pa->x, pb.x, t), lerp(pa->y, pb.y, t)};
    }
    return va; // popups and checkboxes hold the earlier key
}

namespace {

// "m/n" as typed.
std::optional<std::pair<int64_t, int64_t>> ratio(std::string_view s) {
    // The caller has made sure there is a slash. Zero and the relation of the two numbers are
    // checked later, in parseScale.
    const size_t slash = s.find('/');
    auto n = parseInteger(s.substr(0, slash));
    auto d = parseInteger(s.substr(slash + 1));
    if (!n || !d) {
        return std::nullopt;
    }
    return std::pair(*n, *d);
}

// A decimal fraction taken exactly: 0.25 is 25/100.
std::optional<std::pair<int64_t, int64_t>> decimal(std::string_view s) {
    const size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    const std::string_view frac = dot == s.npos ? std::string_view() : s.substr(dot + 1);
    // Tested per character so that a sign inside either half is refused.
    const auto digits = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Nine digits on each side keep the denominator at 10^9 or less and the numerator below 10^18,
    // both within 64 bits. ".5" and "5." pass this test, while "." alone has no digits and fails.
    if (frac.size() > 9 || whole.size() > 9 || (whole.empty() && frac.empty()) || !digits(whole) ||
        !digits(frac)) {
        return std::nullopt;
    }
    int64_t den = 1;
    for (size_t i = 0; i < frac.size(); ++i) {
        den *= 10;
    }
    // An empty half counts as 0. The other halves are dereferenced unchecked, which depends on the
    // digit and length tests above.
    return std::pair((whole.empty() ? 0 : *parseInteger(whole)) * den +
                         (frac.empty() ? 0 : *parseInteger(frac)),
                     den);
}

} // namespace

// Reads a scale as an exact fraction and uses it for both axes, so no binary rounding enters.
// "1/2", "50%" and "0.5" all end as 1 over 2.
Result<minihost::RenderScale> parseScale(std::string_view text) {
    const std::string_view s = trim(text);
    const auto fail = [&](std::string why) { return usage("--scale: " + quoted(s) + " " + why); };
    // "50%" as oiiotool's --resize takes it.
    const bool percent = !s.empty() && s.back() == '%';
    const std::string_view body = percent ? s.substr(0, s.size() - 1) : s;
    // A ratio with a percent sign, such as "1/2%", is refused rather than given a meaning.
    auto parts =
        body.find('/') != body.npos ? (percent ? std::nullopt : ratio(body)) : decimal(body);
    if (!parts) {
        return fail("is not a scale; use 1/2, 50%, 0.5 or 1");
    }
    auto [num, den] = *parts;
    // "12.5%" arrives as 125/10, becomes 125/1000 here and reduces to 1/8 below.
    den *= percent ? 100 : 1;
    // Also ensures both numbers are above zero before the gcd and the divisions.
    if (den <= 0 || num <= 0 || num > den) {
        return fail("is outside the accepted range: above 0, at most 1");
    }
    const int64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    // Testing the denominator covers the numerator too, which is no larger, so both casts below
    // keep their value.
    if (den > int64_t(INT32_MAX)) {
        return fail("has a denominator too large");
    }
    const Rational r{int32_t(num), uint32_t(den)};
    return minihost::RenderScale{r, r};
}

// Counts by arithmetic, without walking the frames: first 1, last 51 and step 10 give 50/10 + 1 =
// 6. Needs a step of at least 1 and last not below first, as parseFrames stores them. A frame
// listed twice counts twice.
uint64_t FrameSet::count() const {
    uint64_t n = 0;
    for (const FrameRange& r : parts) {
        n += uint64_t((r.last - r.first) / r.step + 1);
    }
    return n;
}

// Finds the frame at a position counted from 0, in the order listed. In "1-3,10-20x5" position 4
// passes the first range's three frames, leaving 1, and gives 10 + 1 * 5 = 15. A position beyond
// the end gives the last frame, and an empty set gives 0.
int64_t FrameSet::at(uint64_t ordinal) const {
    for (const FrameRange& r : parts) {
        const uint64_t n = uint64_t((r.last - r.first) / r.step + 1);
        if (ordinal < n) {
            return r.first + int64_t(ordinal) * r.step;
        }
        ordinal -= n;
    }
    return parts.empty() ? 0 : parts.back().last;
}

// Writes the form parseFrames reads, so with "," as separator the text gives the same ranges back.
// The step is left out when it is 1 or when the range is a single frame.
std::string FrameSet::text(std::string_view separator) const {
    std::string out;
    for (const FrameRange& r : parts) {
        out += out.empty() ? "" : std::string(separator);
        out += std::to_string(r.first);
        if (r.last != r.first) {
            out += "-" + std::to_string(r.last);
            if (r.step != 1) {
                out += "x" + std::to_string(r.step);
            }
        }
    }
    return out;
}

// Joins neighbours that rise by one and keeps the order given: 1, 2, 3, 5, 7 becomes "1-3,5,7".
// Wider steps are not detected, and a repeated or falling number starts a new range.
FrameSet FrameSet::of(std::span<const int64_t> frames) {
    FrameSet set;
    for (int64_t f : frames) {
        if (!set.parts.empty() && set.parts.back().last + 1 == f && set.parts.back().step == 1) {
            set.parts.back().last = f;
        } else {
            set.parts.push_back({f, f, 1});
        }
    }
    return set;
}

namespace {
// Failure leaves -1 in out, so one sign test covers empty text, text that is no integer and
// negative numbers. The upper limit is left to the caller.
bool frameNumber(std::string_view text, int64_t& out) {
    auto n = text.empty() ? std::nullopt : parseInteger(text);
    out = n.value_or(-1);
    return out >= 0;
}
} // namespace

// Reads comma-separated items, each a frame or a range with an optional step. Items stay in the
// order typed, and overlaps are kept rather than merged.
Result<FrameSet> parseFrames(std::string_view text) {
    const std::string_view s = trim(text);
    const auto fail = [&](std::string why) {
        return usage("--frames: " + quoted(s) + " " + why +
                     "; use 1-240, 1-60x10, 1,5,9 or 1:3 (whole numbers from 0)");
    };
    constexpr size_t kMaxItems = 10000;
    FrameSet set;
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        const std::string_view item =
            trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
        // Tested before the item is added, so exactly 10000 items are still accepted.
        if (set.parts.size() == kMaxItems) {
            return fail("has more than 10000 items");
        }
        std::string_view span = item;
        int64_t step = 1;
        // The step is cut off first, which leaves only the range for the dash search below.
        const size_t x = item.find('x');
        if (x != std::string_view::npos) {
            auto n = parseInteger(item.substr(x + 1));
            if (!n || *n < 1 || *n > kMaxFrame) {
                return fail("has a step that is not a whole number from 1");
            }
            step = *n;
            span = item.substr(0, x);
        }
        const size_t dash = span.find_first_of("-:");
        const std::string_view a = span.substr(0, dash);
        // Without a dash the item is one frame, first and last alike. In "-5" the part before the
        // dash is empty and is refused, so negative frames cannot be entered.
        const std::string_view b = dash == span.npos ? a : span.substr(dash + 1);
        int64_t first = 0, last = 0;
        if (!frameNumber(a, first) || !frameNumber(b, last)) {
            return fail("is not a frame list");
        }
        // Testing last is enough: a first frame above it is refused by the next check.
        if (last > kMaxFrame) {
            return fail("goes beyond frame 999999999");
        }
        if (last < first) {
            return fail("counts down (" + std::to_string(first) + " to " + std::to_string(last) +
                        ")");
        }
        // The last frame is one the step lands on, so a list reads back as it renders.
        const int64_t lastHit = first + (last - first) / step * step;
        // "1-60x10" has its last hit at 1 + 59/10*10 = 51. A range that hits a single frame, such
        // as "5-9x10", is stored with step 1 so that it equals a plain "5".
        set.parts.push_back({first, lastHit, lastHit == first ? 1 : step});
        if (comma == std::string_view::npos) {
            // A comma at the end leads to one more round with an empty item, which is refused.
            break;
        }
        start = comma + 1;
    }
    return set;
}

// Called both by the table's row and by scanEffectChoice, so the early reading and the full parse
// accept the same range.
Result<int> parseThreads(std::string_view text) {
    auto n = parseInteger(text);
    if (!n || *n < 1 || *n > 1024) {
        return usage("--threads: " + quoted(trim(text)) +
                     " is outside the accepted range 1 to 1024");
    }
    return int(*n);
}

namespace {
// Where a frame list written just before the field at `field` begins (`field` when there is
// none): digits with '-' or ':' among them (and ',' and 'x'), after a '.', '_' or the name's
// start, so a name that merely ends in a digit ("take2#.png") keeps it.
size_t inlineListStart(std::string_view path, size_t from, size_t field) {
    // Walks back over the characters a list may contain. In "shot.1-10#.exr" it stops after the
    // dot, and "1-10" is the list.
    size_t i = field;
    while (i > from && std::string_view("0123456789-:,x").find(path[i - 1]) != path.npos) {
        --i;
    }
    // In "take-2#.png" the walk back also takes the dash. Moving on to the digit leaves a dash in
    // front of it, which is no accepted separator, so the name keeps its "-2".
    while (i < field && (path[i] < '0' || path[i] > '9')) {
        ++i; // a list starts with a frame number
    }
    const std::string_view list = path.substr(i, field - i);
    // i == from is tested first, so the character before the name is not read when the path starts
    // with the list.
    const bool separated = i == from || path[i - 1] == '.' || path[i - 1] == '_';
    return separated && list.find_first_of("-:") != list.npos ? i : field;
}
} // namespace

// Splits a path into the text before and after its frame field, plus the field's width. An empty
// result means the path has no usable field. A printf field is tried first, then a run of '#' and
// '@'.
std::optional<FramePattern> FramePattern::parse(std::string_view path) {
    FramePattern p;
    // Only the file name holds the frame field: folders may hold '%' or '#' in their names.
    const size_t slash = path.rfind('/');
    const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
    const size_t pct = path.find('%', from);
    if (pct != std::string_view::npos) {
        size_t i = pct + 1;
        while (i < path.size() && path[i] >= '0' && path[i] <= '9') {
            ++i;
        }
        // A bare "%d" has width 0, which means no padding. "%4d" and "%04d" both give 4, and at()
        // fills with zeros in either case.
        const auto width = i == pct + 1 ? std::optional<int64_t>(0)
                                        : parseInteger(path.substr(pct + 1, i - pct - 1));
        if (!width || *width > 18) {
            return std::nullopt;
        }
        // A '%' that doesn't form a field is ordinary text, and the search goes on: "50%_#.png"
        // still finds its '#'.
        if (i < path.size() && path[i] == 'd') {
            p.head_ = path.substr(0, pct);
            p.tail_ = path.substr(i + 1);
            p.width_ = int(*width);
            return p;
        }
    }
    // The '#'/'@' run nearest the end.
    const size_t last = path.find_last_of("#@");
    if (last == std::string_view::npos || last < from) {
        return std::nullopt;
    }
    size_t first = last;
    // The run may mix both signs but stops at the start of the file name.
    while (first > from && (path[first - 1] == '#' || path[first - 1] == '@')) {
        --first;
    }
    int width = 0;
    for (size_t i = first; i <= last; ++i) {
        // '#' stands for four digits and '@' for one, so "#@" is five wide. The hashes are counted
        // separately because hashNote needs to know how many were typed.
        width += path[i] == '#' ? 4 : 1;
        p.hashes_ += path[i] == '#' ? 1 : 0;
    }
    if (width > 18) {
        return std::nullopt;
    }
    const size_t listed = inlineListStart(path, from, first);
    if (listed < first) {
        auto frames = parseFrames(path.substr(listed, first - listed));
        // Text that looks like a list but isn't a valid one, such as a range that counts down,
        // makes the whole path no pattern.
        if (!frames) {
            return std::nullopt;
        }
        p.inline_ = *frames;
    }
    // The head ends before the list, so "shot.1-10#.exr" names frame 7 "shot.0007.exr".
    p.head_ = path.substr(0, listed);
    p.tail_ = path.substr(last + 1);
    p.width_ = width;
    return p;
}

// Meant for people who type one '#' per digit: "##" is eight digits wide, so frame 7 comes out as
// 00000007. One '#', '@' runs and printf fields give no note.
std::optional<std::string> FramePattern::hashNote(std::string_view path) const {
    if (hashes_ < 2) {
        return std::nullopt;
    }
    return std::string(path) + ": each # is four digits, as in oiiotool, so frame 7 is " + at(7) +
           "; for four digits write " + head_ + "#" + tail_ + " or " + head_ + "@@@@" + tail_;
}

std::string FramePattern::at(int64_t frame) const {
    std::string digits = std::to_string(frame);
    // The width is a minimum. Frame 12345 in a field of four keeps all five digits.
    if (int(digits.size()) < width_) {
        digits.insert(0, size_t(width_) - digits.size(), '0');
    }
    return head_ + digits + tail_;
}

// An early pass that picks out what loading the effect needs and skips every other word, because
// the effect's own options can't be known yet. The one thing it refuses is a wanted option with no
// value after it. When an option is repeated, the last one wins.
Result<EffectChoice> scanEffectChoice(std::span<const std::string> args) {
    EffectChoice c;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            break;
        }
        if (a == "--help" || a == "-h") {
            c.help = true;
            continue;
        }
        for (std::string_view name : {"effect", "locale", "threads"}) {
            const std::string flag = "--" + std::string(name);
            std::optional<std::string> value;
            if (a == flag) {
                if (i + 1 >= args.size()) {
                    return usage(flag + " needs a value");
                }
                // Moving i past the value keeps it from being scanned as an option. a still refers
                // to the option's own word, so the remaining names in this loop don't match it.
                value = args[++i];
            } else if (a.rfind(flag + "=", 0) == 0) {
                value = a.substr(flag.size() + 1);
            }
            if (value && name == "threads") {
                // Refused with its message by the full parse; the pool just stays default.
                if (auto t = parseThreads(*value)) {
                    c.threads = *t;
                }
            } else if (value) {
                (name == "effect" ? c.effect : c.locale) = *value;
            }
        }
    }
    return c;
}

namespace {

// What a typed option name stands for.
struct Target {
    // findLong and findShort set exactly one of the two pointers, and parseRenderArgs branches on
    // which one it is.
    const OptionInfo* builtin = nullptr;
    const ParamInfo* param = nullptr;
    bool negated = false; // --no-NAME of a checkbox
};

// Goes through the parameters twice so that a real option name beats another parameter's alias,
// whatever their order. The result points into the caller's span, which has to outlive it.
const ParamInfo* paramNamed(std::string_view name, std::span<const ParamInfo> params) {
    for (const ParamInfo& p : params) {
        if (p.type != ParamTypeLayer && optionName(p) == name) {
            return &p;
        }
    }
    for (const ParamInfo& p : params) {
        if (p.type == ParamTypeLayer) {
            continue;
        }
        if (const ParamAlias* a = aliasOf(p)) {
            for (std::string_view alias : a->aliases) {
                // Rows with fewer aliases than slots leave the rest empty. Without this test the
                // empty name in "--=x" would match one of them.
                if (!alias.empty() && alias == name) {
                    return &p;
                }
            }
        }
    }
    return nullptr;
}

// The order sets who wins: the fixed table, then the parameters, then the negated form.
// "no-clobber" is therefore found as itself before its "no-" could be cut off.
std::optional<Target> findLong(std::string_view name, std::span<const ParamInfo> params) {
    for (const OptionInfo& b : kRenderOptions) {
        if (b.name == name) {
            return Target{&b, nullptr, false};
        }
    }
    if (const ParamInfo* p = paramNamed(name, params)) {
        return Target{nullptr, p, false};
    }
    if (name.rfind("no-", 0) == 0) {
        const ParamInfo* p = paramNamed(name.substr(3), params);
        // Only a checkbox can be negated; for other types the name stays unknown.
        if (p && p->type == ParamTypeCheckbox) {
            return Target{nullptr, p, true};
        }
    }
    return std::nullopt;
}

// Case counts here: 'o' is the output and 'O' the opacity. The table wins over the aliases, as it
// does for long names.
std::optional<Target> findShort(char c, std::span<const ParamInfo> params) {
    for (const OptionInfo& b : kRenderOptions) {
        if (b.shortName == c) {
            return Target{&b, nullptr, false};
        }
    }
    for (const ParamInfo& p : params) {
        const ParamAlias* a = p.type == ParamTypeLayer ? nullptr : aliasOf(p);
        if (a && a->shortName == c) {
            return Target{nullptr, &p, false};
        }
    }
    return std::nullopt;
}

// The candidates for spelling hints. They should match what findLong accepts, or a hint could
// suggest a name that is then refused.
std::vector<std::string> longNames(std::span<const ParamInfo> params) {
    std::vector<std::string> names;
    for (const OptionInfo& b : kRenderOptions) {
        names.emplace_back(b.name);
    }
    for (const ParamInfo& p : params) {
        if (p.type == ParamTypeLayer) {
            continue;
        }
        names.push_back(optionName(p));
        if (p.type == ParamTypeCheckbox) {
            names.push_back("no-" + optionName(p));
        }
        if (const ParamAlias* a = aliasOf(p)) {
            for (std::string_view alias : a->aliases) {
                if (!alias.empty()) {
                    names.emplace_back(alias);
                }
            }
        }
    }
    return names;
}

// The word after a bare checkbox option that is its value rather than the input: on or off in
// any spelling the option takes after '=', or a keyframe list ("1:off 12:on").
bool checkboxWords(const ParamInfo& p, std::string_view next) {
    // Lets "--NAME off in.png" and "--NAME in.png" both work: the word is taken when it reads as a
    // checkbox value and otherwise left to be the input.
    return startsKey(trim(next)) || parseCheckbox(p, next).ok();
}

Result<Missing> parseMissing(std::string_view text) {
    // Lowercased and dashed before the comparison, so "Skip" is accepted as well.
    const std::string t = lowerDashed(text);
    if (t == "fail") {
        return Missing::Fail;
    }
    if (t == "skip") {
        return Missing::Skip;
    }
    if (t == "hold") {
        return Missing::Hold;
    }
    const std::string names[] = {"fail", "skip", "hold"};
    return usage("--missing: " + quoted(trim(text)) + " is not one of fail, skip, hold" +
                 minihost::didYouMean(t, names));
}

} // namespace

// Walks the words once, from left to right, and stops at the first error. For each option it finds
// the target, then the value, then stores it. The params span has to stay alive during the call,
// as the targets point into it.
Result<RenderOptions> parseRenderArgs(std::span<const std::string> args,
                                      std::span<const ParamInfo> params) {
    RenderOptions o;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // After "--" the words are files even if they begin with a dash.
            positional.insert(positional.end(), args.begin() + long(i) + 1, args.end());
            break;
        }
        // A lone "-" and an empty word are too short to be options and count as inputs.
        if (a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        std::string shown; // the option as typed, without any "=value"
        std::optional<std::string> inlineValue;
        std::optional<Target> target;
        if (a.rfind("--", 0) == 0) {
            // Splits at the first '=', so a value may contain more of them. In "--scale=1/2" it is
            // at 7, and the name is the five characters from 2.
            const size_t eq = a.find('=');
            const std::string name = a.substr(2, eq == a.npos ? a.npos : eq - 2);
            if (eq != a.npos) {
                // Being set at all marks that an '=' was typed, so "--output=" gives an empty
                // value instead of taking the next word.
                inlineValue = a.substr(eq + 1);
            }
            shown = "--" + name;
            target = findLong(name, params);
            if (!target) {
                return usage("unknown option " + shown +
                             minihost::didYouMean(name, longNames(params), "--") +
                             " (see obscurandelle render --help)");
            }
        } else {
            shown = a;
            // Short options stand alone: "-qv" isn't split into two, and "-oout.png" is refused.
            if (a.size() == 2) {
                target = findShort(a[1], params);
            }
            if (!target) {
                // ImageMagick spells long options with one dash; getopt users glue values on.
                std::string hint = minihost::didYouMean(a.substr(1), longNames(params), "--");
                // For "-oout.png" this offers "-o out.png", unless a long name was close enough to
                // suggest first.
                if (hint.empty() && findShort(a[1], params)) {
                    hint = " (write " + a.substr(0, 2) + " " + a.substr(2) + ")";
                }
                return usage("unknown option " + a + hint + " (see obscurandelle render --help)");
            }
        }
        const ParamInfo* param = target->param;
        const OptionInfo* builtin = target->builtin;
        // An empty value name in a table row marks a flag. A checkbox does not demand a value but
        // may have one, which is settled below.
        const bool takesValue = builtin ? !builtin->value.empty()
                                        : (param->type != ParamTypeCheckbox && !target->negated);
        std::string value;
        if (inlineValue) {
            if ((builtin && builtin->value.empty()) || target->negated) {
                return usage(shown + " takes no value");
            }
            value = *inlineValue;
        } else if (takesValue) {
            if (i + 1 >= args.size()) {
                return usage(shown + " needs a value");
            }
            // The next word is taken even if it begins with a dash, so negative numbers and points
            // need no '='.
            value = args[++i];
        } else if (param && !target->negated && i + 1 < args.size() &&
                   checkboxWords(*param, args[i + 1])) {
            value = args[++i];
        } else {
            // A bare checkbox is on and its negated form is off. Both then go through parseTrack
            // like typed text, while a flag's row ignores the word.
            value = target->negated ? "off" : "on";
        }
        if (param) {
            auto track = parseTrack(*param, value, &o.notes);
            if (!track) {
                return track.status();
            }
            // A repeated option replaces the earlier track whole; their keys aren't merged.
            // Comparing the index makes an alias, a short form and the full name count as the same
            // option.
            std::erase_if(o.tracks, [&](const Track& t) { return t.index == param->index; });
            o.tracks.push_back(std::move(*track));
            continue;
        }
        if (auto filled = builtin->fill(o, value); !filled.ok()) {
            return filled;
        }
    }
    // The same reading echoed once, however many keys gave it.
    std::vector<std::string> seen;
    for (auto& n : o.notes) {
        // Keeps the first of each note, in the order they arose. Keyframes can raise the same note
        // more than once.
        if (std::find(seen.begin(), seen.end(), n) == seen.end()) {
            seen.push_back(n);
        }
    }
    o.notes = std::move(seen);
    // Help is returned before the input and output are demanded, so "render --help" works alone.
    // An invalid option beside it is still refused by the loop above.
    if (o.choice.help) {
        return o;
    }
    if (positional.empty()) {
        return usage("render needs an input image (see obscurandelle render --help)");
    }
    if (positional.size() > 1) {
        return usage("render takes one input image, not also " + quoted(positional[1]));
    }
    // An output given as an empty text is caught here too.
    if (o.output.empty()) {
        return usage("render needs an output: -o FILE");
    }
    o.input = positional[0];
    return o;
}

} // namespace obs::cli

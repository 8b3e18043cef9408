#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "minihost/param_text.h"
#include "minihost/tool_args.h"

namespace obs::cli {
namespace {

using minihost::ParamInfo;
using minihost::parseInteger;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string lowerDashed(std::string_view text) {
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '_' || c == '-') {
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
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) {
            return std::nullopt;
        }
    }
    if (s.front() == '+') {
        s.remove_prefix(1);
    }
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// A number with an optional '%' suffix.
struct Quantity {
    double value = 0;
    bool percent = false;
};
std::optional<Quantity> quantity(std::string_view s) {
    s = trim(s);
    Quantity q;
    if (!s.empty() && s.back() == '%') {
        q.percent = true;
        s.remove_suffix(1);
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

minihost::Status usage(std::string message) {
    return minihost::Status::error(ErrBadCallbackParam, std::move(message));
}

minihost::Status bad(const ParamInfo& p, std::string message) {
    return usage("--" + optionName(p) + ": " + message);
}

Result<ValueSpec> parseColor(const ParamInfo& p, std::string_view s) {
    if (s.size() == 7 && s[0] == '#') {
        if (auto c = minihost::colorFromText(s)) {
            return ValueSpec(*c);
        }
        return bad(p, quoted(s) + " is not a colour; use #RRGGBB or r,g,b (0 to 255 each)");
    }
    int values[3];
    int n = 0;
    size_t start = 0;
    while (n < 4) {
        const size_t comma = s.find(',', start);
        auto part = s.substr(start, comma == std::string_view::npos ? s.npos : comma - start);
        auto v = parseInteger(part);
        if (!v || n == 3) {
            return bad(p, quoted(s) + " is not a colour; use #RRGGBB or r,g,b (0 to 255 each)");
        }
        if (*v < 0 || *v > 255) {
            return bad(p, quoted(s) + ": each channel is 0 to 255");
        }
        values[n++] = int(*v);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    if (n != 3) {
        return bad(p, quoted(s) + " is not a colour; use #RRGGBB or r,g,b (0 to 255 each)");
    }
    return ValueSpec(Pixel8{255, uint8_t(values[0]), uint8_t(values[1]), uint8_t(values[2])});
}

Result<ValueSpec> parseSlider(const ParamInfo& p, std::string_view s) {
    auto q = quantity(s);
    if (!q) {
        return bad(p, quoted(s) + " is not a number" +
                          (p.percent ? std::string("; use 50% or 0.5") : std::string()));
    }
    if (q->percent && !p.percent) {
        return bad(p, quoted(s) + ": this value is a plain number, not a percentage");
    }
    const double scale = q->percent ? 100.0 : 1.0;
    const double real = q->value / scale;
    // Compare in the unit typed, so 100% is inside 0..1 without a rounding step.
    if (q->value < p.validMin * scale || q->value > p.validMax * scale) {
        const std::string unit = q->percent ? "%" : "";
        return bad(p, std::string(trim(s)) + " is outside the accepted range " +
                          formatNumber(p.validMin * scale) + unit + " to " +
                          formatNumber(p.validMax * scale) + unit);
    }
    return ValueSpec(real);
}

Result<ValueSpec> parsePoint(const ParamInfo& p, std::string_view s) {
    const size_t comma = s.find(',');
    std::optional<Quantity> x, y;
    if (comma != std::string_view::npos) {
        x = quantity(s.substr(0, comma));
        y = quantity(s.substr(comma + 1));
    }
    if (!x || !y) {
        return bad(p, quoted(s) + " is not a point; use X,Y in pixels or 25%,25% of the layer");
    }
    return ValueSpec(PointSpec{x->value, y->value, x->percent, y->percent});
}

Result<ValueSpec> parsePopup(const ParamInfo& p, std::string_view s) {
    const std::string typed(trim(s));
    for (size_t i = 0; i < p.choices.size(); ++i) {
        if (typed == p.choices[i] || lowerDashed(typed) == lowerDashed(p.choices[i])) {
            return ValueSpec(int32_t(i + 1));
        }
    }
    if (auto n = parseInteger(typed)) {
        if (*n >= 1 && *n <= int64_t(p.choices.size())) {
            return ValueSpec(int32_t(*n));
        }
        return bad(p, typed + " is outside the accepted range 1 to " +
                          std::to_string(p.choices.size()));
    }
    std::string list;
    for (const auto& c : p.choices) {
        list += (list.empty() ? "" : ", ") + lowerDashed(c);
    }
    return bad(p, quoted(typed) + " is not one of " + list + " (or 1 to " +
                      std::to_string(p.choices.size()) + ")");
}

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

minihost::ParamValue resolve(const ValueSpec& v, int32_t w, int32_t h) {
    return std::visit(
        [&](const auto& x) -> minihost::ParamValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, PointSpec>) {
                return minihost::PointValue{x.xPercent ? x.x / 100.0 * w : x.x,
                                            x.yPercent ? x.y / 100.0 * h : x.y};
            } else {
                return x;
            }
        },
        v);
}

struct Builtin {
    std::string_view name;
    bool takesValue;
};
constexpr Builtin kBuiltins[] = {
    {"output", true},  {"effect", true}, {"locale", true},         {"scale", true},
    {"threads", true}, {"frames", true}, {"skip-existing", false}, {"help", false},
    {"canvas", true}, // one canvas for a sequence (cli/canvas.cpp)
};

} // namespace

std::string optionName(const ParamInfo& param) {
    return lowerDashed(minihost::displayName(param));
}

std::string choiceName(std::string_view choice) {
    return lowerDashed(choice);
}

std::string formatNumber(double value) {
    if (value == 0) {
        return "0"; // also -0
    }
    char buf[64];
    // Six significant digits are more than any slider shows and hide binary noise (0.1 * 100).
    std::snprintf(buf, sizeof buf, "%.6g", value);
    return buf;
}

Result<ValueSpec> parseValue(const ParamInfo& param, std::string_view text) {
    const std::string_view s = trim(text);
    if (s.empty()) {
        return bad(param, "needs a value");
    }
    switch (param.type) {
    case ParamTypeColor:
        return parseColor(param, s);
    case ParamTypeFixedSlider:
        return parseSlider(param, s);
    case ParamTypePoint:
        return parsePoint(param, s);
    case ParamTypePopup:
        return parsePopup(param, s);
    case ParamTypeCheckbox:
        return parseCheckbox(param, s);
    default:
        return bad(param, "this parameter cannot be set from the command line");
    }
}

Result<Track> parseTrack(const ParamInfo& param, std::string_view text) {
    Track track;
    track.index = param.index;
    track.option = optionName(param);
    const std::string_view s = trim(text);
    if (!startsKey(s)) {
        auto v = parseValue(param, s);
        if (!v) {
            return v.status();
        }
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
            if (!frame || *frame > kMaxFrame) {
                return usage("--" + track.option + ": frame " + quoted(token.substr(0, colon)) +
                             " is too large");
            }
            raw.emplace_back(*frame, std::string(token.substr(colon + 1)));
        } else {
            raw.back().second += " " + std::string(token);
        }
        i = j;
    }
    for (const auto& [frame, valueText] : raw) {
        auto v = parseValue(param, valueText);
        if (!v) {
            return usage(v.status().message + " (at frame " + std::to_string(frame) + ")");
        }
        track.keys.push_back({frame, *v});
    }
    std::stable_sort(track.keys.begin(), track.keys.end(),
                     [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
    for (size_t k = 1; k < track.keys.size(); ++k) {
        if (track.keys[k].frame == track.keys[k - 1].frame) {
            return usage("--" + track.option + ": frame " + std::to_string(track.keys[k].frame) +
                         " has two keys");
        }
    }
    return track;
}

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
    size_t k = 1;
    while (keys[k].frame <= frame) {
        ++k;
    }
    const Keyframe& a = keys[k - 1];
    const Keyframe& b = keys[k];
    const double t = double(frame - a.frame) / double(b.frame - a.frame);
    const minihost::ParamValue va = resolve(a.value, w, h);
    const minihost::ParamValue vb = resolve(b.value, w, h);
    if (auto* ca = std::get_if<Pixel8>(&va)) {
        const Pixel8 cb = std::get<Pixel8>(vb);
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

Result<minihost::RenderScale> parseScale(std::string_view text) {
    const std::string_view s = trim(text);
    const auto fail = [&](std::string why) { return usage("--scale: " + quoted(s) + " " + why); };
    int64_t num = 0, den = 1;
    const size_t slash = s.find('/');
    if (slash != std::string_view::npos) {
        auto n = parseInteger(s.substr(0, slash));
        auto d = parseInteger(s.substr(slash + 1));
        if (!n || !d) {
            return fail("is not a scale; use 1/2, 0.5 or 1");
        }
        num = *n;
        den = *d;
    } else {
        // A decimal fraction taken exactly: 0.25 is 25/100.
        const size_t dot = s.find('.');
        const std::string_view whole = s.substr(0, dot);
        const std::string_view frac = dot == s.npos ? std::string_view() : s.substr(dot + 1);
        if (frac.size() > 9 || whole.size() > 9 || (whole.empty() && frac.empty()) ||
            !std::all_of(whole.begin(), whole.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            !std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return fail("is not a scale; use 1/2, 0.5 or 1");
        }
        den = 1;
        for (size_t i = 0; i < frac.size(); ++i) {
            den *= 10;
        }
        num = (whole.empty() ? 0 : *parseInteger(whole)) * den +
              (frac.empty() ? 0 : *parseInteger(frac));
    }
    if (den <= 0 || num <= 0 || num > den) {
        return fail("is outside the accepted range: above 0, at most 1");
    }
    const int64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    if (den > int64_t(INT32_MAX)) {
        return fail("has a denominator too large");
    }
    const Rational r{int32_t(num), uint32_t(den)};
    return minihost::RenderScale{r, r};
}

Result<FrameRange> parseFrames(std::string_view text) {
    const std::string_view s = trim(text);
    const auto fail = [&]() {
        return usage("--frames: " + quoted(s) +
                     " is not a frame range; use A-B or A (whole numbers "
                     "from 0, A at most B)");
    };
    const size_t dash = s.find('-');
    auto first = parseInteger(s.substr(0, dash));
    auto last = dash == s.npos ? first : parseInteger(s.substr(dash + 1));
    if (!first || !last || *first < 0 || *last < *first || *last > kMaxFrame ||
        s.substr(0, dash).empty()) {
        return fail();
    }
    return FrameRange{*first, *last};
}

Result<int> parseThreads(std::string_view text) {
    auto n = parseInteger(text);
    if (!n || *n < 1 || *n > 1024) {
        return usage("--threads: " + quoted(trim(text)) +
                     " is outside the accepted range 1 to 1024");
    }
    return int(*n);
}

std::optional<FramePattern> FramePattern::parse(std::string_view path) {
    FramePattern p;
    const size_t pct = path.find('%');
    if (pct != std::string_view::npos) {
        size_t i = pct + 1;
        while (i < path.size() && path[i] >= '0' && path[i] <= '9') {
            ++i;
        }
        const auto width = i == pct + 1 ? std::optional<int64_t>(0)
                                        : parseInteger(path.substr(pct + 1, i - pct - 1));
        if (!width || *width > 18) {
            return std::nullopt;
        }
        if (i < path.size() && path[i] == 'd') {
            p.head_ = path.substr(0, pct);
            p.tail_ = path.substr(i + 1);
            p.width_ = int(*width);
            return p;
        }
    }
    // The '#' run nearest the end: folders may hold '#' in their names.
    const size_t slash = path.rfind('/');
    const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
    const size_t last = path.rfind('#');
    if (last == std::string_view::npos || last < from) {
        return std::nullopt;
    }
    size_t first = last;
    while (first > from && path[first - 1] == '#') {
        --first;
    }
    p.head_ = path.substr(0, first);
    p.tail_ = path.substr(last + 1);
    p.width_ = int(last - first + 1);
    return p;
}

std::string FramePattern::at(int64_t frame) const {
    std::string digits = std::to_string(frame);
    if (int(digits.size()) < width_) {
        digits.insert(0, size_t(width_) - digits.size(), '0');
    }
    return head_ + digits + tail_;
}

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
        for (std::string_view name : {"effect", "locale"}) {
            const std::string flag = "--" + std::string(name);
            std::optional<std::string> value;
            if (a == flag) {
                if (i + 1 >= args.size()) {
                    return usage(flag + " needs a value");
                }
                value = args[++i];
            } else if (a.rfind(flag + "=", 0) == 0) {
                value = a.substr(flag.size() + 1);
            }
            if (value) {
                (name == "effect" ? c.effect : c.locale) = *value;
            }
        }
    }
    return c;
}

Result<RenderOptions> parseRenderArgs(std::span<const std::string> args,
                                      std::span<const ParamInfo> params) {
    RenderOptions o;
    std::vector<std::string> positional;
    bool haveOutput = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            positional.insert(positional.end(), args.begin() + long(i) + 1, args.end());
            break;
        }
        if (a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        std::string name;
        std::optional<std::string> inlineValue;
        if (a == "-o") {
            name = "output";
        } else if (a == "-h") {
            name = "help";
        } else if (a.rfind("--", 0) == 0) {
            const size_t eq = a.find('=');
            name = a.substr(2, eq == a.npos ? a.npos : eq - 2);
            if (eq != a.npos) {
                inlineValue = a.substr(eq + 1);
            }
        } else {
            return usage("unknown option " + a + " (see obscurandelle render --help)");
        }
        const ParamInfo* param = nullptr;
        const Builtin* builtin = nullptr;
        for (const Builtin& b : kBuiltins) {
            if (b.name == name) {
                builtin = &b;
            }
        }
        if (!builtin) {
            for (const ParamInfo& p : params) {
                if (p.type != ParamTypeLayer && optionName(p) == name) {
                    param = &p;
                }
            }
        }
        if (!builtin && !param) {
            return usage("unknown option --" + name + " (see obscurandelle render --help)");
        }
        const bool takesValue = builtin ? builtin->takesValue : param->type != ParamTypeCheckbox;
        std::string value;
        if (inlineValue) {
            if (builtin && !builtin->takesValue) {
                return usage("--" + name + " takes no value");
            }
            value = *inlineValue;
        } else if (takesValue) {
            if (i + 1 >= args.size()) {
                return usage("--" + name + " needs a value");
            }
            value = args[++i];
        } else {
            value = "on";
        }
        if (param) {
            auto track = parseTrack(*param, value);
            if (!track) {
                return track.status();
            }
            std::erase_if(o.tracks, [&](const Track& t) { return t.index == param->index; });
            o.tracks.push_back(std::move(*track));
            continue;
        }
        if (name == "output") {
            o.output = value;
            haveOutput = true;
        } else if (name == "effect") {
            o.choice.effect = value;
        } else if (name == "locale") {
            o.choice.locale = value;
        } else if (name == "scale") {
            auto s = parseScale(value);
            if (!s) {
                return s.status();
            }
            o.scale = *s;
        } else if (name == "threads") {
            auto t = parseThreads(value);
            if (!t) {
                return t.status();
            }
            o.threads = *t;
        } else if (name == "frames") {
            auto f = parseFrames(value);
            if (!f) {
                return f.status();
            }
            o.frames = *f;
        } else if (name == "skip-existing") {
            o.skipExisting = true;
        } else if (name == "canvas") {
            o.canvas = value; // read by cli/canvas.cpp, which knows the geometry forms
        } else if (name == "help") {
            o.choice.help = true;
        }
    }
    if (o.choice.help) {
        return o;
    }
    if (positional.empty()) {
        return usage("render needs an input image (see obscurandelle render --help)");
    }
    if (positional.size() > 1) {
        return usage("render takes one input image, not also " + quoted(positional[1]));
    }
    if (!haveOutput || o.output.empty()) {
        return usage("render needs an output: -o FILE");
    }
    o.input = positional[0];
    return o;
}

} // namespace obs::cli

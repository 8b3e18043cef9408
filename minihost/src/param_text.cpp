/*
 * Reads a colour from text in several notations, writes colours back as text, and suggests near
 * matches for mistyped names. parseColor picks the notation from the start of the text, or from a
 * comma in it, and hands the pieces to hexColor, to split and triplet, or to the name table.
 * Refusals go through refuse, so they share one error code and differ only in wording. For an
 * unknown name, nearest ranks candidates by editDistance and didYouMean words the result; both
 * also serve callers with candidate lists of their own. Nothing here keeps state between calls.
 */
#include "minihost/param_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "minihost/host.h"

namespace obs::minihost {
namespace {

// Gives -1 for anything but a hex digit. Callers must test for that before combining digits, as a
// cast to uint8_t would hide it.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One keyword and its colour packed as 0xRRGGBB. The names are string literals, so views of them
// stay valid for the whole run.
struct NamedColor {
    std::string_view name;
    uint32_t rgb;
};

// The CSS colour keywords (CSS Color Module Level 4), sorted by name.
constexpr NamedColor kNamed[] = {
    {"aliceblue", 0xf0f8ff},
    {"antiquewhite", 0xfaebd7},
    {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff},
    {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4},
    {"black", 0x000000},
    {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2},
    {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0},
    {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e},
    {"coral", 0xff7f50},
    {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c},
    {"cyan", 0x00ffff},
    {"darkblue", 0x00008b},
    {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9},
    {"darkgreen", 0x006400},
    {"darkgrey", 0xa9a9a9},
    {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b},
    {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00},
    {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a},
    {"darkseagreen", 0x8fbc8f},
    {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f},
    {"darkslategrey", 0x2f4f4f},
    {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493},
    {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222},
    {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff},
    {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700},
    {"goldenrod", 0xdaa520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xadff2f},
    {"grey", 0x808080},
    {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082},
    {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3},
    {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00},
    {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6},
    {"magenta", 0xff00ff},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa},
    {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead},
    {"navy", 0x000080},
    {"oldlace", 0xfdf5e6},
    {"olive", 0x808000},
    {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500},
    {"orangered", 0xff4500},
    {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f},
    {"pink", 0xffc0cb},
    {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xff0000},
    {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0},
    {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4},
    {"tan", 0xd2b48c},
    {"teal", 0x008080},
    {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0},
    {"violet", 0xee82ee},
    {"wheat", 0xf5deb3},
    {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5},
    {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};

// Alpha is the first member and is set opaque. Each cast keeps the low eight bits of the shifted
// value: 0xff7f50 gives 255, 127 and 80.
Pixel8 fromRgb(uint32_t rgb) {
    return Pixel8{255, uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)};
}

// Shifts A to Z only, whatever the locale, and leaves other bytes alone. The result therefore has
// the same length as the input, and parseColor relies on offsets matching in both.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

// Returns a narrower view of the caller's characters, not a copy. Text made only of spaces and
// tabs comes back empty.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Every refusal of a colour text is built here, so callers see ErrBadCallbackParam whichever rule
// failed and must read the message for the cause.
Status refuse(std::string message) {
    return Status::error(ErrBadCallbackParam, std::move(message));
}

constexpr std::string_view kForms = "use a name (red), #rgb, #rrggbb, rgb(r,g,b), r,g,b from 0 to "
                                    "255 or r,g,b from 0.0 to 1.0";

std::string notAColor(std::string_view text) {
    return "\"" + std::string(text) + "\" is not a colour; " + std::string(kForms);
}

// The length alone picks the short or the long form, so a text of four or eight digits is refused
// rather than read as a colour with alpha.
std::optional<Pixel8> hexColor(std::string_view s) {
    // s without the '#'
    if (s.size() != 3 && s.size() != 6) {
        return std::nullopt;
    }
    uint8_t bytes[3];
    for (size_t i = 0; i < 3; ++i) {
        if (s.size() == 3) {
            const int d = hexDigit(s[i]);
            if (d < 0) {
                return std::nullopt;
            }
            // Multiplying by 17 repeats the digit, since d * 17 is d * 16 + d: 'a' is 10 and
            // becomes 170, which is 0xaa. Thus #fff reaches full white.
            bytes[i] = uint8_t(d * 17);
        } else {
            const int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            bytes[i] = uint8_t(hi * 16 + lo);
        }
    }
    return Pixel8{255, bytes[0], bytes[1], bytes[2]};
}

// Three channels: whole numbers 0..255, or 0.0..1.0 once any has a decimal point; a channel
// with '%' is a percent of full scale.
Result<Pixel8> triplet(std::string_view original, std::span<const std::string_view> parts) {
    if (parts.size() != 3) {
        return refuse(notAColor(original));
    }
    // The scale is settled over all parts before any is converted, so in "1,0.5,0" the plain 1
    // means full scale and not 1 of 255. A percent with a decimal point does not switch the others
    // to the unit range.
    const bool unit = std::any_of(parts.begin(), parts.end(), [](std::string_view p) {
        return p.find('.') != std::string_view::npos && p.find('%') == std::string_view::npos;
    });
    uint8_t out[3];
    for (size_t i = 0; i < 3; ++i) {
        std::string_view p = trimBlanks(parts[i]);
        const bool percent = !p.empty() && p.back() == '%';
        if (percent) {
            p.remove_suffix(1);
        }
        // from_chars by itself would also take a minus sign, an exponent, "inf" and "nan". Letting
        // only digits and points through rules these out, so the range check below needs no lower
        // bound.
        if (p.empty() || !std::all_of(p.begin(), p.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
            return refuse(notAColor(original));
        }
        double v = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        // The end test catches text that is only partly a number: for "1.2.3" the conversion stops
        // at the second point. A lone "." fails through ec.
        if (ec != std::errc() || end != p.data() + p.size()) {
            return refuse(notAColor(original));
        }
        double full = 255;
        if (percent) {
            full = 100;
        } else if (unit) {
            full = 1;
        }
        // An excess is refused, not clamped, and the message names the range that applied to this
        // channel, because the same number can be valid in one scale and not in another.
        if (v > full) {
            return refuse("\"" + std::string(original) + "\": each channel is " +
                          (percent ? std::string("0% to 100%")
                           : unit  ? std::string("0.0 to 1.0 (with a decimal point)")
                                   : std::string("0 to 255")));
        }
        if (!percent && !unit && p.find('.') != std::string_view::npos) {
            return refuse(notAColor(original));
        }
        // Rounds to the nearest step, halves upwards: both 50% and 0.5 give 127.5 and become 128.
        // The range check above keeps the result within a byte.
        out[i] = uint8_t(std::lround(v / full * 255.0));
    }
    return Pixel8{255, out[0], out[1], out[2]};
}

// Cuts s at commas, and at blanks too when blanksToo is set. The parts are views into s and must
// not outlive it. Without blanksToo empty parts are kept, so "1,2,3," gives four parts and triplet
// refuses it.
std::vector<std::string_view> split(std::string_view s, bool blanksToo) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The index runs one past the last character so that the end of the text closes the final
    // part. The separator test checks for that end first, before it reads s[i].
    for (size_t i = 0; i <= s.size(); ++i) {
        const bool sep =
            i == s.size() || s[i] == ',' || (blanksToo && (s[i] == ' ' || s[i] == '\t'));
        if (sep) {
            auto part = trimBlanks(s.substr(start, i - start));
            // Blanks beside a comma separate nothing of their own.
            if (!part.empty() || !blanksToo || (i < s.size() && s[i] == ',')) {
                parts.push_back(part);
            }
            start = i + 1;
        }
    }
    // A comma after a blank still leaves an empty part: "1 , 2, 3" collects "1", "", "2" and "3".
    // Dropping the empty one leaves the three channels.
    if (blanksToo) {
        std::erase_if(parts, [](std::string_view p) { return p.empty(); });
    }
    return parts;
}

// Each d[i][j] holds the distance between the first i characters of a and the first j of b, so the
// answer is the last cell. Time and memory grow with the product of the lengths, which is why
// nearest limits the typed text.
size_t editDistance(std::string_view a, std::string_view b) {
    // Optimal string alignment: a swapped pair of letters counts once.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // The first column and row stand for an empty prefix: reaching it takes one deletion, or one
    // insertion, per character.
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The three choices are dropping a character of a, inserting one of b, and keeping or
            // replacing the current pair.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // For "rde" against "red" the last two letters are crossed, so the cell becomes
            // d[1][1] + 1, which is 1, where two replacements would cost 2. The index tests keep i
            // - 2 and j - 2 in range.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

std::string_view paramTypeName(int32_t type) {
    switch (type) {
    case ParamTypeColor:
        return "color";
    case ParamTypeFixedSlider:
        return "slider";
    case ParamTypePoint:
        return "point";
    case ParamTypePopup:
        return "popup";
    case ParamTypeCheckbox:
        return "checkbox";
    case ParamTypeLayer:
        return "layer";
    default:
        return "unknown";
    }
}

// An empty name counts as blank, like one made only of spaces, and the label then stands in. If
// the label is empty too, the name is returned unchanged, so the result can still be blank.
std::string displayName(const ParamInfo& param) {
    const bool blank = param.name.find_first_not_of(' ') == std::string::npos;
    return blank && !param.label.empty() ? param.label : param.name;
}

// Eight bytes hold the '#', six digits and the terminating null. Alpha is left out, and parseColor
// reads the result back to the same red, green and blue.
std::string colorText(Pixel8 color) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red, color.green, color.blue);
    return text;
}

// The order of the tests matters: each notation is settled by its own branch, and only text that
// fits none of them is looked up as a name. Surrounding blanks are not trimmed, so " #fff" is not
// taken as hex.
Result<Pixel8> parseColor(std::string_view text) {
    // Long texts are nobody's colour; this also bounds the work below.
    if (text.empty() || text.size() > 64) {
        return refuse(notAColor(text.substr(0, 64)));
    }
    if (text[0] == '#') {
        if (auto c = hexColor(text.substr(1))) {
            return *c;
        }
        return refuse(notAColor(text));
    }
    const std::string lower = lowerAscii(text);
    // Without this branch "rgba(1,2,3,4)" would fall through to the comma case and get only the
    // general message.
    if (lower.rfind("rgba(", 0) == 0) {
        return refuse("\"" + std::string(text) +
                      "\": the shadow colour has no alpha of its own; use rgb(r,g,b) and set "
                      "the opacity");
    }
    if (lower.rfind("rgb(", 0) == 0) {
        // Besides requiring the bracket, this ensures at least five characters: a bare "rgb(" ends
        // in '(' and is refused. The length text.size() - 5 below therefore cannot wrap around.
        if (lower.back() != ')') {
            return refuse(notAColor(text));
        }
        // Skips the four characters of "rgb(" and the closing bracket: "rgb(1,2,3)" has ten
        // characters, and the five from offset 4 are "1,2,3".
        const auto parts = split(std::string_view(text).substr(4, text.size() - 5), true);
        // In rgb() the channels are 0..255 or percents, as CSS has them.
        for (auto p : parts) {
            // Left to itself, triplet would take a decimal point as the 0.0 to 1.0 scale and
            // accept rgb(0.5,0,0) as half red. A percent may have decimals.
            if (p.find('.') != std::string_view::npos && p.find('%') == std::string_view::npos) {
                return refuse("\"" + std::string(text) +
                              "\": in rgb() each channel is 0 to 255 or a percent");
            }
        }
        return triplet(text, parts);
    }
    if (text.find(',') != std::string_view::npos) {
        return triplet(text, split(text, false));
    }
    for (const NamedColor& n : kNamed) {
        if (n.name == lower) {
            return fromRgb(n.rgb);
        }
    }
    std::vector<std::string> names;
    for (const NamedColor& n : kNamed) {
        names.emplace_back(n.name);
    }
    // Called only to learn whether there is a suggestion; didYouMean repeats the search when it
    // words the hint.
    const auto close = nearest(lower, names);
    if (!close.empty()) {
        return refuse("\"" + std::string(text) + "\" is not a colour" + didYouMean(lower, names) +
                      "; " + std::string(kForms));
    }
    return refuse(notAColor(text));
}

// For callers that need no reason: the message of a refusal is dropped.
std::optional<Pixel8> colorFromText(std::string_view text) {
    auto c = parseColor(text);
    return c ? std::optional<Pixel8>(*c) : std::nullopt;
}

// Follows the table's order and includes synonyms, so two names may stand for one colour.
std::vector<std::string_view> colorNames() {
    std::vector<std::string_view> names;
    for (const NamedColor& n : kNamed) {
        names.push_back(n.name);
    }
    return names;
}

// Alpha is ignored in the comparison. A colour without a keyword gives an empty string, and the
// choice among synonyms depends on the table staying sorted.
std::string colorName(Pixel8 color) {
    const uint32_t rgb = uint32_t(color.red) << 16 | uint32_t(color.green) << 8 | color.blue;
    for (const NamedColor& n : kNamed) {
        if (n.rgb == rgb) {
            return std::string(n.name); // the first of synonyms: aqua before cyan, gray before grey
        }
    }
    return {};
}

std::vector<std::string> nearest(std::string_view typed, std::span<const std::string> candidates,
                                 size_t limit) {
    if (typed.empty() || typed.size() > 64) {
        return {};
    }
    std::vector<std::pair<size_t, std::string>> scored;
    // The tolerance grows with the typed length: one edit up to three characters, two from four to
    // eight, three from nine, four from twelve. A larger allowance would let very short input
    // match almost any short name.
    const size_t allowed = typed.size() <= 3 ? 1 : std::max<size_t>(2, typed.size() / 3);
    for (const std::string& c : candidates) {
        size_t d = editDistance(typed, c);
        // An unfinished name costs nothing, however much is missing: "corn" is far from
        // "cornflowerblue" by edits but scores 0. Below three characters too many names would
        // share the start.
        if (typed.size() >= 3 && c.rfind(typed, 0) == 0) {
            d = 0; // the start of a longer name
        } else if (typed.size() >= 3 && (c.find("-" + std::string(typed)) != std::string::npos ||
                                         c.rfind(std::string(typed) + "-", 0) == 0)) {
            d = std::min<size_t>(d, 1); // one word of a longer name
        }
        // The second test drops candidates that would have to be replaced completely, such as "a"
        // for a typed "x", where the distance 1 equals the length. It also excludes empty
        // candidates.
        if (d <= allowed && d < c.size()) {
            scored.emplace_back(d, c);
        }
    }
    // Stability keeps equally close candidates in the order the caller listed them.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [d, c] : scored) {
        // Only matches within one edit of the best are kept, so an exact start at 0 suppresses
        // those at 2. The list is sorted, so the first one too far ends the search.
        if (out.size() == limit || d > scored.front().first + 1) {
            break;
        }
        if (std::find(out.begin(), out.end(), c) == out.end()) {
            out.push_back(c);
        }
    }
    return out;
}

// The result is empty when nothing is close, so callers can append it unconditionally. Three
// matches read " (did you mean a, b or c?)", with prefix put before each name.
std::string didYouMean(std::string_view typed, std::span<const std::string> candidates,
                       std::string_view prefix) {
    const auto close = nearest(typed, candidates);
    if (close.empty()) {
        return {};
    }
    std::string text = " (did you mean ";
    for (size_t i = 0; i < close.size(); ++i) {
        if (i > 0) {
            text += i + 1 == close.size() ? " or " : ", ";
        }
        text += std::string(prefix) + close[i];
    }
    return text + "?)";
}

} // namespace obs::minihost

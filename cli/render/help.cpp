/*
 * Formats single parameter values as text and builds the whole help page of the render command.
 * The page grows in one string: fixed paragraphs, a row for each entry of renderOptions(), then
 * the rows of each effect parameter the caller passes in. Both kinds of row go through the same
 * layout function, which alone decides columns and line breaks. The string goes to stdout in a
 * single call at the end, so nothing is printed while it is being put together.
 */
#include "help.h"

#include <cstdio>

#include "../app.h"
#include "minihost/param_text.h"

namespace obs::cli {

// A value as the help and -v show it, in the unit the panel shows.
std::string valueText(const minihost::ParamInfo& p, const ValueSpec& v) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // The type held in the ValueSpec picks the branch at compile time. The last branch
            // takes whatever the earlier ones do not name and tests it as a truth value, so a new
            // alternative needs its own branch before it.
            if constexpr (std::is_same_v<T, Pixel8>) {
                const std::string name = minihost::colorName(x);
                return minihost::colorText(x) + (name.empty() ? "" : " (" + name + ")");
            } else if constexpr (std::is_same_v<T, double>) {
                return sliderText(p, x);
            } else if constexpr (std::is_same_v<T, PointSpec>) {
                return formatNumber(x.x) + (x.xPercent ? "%" : "") + "," + formatNumber(x.y) +
                       (x.yPercent ? "%" : "");
            } else if constexpr (std::is_same_v<T, int32_t>) {
                // Popup values count from 1. With three choices, 3 gives the last name, while 0 or
                // 4 is shown as the bare number. The test for x >= 1 comes first so that a
                // negative value never reaches the cast to size_t.
                return x >= 1 && size_t(x) <= p.choices.size()
                           ? choiceName(p.choices[size_t(x) - 1])
                           : std::to_string(x);
            } else {
                return x ? "on" : "off";
            }
        },
        v);
}

namespace {

// Help texts wrap at 79 columns, under their own column.
constexpr size_t kColumn = 30, kRight = 79;

// One option's rows: its name and value at the left, the help wrapped under its column.
std::string row(const std::string& left, std::string_view help) {
    std::string out = "  " + left;
    // At least one blank must separate the two columns. A left part of 27 characters takes 29 with
    // its indent and still shares the line; one of 28 pushes the help to the next line.
    if (out.size() + 1 > kColumn) {
        out += "\n" + std::string(kColumn, ' ');
    } else {
        out.resize(kColumn, ' ');
    }
    // Each line of help starts at the same column, so this stays fixed and leaves 79 - 30 = 49
    // characters a line.
    size_t used = kColumn;
    std::string_view rest = help;
    while (!rest.empty()) {
        size_t take = rest.size();
        if (used + take > kRight) {
            // The search starts at index 49, one past the last character that fits, because a
            // space there still leaves 49 characters of text before it.
            take = rest.rfind(' ', kRight - used);
            if (take == std::string_view::npos || take == 0) {
                // A word too long for the line is kept whole and runs past the right edge. When no
                // space follows, find gives npos and the minimum turns that into the end of the
                // text.
                take = std::min(rest.find(' '), rest.size());
            }
        }
        out += std::string(rest.substr(0, take));
        rest.remove_prefix(take);
        // The spaces at a break are dropped so that the next line starts flush. This also keeps
        // the loop moving when the text begins with a space and nothing was taken.
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
        if (!rest.empty()) {
            out += "\n" + std::string(kColumn, ' ');
        }
    }
    return out + "\n";
}

// A parameter's default as its option would take it.
std::string helpDefault(const minihost::ParamInfo& p) {
    const auto& d = p.defaultValue;
    if (const Pixel8* c = std::get_if<Pixel8>(&d)) {
        const std::string name = minihost::colorName(*c);
        return minihost::colorText(*c) + (name.empty() ? "" : ", " + name);
    }
    // A point's default is read from its percent fields, not from defaultValue, so it prints as
    // percentages of the layer.
    if (p.type == ParamTypePoint) {
        return formatNumber(p.xDefaultPercent) + "%," + formatNumber(p.yDefaultPercent) + "%";
    }
    // An index outside the choices, or an integer of a parameter that is no popup, falls through
    // to defaultText.
    if (const int32_t* i = std::get_if<int32_t>(&d);
        i && p.type == ParamTypePopup && *i >= 1 && size_t(*i) <= p.choices.size()) {
        return choiceName(p.choices[size_t(*i) - 1]);
    }
    return defaultText(p);
}

std::string optionRows() {
    std::string text;
    for (const OptionInfo& o : renderOptions()) {
        std::string left = o.shortName ? std::string("-") + o.shortName + ", " : std::string();
        left += "--" + std::string(o.name);
        if (!o.value.empty()) {
            left += " " + std::string(o.value);
        }
        // The default joins the help before the layout, so it wraps with the rest of the text.
        const std::string help =
            std::string(o.help) +
            (o.defaultText.empty() ? "" : " (default: " + std::string(o.defaultText) + ")");
        text += row(left, help);
    }
    return text;
}

// A parameter's option: its value and form, its default, and its short form and aliases on the
// line below, so every row starts with the registered name. Empty for a type with no option.
std::string paramRows(const minihost::ParamInfo& p) {
    // A parameter may have no alias entry; the unit is then empty, and the pointer is tested again
    // before each later use.
    const ParamAlias* alias = aliasOf(p);
    const std::string_view unit = alias ? alias->unit : std::string_view();
    std::string value, form;
    switch (p.type) {
    case ParamTypeColor:
        value = "COLOR";
        form = "red, #f00, #ff0000, rgb(255,0,0), 255,0,0 or 1.0,0,0";
        break;
    case ParamTypeFixedSlider:
        // Percent sliders print their limits through sliderText, as valueText does for their
        // values. Other sliders print the raw limits, and the alias's unit adds the word after
        // them.
        if (p.percent) {
            value = "N";
            form = sliderText(p, p.validMin) + " to " + sliderText(p, p.validMax) +
                   "; 60 and 60% are both sixty percent";
        } else {
            value = unit == "px" ? "Npx" : "N";
            form = formatNumber(p.validMin) + " to " + formatNumber(p.validMax) +
                   (unit == "px"  ? " pixels"
                    : unit == "%" ? " percent"
                                  : "");
        }
        break;
    case ParamTypePoint:
        value = "X,Y";
        form = "pixels, or X%,Y% of the layer";
        break;
    case ParamTypePopup:
        value = "MODE";
        for (const auto& c : p.choices) {
            form += (form.empty() ? "" : " | ") + choiceName(c);
        }
        break;
    // The value stays empty here, so the left column shows the flag alone.
    case ParamTypeCheckbox:
        form = "on with the flag; --no-" + optionName(p) + ", =off or a following off for off";
        break;
    default:
        return "";
    }
    const std::string left = "--" + optionName(p) + (value.empty() ? "" : " " + value);
    std::string help = form + " (default: " + helpDefault(p) + ")";
    if (p.uiFlags & UiFlagDisabled) {
        help += "; disabled with the default settings";
    }
    std::string text = row(left, help);
    std::string also;
    if (alias && alias->shortName) {
        also = std::string("-") + alias->shortName;
    }
    // Without an alias entry the loop runs over an empty span. The separator depends on what is
    // there already: a short name x and an alias name give "-x, --name", the alias alone "--name".
    for (std::string_view a : alias ? alias->aliases : std::span<const std::string_view>()) {
        if (!a.empty()) {
            also += (also.empty() ? "--" : ", --") + std::string(a);
        }
    }
    if (!also.empty()) {
        text += std::string(kColumn, ' ') + "also " + also + "\n";
    }
    return text;
}

} // namespace

void printRenderHelp(const std::vector<minihost::ParamInfo>* params, const std::string& loadError) {
    std::string text =
        "usage: obscurandelle render IN -o OUT [options]\n"
        "\n"
        "Casts the shadow of the layer in IN and writes the result to OUT, in the format of\n"
        "OUT's extension (obscurandelle formats lists them). IN and OUT may be frame patterns\n"
        "(shot.%04d.png, shot.#.png with # four digits, shot.@@@.png with @ one digit) with\n"
        "--frames; a plain IN with a pattern OUT renders the same layer on every frame.\n"
        "\n";
    text += optionRows();
    text += "\n"
            "Files: the effect works on display-encoded sRGB, 8 bits, straight alpha. Each input\n"
            "is converted to that through OpenColorIO ($OCIO, else a built-in config) and the\n"
            "output back to its own space and depth; OpenEXR gets associated alpha, other formats\n"
            "straight. The output is positioned on the canvas of the layer's frame: the OpenEXR\n"
            "display window is the layer, the data window the output (a negative origin where it\n"
            "grows up or left); PNG oFFs holds the same signed position; TIFF cannot hold a\n"
            "negative one and is written at (0, 0) with a warning. The input's metadata is kept,\n"
            "with a Software tag. An output that is the input is refused. SIGINT, SIGTERM and\n"
            "SIGHUP stop the render; the previous output stays as it was.\n";
    text += "\nParameters, as the effect registers them (any value may be keyframed as\n"
            "\"FRAME:VALUE FRAME:VALUE ...\", linear between keys, held outside them):\n";
    // Without the parameters the reason takes their place, and the exit codes below are still
    // printed.
    if (!params) {
        text += "  (unavailable: " + loadError + ")\n";
    } else {
        for (const auto& p : *params) {
            text += paramRows(p);
        }
    }
    text += "\nExit codes: 0 done, 2 usage or bad value, 3 file problem, 4 effect library\n"
            "problem, 5 render failed, 128 + the signal when stopped (130 SIGINT, 143 SIGTERM,\n"
            "129 SIGHUP).\n";
    // The text is written as plain data, not as a format string, so the %04d in it comes out as it
    // stands.
    std::fputs(text.c_str(), stdout);
}

} // namespace obs::cli

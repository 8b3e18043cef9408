// `obscurandelle params` and `obscurandelle about`.
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "build_info.h"
#include "minihost/markup.h"
#include "minihost/param_text.h"
#include "params_json.h"

namespace obs::cli {

// Percent sliders hold a fraction, so the value is scaled by 100 for display: 0.6 prints as "60%".
// Other sliders print the stored number. parseSlider divides by the same 100, so a printed default
// can be typed back as it stands.
std::string sliderText(const minihost::ParamInfo& p, double v) {
    return p.percent ? formatNumber(v * 100.0) + "%" : formatNumber(v);
}

// The parameter's type and the alternative held in its default are separate facts, so each case
// that reads the variant tests the alternative first and prints "?" on a mismatch. Without the
// test, std::get would throw.
std::string defaultText(const minihost::ParamInfo& p) {
    const auto& d = p.defaultValue;
    switch (p.type) {
    case ParamTypeColor:
        if (const Pixel8* c = std::get_if<Pixel8>(&d)) {
            const std::string name = minihost::colorName(*c);
            return minihost::colorText(*c) + (name.empty() ? "" : " (" + name + ")");
        }
        return "?";
    case ParamTypeFixedSlider:
        return std::holds_alternative<double>(d) ? sliderText(p, std::get<double>(d)) : "?";
    case ParamTypePoint:
        // A point's default comes from its two percent fields and not from the variant, as no
        // layer is at hand here to turn it into pixels.
        return formatNumber(p.xDefaultPercent) + "%," + formatNumber(p.yDefaultPercent) +
               "% (of the layer's size)";
    case ParamTypePopup:
        if (std::holds_alternative<int32_t>(d)) {
            const int32_t i = std::get<int32_t>(d);
            // Popup values count from 1 and the vector from 0, so value 2 prints choices[1]. A
            // value outside the list prints as its number.
            return i >= 1 && size_t(i) <= p.choices.size() ? p.choices[size_t(i) - 1]
                                                           : std::to_string(i);
        }
        return "?";
    case ParamTypeCheckbox:
        return std::holds_alternative<bool>(d) ? (std::get<bool>(d) ? "on" : "off") : "?";
    default:
        return "-";
    }
}

namespace {

// --effect and --locale only; anything else is a usage error.
std::optional<EffectChoice> infoArgs(std::span<const std::string> args, const char* command,
                                     int& exitCode) {
    // The scan does the reading and the loop below does the refusing. The scan skips what it
    // doesn't know and also takes --threads, so without the loop a misspelt option would go
    // unnoticed.
    auto choice = scanEffectChoice(args);
    if (!choice) {
        exitCode = fail(ExitUsage, choice.status().message);
        return std::nullopt;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--effect" || a == "--locale") {
            // The next word is this option's value and must not be tested as an argument. It
            // exists, since the scan has already refused an option that ends the list without one.
            ++i;
        } else if (a.rfind("--effect=", 0) != 0 && a.rfind("--locale=", 0) != 0 && a != "--help" &&
                   a != "-h") {
            exitCode = fail(ExitUsage, "unknown argument " + a + " (see obscurandelle " + command +
                                           " --help)");
            return std::nullopt;
        }
    }
    exitCode = ExitOk;
    return *choice;
}

} // namespace

int RunParams(std::span<const std::string> args) {
    std::vector<std::string> rest(args.begin(), args.end());
    // infoArgs would refuse --json, so it is taken out of a copy first. Erasing counts the
    // matches, so repeats do no harm.
    const bool asJson = std::erase(rest, "--json") > 0;
    int code = ExitOk;
    auto choice = infoArgs(rest, "params", code);
    if (!choice) {
        return code;
    }
    // Help is answered before the effect is loaded, so it works with no usable library.
    if (choice->help) {
        std::puts("usage: obscurandelle params [--json] [--effect PATH] [--locale FILE]\n"
                  "Prints the effect's parameters as it registered them: the option that sets "
                  "each,\nits name, type, default, accepted and slider ranges, choices, and "
                  "whether it is\nenabled with the default settings. --json prints them as one "
                  "JSON document, each\nvalue in the unit its option takes.");
        return ExitOk;
    }
    auto effect = loadEffect(*choice, 1, code);
    if (!effect) {
        return code;
    }
    if (asJson) {
        // The JSON form gets the whole list, while the text form below leaves layers out.
        const auto params = effect->instance->params().list();
        std::fputs(paramsJson(effect->library->path(), params).c_str(), stdout);
        return ExitOk;
    }
    std::string out;
    for (const auto& p : effect->instance->params().list()) {
        // A layer has no option of its own: parseValue refuses its type and paramNamed passes over
        // it.
        if (p.type == ParamTypeLayer) {
            continue;
        }
        out += "--" + optionName(p) + "\n";
        out += "    parameter   " + std::to_string(p.index) + ", " +
               std::string(minihost::paramTypeName(p.type)) + ", \"" + p.name + "\"" +
               (p.label.empty() ? "" : ", label \"" + p.label + "\"") + "\n";
        out += "    default     " + defaultText(p) + "\n";
        if (p.type == ParamTypeFixedSlider) {
            out += "    accepted    " + sliderText(p, p.validMin) + " to " +
                   sliderText(p, p.validMax) + "\n";
            out += "    slider      " + sliderText(p, p.sliderMin) + " to " +
                   sliderText(p, p.sliderMax) + ", " + std::to_string(p.precision) +
                   (p.precision == 1 ? " decimal" : " decimals") + " shown\n";
        }
        if (p.type == ParamTypePopup) {
            out += "    choices    ";
            for (size_t i = 0; i < p.choices.size(); ++i) {
                // Numbered from 1, the numbers parsePopup takes in place of a name.
                out += " " + std::to_string(i + 1) + " \"" + p.choices[i] + "\"";
                out += (i + 1 < p.choices.size()) ? "," : "\n";
            }
        }
        if (p.type == ParamTypePoint) {
            out += std::string("    bounds      ") +
                   (p.restrictBounds ? "inside the layer" : "may leave the layer") + "\n";
        }
        out +=
            std::string("    enabled     ") + ((p.uiFlags & UiFlagDisabled) ? "no" : "yes") + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return ExitOk;
}

int RunAbout(std::span<const std::string> args) {
    int code = ExitOk;
    auto choice = infoArgs(args, "about", code);
    if (!choice) {
        return code;
    }
    if (choice->help) {
        std::puts("usage: obscurandelle about [--effect PATH] [--locale FILE]\n"
                  "Prints the effect's about text.");
        return ExitOk;
    }
    auto effect = loadEffect(*choice, 1, code);
    if (!effect) {
        return code;
    }
    auto text = effect->instance->about();
    if (!text) {
        // An effect without about text counts as an effect failure in the exit code, not as an
        // empty success.
        return fail(ExitEffect, "the effect gives no about text: " + text.status().message);
    }
    std::puts(minihost::formatMarkup(*text).c_str());
    // puts has already ended the text's last line, so this newline leaves a blank line before the
    // build line.
    std::fputs(("\n" + build_info::builtWithLine()).c_str(), stdout);
    return ExitOk;
}

} // namespace obs::cli

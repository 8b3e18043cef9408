/*
 * Turns the text typed for a parameter into a value, working out arithmetic first. For a slider or
 * point, typedValue passes each comma-separated part through workedOut, which sets a % or px unit
 * aside, rewrites pasted operators as ASCII and gives a sum to the recursive-descent parser. The
 * rejoined text then goes to cli::parseTrack, and the track that comes back is evaluated for the
 * layer's size. An error travels back up as a Result, and the callers put the typed text and the
 * control's name in front of it.
 */
#include "typed_values.h"

#include <cctype>
#include <cmath>
#include <optional>

#include "cli/options.h"
#include "minihost/param_text.h"

namespace obs::preview {

using minihost::ParamInfo;
using minihost::Result;
using minihost::Status;

namespace {

Status refused(std::string why) {
    return Status::error(ErrBadCallbackParam, std::move(why));
}

// + - * / and brackets over decimal numbers, by recursive descent.
class Sum {
public:
    explicit Sum(std::string_view s) : s_(s) {}
    // Call once per object, since the position is not reset. sum() stops at the first character it
    // cannot use, so the leftover check is what refuses "2)": the sum is 2 and ")" remains.
    // Overflow to infinity is caught last.
    Result<double> whole() {
        auto v = sum();
        if (!v) {
            return v;
        }
        blanks();
        if (i_ < s_.size()) {
            return refused("\"" + std::string(s_.substr(i_)) +
                           "\" is not understood; use numbers, + - * / and brackets");
        }
        if (!std::isfinite(*v)) {
            return refused("the result is not a finite number");
        }
        return v;
    }

private:
    // A view, so the text must outlive the parser; workedOut keeps it in its local body.
    std::string_view s_;
    size_t i_ = 0;

    void blanks() {
        while (i_ < s_.size() && s_[i_] == ' ') {
            ++i_;
        }
    }
    // Takes the longest run of digits and dots, then requires strtod to use all of it: "1.2.3" is
    // read up to "1.2" and refused. Exponents are not collected, so "1e3" stops at the "e".
    Result<double> number() {
        blanks();
        const size_t from = i_;
        while (i_ < s_.size() &&
               (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) {
            ++i_;
        }
        if (from == i_) {
            return refused(i_ >= s_.size()
                               ? "it ends where a number should follow"
                               : "\"" + std::string(1, s_[i_]) + "\" is not understood");
        }
        // strtod needs a terminating null, which a view into the middle of the text does not have.
        const std::string digits(s_.substr(from, i_ - from));
        char* end = nullptr;
        const double v = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size()) {
            return refused("\"" + digits + "\" is not a number");
        }
        return v;
    }
    Result<double> factor() {
        blanks();
        if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) {
            const double sign = s_[i_++] == '-' ? -1 : 1;
            // Recursing here lets signs stack and follow an operator: "--3" is 3 and "2*-3" is -6.
            auto v = factor();
            return v ? Result<double>(sign * *v) : v;
        }
        if (i_ < s_.size() && s_[i_] == '(') {
            ++i_;
            auto v = sum();
            blanks();
            // An error inside the brackets is passed on ahead of the missing-bracket message, as
            // it is the earlier cause.
            if (!v || i_ >= s_.size() || s_[i_] != ')') {
                return v ? refused("a bracket is not closed") : v;
            }
            ++i_;
            return v;
        }
        return number();
    }
    // Folds from the left, so "8/4*2" is (8/4)*2 = 4. Operands are factors, which makes * and /
    // bind tighter than the + and - handled in sum().
    Result<double> product() {
        auto v = factor();
        for (;;) {
            blanks();
            if (!v || i_ >= s_.size() || (s_[i_] != '*' && s_[i_] != '/')) {
                return v;
            }
            const char op = s_[i_++];
            auto w = factor();
            if (!w) {
                return w;
            }
            // The finite check in whole() would not be enough: "1/(1/0)" would come out as
            // 1/infinity, a plain 0.
            if (op == '/' && *w == 0) {
                return refused("it divides by zero");
            }
            v = op == '*' ? *v * *w : *v / *w;
        }
    }
    // Each operand is a whole product: "2+3*4" adds 2 and 12. Folding from the left makes "10-4-3"
    // equal 3.
    Result<double> sum() {
        auto v = product();
        for (;;) {
            blanks();
            if (!v || i_ >= s_.size() || (s_[i_] != '+' && s_[i_] != '-')) {
                return v;
            }
            const char op = s_[i_++];
            auto w = product();
            if (!w) {
                return w;
            }
            v = op == '+' ? *v + *w : *v - *w;
        }
    }
};

// "×", "÷" and "−" as people paste them, "x" between numbers as a times sign.
std::string plainOperators(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("×")) {
            out += '*';
            // The sign takes several bytes in UTF-8; the loop's own ++i steps over the last one.
            i += std::string_view("×").size() - 1;
        } else if (rest.starts_with("÷")) {
            out += '/';
            i += std::string_view("÷").size() - 1;
        } else if (rest.starts_with("−")) {
            out += '-';
            i += std::string_view("−").size() - 1;
        } else if (text[i] == 'x' && i > 0 && i + 1 < text.size()) {
            // An "x" at either end of the text is kept, so it later fails the character check in
            // workedOut instead of becoming a dangling operator.
            out += '*';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// Whether `body` is a sum rather than a plain (perhaps signed) number.
bool isSum(std::string_view body) {
    // Leading signs are skipped so that "-5" is not taken for a sum, while "5-3" still has an
    // operator after its first digit. Text of nothing but signs and blanks is not a sum either.
    size_t i = body.find_first_not_of("+- ");
    if (i == std::string_view::npos) {
        return false;
    }
    return body.substr(i).find_first_of("+-*/()") != std::string_view::npos ||
           body.find('(') != std::string_view::npos;
}

} // namespace

Result<std::string> workedOut(std::string_view text) {
    const std::string_view t = trim(text);
    std::string_view unit;
    for (std::string_view u : {"%", "px"}) {
        if (t.ends_with(u)) {
            unit = u;
        }
    }
    const std::string body = plainOperators(trim(t.substr(0, t.size() - unit.size())));
    // Colours, choice names and plain numbers leave here trimmed but otherwise as typed, for the
    // caller's parser to judge.
    if (body.find_first_not_of("0123456789.+-*/() ") != std::string::npos || !isSum(body)) {
        return std::string(t);
    }
    auto v = Sum(body).whole();
    if (!v) {
        return refused("\"" + std::string(t) + "\" is not a number: " + v.status().message);
    }
    // The unit goes back on after the arithmetic: "2*5+1px" is worked out as 11 and returned as
    // "11px".
    return cli::formatNumber(*v) + std::string(unit);
}

Result<minihost::ParamValue> typedValue(const ParamInfo& param, std::string_view text,
                                        int32_t layerWidth, int32_t layerHeight,
                                        std::vector<std::string>& notes) {
    std::string reading(trim(text));
    if (param.type == ParamTypeFixedSlider || param.type == ParamTypePoint) {
        // Each axis of a point on its own: "10*2, 50%".
        std::string out;
        size_t from = 0;
        bool changed = false;
        // Using <= gives an empty part its turn too: "10," yields "10" and "", so the comma
        // survives in out. After the last part, from is size + 1 and the loop ends.
        while (from <= reading.size()) {
            const size_t comma = std::min(reading.find(',', from), reading.size());
            auto part = workedOut(std::string_view(reading).substr(from, comma - from));
            if (!part) {
                return refused(minihost::displayName(param) + ": " + part.status().message);
            }
            // Compared with the trimmed part, so blanks alone do not cause a note: "10*2, 50%" is
            // echoed as "20,50%", but "10, 50%" is not echoed.
            changed |= *part != trim(std::string_view(reading).substr(from, comma - from));
            out += (from > 0 ? "," : "") + *part;
            from = comma + 1;
        }
        if (changed) {
            notes.push_back("understood " + out);
            // Replaced after the loop, because the loop's offsets refer to the original text.
            reading = out;
        }
    }
    auto track = cli::parseTrack(param, reading, &notes);
    if (!track) {
        // The page names the control, where the command line names its option.
        std::string message = track.status().message;
        const std::string option = "--" + cli::optionName(param) + ": ";
        if (message.starts_with(option)) {
            message = minihost::displayName(param) + ": " + message.substr(option.size());
        }
        return refused(message);
    }
    return cli::evaluate(*track, 0, layerWidth, layerHeight);
}

} // namespace obs::preview

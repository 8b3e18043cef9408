#include "tools/option_table.h"

namespace obs::tools {

namespace {

// Usage texts keep to 92 columns, the width of the hand-written ones they replaced.
constexpr size_t kWidth = 92;

// `text` broken at spaces into lines of at most `width` characters (a longer word stays whole).
std::vector<std::string> wrapped(std::string_view text, size_t width) {
    std::vector<std::string> lines(1);
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const std::string_view word =
            text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
        at = space == std::string_view::npos ? text.size() : space + 1;
        if (!lines.back().empty() && lines.back().size() + 1 + word.size() > width) {
            lines.emplace_back();
        }
        lines.back() += (lines.back().empty() ? "" : " ") + std::string(word);
    }
    return lines;
}

} // namespace

std::string optionLines(std::span<const OptionLine> rows, size_t column) {
    std::string out;
    for (const OptionLine& row : rows) {
        std::string left = "  " + row.left;
        // A left part that reaches the help column keeps two spaces before its help.
        left += std::string(left.size() + 2 > column ? 2 : column - left.size(), ' ');
        const auto lines = wrapped(row.help, kWidth - column);
        out += left + lines.front() + "\n";
        for (size_t i = 1; i < lines.size(); ++i) {
            out += std::string(column, ' ') + lines[i] + "\n";
        }
    }
    return out;
}

} // namespace obs::tools

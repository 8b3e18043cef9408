#include "minihost/markup.h"

#include <chrono>
#include <utility>

namespace obs::minihost {

std::string formatMarkup(std::string_view text, int year) {
    // Year 0 selects the current year, taken in UTC.
    if (year == 0) {
        const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
        year = int(std::chrono::year_month_day(today).year());
    }
    const std::pair<std::string_view, std::string> marks[] = {
        {"#{cr}", "\n"}, {"#{copy}", "\u00a9"}, {"{{*CopyYear*}}", std::to_string(year)}};
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const auto& [mark, meaning] : marks) {
            // Near the end substr returns fewer characters, which cannot equal the mark.
            if (text.substr(i, mark.size()) == mark) {
                out += meaning;
                i += mark.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += text[i++];
        }
    }
    return out;
}

} // namespace obs::minihost

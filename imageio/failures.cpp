#include "failures.h"

#include <cctype>

namespace obs::imageio::detail {

std::string oneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    size_t at = 0;
    while ((at = text.find('\n', at)) != std::string::npos) {
        text.replace(at, 1, "; ");
    }
    return text.empty() ? std::string("unknown error") : text;
}

minihost::Status fail(ErrorKind kind, std::string message) {
    return minihost::Status::error(int32_t(kind), oneLine(std::move(message)));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace obs::imageio::detail

// A command's options as one table: each row names an option, the value it takes and its help,
// and fills its field of the command's options. The parser, the command's usage and, later, its
// man page and completions read the same rows.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/param_text.h"
#include "minihost/status.h"

namespace obs::tools {

template <class T> struct Option {
    std::string_view name;  // "--port"
    std::string_view value; // what it takes, as the usage shows it ("N"); "": a flag
    std::string_view help;
    // Reads the value (empty for a flag, and when the value is missing) into `into`.
    minihost::Status (*fill)(T& into, std::string_view value);
    bool ends = false; // the parse ends at it, whatever follows (--help)
};

// The words of `args` that are no option, in order, each option filled through its row (a
// value as the next word or after '='); the first refusal, or "unknown option X" with the
// nearest names, as a usage error.
template <class T>
minihost::Result<std::vector<std::string>>
parseOptions(std::span<const Option<T>> table, std::span<const std::string> args, T& into) {
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') {
            words.push_back(a);
            continue;
        }
        const size_t eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
        const std::string_view name = std::string_view(a).substr(0, eq);
        const Option<T>* row = nullptr;
        for (const Option<T>& o : table) {
            row = o.name == name ? &o : row;
        }
        if (!row) {
            std::vector<std::string> names;
            for (const Option<T>& o : table) {
                names.emplace_back(o.name);
            }
            return minihost::Status::error(ErrBadCallbackParam,
                                           "unknown option " + std::string(name) +
                                               minihost::didYouMean(name, names),
                                           minihost::Kind::Usage);
        }
        std::string_view value;
        if (eq != std::string::npos) {
            value = std::string_view(a).substr(eq + 1);
        } else if (!row->value.empty() && i + 1 < args.size()) {
            value = args[++i];
        }
        if (auto s = row->fill(into, value); !s.ok()) {
            return s;
        }
        if (row->ends) {
            break;
        }
    }
    return words;
}

// A usage error of a command.
inline minihost::Status refusal(std::string message) {
    return minihost::Status::error(ErrBadCallbackParam, std::move(message), minihost::Kind::Usage);
}

} // namespace obs::tools

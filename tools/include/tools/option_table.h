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
    std::string_view help;  // "": an alias, not shown in the usage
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

// One row of a usage text: the option as typed ("--port N") and what it does.
struct OptionLine {
    std::string left;
    std::string_view help;
};

// The rows "  --name VALUE  help" of a command's usage, the help from `column` on, wrapped
// under itself.
std::string optionLines(std::span<const OptionLine> rows, size_t column);

// The usage rows of `table`: every row with a help, in the table's order.
template <class T> std::string optionLines(std::span<const Option<T>> table, size_t column) {
    std::vector<OptionLine> rows;
    for (const Option<T>& o : table) {
        if (!o.help.empty()) {
            rows.push_back(
                {std::string(o.name) + (o.value.empty() ? "" : " ") + std::string(o.value),
                 o.help});
        }
    }
    return optionLines(std::span<const OptionLine>(rows), column);
}

// A usage error of a command.
inline minihost::Status refusal(std::string message) {
    return minihost::Status::error(ErrBadCallbackParam, std::move(message), minihost::Kind::Usage);
}

} // namespace obs::tools

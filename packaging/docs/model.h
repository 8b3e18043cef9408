// What the man pages and shell completions are made from: each command with its options, as the
// program defines them. render's options are walked from its option table and the effect's
// parameters (the options people type are made from those); the other commands, which have no
// table yet, are read from their --help, whose rows are their definitions.
#pragma once

#include <string>
#include <vector>

namespace obs::docs {

// What an option's value is, for a completion to offer.
enum class ValueKind { None, Image, Library, Locale, Folder, Color, Choice, Other };

struct Option {
    std::string name{}; // without "--"
    char shortName = 0;
    std::string value{}; // as help shows it ("FILE", "MODE"); empty for a flag
    std::string help{};
    std::vector<std::string> aliases{}; // other long names
    std::vector<std::string> choices{}; // the values a Choice takes
    ValueKind kind = ValueKind::None;
    bool negatable = false; // --no-NAME too
};

struct Command {
    std::string name{};
    std::string summary{};  // one line, from the program's command list
    std::string helpText{}; // the command's --help, as printed
    std::vector<Option> options{};
    std::vector<std::string> words{}; // sub-commands (farm slurm, ...)
};

struct Program {
    std::string usage{};                     // obscurandelle --help
    std::vector<Command> commands{};         // in the program's order
    std::vector<std::string> imageFormats{}; // extensions, lower case
    std::vector<std::string> colorNames{};
};

// Runs `program` for the help texts and the format list, and loads `effect` for render's
// parameters. Throws std::runtime_error with a message when either fails.
Program describe(const std::string& program, const std::string& effect);

} // namespace obs::docs

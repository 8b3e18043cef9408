/*
 * Builds the description of a program and its commands by running it and reading what it prints.
 * The top-level help gives the command list, which must be read first because each name in it is
 * then run with --help. Those texts are scanned row by row into options, except for render, whose
 * options come from the linked option table followed by the parameters of the opened effect. The
 * format table is parsed last for its readable extensions. Parsing depends on the printed layout,
 * so a change to column spacing or headings there changes the result here.
 */
#include "model.h"

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cli/options.h"
#include "minihost/param_text.h"
#include "minihost/plugin_effect.h"

namespace obs::docs {
namespace {

// Standard error is merged in, so a message printed there becomes part of the text. The exit
// status is not looked at: callers have to judge the run by what it printed.
std::string output(const std::string& program, const std::string& args) {
    const std::string cmd = "'" + program + "' " + args + " 2>&1";
    // The deleter closes the pipe and waits for the child on every way out, including an exception
    // while the text grows.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    if (!p) {
        throw std::runtime_error("cannot run " + cmd);
    }
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) {
        text.append(buf, n);
    }
    return text;
}

// Gives one part more than there are separators: "a|b" gives two, "a||b" three with an empty
// middle, and an empty text one empty part.
std::vector<std::string> split(std::string_view text, char by) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == by) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

// The kind of a value from how help names it.
ValueKind kindOf(std::string_view option, std::string_view value) {
    // The order matters: an empty value means a flag whatever the option's name, and a list of
    // alternatives wins over the name rules below it.
    if (value.empty()) {
        return ValueKind::None;
    }
    if (value.find('|') != std::string_view::npos) {
        return ValueKind::Choice;
    }
    if (option == "output") {
        return ValueKind::Image;
    }
    if (option == "effect") {
        return ValueKind::Library;
    }
    if (option == "locale") {
        return ValueKind::Locale;
    }
    if (value == "DIR") {
        return ValueKind::Folder;
    }
    if (value == "COLOR") {
        return ValueKind::Color;
    }
    return ValueKind::Other;
}

// A default is folded into the help text: help "threads" with default "4" becomes "threads
// (default: 4)".
Option fromTable(const cli::OptionInfo& o) {
    Option opt{.name = std::string(o.name),
               .shortName = o.shortName,
               .value = std::string(o.value),
               .help =
                   std::string(o.help) +
                   (o.defaultText.empty() ? "" : " (default: " + std::string(o.defaultText) + ")")};
    opt.kind = kindOf(opt.name, opt.value);
    if (opt.kind == ValueKind::Choice) {
        opt.choices = split(opt.value, '|');
    }
    return opt;
}

Option fromParam(const minihost::ParamInfo& p) {
    Option opt{.name = cli::optionName(p)};
    // Quotes the effect's own display name, so that a reader can match the option to the control.
    opt.help = "the effect's \"" + minihost::displayName(p) + "\" (" +
               std::string(minihost::paramTypeName(p.type)) + ")";
    switch (p.type) {
    case ParamTypeColor:
        opt.value = "COLOR";
        opt.kind = ValueKind::Color;
        opt.help += ": a name (red), #f00, #ff0000, rgb(255,0,0), 255,0,0 or 1.0,0,0";
        break;
    case ParamTypePopup:
        opt.value = "MODE";
        opt.kind = ValueKind::Choice;
        for (const std::string& c : p.choices) {
            // Holds the spelling made by cli::choiceName, not the effect's own label.
            opt.choices.push_back(cli::choiceName(c));
        }
        break;
    case ParamTypeCheckbox:
        // No value is set, so the kind stays None and the option is a flag with a --no- form.
        opt.negatable = true;
        break;
    case ParamTypePoint:
        opt.value = "X,Y";
        opt.kind = ValueKind::Other;
        opt.help += ": pixels, or X%,Y% of the layer";
        break;
    default:
        opt.value = "N";
        opt.kind = ValueKind::Other;
    }
    if (const cli::ParamAlias* a = cli::aliasOf(p)) {
        opt.shortName = a->shortName;
        for (std::string_view name : a->aliases) {
            // Empty entries in the alias list name nothing and are skipped.
            if (!name.empty()) {
                opt.aliases.emplace_back(name);
            }
        }
    }
    return opt;
}

std::vector<Option> renderOptions(const std::string& effect) {
    std::vector<Option> options;
    for (const cli::OptionInfo& o : cli::renderOptions()) {
        options.push_back(fromTable(o));
    }
    auto instance = minihost::openEffect(effect);
    if (!instance) {
        // Without the effect its parameters are unknown, so this fails rather than return the
        // table's options alone.
        throw std::runtime_error(instance.status().message);
    }
    for (const minihost::ParamInfo& p : (*instance)->params().list()) {
        // Layer parameters get no option.
        if (p.type != ParamTypeLayer) {
            options.push_back(fromParam(p));
        }
    }
    return options;
}

// Where the first run of two spaces starts after `from`, or npos.
size_t gap(std::string_view line, size_t from) {
    const size_t at = line.find("  ", from);
    return at;
}

// One "--name VALUE" (or "-x") item of a help row's left column.
void addItem(std::string_view item, char& pendingShort, std::vector<Option>& options,
             std::set<std::string>& seen, std::string_view help) {
    // A short name comes before its long one, so it is kept for the next item: in "-o, --output
    // FILE" the 'o' waits for "output".
    if (item.size() == 2 && item[0] == '-' && item[1] != '-') {
        pendingShort = item[1];
        return;
    }
    if (!item.starts_with("--")) {
        return;
    }
    item.remove_prefix(2);
    const size_t space = item.find(' ');
    Option opt{.name = std::string(item.substr(0, space)), .shortName = pendingShort};
    // Cleared even if the item is dropped below, so one letter never lands on two options of a
    // row.
    pendingShort = 0;
    if (space != std::string_view::npos) {
        opt.value = std::string(item.substr(space + 1));
    }
    // The first row to name an option wins. An empty name is rejected before it reaches the set.
    if (opt.name.empty() || !seen.insert(opt.name).second) {
        return;
    }
    opt.help = std::string(help);
    opt.kind = kindOf(opt.name, opt.value);
    options.push_back(opt);
}

// The rows "  -x, --name ARG   help" of a --help text (a row may name several options,
// separated by ", "); a row's help may continue below it.
std::vector<Option> helpRows(const std::string& text) {
    std::vector<Option> options;
    std::set<std::string> seen;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Exactly two spaces and a dash mark a row. Deeper-indented continuation lines are passed
        // over, so an option keeps only the help on its own row.
        if (!line.starts_with("  -")) {
            continue;
        }
        const std::string_view row(line);
        const size_t end = gap(row, 2);
        // The search starts after the indent, which is itself two spaces. For "  -o, --output FILE
        // where to write" this leaves "-o, --output FILE"; without a gap the whole rest is the
        // left column and the help is empty.
        const std::string_view left = row.substr(2, end == std::string_view::npos ? end : end - 2);
        std::string_view help = end == std::string_view::npos ? "" : row.substr(end);
        while (help.starts_with(' ')) {
            help.remove_prefix(1);
        }
        char pendingShort = 0;
        // The items are copies, but the help is a view into the current line, so addItem must copy
        // it before the next line is read.
        for (const std::string& item : split(left, ',')) {
            std::string_view it(item);
            while (it.starts_with(' ')) {
                it.remove_prefix(1);
            }
            addItem(it, pendingShort, options, seen, help);
        }
    }
    // Added only when no row named it, so help is listed exactly once.
    if (seen.insert("help").second) {
        options.push_back({.name = "help", .shortName = 'h', .help = "this command's options"});
    }
    return options;
}

// The command list of `obscurandelle --help`: "  NAME ARGS   summary" under "commands:".
std::vector<Command> commandList(const std::string& usage) {
    std::vector<Command> commands;
    std::istringstream in(usage);
    bool inList = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "commands:") {
            inList = true;
        } else if (inList && line.empty()) {
            // The first empty line after the heading ends the list; indented text further down is
            // not taken for commands.
            break;
        } else if (inList && line.starts_with("  ")) {
            // In "  formats   list them" the name runs from column 2 to the space at 9. The last
            // pair of spaces starts at 10, and the summary at 12, the first non-space from there.
            // Searching from the right skips any arguments between the two.
            const size_t name = line.find(' ', 2);
            const size_t summary = line.find_first_not_of(' ', line.rfind("  "));
            commands.push_back(
                {.name = line.substr(2, name - 2),
                 .summary = summary == std::string::npos ? "" : line.substr(summary)});
        }
    }
    return commands;
}

// The extensions of the formats `formats` says render reads.
std::vector<std::string> readExtensions(const std::string& table) {
    std::vector<std::string> exts;
    std::istringstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string name, read, write, alpha, word;
        // The first four columns are fixed, and the loop below reads whatever words follow them. A
        // short or blank row leaves `read` empty and is skipped.
        row >> name >> read >> write >> alpha;
        if (read != "yes") {
            continue;
        }
        while (row >> word) {
            // Words holding a digit are not taken as extensions. The others are kept as printed,
            // in table order.
            if (word.find_first_of("0123456789") == std::string::npos) {
                exts.push_back(word);
            }
        }
    }
    return exts;
}

} // namespace

Program describe(const std::string& program, const std::string& effect) {
    Program out;
    out.usage = output(program, "--help");
    out.commands = commandList(out.usage);
    // Also catches a program that could not be started: its output then has no command list, and
    // the message carries what was printed instead.
    if (out.commands.empty()) {
        throw std::runtime_error(program + " --help lists no commands:\n" + out.usage);
    }
    for (Command& c : out.commands) {
        c.helpText = output(program, c.name + " --help");
        // The effect is opened only here, so it matters only if the program lists render. The help
        // text is kept for render too, though its options are not read from it.
        c.options = c.name == "render" ? renderOptions(effect) : helpRows(c.helpText);
        if (c.name == "farm") {
            // Written out by hand, not read from the help: a change to farm's sub-commands has to
            // be repeated here.
            c.words = {"slurm", "verify", "status", "clean"};
        }
    }
    out.imageFormats = readExtensions(output(program, "formats"));
    for (std::string_view n : minihost::colorNames()) {
        out.colorNames.emplace_back(n);
    }
    return out;
}

} // namespace obs::docs

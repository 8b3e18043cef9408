/*
 * Writes man pages as roff source from the program's description. mainPage covers the whole
 * program and commandPage one command, whose synopsis and description are cut out of its help text
 * while its option entries come from its table. Table and help text goes through roff before
 * macros and font escapes are put around it; escaping afterwards would print those as plain text.
 */
#include "man.h"

#include <sstream>

namespace obs::docs {
namespace {

std::string upper(std::string s) {
    for (char& c : s) {
        // Only ASCII letters change, whatever the locale, and the "\-" that roff makes of a hyphen
        // passes through intact.
        c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return s;
}

// The name is escaped before it is raised, so "obscurandelle-render" is titled
// "OBSCURANDELLE\-RENDER".
std::string heading(const std::string& name, const std::string& version) {
    return ".TH " + upper(roff(name)) + " 1 \"\" \"obscurandelle " + version +
           "\" \"User Commands\"\n";
}

// Lines as they are printed, in a block troff does not fill.
std::string verbatim(std::string_view text) {
    // .fi is a request only at the start of a line, so text without a final newline is given one.
    return ".nf\n" + roff(text) + (text.ends_with('\n') ? "" : "\n") + ".fi\n";
}

// .TP takes the next line as the tag and what follows as its indented body, so the option's names
// must stay on one line, apart from the help.
std::string optionEntry(const Option& o) {
    std::string head = ".TP\n";
    if (o.shortName) {
        head += "\\fB\\-" + std::string(1, o.shortName) + "\\fR, ";
    }
    head += "\\fB\\-\\-" + roff(o.name) + "\\fR";
    if (!o.value.empty()) {
        head += " \\fI" + roff(o.value) + "\\fR";
    }
    std::string body = roff(o.help);
    if (!o.choices.empty()) {
        // These requests are added after the help is escaped, and each needs the newline before it
        // to be read as a request.
        body += "\n.br\nOne of:";
        for (const std::string& c : o.choices) {
            body += " \\fB" + roff(c) + "\\fR";
        }
        body += ".";
    }
    if (o.negatable) {
        body += "\n.br\n\\fB\\-\\-no\\-" + roff(o.name) + "\\fR turns it off.";
    }
    if (!o.aliases.empty()) {
        body += "\n.br\nAlso:";
        for (const std::string& a : o.aliases) {
            body += " \\fB\\-\\-" + roff(a) + "\\fR";
        }
        body += ".";
    }
    return head + "\n" + body + "\n";
}

// The help text without its usage lines and option rows: what the command does.
std::string description(const std::string& help, bool stopAtOptions) {
    std::istringstream in(help);
    std::string out;
    // Stays true until the first line that is not part of the usage; from then on indented lines
    // are kept as description.
    bool usage = true;
    for (std::string line; std::getline(in, line);) {
        if (usage && (line.starts_with("usage:") || line.starts_with("       ") ||
                      (line.starts_with("  ") && out.empty()))) {
            continue;
        }
        usage = false;
        // Stops at the first option row, so text below the rows is dropped too.
        if (stopAtOptions && line.starts_with("  -")) {
            break;
        }
        out += line + "\n";
    }
    // The blank line between usage and description was kept by the loop and is taken off here.
    while (out.starts_with('\n')) {
        out.erase(0, 1);
    }
    return out;
}

// Collects the usage line and the lines continuing it, ending at the first line that fits neither.
// Help without a "usage: " line gives an empty string.
std::string synopsis(const std::string& help) {
    std::istringstream in(help);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("usage: ")) {
            // "usage: " is seven characters, as wide as the indent of the further forms, so
            // cutting seven from either lines them up at the left edge.
            out += line.substr(7) + "\n";
        } else if (!out.empty() && line.starts_with("       ")) {
            out += line.substr(7) + "\n";
        } else if (!out.empty() && line.starts_with("  ") && out.find('\n') + 1 == out.size()) {
            // The test holds only while `out` has a single line, so at most one such line is
            // taken, right after the first.
            out += line + "\n"; // a synopsis wrapped under itself
        } else if (!out.empty()) {
            break;
        }
    }
    return out;
}

} // namespace

// A dot or apostrophe opening a line would be read as a request, so the zero-width \& goes before
// it. ".x a-b" becomes "\&.x a\-b". The start of `text` counts as a line start, which does no harm
// in mid-line because \& prints nothing.
std::string roff(std::string_view text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            // A plain "-" may be set as a hyphen; "\-" is a minus that can be copied into a
            // command.
            out += "\\-";
        } else {
            out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

std::string mainPage(const Program& program, const std::string& version) {
    std::string page = heading("obscurandelle", version);
    page += ".SH NAME\nobscurandelle \\- cast the projected shadow of a layer image\n";
    page += ".SH SYNOPSIS\n.B obscurandelle\n.I command\n.RI [ options ]\n.br\n"
            ".B obscurandelle \\-\\-version\n";
    page += ".SH DESCRIPTION\nRenders the Obscurandelle effect on image files and sequences "
            "through its own host, checks effect libraries, previews in a browser and submits "
            "sequences to a Slurm farm. Each command has a page of its own.\n";
    page += ".SH COMMANDS\n";
    for (const Command& c : program.commands) {
        page += ".TP\n.B " + roff(c.name) + "\n" + roff(c.summary) + "; see \\fBobscurandelle\\-" +
                roff(c.name) + "\\fR(1).\n";
    }
    page += ".SH OPTIONS\n.TP\n\\fB\\-\\-version\\fR\nThe program's version and commit, the "
            "libraries it was built with and the effect it loads.\n.TP\n\\fB\\-h\\fR, "
            "\\fB\\-\\-help\\fR\nThe list of commands.\n";
    page += ".SH ENVIRONMENT\n.TP\n.B OBSCURANDELLE_EFFECT\nThe effect library to load in "
            "place of the installed one.\n.TP\n.B OBSCURANDELLE_IMAGEIO\nThe image module to "
            "load in place of the installed one.\n";
    page += ".SH FILES\nThe program finds its parts relative to its own location, so an "
            "installed tree may be moved:\n.TP\n.I PREFIX/lib/obscurandelle/libObscurandelle.so\n"
            "The effect library, for a compositing host's installer to copy.\n.TP\n"
            ".I PREFIX/lib/obscurandelle/\nThe image module and the preview's upload decoder.\n"
            ".TP\n.I PREFIX/share/doc/obscurandelle/\nThe README and the sample layer.\n";
    const size_t exits = program.usage.find("Exit codes:");
    if (exits != std::string::npos) {
        // "Exit codes:" is 11 characters and the twelfth is the line break after it. The section
        // then runs to the end of the usage text, so the exit codes must come last there.
        page += ".SH EXIT STATUS\n" + roff(program.usage.substr(exits + 12));
    }
    page += ".SH SEE ALSO\n";
    for (size_t i = 0; i < program.commands.size(); ++i) {
        // The comma goes before every entry but the first, so the list ends without one.
        page += (i ? ",\n" : "") + std::string("\\fBobscurandelle\\-") +
                roff(program.commands[i].name) + "\\fR(1)";
    }
    return page + "\n";
}

std::string commandPage(const Command& command, const std::string& version) {
    const std::string name = "obscurandelle-" + command.name;
    std::string page = heading(name, version);
    page += ".SH NAME\n" + roff(name) + " \\- " + roff(command.summary) + "\n";
    page += ".SH SYNOPSIS\n" + verbatim(synopsis(command.helpText));
    // render's options are listed from its table below; the others' rows stay in their text.
    const bool fromTable = command.name == "render";
    // Stopping at the option rows keeps render's options from appearing both here and under
    // OPTIONS.
    page += ".SH DESCRIPTION\n" + verbatim(description(command.helpText, fromTable));
    page += ".SH OPTIONS\n";
    for (const Option& o : command.options) {
        page += optionEntry(o);
    }
    page += ".SH SEE ALSO\n\\fBobscurandelle\\fR(1)\n";
    return page;
}

} // namespace obs::docs

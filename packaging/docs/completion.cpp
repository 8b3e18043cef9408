/*
 * Turns a Program's option tables into bash and zsh completion scripts, returned as text. Each
 * public function writes a fixed frame and adds one case branch per command, built from the
 * command's options, their spellings and the kind of value they take. The bash branches rely on
 * the cur and prev variables and the file helper that the frame defines, so they work only inside
 * it. Names, choices and formats go into single-quoted shell text unescaped and must hold no
 * single quote.
 */
#include "completion.h"

namespace obs::docs {
namespace {

// The separator goes in only once `out` has text: "png" and "exr" joined by "|" give "png|exr",
// and an empty list gives "".
std::string joined(const std::vector<std::string>& words, std::string_view by = " ") {
    std::string out;
    for (const std::string& w : words) {
        out += (out.empty() ? "" : std::string(by)) + w;
    }
    return out;
}

// Every spelling of an option: -x, --name, --alias, --no-name.
std::vector<std::string> spellings(const Option& o, bool shortToo = true) {
    std::vector<std::string> out;
    if (shortToo && o.shortName) {
        out.push_back(std::string("-") + o.shortName);
    }
    out.push_back("--" + o.name);
    for (const std::string& a : o.aliases) {
        out.push_back("--" + a);
    }
    // Only the main name is negated: a negatable "color" with the alias "colour" gives --color,
    // --colour and --no-color.
    if (o.negatable) {
        out.push_back("--no-" + o.name);
    }
    return out;
}

// The words a value of `kind` completes to, as a call of the helpers below.
std::string bashValue(const Option& o, const Program& p) {
    switch (o.kind) {
    case ValueKind::Image:
        // The formats are quoted into a single argument because the helper looks for the extension
        // in $1 alone.
        return "_obscurandelle_files '" + joined(p.imageFormats) + "'";
    case ValueKind::Library:
        return "_obscurandelle_files so";
    case ValueKind::Locale:
        return "_obscurandelle_files txt";
    case ValueKind::Folder:
        return "COMPREPLY=($(compgen -d -- \"$cur\"))";
    case ValueKind::Color:
        return "COMPREPLY=($(compgen -W \"$_obscurandelle_colors\" -- \"$cur\"))";
    case ValueKind::Choice:
        return "COMPREPLY=($(compgen -W '" + joined(o.choices) + "' -- \"$cur\"))";
    default:
        return "COMPREPLY=()";
    }
}

// The branch first looks at the word before the cursor: if that is an option taking a value, the
// value is completed and the function returns, so option names and files are not mixed in.
std::string bashCommand(const Command& c, const Program& p) {
    std::string text = "    " + c.name + ")\n        case $prev in\n";
    std::vector<std::string> all;
    for (const Option& o : c.options) {
        const auto names = spellings(o);
        all.insert(all.end(), names.begin(), names.end());
        // An option without a value gets no $prev entry, so the word after it completes like any
        // other.
        if (o.kind != ValueKind::None) {
            text +=
                "        " + joined(spellings(o), "|") + ") " + bashValue(o, p) + "; return ;;\n";
        }
    }
    text += "        esac\n";
    text += "        if [[ $cur == -* ]]; then\n            COMPREPLY=($(compgen -W '" +
            joined(all) + "' -- \"$cur\"))\n";
    // Word 0 is the program and word 1 the command, so word 2 is the command's first argument.
    // Files are offered there only when the command has no fixed words.
    if (!c.words.empty()) {
        text += "        elif ((COMP_CWORD == 2)); then\n            COMPREPLY=($(compgen -W '" +
                joined(c.words) + "' -- \"$cur\"))\n";
    }
    text += "        else\n            _obscurandelle_files '" +
            (c.name == "check" ? std::string("so") : joined(p.imageFormats)) + "'\n        fi\n";
    return text + "        ;;\n";
}

// zsh's _arguments specs take no ':', '[' or ']' in a description.
std::string zshText(std::string_view text) {
    // Without " (default" find gives npos and the whole text is kept. "Blur [px]: radius (default
    // 2)" becomes "Blur (px), radius". The single quote is replaced because the result sits inside
    // a single-quoted word.
    std::string out;
    for (char c : text.substr(0, text.find(" (default"))) {
        out += c == '[' ? '(' : c == ']' ? ')' : c == ':' ? ',' : c == '\'' ? '`' : c;
    }
    return out;
}

std::string zshValue(const Option& o, const Program& p) {
    // A spec's value part is ":message:action", so a choice of a or b named MODE gives ":MODE:(a
    // b)".
    const std::string label = ":" + (o.value.empty() ? std::string("value") : o.value) + ":";
    switch (o.kind) {
    case ValueKind::Image:
        return label + "_files -g \"*.(" + joined(p.imageFormats, "|") + ")\"";
    case ValueKind::Library:
        return label + "_files -g \"*.so\"";
    case ValueKind::Locale:
        return label + "_files -g \"*.txt\"";
    case ValueKind::Folder:
        return label + "_files -/";
    case ValueKind::Color:
        return label + "($_obscurandelle_colors)";
    case ValueKind::Choice:
        return label + "(" + joined(o.choices) + ")";
    case ValueKind::Other:
        // The action is left empty: zsh can show the label but has no matches to offer.
        return label;
    default:
        // No value part at all, which tells _arguments that the option takes no argument.
        return "";
    }
}

std::string zshCommand(const Command& c, const Program& p) {
    std::string text = "    " + c.name + ")\n        _arguments -s";
    for (const Option& o : c.options) {
        const std::string help = "[" + zshText(o.help) + "]" + zshValue(o, p);
        // Each spelling gets a spec of its own with the same help. The line continuation is
        // written before each spec, so the last one needs none after it.
        for (const std::string& s : spellings(o)) {
            text += " \\\n            '" + s + help + "'";
        }
    }
    const std::string files = c.name == "check"
                                  ? "_files -g \"*.so\""
                                  : "_files -g \"*.(" + joined(p.imageFormats, "|") + ")\"";
    if (!c.words.empty()) {
        text += " \\\n            '1:what:(" + joined(c.words) + ")'";
    }
    text += " \\\n            '*:file:" + files + "'\n        ;;\n";
    return text;
}

} // namespace

std::string bashCompletion(const Program& p) {
    std::string text = "# bash completion for obscurandelle (made from its option tables)\n";
    text += "_obscurandelle_colors='" + joined(p.colorNames) + "'\n\n";
    // Reading line by line keeps names with spaces whole. The spaces around $1 and the extension
    // force a whole-word match: with "png exr", a file ending in .PNG matches and one ending in
    // .pn does not.
    text += "# Folders, and the files whose extension is one of $1 (any case).\n"
            "_obscurandelle_files() {\n"
            "    local f ext\n"
            "    COMPREPLY=()\n"
            "    while IFS= read -r f; do\n"
            "        ext=${f##*.}\n"
            "        if [[ -d $f || ( $f == *.* && \" $1 \" == *\" ${ext,,} \"* ) ]]; then\n"
            "            COMPREPLY+=(\"$f\")\n"
            "        fi\n"
            "    done < <(compgen -f -- \"$cur\")\n"
            "}\n\n";
    std::vector<std::string> commands = {"--help", "--version"};
    for (const Command& c : p.commands) {
        commands.push_back(c.name);
    }
    text += "_obscurandelle() {\n"
            "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
            "    if ((COMP_CWORD == 1)); then\n"
            "        COMPREPLY=($(compgen -W '" +
            joined(commands) +
            "' -- \"$cur\"))\n"
            "        return\n"
            "    fi\n"
            "    case ${COMP_WORDS[1]} in\n";
    for (const Command& c : p.commands) {
        text += bashCommand(c, p);
    }
    // When the function finds nothing, bashdefault lets bash try its own completions.
    text += "    esac\n}\ncomplete -o filenames -o bashdefault -F _obscurandelle obscurandelle\n";
    return text;
}

std::string zshCompletion(const Program& p) {
    std::string text = "#compdef obscurandelle\n# zsh completion for obscurandelle (made from "
                       "its option tables)\n";
    text += "_obscurandelle_colors='" + joined(p.colorNames) + "'\n\n";
    text += "_obscurandelle() {\n    local -a commands\n    commands=(\n";
    for (const Command& c : p.commands) {
        // _describe splits an entry at the colon after the name; zshText takes colons out of the
        // summary.
        text += "        '" + c.name + ":" + zshText(c.summary) + "'\n";
    }
    // Dropping the program's name makes the command $words[1], and CURRENT must go down with it so
    // that _arguments counts positions from the command.
    text += "    )\n    if ((CURRENT == 2)); then\n        _describe command commands\n"
            "        return\n    fi\n    shift words\n    ((CURRENT--))\n    case $words[1] in\n";
    for (const Command& c : p.commands) {
        text += zshCommand(c, p);
    }
    // zsh loads this file as the body of the completion function, so the first use has to call
    // what it just defined.
    text += "    esac\n}\n\n_obscurandelle \"$@\"\n";
    return text;
}

} // namespace obs::docs

// obscurandelle-docs: writes the man pages and shell completions of obscurandelle from its
// option tables, at build time.
//   obscurandelle-docs PROGRAM EFFECT VERSION OUT_DIR
// writes OUT_DIR/man/obscurandelle.1, OUT_DIR/man/obscurandelle-COMMAND.1 for each command,
// OUT_DIR/completions/obscurandelle (bash) and OUT_DIR/completions/_obscurandelle (zsh).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "completion.h"
#include "man.h"
#include "model.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: obscurandelle-docs PROGRAM EFFECT VERSION OUT_DIR\n", stderr);
        return 2;
    }
    try {
        const auto program = obs::docs::describe(argv[1], argv[2]);
        const std::string version = argv[3];
        const fs::path out = argv[4];
        write(out / "man/obscurandelle.1", obs::docs::mainPage(program, version));
        for (const auto& c : program.commands) {
            write(out / ("man/obscurandelle-" + c.name + ".1"), obs::docs::commandPage(c, version));
        }
        write(out / "completions/obscurandelle", obs::docs::bashCompletion(program));
        write(out / "completions/_obscurandelle", obs::docs::zshCompletion(program));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "obscurandelle-docs: %s\n", e.what());
        return 1;
    }
    return 0;
}

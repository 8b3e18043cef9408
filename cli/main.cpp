// obscurandelle: casts the shadow of a layer image from the command line, through our host.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "build_info.h"
#include "checker/checker.h"
#include "farm/command.h"
#include "minihost/param_text.h"
#include "preview/command.h"

namespace {

using Args = std::span<const std::string>;

// The commands that take argc and argv, as `obscurandelle <name> args...` gives them.
int withArgv(int (*command)(int, char**), std::string name, Args args) {
    std::vector<std::string> owned = {std::move(name)};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : owned) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return command(int(owned.size()), argv.data());
}

// Every command, once: the usage lists them, an unknown one is matched against them, and
// `help NAME` is `NAME --help`. Each parses its own options.
struct Command {
    std::string_view name;
    std::string_view synopsis; // what follows "obscurandelle" in the usage
    std::string_view summary;
    int (*run)(Args args);
};

constexpr Command kCommands[] = {
    {"render", "render IN -o OUT [options]",
     "cast the shadow of a layer image (one frame or a sequence)", obs::cli::RunRender},
    {"params", "params", "the effect's parameters as it registers them", obs::cli::RunParams},
    {"about", "about", "the effect's about text", obs::cli::RunAbout},
    {"check", "check LIBRARY", "run the conformance checks on an effect library",
     [](Args a) { return withArgv(RunCheckCommand, "check", a); }},
    {"preview", "preview IN", "the browser preview",
     [](Args a) { return withArgv(RunPreviewCommand, "preview", a); }},
    {"formats", "formats", "the image formats render reads and writes", obs::cli::RunFormats},
    {"farm", "farm slurm|verify|status",
     "a sequence as a Slurm array job, and the check of its frames", obs::farm::RunFarmCommand},
};

std::string usage() {
    std::string text = "usage: obscurandelle <command> [options]\n\ncommands:\n";
    for (const Command& c : kCommands) {
        std::string left = "  " + std::string(c.synopsis);
        left.resize(std::max<size_t>(left.size() + 1, 31), ' ');
        text += left + std::string(c.summary) + "\n";
    }
    return text +
           "\n"
           "  obscurandelle help <command>     options of one command (also <command> --help)\n"
           "  obscurandelle --version          versions of this program and of the effect\n"
           "\n"
           "Exit codes: 0 done, 2 usage or bad value, 3 file problem, 4 effect library\n"
           "problem, 5 render failed, 128 + the signal when stopped (130 Ctrl-C, 143 SIGTERM).\n";
}

const Command* find(std::string_view name) {
    for (const Command& c : kCommands) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

int unknown(const std::string& name) {
    std::vector<std::string> names = {"help"};
    for (const Command& c : kCommands) {
        names.emplace_back(c.name);
    }
    return obs::cli::fail(obs::cli::ExitUsage, "unknown command " + name +
                                                   obs::minihost::didYouMean(name, names) +
                                                   " (see obscurandelle --help)");
}

int version() {
    std::fputs((obs::build_info::versionLine() + obs::build_info::builtWithLine()).c_str(), stdout);
    int code = 0;
    auto effect = obs::cli::loadEffect({}, 1, code);
    if (!effect) {
        std::printf("effect: not loaded (%s)\n", obs::cli::effectPath({}).c_str());
        return code;
    }
    const auto& d = effect->instance->descriptor();
    std::printf("effect: %s %s (%s)\n", d.displayName.c_str(),
                obs::cli::versionText(effect->instance->version()).c_str(),
                effect->library->path().c_str());
    return 0;
}

int dispatch(const std::string& name, Args rest) {
    if (name == "--version") {
        return version();
    }
    if (const Command* c = find(name)) {
        return c->run(rest);
    }
    return unknown(name);
}

} // namespace

int main(int argc, char** argv) {
    if (const auto child = obs::checker::runCheckChild(argc, argv)) {
        return *child; // one check of `obscurandelle check`, in a process of its own
    }
    // A write beyond the file size limit (ulimit -f, which batch schedulers pass on to their
    // tasks) fails with EFBIG, which the writer reports and cleans up after, instead of ending
    // the process with its temporary left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(usage().c_str(), stderr);
        return obs::cli::ExitUsage;
    }
    const std::string& command = args[0];
    const Args rest(args.begin() + 1, args.end());
    const bool help = command == "help";
    if (command == "--help" || command == "-h" || (help && (rest.empty() || rest[0] == "help"))) {
        std::fputs(usage().c_str(), stdout);
        return obs::cli::ExitOk;
    }
    if (help) {
        const std::vector<std::string> helpArgs = {"--help"};
        return dispatch(rest[0], helpArgs);
    }
    return dispatch(command, rest);
}

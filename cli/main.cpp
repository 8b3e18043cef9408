// obscurandelle: casts the shadow of a layer image from the command line, through our host.
#include <unistd.h>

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

constexpr const char* kUsage =
    "usage: obscurandelle <command> [options]\n"
    "\n"
    "commands:\n"
    "  render IN -o OUT [options]   cast the shadow of a layer image (one frame or a sequence)\n"
    "  params                       the effect's parameters as it registers them\n"
    "  about                        the effect's about text\n"
    "  check LIBRARY                run the conformance checks on an effect library\n"
    "  preview IN                   the browser preview\n"
    "  formats                      the image formats render reads and writes\n"
    "  farm slurm|verify|status     a sequence as a Slurm array job, and the check of its frames\n"
    "\n"
    "  obscurandelle help <command>     options of one command (also <command> --help)\n"
    "  obscurandelle --version          versions of this program and of the effect\n"
    "\n"
    "Exit codes: 0 done, 2 usage or bad value, 3 file problem, 4 effect library\n"
    "problem, 5 render failed, 128 + the signal when stopped (130 Ctrl-C, 143 SIGTERM).\n";

const std::string kCommands[] = {"render",  "params",  "about", "check",
                                 "preview", "formats", "help"};

// The checker's own exit codes: 0 all passed, 1 some failed, 2 usage; a library that cannot be
// read is a file problem, as for every other command.
int check(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "--list") {
            break;
        }
        if (a == "--seed" || a == "--repeat" || a == "--timeout" || a == "--only") {
            ++i;
            continue;
        }
        if (!a.empty() && a[0] != '-' && ::access(a.c_str(), R_OK) != 0) {
            return obs::cli::fail(obs::cli::ExitFile, "cannot read " + a);
        }
    }
    return RunCheckCommand(argc, argv);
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

} // namespace

int main(int argc, char** argv) {
    if (const auto child = obs::checker::runCheckChild(argc, argv)) {
        return *child; // one check of `obscurandelle check`, in a process of its own
    }
    // A write beyond the file size limit (ulimit -f, which batch schedulers pass on to their
    // tasks) fails with EFBIG, which the writer reports and cleans up after, instead of ending
    // the process with its temporary left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return obs::cli::ExitUsage;
    }
    std::string command = args[0];
    std::span<const std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || (command == "help" && rest.empty())) {
        std::fputs(kUsage, stdout);
        return obs::cli::ExitOk;
    }
    // `help render` is `render --help`.
    std::vector<std::string> helpArgs;
    std::vector<char*> helpArgv;
    if (command == "help") {
        command = rest[0];
        if (command == "help") {
            std::fputs(kUsage, stdout);
            return obs::cli::ExitOk;
        }
        helpArgs = {command, "--help"};
        rest = std::span<const std::string>(helpArgs.begin() + 1, helpArgs.end());
        for (std::string& a : helpArgs) {
            helpArgv.push_back(a.data());
        }
        argc = 3; // argv[0] is not read below
        helpArgv.insert(helpArgv.begin(), argv[0]);
        argv = helpArgv.data();
    }
    if (command == "--version") {
        return version();
    }
    if (command == "render") {
        return obs::cli::RunRender(rest);
    }
    if (command == "params") {
        return obs::cli::RunParams(rest);
    }
    if (command == "about") {
        return obs::cli::RunAbout(rest);
    }
    if (command == "check") {
        return check(argc - 1, argv + 1);
    }
    if (command == "farm") {
        return obs::farm::RunFarmCommand(rest);
    }
    if (command == "preview") {
        return RunPreviewCommand(argc - 1, argv + 1);
    }
    if (command == "formats") {
        return obs::cli::RunFormats(rest);
    }
    return obs::cli::fail(obs::cli::ExitUsage, "unknown command " + command +
                                                   obs::minihost::didYouMean(command, kCommands) +
                                                   " (see obscurandelle --help)");
}

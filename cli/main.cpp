// obscurandelle: casts the shadow of a layer image from the command line, through our host.
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "checker/checker.h"
#include "farm/command.h"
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
    "  farm slurm|verify|status     a sequence as a Slurm array job, and the check of its frames\n"
    "\n"
    "  obscurandelle <command> --help   options of one command\n"
    "  obscurandelle --version          versions of this program and of the effect\n";

int version() {
    std::printf("obscurandelle %s\n", std::string(obs::cli::kVersion).c_str());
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
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return obs::cli::ExitUsage;
    }
    const std::string& command = args[0];
    const std::span<const std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return obs::cli::ExitOk;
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
        return RunCheckCommand(argc - 1, argv + 1);
    }
    if (command == "farm") {
        return obs::farm::RunFarmCommand(rest);
    }
    if (command == "preview") {
        return RunPreviewCommand(argc - 1, argv + 1);
    }
    return obs::cli::fail(obs::cli::ExitUsage,
                          "unknown command " + command + " (see obscurandelle --help)");
}

// Pieces shared by the subcommands of `obscurandelle` that live in cli/.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "minihost/host.h"
#include "tools/exit.h"

namespace obs::cli {

using tools::ExitEffect;
using tools::ExitFile;
using tools::ExitInterrupted;
using tools::ExitOk;
using tools::ExitRender;
using tools::ExitUsage;
using tools::fail;
using tools::messageLine;

// The effect library to load: --effect, else $OBSCURANDELLE_EFFECT, else the one this build made
// (tools::effectPath with this build's library).
std::string effectPath(const EffectChoice& choice);

struct Effect {
    minihost::LibraryPtr library;
    minihost::InstancePtr instance;
};
// Loads the library, creates an instance and runs GlobalSetup and ParamsSetup. On failure prints
// the error and returns the exit code in `exitCode`.
std::optional<Effect> loadEffect(const EffectChoice& choice, int threads, int& exitCode);

// The effect's version from GlobalSetup as "major.minor.bug".
std::string versionText(uint32_t packed);

// A slider value in the unit it is shown in ("50%", "10"); a parameter's default as typed.
std::string sliderText(const minihost::ParamInfo& p, double v);
std::string defaultText(const minihost::ParamInfo& p);

// For an input no reader in this build takes (judged by its extension): one line naming the
// formats it does read; nullopt when a reader exists.
std::optional<std::string> unsupportedInput(const std::string& path);

int RunRender(std::span<const std::string> args);
int RunFormats(std::span<const std::string> args);
int RunParams(std::span<const std::string> args);
int RunAbout(std::span<const std::string> args);

} // namespace obs::cli

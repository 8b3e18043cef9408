// Pieces shared by the subcommands of `obscurandelle` that live in cli/.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "minihost/host.h"

namespace obs::cli {

enum Exit : int {
    ExitOk = 0,
    ExitUsage = 2,  // unknown option, malformed or out-of-range value
    ExitFile = 3,   // an input or output file cannot be read or written
    ExitEffect = 4, // the effect library cannot be loaded or set up
    ExitRender = 5, // the render failed
    ExitInterrupted = 130,
};

inline constexpr std::string_view kVersion = "1.1.0";

// Prints "obscurandelle: <message>" on stderr and returns `code`.
int fail(int code, std::string_view message);
// That line, newline included, with any line break inside the message made a space.
std::string messageLine(std::string_view message);

// The effect library to load: --effect, else $OBSCURANDELLE_EFFECT, else the one this build made
// (minihost::effectPath with this build's library).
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

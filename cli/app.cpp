/*
 * Turns the command line's choice of effect and locale into an instance that is ready to use, and
 * formats a packed version number. loadEffect goes through locale, library, instance and start in
 * that order, each step needing the one before; the first failure prints its message, sets the
 * exit code and returns nothing.
 */
#include "app.h"

#include <cstdio>
#include <memory>

#include "tools/tool_args.h"

namespace obs::cli {

std::string effectPath(const EffectChoice& choice) {
    return tools::effectPath(choice.effect, OBS_DEFAULT_EFFECT);
}

std::optional<Effect> loadEffect(const EffectChoice& choice, int threads, int& exitCode) {
    std::shared_ptr<const minihost::Locale> locale;
    if (choice.locale) {
        auto loaded = minihost::Locale::load(*choice.locale);
        if (!loaded) {
            exitCode =
                fail(ExitFile, "--locale " + *choice.locale + ": " + loaded.status().message);
            return std::nullopt;
        }
        // Stays null without --locale. The library is opened with a plain pointer to it, while the
        // instance options share its ownership.
        locale = std::make_shared<const minihost::Locale>(std::move(*loaded));
    }
    const std::string path = effectPath(choice);
    auto library = minihost::Library::open(path, locale.get());
    if (!library) {
        exitCode = fail(ExitEffect,
                        "cannot load the effect library " + path + ": " + library.status().message);
        return std::nullopt;
    }
    minihost::InstanceOptions options;
    options.locale = locale;
    options.threads = threads;
    auto instance = minihost::Instance::create(*library, options);
    if (!instance) {
        exitCode = fail(ExitEffect,
                        "cannot use the effect library " + path + ": " + instance.status().message);
        return std::nullopt;
    }
    if (auto s = (*instance)->start(); !s.ok()) {
        exitCode =
            fail(ExitEffect, "the effect library " + path + " does not set up: " + s.message +
                                 " (code " + std::to_string(s.code) + ")");
        return std::nullopt;
    }
    // Set only here, after start has succeeded, so ExitOk comes together with an Effect.
    exitCode = ExitOk;
    return Effect{std::move(*library), std::move(*instance)};
}

// For example 1148928 is 2 * 524288 + 3 * 32768 + 1 * 2048 and gives "2.3.1"; the lowest 11 bits
// do not show.
std::string versionText(uint32_t v) {
    // Packed as major (bits 19 and up), minor (15..18), bug fix (11..14); stage and build below.
    return std::to_string(v >> 19) + "." + std::to_string((v >> 15) & 0xF) + "." +
           std::to_string((v >> 11) & 0xF);
}

} // namespace obs::cli

// `obscurandelle render`: one image or a sequence through our host, as a job planned before any
// pixel work and run through the frame pipeline.
#include <optional>
#include <string>

#include "../app.h"
#include "cli/plan.h"
#include "help.h"
#include "pipeline.h"
#include "preview/preset.h"
#include "report.h"
#include "signals.h"
#include "stages.h"

namespace obs::cli {
namespace {

// Help works without a loadable effect; it then lists no parameter options.
int help(const EffectChoice& choice) {
    int code = ExitOk;
    std::optional<Effect> effect;
    {
        QuietStderr quiet;
        effect = loadEffect(choice, 1, code);
    }
    if (!effect) {
        printRenderHelp(nullptr, "the effect library " + effectPath(choice) + " cannot be loaded");
    } else {
        auto params = effect->instance->params().list();
        printRenderHelp(&params, "");
    }
    return ExitOk;
}

// What -v says it understood: the library, each value as the panel shows it, the frames.
void sayUnderstood(const RenderJob& job, const Effect& effect) {
    fail(ExitOk, "effect " + effect.library->path());
    for (const Track& t : job.options.tracks) {
        auto info = effect.instance->params().find(t.index);
        if (!info) {
            continue;
        }
        std::string keys;
        for (const Keyframe& k : t.keys) {
            keys += (keys.empty() ? "" : " ") +
                    (t.keys.size() > 1 ? std::to_string(k.frame) + ":" : std::string()) +
                    valueText(*info, k.value);
        }
        fail(ExitOk, "--" + t.option + " " + keys);
    }
    fail(ExitOk, "frames " + job.frames.text() + " (" + std::to_string(job.count()) + ")");
}

int run(const RenderJob& job, minihost::Instance& inst, int threads) {
    InterruptHandler handler;
    RenderStages stages(job, inst, threads);
    std::optional<Stop> stop;
    {
        FramePipeline pipeline(stages);
        stop = pipeline.run();
    }
    return stages.end(stop);
}

} // namespace

namespace {

// The arguments with a preset's values before them, so that what the command names wins.
minihost::Result<std::vector<std::string>> withPreset(const std::string& file,
                                                      std::span<const std::string> args) {
    auto preset = preview::readPresetFile(file);
    if (!preset) {
        return preset.status();
    }
    std::vector<std::string> words = preview::presetArguments(*preset);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

} // namespace

int RunRender(std::span<const std::string> args) {
    auto choice = scanEffectChoice(args);
    if (!choice) {
        return fail(ExitUsage, choice.status().message);
    }
    if (choice->help) {
        return help(*choice);
    }
    int code = ExitOk;
    std::optional<Effect> effect = loadEffect(*choice, choice->threads, code);
    if (!effect) {
        return code;
    }
    minihost::Instance& inst = *effect->instance;
    auto parsed = parseRenderArgs(args, inst.params().list());
    if (parsed && parsed->preset) {
        auto words = withPreset(*parsed->preset, args);
        if (!words) {
            return fail(tools::exitCode(words.status()), words.status().message);
        }
        parsed = parseRenderArgs(*words, inst.params().list());
    }
    if (!parsed) {
        return fail(ExitUsage, parsed.status().message);
    }
    if (!parsed->quiet) {
        for (const std::string& note : parsed->notes) {
            fail(ExitOk, "note: " + note);
        }
    }
    const auto understood = [&](const RenderJob& job) {
        if (job.options.verbose) {
            sayUnderstood(job, *effect);
        }
    };
    auto job = planJob(*parsed, inst, choice->threads, {.understood = understood});
    if (!job) {
        return fail(tools::exitCode(job.status()), job.status().message);
    }
    return run(*job, inst, choice->threads);
}

} // namespace obs::cli

// Arbitrary command lines into the option parser, with the parameters our effect defines.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "fuzz/fuzz_host.h"

// Results are thrown away: an input counts as a finding only when a parser or evaluate crashes or
// trips a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<obs::minihost::ParamInfo> params =
        fuzzhost::instance().params().list();
    FuzzedDataProvider in(data, size);
    std::vector<std::string> args;
    // Each string takes at least one byte while input remains, so the loop ends even below 24
    // arguments.
    while (in.remaining_bytes() > 0 && args.size() < 24) {
        args.push_back(in.ConsumeRandomLengthString(64));
    }
    auto parsed = obs::cli::parseRenderArgs(args, params);
    if (parsed) {
        for (const obs::cli::Track& t : parsed->tracks) {
            for (int64_t frame : {int64_t(-1), int64_t(0), int64_t(1), int64_t(1000000)}) {
                obs::cli::evaluate(t, frame, 23, 17);
            }
        }
    }
    // Each string also goes to the smaller parsers by itself, so its text is tried as a value even
    // when parseRenderArgs refused the whole line.
    for (const std::string& a : args) {
        for (const obs::minihost::ParamInfo& p : params) {
            auto track = obs::cli::parseTrack(p, a);
            if (track) {
                obs::cli::evaluate(*track, 7, 1, 1);
            }
        }
        obs::cli::parseScale(a);
        if (auto frames = obs::cli::parseFrames(a)) {
            const uint64_t n = frames->count();
            frames->at(0);
            frames->at(n - 1);
            frames->text();
        }
        obs::cli::parseThreads(a);
        // The span covers the one string in place, as a command line of a single argument.
        obs::cli::scanEffectChoice(std::span<const std::string>(&a, 1));
        if (auto pattern = obs::cli::FramePattern::parse(a)) {
            pattern->at(0);
            pattern->at(123456789);
        }
        obs::cli::choiceName(a);
    }
    return 0;
}

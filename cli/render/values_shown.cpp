/*
 * Evaluates each track with more than one key at a frame, formats the result as option text and
 * reports it only when it differs from the text remembered from earlier calls.
 */
#include "values_shown.h"

#include "help.h"

namespace obs::cli {
namespace {

// The value a track resolved to, in the form the option reads (points in pixels).
ValueSpec typedForm(const minihost::ParamValue& v) {
    return std::visit(
        [](const auto& x) -> ValueSpec {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, minihost::PointValue>) {
                return PointSpec{x.x, x.y, false, false};
            } else if constexpr (std::is_same_v<T, std::monostate>) {
                return false; // a track without keys is never made
            } else {
                return x;
            }
        },
        v);
}

} // namespace

std::string ShownValues::changes(const std::vector<Track>& tracks,
                                 const minihost::ParamStore& params, int64_t frame, int32_t width,
                                 int32_t height) {
    // Texts are matched to tracks by position, so the tracks must keep their order from call to
    // call.
    shown_.resize(tracks.size());
    std::string text;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Track& t = tracks[i];
        const auto info = t.keys.size() > 1 ? params.find(t.index) : std::nullopt;
        if (!info) {
            continue;
        }
        const std::string now = valueText(*info, typedForm(evaluate(t, frame, width, height)));
        // The comparison is on formatted text, so a move too small to change the wording goes
        // unreported.
        if (now != shown_[i]) {
            shown_[i] = now;
            text += " --" + t.option + " " + now;
        }
    }
    return text.empty() ? text : " with" + text;
}

} // namespace obs::cli

/*
 * Finds the files of a sequence and turns keyed values into what the command line works with.
 * valueAt passes a parameter's keys through specOf to cli::evaluate, so the interpolation is the
 * command line's own. valueText writes one stored value as option text, and keysText joins such
 * texts into a key list. findFrames derives the fixed parts of a file name from the pattern, then
 * tests each directory entry against them. No state is kept between calls.
 */
#include "timeline.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <variant>

#include "cli/options.h"
#include "minihost/param_text.h"

namespace obs::preview {

using minihost::ParamInfo;
using minihost::ParamValue;

namespace {

// What the command line's interpolation takes for a stored value.
cli::ValueSpec specOf(const ParamValue& v) {
    if (const auto* c = std::get_if<Pixel8>(&v)) {
        return *c;
    }
    if (const auto* d = std::get_if<double>(&v)) {
        return *d;
    }
    if (const auto* p = std::get_if<minihost::PointValue>(&v)) {
        return cli::PointSpec{p->x, p->y, false, false};
    }
    if (const auto* i = std::get_if<int32_t>(&v)) {
        return *i;
    }
    if (const auto* b = std::get_if<bool>(&v)) {
        return *b;
    }
    // Reached when the value holds none of the types above; a spec has to be returned, so it is
    // false.
    return false;
}

size_t commonPrefix(const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) {
        ++n;
    }
    return n;
}

size_t commonSuffix(const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) {
        ++n;
    }
    return n;
}

} // namespace

std::vector<FrameFile> findFrames(const std::string& pattern) {
    const auto p = cli::FramePattern::parse(pattern);
    if (!p) {
        return {};
    }
    // What the names hold before and after the frame's digits.
    const std::string zero = p->at(0), other = p->at(111111111);
    // Frame 0 and a number of nine ones differ in their digits, so what the two names share at
    // each end is fixed text: shot_0000.png and shot_111111111.png give the head "shot_" and the
    // tail ".png".
    const std::string head = zero.substr(0, commonPrefix(zero, other));
    const std::string tail = zero.substr(zero.size() - commonSuffix(zero, other));
    const std::filesystem::path folder = std::filesystem::path(head).parent_path();
    std::vector<FrameFile> frames;
    std::error_code ec;
    // With `ec`, a folder that cannot be opened gives an empty listing instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(
             folder.empty() ? std::filesystem::path(".") : folder, ec)) {
        std::string name = entry.path().string();
        // Listing "." yields "./name" while the pattern names no folder, so the prefix must go
        // before head can match.
        if (folder.empty() && name.starts_with("./")) {
            name = name.substr(2);
        }
        // The strict length test leaves at least one character for the digits and keeps head and
        // tail from overlapping in a short name.
        if (name.size() <= head.size() + tail.size() || !name.starts_with(head) ||
            !name.ends_with(tail)) {
            continue;
        }
        const std::string digits =
            name.substr(head.size(), name.size() - head.size() - tail.size());
        // Nine digits at most, so stoll cannot overflow, and nothing but digits, so it cannot
        // throw.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int64_t frame = std::stoll(digits);
        // Writing the number back rejects other padding: where frame 12 is shot_0012.png,
        // shot_12.png is passed over, so a frame is listed once.
        if (p->at(frame) == name) {
            frames.push_back({frame, name});
        }
    }
    std::sort(frames.begin(), frames.end(),
              [](const FrameFile& a, const FrameFile& b) { return a.frame < b.frame; });
    return frames;
}

ParamValue valueAt(const ParamInfo& param, const KeyTrack& keys, int64_t frame, int32_t layerWidth,
                   int32_t layerHeight) {
    cli::Track track;
    track.index = param.index;
    track.option = cli::optionName(param);
    // KeyTrack is ordered by frame, so the keys reach evaluate in ascending order.
    for (const auto& [f, v] : keys) {
        track.keys.push_back({f, specOf(v)});
    }
    return cli::evaluate(track, frame, layerWidth, layerHeight);
}

std::string valueText(const ParamInfo& p, const ParamValue& value, int32_t layerWidth,
                      int32_t layerHeight, bool pointsInPercent) {
    if (const auto* c = std::get_if<Pixel8>(&value)) {
        return minihost::colorText(*c);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        // Percent parameters are stored as fractions: 0.25 is written as 25%.
        return p.percent ? cli::formatNumber(*d * 100) + "%" : cli::formatNumber(*d);
    }
    if (const auto* pt = std::get_if<minihost::PointValue>(&value)) {
        if (!pointsInPercent) {
            return cli::formatNumber(pt->x) + "," + cli::formatNumber(pt->y);
        }
        // Points are stored in pixels: x 480 on a width of 1920 becomes 25%. A layer size of 0
        // counts as 1 to avoid a division by zero.
        return cli::formatNumber(pt->x * 100 / std::max(1, layerWidth)) + "%," +
               cli::formatNumber(pt->y * 100 / std::max(1, layerHeight)) + "%";
    }
    if (const auto* i = std::get_if<int32_t>(&value)) {
        // Popup values count from 1: with three choices, 3 reads choices[2], while 0 or 4 is
        // written as a plain number.
        return *i >= 1 && size_t(*i) <= p.choices.size() ? cli::choiceName(p.choices[*i - 1])
                                                         : std::to_string(*i);
    }
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b ? "on" : "off";
    }
    // Empty for a value of none of these types; presetOf then leaves an unkeyed parameter out.
    return {};
}

std::string keysText(const ParamInfo& param, const KeyTrack& keys, int32_t layerWidth,
                     int32_t layerHeight, bool pointsInPercent) {
    std::string text;
    for (const auto& [frame, v] : keys) {
        // The space goes only between entries: the numbers 10 at frame 1 and 50 at frame 24 give
        // "1:10 24:50".
        text += (text.empty() ? "" : " ") + std::to_string(frame) + ":" +
                valueText(param, v, layerWidth, layerHeight, pointsInPercent);
    }
    return text;
}

} // namespace obs::preview

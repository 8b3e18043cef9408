// The frames of a pattern found on disk: one listing of the folder, each name read back to its
// frame, so the cost follows the files present, not the length of the range asked for.
#include <algorithm>
#include <filesystem>

#include "cli/options.h"

namespace obs::cli {

namespace fs = std::filesystem;

std::string FramePattern::folder() const {
    const size_t slash = head_.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : head_.substr(0, slash);
}

std::optional<int64_t> FramePattern::frameOf(std::string_view name) const {
    const size_t slash = head_.rfind('/');
    const std::string_view head = slash == std::string::npos
                                      ? std::string_view(head_)
                                      : std::string_view(head_).substr(slash + 1);
    if (name.size() <= head.size() + tail_.size() || !name.starts_with(head) ||
        !name.ends_with(tail_)) {
        return std::nullopt;
    }
    const std::string_view digits =
        name.substr(head.size(), name.size() - head.size() - tail_.size());
    if (digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int64_t frame = std::stoll(std::string(digits));
    // Only the spelling at() writes: shot.07.png is no frame of shot.%04d.png.
    return at(frame).ends_with(name) ? std::optional(frame) : std::nullopt;
}

std::vector<int64_t> framesOnDisk(const FramePattern& pattern) {
    std::vector<int64_t> frames;
    std::error_code ec;
    for (fs::directory_iterator it(pattern.folder(), ec), end; !ec && it != end; it.increment(ec)) {
        if (auto f = pattern.frameOf(it->path().filename().string())) {
            frames.push_back(*f);
        }
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

FrameSet framesWithout(const FrameSet& frames, std::span<const int64_t> present) {
    FrameSet out;
    const auto add = [&](int64_t first, int64_t last, int64_t step) {
        if (first <= last) {
            out.parts.push_back({first, last, first == last ? 1 : step});
        }
    };
    for (const FrameRange& r : frames.parts) {
        int64_t from = r.first;
        auto it = std::lower_bound(present.begin(), present.end(), r.first);
        for (; it != present.end() && *it <= r.last; ++it) {
            if (*it < from || (*it - r.first) % r.step != 0) {
                continue;
            }
            add(from, *it - r.step, r.step);
            from = *it + r.step;
        }
        add(from, r.last, r.step);
    }
    return out;
}

} // namespace obs::cli

// `preview PATTERN`: the frames of a sequence, named as `render` takes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace obs::preview {

struct FrameFile {
    int64_t frame = 0;
    std::string path;
};

// The files of `pattern` (render's frame patterns: %04d, #, @) that exist, by frame; empty when
// `pattern` holds no frame field or none of its files exist.
std::vector<FrameFile> findFrames(const std::string& pattern);

} // namespace obs::preview

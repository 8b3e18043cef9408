// The image files of the preview: the layer named on the command line, uploads from the page and
// PNG responses, all through the project's image-file library.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "minihost/host.h"

namespace obs::preview {

minihost::Result<minihost::Image> readLayerFile(const std::string& path);
// Bytes uploaded from the page, decoded with the same limits as a file on the command line.
minihost::Result<minihost::Image> decodeLayer(std::span<const uint8_t> bytes);
minihost::Result<std::string> encodePng(const minihost::Image& image);

} // namespace obs::preview

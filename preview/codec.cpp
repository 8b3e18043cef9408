/*
 * Adapts the image library to the preview: files or bytes become images, images become PNG bytes,
 * and its errors become the host's Status.
 */
#include "preview/codec.h"

#include "imageio/imageio.h"

namespace obs::preview {

namespace {

// The command line reads its layers with the host's default limits; uploads get the same.
const minihost::Limits kLimits{};

// Every failure gets the same code, so callers can tell causes apart only by the message.
minihost::Status failure(const imageio::Error& e) {
    return minihost::Status::error(ErrBadCallbackParam, e.message);
}

} // namespace

minihost::Result<minihost::Image> readLayerFile(const std::string& path) {
    auto layer = imageio::readImage(path, kLimits);
    if (!layer) {
        return failure(layer.error());
    }
    return std::move(layer->image);
}

minihost::Result<minihost::Image> decodeLayer(std::span<const uint8_t> bytes) {
    auto layer = imageio::decodeImage(bytes, kLimits);
    if (!layer) {
        return failure(layer.error());
    }
    return std::move(layer->image);
}

minihost::Result<std::string> encodePng(const minihost::Image& image) {
    auto bytes = imageio::encodeImage(image, "png");
    if (!bytes) {
        return failure(bytes.error());
    }
    // Built from the range, the string keeps the zero bytes a PNG contains.
    return std::string(bytes->begin(), bytes->end());
}

} // namespace obs::preview

/*
 * Gathers the addresses of the imageio functions in one constant table and returns it through a
 * single exported function, so the program reaches the implementation by pointer alone.
 */
#include "module.h"

namespace obs::imageio::module {
namespace {

constexpr Table kTable = {
    .version = kVersion,
    .layout = layoutKey(),
    .readImage = &imageio::readImage,
    .decodeImage = &imageio::decodeImage,
    .imageSize = &imageio::imageSize,
    .readImageSize = &imageio::readImageSize,
    .readableFormats = &imageio::readableFormats,
    .metadataBudget = &imageio::metadataBudget,
    .metadataValue = &imageio::metadataValue,
    .setThreads = &imageio::setThreads,
    .canWrite = &imageio::canWrite,
    .writableExtensions = &imageio::writableExtensions,
    .keepsAlpha = &imageio::keepsAlpha,
    .removeLeftovers = &imageio::removeLeftovers,
    .discardTemporaries = &imageio::discardTemporaries,
    .writeImage = &imageio::writeImage,
    .encodeImage = &imageio::encodeImage,
};

} // namespace
} // namespace obs::imageio::module

// C linkage keeps the symbol spelled exactly as `kEntryPoint` in module.h; the two must change
// together.
extern "C" __attribute__((visibility("default"))) const obs::imageio::module::Table*
obs_imageio_module_v1() {
    return &obs::imageio::module::kTable;
}

// The text of an Exif block (a TIFF header and its directories, as JPEG's APP1 and PNG's eXIf
// carry it) by the names the image module gave it: TIFF's ("Artist") or Exif's ("Exif:LensModel"),
// in whichever directory a writer put them. Numbers and thumbnails are left out.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "metadata.h"

namespace obs::imageio::detail {

// Reads `size` bytes at `offset` of the TIFF structure into `into`; false past its end.
using ExifRead = std::function<bool(uint64_t offset, size_t size, void* into)>;

// The text tags of the block whose TIFF header starts at offset 0 of `read`, into `m`.
void exifText(const ExifRead& read, Metadata& m);
// The same of one directory at `ifd`, in the byte order `little`, where a TIFF file's Exif
// directory is.
void exifDirectoryText(const ExifRead& read, bool little, uint64_t ifd, Metadata& m);
// The same of a block in memory; "Exif\0\0" before it is skipped.
void exifText(std::string_view block, Metadata& m);

} // namespace obs::imageio::detail

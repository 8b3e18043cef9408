/*
 * Holds a constant table of image formats and finds a row by output extension. The rows are views
 * into the static arrays above them, so what both functions return stays valid for the whole
 * program. Rows are filled by position and must follow the field order of FormatDescription.
 */
#include "format_table.h"

#include <algorithm>

namespace obs::imageio::detail {
namespace {

using sv = std::string_view;
// Where a format has a second list, that one is the shorter set an output may use; the first also
// covers names that are only recognised. These arrays must stay static, since the table keeps
// spans over them, not copies.
constexpr sv kFits[] = {"fits"}, kIco[] = {"ico"}, kPng[] = {"png"},
             kJpeg[] = {"jpg", "jpe", "jpeg", "jif", "jfif", "jfi"}, kJpegOut[] = {"jpg", "jpeg"},
             kExr[] = {"exr", "sxr", "mxr"}, kExrOut[] = {"exr"},
             kSgi[] = {"sgi", "rgb", "rgba", "bw", "int", "inta"}, kSgiOut[] = {"sgi"},
             kTga[] = {"tga", "tpic"}, kTgaOut[] = {"tga"},
             kTiff[] = {"tif", "tiff", "tx", "env", "sm", "vsm"}, kTiffOut[] = {"tif", "tiff"};

// In the order the writers are listed; the exotic writers (written through the image module) beside
// the four formats.
constexpr FormatDescription kFormats[] = {
    {"png", kPng, kPng, true, true, "8 16", "oFFs, signed",
     "up filter, zlib 1, 6 or 9, deflated in row bands on every core",
     "float depths stored as 16 bits", true},
    {"tiff", kTiff, kTiffOut, true, true, "8 16 16f 32f", "XPosition/YPosition, never negative",
     "deflate (zlib 1 or 6, libdeflate 9) in strips of 32 rows", "no colour space tag", true},
    {"openexr", kExr, kExrOut, true, true, "16f 32f", "data window, display window as the canvas",
     "zip; its own level by default, zlib 1 or 9", "associated alpha; half unless told", true},
    {"jpeg", kJpeg, kJpegOut, true, false, "8", "", "its quality stays",
     "flattened over the background", true},
    {"targa", kTga, kTgaOut, false, true, "8", "", "", "", false},
    {"sgi", kSgi, kSgiOut, false, true, "8 16", "", "", "", false},
    {"fits", kFits, kFits, false, true, "8 16 32 32f", "", "", "", false},
    {"ico", kIco, kIco, false, true, "8", "", "", "", false},
};

} // namespace

std::span<const FormatDescription> formatDescriptions() {
    return kFormats;
}

const FormatDescription* writerFor(std::string_view ext) {
    for (const FormatDescription& f : kFormats) {
        // Only the output list is searched, by exact match: "jpeg" finds the JPEG row, while
        // "jfif" falls through to null. No output extension stands in two rows, so the row order
        // does not affect the answer.
        if (std::find(f.written.begin(), f.written.end(), ext) != f.written.end()) {
            return &f;
        }
    }
    return nullptr;
}

} // namespace obs::imageio::detail

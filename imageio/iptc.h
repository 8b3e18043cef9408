// The text of IPTC records (as Photoshop's APP13 in a JPEG and a TIFF's IPTC tag carry them) by
// the names the image module gave them ("IPTC:City").
#pragma once

#include <string_view>

#include "metadata.h"

namespace obs::imageio::detail {

// The records of a block of them, each 0x1C, record, dataset, a 2-byte length and the data.
void iptcText(std::string_view records, Metadata& m);
// The records inside a Photoshop block ("Photoshop 3.0\0" and its 8BIM resources).
void photoshopText(std::string_view block, Metadata& m);

} // namespace obs::imageio::detail

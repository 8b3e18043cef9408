// What the reader and the writer share: one-line failures, the colour config and the names of its
// two working spaces, depths and the attributes worth carrying from file to file.
#pragma once

#include <OpenImageIO/color.h>
#include <OpenImageIO/imageio.h>

#include <string>
#include <string_view>

#include "failures.h"
#include "imageio/imageio.h"
#include "metadata.h"

namespace obs::imageio::detail {

// The attributes as the image library holds them, and back.
OIIO::ParamValueList toAttributes(const Metadata& metadata);
void fromAttributes(const OIIO::ParamValueList& attributes, Metadata& metadata);

// The config's own name for display-encoded sRGB, the working encoding ("" when it has none).
const std::string& srgbSpace();
// The config's own name for `name` (a colour space, an alias or a role), or "" when unknown.
// OpenImageIO's readers say "Linear" and "sRGB" whatever the config calls them.
std::string resolveSpace(std::string_view name);
minihost::Status unknownSpace(const std::string& name, std::string_view space);
// A processor from one space to another, or null when they are the same.
minihost::Result<OIIO::ColorProcessorHandle>
processor(const std::string& name, const std::string& from, const std::string& to);

Depth depthOf(OIIO::TypeDesc t);
OIIO::TypeDesc typeOf(Depth d);
bool isFloat(Depth d);

} // namespace obs::imageio::detail

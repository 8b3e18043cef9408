// The colour config $OCIO names, through OpenColorIO: its spaces by their names, aliases and
// roles, and conversions between them, with the image module's errors for a config that does
// not load and a name it does not know. Unused while $OCIO is unset (builtin_colour.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "minihost/status.h"

namespace obs::imageio::detail {

// The config's own name for `name` (a space, an alias, a role; "linear" and "sRGB" as the
// module's readers said them), or "" when unknown or the config does not load.
std::string configSpace(std::string_view name);
// The config's display-encoded sRGB, the working encoding ("" when it has none).
const std::string& configSrgb();
// Why `space` cannot be used: the config does not load (BadConfig), or it does not know the name
// (BadColorspace, listing the spaces it knows).
minihost::Status configSpaceProblem(const std::string& file, std::string_view space);

// A conversion of RGB triples from one of the config's spaces to another.
class ConfigConversion {
public:
    virtual ~ConfigConversion() = default;
    virtual void apply(float* rgb) const = 0; // one pixel, in place
};
// Null (with success) when the spaces are the same.
minihost::Result<std::shared_ptr<const ConfigConversion>>
configConversion(const std::string& file, const std::string& from, const std::string& to);

} // namespace obs::imageio::detail

// Where the program finds its parts (the effect, the image module, the upload decoder): only
// relative to its own location (/proc/self/exe), never by a path compiled in, so a copied or
// installed program never opens what a build tree, gone or recreated, holds. In the order looked:
//   beside the program:  DIR/NAME
//   installed:           PREFIX/bin/obscurandelle with every part in PREFIX/lib/obscurandelle/
//   a build tree:        build/<preset>/cli/obscurandelle, the effect in build/<preset>/, the
//                        image module in build/<preset>/imageio/, the decoder beside the command
// The installed and build-tree places are looked at only from a folder named bin or cli, so a
// program copied elsewhere never looks in the folders above its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obs::minihost::parts {

enum class Part { Effect, ImageModule, Decoder };

inline constexpr std::string_view kEffectFile = "libObscurandelle.so";
inline constexpr std::string_view kImageModuleFile = "libobs_imageio_oiio.so";
inline constexpr std::string_view kDecoderFile = "obscurandelle-decode";
inline constexpr std::string_view kInstalledFolder = "lib/obscurandelle"; // beside bin/

std::string_view fileName(Part part);
// Where `part` may be for this program, in the order looked at (empty when the program's own
// path cannot be read); `file` names it otherwise than fileName(part).
std::vector<std::string> candidates(Part part, std::string_view file = {});
// The first of them that exists.
std::optional<std::string> find(Part part, std::string_view file = {});
// "A, B or C": where it was looked for, for a message.
std::string looked(Part part, std::string_view file = {});

} // namespace obs::minihost::parts

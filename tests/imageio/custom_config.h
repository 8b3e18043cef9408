// A colour config for $OCIO with spaces by names of its own.
#pragma once

#include <string>

namespace obs::test {

// Two spaces by names of its own, so a message or a note that names them shows this config was
// the one read.
inline const std::string kCustomConfig = R"(ocio_profile_version: 2

roles:
  default: scene-linear custom
  scene_linear: scene-linear custom

displays:
  screen:
    - !<View> {name: plain, colorspace: sRGB custom}

colorspaces:
  - !<ColorSpace>
    name: scene-linear custom
    isdata: false

  - !<ColorSpace>
    name: sRGB custom
    isdata: false
    to_scene_reference: !<ExponentWithLinearTransform> {gamma: 2.4, offset: 0.055}
)";

} // namespace obs::test

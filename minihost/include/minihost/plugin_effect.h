// The effect library for a plug-in of another program (an image operation, a video filter, a
// language module): such a plug-in runs inside that program's process, so the running program
// says nothing about where our files are; the plug-in's own file does.
#pragma once

#include <string>
#include <vector>

#include "minihost/instance.h"
#include "minihost/status.h"

namespace obs::minihost {

// Where the effect library may be for the plug-in whose code holds `addressInPlugin` (any
// function of it), in the order tried: $OBSCURANDELLE_EFFECT when set and not empty (alone:
// nothing else is tried); then from the plug-in's folder upwards (at most four folders),
// libObscurandelle.so in the folder itself (a build tree: build/release/adapters/gegl/ under
// build/release/), and obscurandelle/libObscurandelle.so and lib/obscurandelle/libObscurandelle.so
// under it (an install: PREFIX/lib/gegl-0.4/ or PREFIX/lib/frei0r-1/ beside
// PREFIX/lib/obscurandelle/).
std::vector<std::string> pluginEffectCandidates(const void* addressInPlugin);

// The first candidate that exists; refused with the places looked at when none does.
Result<std::string> pluginEffectPath(const void* addressInPlugin);

// Library::open of `path`, Instance::create with `options`, then start(); each failure names the
// path and the step, as the command line says it.
Result<InstancePtr> openEffect(const std::string& path, InstanceOptions options = {});

} // namespace obs::minihost

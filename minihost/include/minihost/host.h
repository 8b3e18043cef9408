// minihost: our host library. It loads an effect library, drives its lifecycle, keeps its
// parameters, serves every host service of abi/services.h and watches the effect's conduct.
//
// Use:
//   auto lib = obs::minihost::Library::open("./libObscurandelle.so"); // Result<LibraryPtr>
//   auto inst = obs::minihost::Instance::create(*lib, {});             // Result<InstancePtr>
//   (*inst)->start();                          // GlobalSetup + ParamsSetup, Status
//   (*inst)->setParam(index, value);           // checked against the accepted range
//   auto r = (*inst)->render({.layer = &layer, .scale = {{1, 2}, {1, 2}}});
//   // r.status, r.output, r.originX/Y, r.leaks
//
// Errors are values (Status, Result<T>); nothing in this library throws across its API and no
// exception leaves a service function, which the effect calls from C-style code.
//
// Coordinates and units: images are straight-alpha Pixel8 (alpha, red, green, blue in memory),
// rows 64-byte aligned. Point parameters are set and read in layer pixels at full scale; the
// render driver scales them by the render scale. Sliders are set as doubles (their real value,
// e.g. 0.5 for 50 %) or as raw Fixed words.
//
// Threads: one Instance may run several render() calls at once on different threads; every
// other member is for one thread at a time, but may run while renders are in flight (parameter
// changes take effect from the next render, which snapshots the values when it starts).
//
// This header includes every public header of minihost but the helpers of the tools' texts and
// arguments (markup.h, param_text.h, cut_off.h); each concept also has its own.
#pragma once

#include "minihost/checking.h"
#include "minihost/conduct.h"
#include "minihost/faults.h"
#include "minihost/image.h"
#include "minihost/instance.h"
#include "minihost/library.h"
#include "minihost/limits.h"
#include "minihost/locale.h"
#include "minihost/params.h"
#include "minihost/raw_call.h"
#include "minihost/render.h"
#include "minihost/status.h"

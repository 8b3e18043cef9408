// One instance of the effect, linked into the fuzzer, on our host: made on first use and kept
// for the whole run, as a host application keeps a loaded effect.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "minihost/host.h"

namespace fuzzhost {

// Small limits keep every input fast: no image beyond 512 pixels a side or 64 MiB in all.
obs::minihost::Limits smallLimits();

// The set-up instance; aborts the run when the effect cannot even start.
obs::minihost::Instance& instance();

// A leak or a calling-order slip is as much a finding as a crash.
void abortOnMisconduct(obs::minihost::Instance& inst, const char* where);

} // namespace fuzzhost

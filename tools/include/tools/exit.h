// The exit codes of every command of `obscurandelle`, the one line a failure prints, and the
// one mapping from what a failure is (minihost::Kind) to an exit code, and one to an HTTP status.
#pragma once

#include <string>
#include <string_view>

#include "minihost/status.h"

namespace obs::tools {

enum Exit : int {
    ExitOk = 0,
    ExitFailed = 1, // check: some check failed
    ExitUsage = 2,  // unknown option, malformed or out-of-range value
    ExitFile = 3,   // an input or output file cannot be read or written; frames missing
    ExitEffect = 4, // the effect library cannot be loaded or set up
    ExitRender = 5, // the render failed
    ExitSubmit = 6, // farm: sbatch refused the job or is not there
    ExitInterrupted = 130,
};

// "obscurandelle: <message>" with any line break inside the message made a space, newline
// included.
std::string messageLine(std::string_view message);
// Prints that line on stderr and returns `code`.
int fail(int code, std::string_view message);

// The status's kind; for one that names none, the kind its code means (ErrBadCallbackParam a
// usage error, ErrInterrupted an interrupt, the image library's codes a file problem or, for a
// colour space the config does not know, a usage error; any other a failed render).
minihost::Kind kindOf(const minihost::Status& status);
int exitCode(minihost::Kind kind);
inline int exitCode(const minihost::Status& status) {
    return exitCode(kindOf(status));
}

// The preview's answer to a request that failed so: 400 a usage error (a value refused), 422 a
// file problem (an upload that is no usable image), 413 one beyond a limit, 503 an interrupt or
// memory held by others (try again), 500 a failure of the effect or of the render.
int httpStatus(const minihost::Status& status);

} // namespace obs::tools

// What a failure is, whatever its code, and so the exit code of a command and the HTTP status of
// the preview: the one mapping every command and the preview use.
#include <gtest/gtest.h>

#include "imageio/imageio.h"
#include "tools/exit.h"

namespace {

using obs::minihost::Kind;
using obs::minihost::Status;

TEST(FailureKinds, OneExitCodeAndOneHttpStatusEach) {
    const auto file = [](obs::imageio::ErrorKind k) { return Status::error(int32_t(k), "file"); };
    struct Case {
        const char* what;
        Status status;
        int exit, http;
    } cases[] = {
        {"a value refused", Status::error(ErrBadCallbackParam, "x"), 2, 400},
        {"a colour space the config lacks", file(obs::imageio::ErrorKind::BadColorspace), 2, 400},
        {"a missing file", file(obs::imageio::ErrorKind::Missing), 3, 422},
        {"a corrupt file", file(obs::imageio::ErrorKind::Corrupt), 3, 422},
        {"a file beyond the limits", file(obs::imageio::ErrorKind::TooLarge), 3, 413},
        {"a write that failed", file(obs::imageio::ErrorKind::WriteFailed), 3, 422},
        {"a colour config that does not load", file(obs::imageio::ErrorKind::BadConfig), 3, 422},
        {"a write cancelled", file(obs::imageio::ErrorKind::Cancelled), 130, 503},
        {"memory held by others", Status::error(ErrOutOfMemory, "x"), 5, 503},
        {"the effect's own code", Status::error(7, "x"), 5, 500},
        // The kind given wins over the code.
        {"an effect that does not load", Status::error(ErrInternalFault, "x", Kind::Effect), 4,
         500},
        {"a plan's file problem", Status::error(ErrInternalFault, "x", Kind::File), 3, 422},
        {"a usage error with any code", Status::error(ErrInternalFault, "x", Kind::Usage), 2, 400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(obs::tools::exitCode(c.status), c.exit) << c.what;
        EXPECT_EQ(obs::tools::httpStatus(c.status), c.http) << c.what;
    }
    EXPECT_EQ(obs::tools::exitCode(Status::success()), 0);
}

} // namespace

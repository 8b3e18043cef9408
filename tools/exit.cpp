/*
 * Turns a failure into what a caller sees: a line on stderr, a process exit code or an HTTP
 * status. Both numbers rest on the kind, which kindOf takes from the status or, when it names
 * none, derives from the code. httpStatus goes back to the code where the kind is too coarse.
 */
#include "tools/exit.h"

#include <cstdio>

#include "imageio/imageio.h"

namespace obs::tools {

using minihost::Kind;

std::string messageLine(std::string_view message) {
    std::string line = "obscurandelle: " + std::string(message);
    // One line, whatever a library put into the message.
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    // Added after the loop, which would have turned it into a space.
    return line + '\n';
}

int fail(int code, std::string_view message) {
    std::fputs(messageLine(message).c_str(), stderr);
    return code;
}

Kind kindOf(const minihost::Status& status) {
    // Past this line the status is a failure that names no kind, so only its code can tell.
    if (status.kind != Kind::None || status.ok()) {
        return status.kind;
    }
    if (status.code == ErrBadCallbackParam) {
        return Kind::Usage;
    }
    switch (imageio::errorKind(status)) {
    case imageio::ErrorKind::BadColorspace:
        return Kind::Usage;
    case imageio::ErrorKind::Missing:
    case imageio::ErrorKind::Unreadable:
    case imageio::ErrorKind::Corrupt:
    case imageio::ErrorKind::TooLarge:
    case imageio::ErrorKind::Empty:
    case imageio::ErrorKind::WriteFailed:
    case imageio::ErrorKind::NeedsBackground:
    case imageio::ErrorKind::Exists:
    case imageio::ErrorKind::BadConfig:
        return Kind::File;
    case imageio::ErrorKind::Cancelled:
        return Kind::Interrupted;
    }
    return Kind::Render;
}

int exitCode(Kind kind) {
    switch (kind) {
    case Kind::None:
        return ExitOk;
    case Kind::Usage:
        return ExitUsage;
    case Kind::File:
        return ExitFile;
    case Kind::Effect:
        return ExitEffect;
    case Kind::Render:
        return ExitRender;
    case Kind::Interrupted:
        return ExitInterrupted;
    }
    return ExitRender;
}

int httpStatus(const minihost::Status& status) {
    // Tested before the kind, so running out of memory gives 503 even if the status names Render,
    // which alone would give 500.
    if (status.code == ErrOutOfMemory) {
        return 503;
    }
    switch (kindOf(status)) {
    case Kind::None:
        return 200;
    case Kind::Usage:
        return 400;
    case Kind::File:
        return imageio::errorKind(status) == imageio::ErrorKind::TooLarge ? 413 : 422;
    case Kind::Interrupted:
        return 503;
    case Kind::Effect:
    case Kind::Render:
        return 500;
    }
    return 500;
}

} // namespace obs::tools

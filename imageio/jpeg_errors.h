// libjpeg's error manager as the reader and the writer use it: a failure jumps back to the
// setjmp of the call under way with the library's message.
#pragma once

#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <string>

namespace obs::imageio::detail {

struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    std::string message;
};

// error_exit for a manager inside JpegErrors: keeps the message and jumps back.
void onJpegError(j_common_ptr c);

} // namespace obs::imageio::detail

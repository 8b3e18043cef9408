/*
 * Lets the OpenEXR library read and write through offset-based calls; each stream keeps its own
 * position, which advances only once a transfer has succeeded.
 */
#include "exr_stream.h"

#include <Iex.h>

namespace obs::imageio::detail {

SourceStream::SourceStream(Source& source, const std::string& name)
    : Imf::IStream(name.c_str()), source_(source) {}

bool SourceStream::read(char c[], int n) {
    if (n < 0) {
        throw Iex::InputExc("a length of " + std::to_string(n) + " bytes");
    }
    if (source_.pread(c, size_t(n), int64_t(at_)) != size_t(n)) {
        throw Iex::InputExc("the file ends before its data does");
    }
    at_ += uint64_t(n);
    // False once the last byte is taken, though the read succeeded: 10 bytes at offset 90 of 100
    // fill the buffer and answer false.
    return at_ < source_.size();
}

SinkStream::SinkStream(Put put) : Imf::OStream("output"), put_(std::move(put)) {}

void SinkStream::write(const char c[], int n) {
    put_(c, size_t(n), at_);
    at_ += uint64_t(n);
}

} // namespace obs::imageio::detail

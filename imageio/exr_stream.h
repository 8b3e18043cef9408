// OpenEXR's streams over our bytes: a Source read at offsets, and a sink written at offsets.
#pragma once

#include <ImfIO.h>

#include <cstdint>
#include <functional>
#include <string>

#include "prescan.h"

namespace obs::imageio::detail {

// Reads `source` for the OpenEXR library. Its lengths are ints read from the file: a negative
// one (a damaged chunk), or one past the end, is an error, never a read.
class SourceStream final : public Imf::IStream {
public:
    SourceStream(Source& source, const std::string& name);
    bool read(char c[], int n) override;
    uint64_t tellg() override { return at_; }
    void seekg(uint64_t pos) override { at_ = pos; }

private:
    Source& source_;
    uint64_t at_ = 0;
};

// Writes through `put(bytes, size, offset)`: the library goes back to its table of chunks.
class SinkStream final : public Imf::OStream {
public:
    using Put = std::function<void(const void*, size_t, uint64_t)>;
    explicit SinkStream(Put put);
    void write(const char c[], int n) override;
    uint64_t tellp() override { return at_; }
    void seekp(uint64_t pos) override { at_ = pos; }

private:
    Put put_;
    uint64_t at_ = 0;
};

} // namespace obs::imageio::detail

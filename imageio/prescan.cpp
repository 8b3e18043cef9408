#include "prescan.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "failures.h"

namespace obs::imageio {
namespace detail {
namespace {

using minihost::Result;
using minihost::Status;

constexpr ReadFormat kPng{"png", "PNG"}, kJpeg{"jpeg", "JPEG"}, kTiff{"tiff", "TIFF"},
    kExr{"openexr", "OpenEXR"};

// What the reader keeps for each piece of metadata beside its bytes (its name, where it is, a
// list entry), so that a file of many empty ones counts too.
constexpr uint64_t kEntryCost = 64;

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}
int32_t le32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

bool readAt(Source& io, uint64_t offset, void* into, size_t n) {
    return io.pread(into, n, int64_t(offset)) == n;
}

// A chunk type or an attribute name as it can be printed in a message.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 32)) {
        out += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return out;
}

Status metadataProblem(const std::string& name, const ReadFormat& f, const std::string& part,
                       uint64_t total, const minihost::Limits& limits) {
    return fail(ErrorKind::TooLarge,
                name + ": the " + std::string(f.title) + " file's metadata (" + part + ") is " +
                    std::to_string(total) + " bytes, beyond the budget of " +
                    std::to_string(metadataBudget(limits)) +
                    " bytes for metadata (1/16 of the memory cap); strip it, e.g. with oiiotool "
                    "--eraseattrib \".*\", or raise the memory cap");
}

std::string hex(uint8_t marker) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("FF") + digits[marker >> 4] + digits[marker & 15];
}

// How many bytes a zlib stream inflates to, counted no further than `stopAt`: a few bytes of a
// stream can stand for gigabytes, so its size is known only by inflating it.
uint64_t inflatedSize(std::span<const uint8_t> in, uint64_t stopAt) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return 0;
    }
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    uint64_t total = 0;
    static thread_local uint8_t out[1 << 16];
    for (;;) {
        z.next_out = out;
        z.avail_out = sizeof out;
        const int r = inflate(&z, Z_NO_FLUSH);
        total += sizeof out - z.avail_out;
        if (r != Z_OK || total > stopAt || (z.avail_in == 0 && z.avail_out != 0)) {
            break; // the end, damage (the reader says which) or the budget
        }
    }
    inflateEnd(&z);
    return total;
}

// The PNG's chunks: each fits in what remains of the file; the header's size, and the rows the
// decoder keeps, fit the memory cap; everything but the pixels (IDAT) counts as metadata, the
// compressed text and ICC profiles at their inflated size, since the reader inflates them whole.
Status pngScan(Source& io, const std::string& name, const minihost::Limits& limits) {
    const uint64_t size = io.size(), budget = metadataBudget(limits);
    auto corrupt = [&](const std::string& why) {
        return fail(ErrorKind::Corrupt, name + ": truncated or corrupt PNG (" + why + ")");
    };
    uint64_t offset = 8, metadata = 0;
    for (bool first = true;; first = false) {
        uint8_t h[8];
        if (offset + 12 > size || !readAt(io, offset, h, 8)) {
            return corrupt("it ends at byte " + std::to_string(size) + ", before its IEND chunk");
        }
        const uint32_t length = be32(h);
        const std::string type(reinterpret_cast<const char*>(h + 4), 4);
        const uint64_t remain = size - offset - 12;
        if (length > remain) {
            return corrupt("chunk " + printable(type) + " at byte " + std::to_string(offset) +
                           " declares " + std::to_string(length) + " bytes, " +
                           std::to_string(remain) + " remain");
        }
        if (first) {
            uint8_t ihdr[4 + 13 + 4];
            if (type != "IHDR" || length != 13 || !readAt(io, offset + 4, ihdr, sizeof ihdr)) {
                return corrupt("it does not start with its IHDR header");
            }
            if (crc32(0, ihdr, 4 + 13) != be32(ihdr + 17)) {
                return corrupt("its IHDR header's checksum does not match");
            }
            const int64_t w = be32(ihdr + 4), ht = be32(ihdr + 8);
            if (Status e = sizeProblem(name, w, ht, limits); !e.ok()) {
                return e;
            }
            const int bits = ihdr[12], colour = ihdr[13];
            const int samples = colour == 0 || colour == 3 ? 1
                                : colour == 2              ? 3
                                : colour == 4              ? 2
                                                           : 4;
            if (bits > 16 || bits == 0) {
                return corrupt(std::to_string(bits) + " bits a sample");
            }
            // Filtering keeps the row before; an interlaced image is decoded whole.
            const uint64_t row = (uint64_t(w) * uint64_t(samples) * uint64_t(bits) + 7) / 8 + 1;
            const uint64_t rows = ihdr[16] != 0 ? uint64_t(ht) : 2;
            if (Status e =
                    scratchProblem(name, w, ht, rows * row, "the PNG decoder's rows", limits);
                !e.ok()) {
                return e;
            }
        } else if (type == "IEND") {
            return Status::success();
        } else if (type != "IDAT") {
            const std::string part =
                "chunk " + printable(type) + " at byte " + std::to_string(offset);
            metadata += kEntryCost + length;
            if (metadata > budget) {
                return metadataProblem(name, kPng, part, metadata, limits);
            }
            if (type == "zTXt" || type == "iTXt" || type == "iCCP") {
                std::vector<uint8_t> body(length);
                if (!readAt(io, offset + 8, body.data(), length)) {
                    return corrupt("chunk " + printable(type) + " cannot be read");
                }
                // A keyword, then the method (zTXt, iCCP) or a flag, the method, a language and
                // a translated keyword (iTXt), then the stream.
                auto after = [&](size_t from) {
                    auto end = std::find(body.begin() + long(std::min(from, body.size())),
                                         body.end(), uint8_t(0));
                    return end == body.end() ? body.size() : size_t(end - body.begin()) + 1;
                };
                size_t at = after(0);
                bool compressed = true;
                if (type == "iTXt") {
                    compressed = at < body.size() && body[at] != 0;
                    at = after(after(at + 2));
                } else {
                    at += 1;
                }
                if (compressed && at < body.size()) {
                    metadata += inflatedSize(std::span(body).subspan(at),
                                             budget - std::min(budget, metadata));
                    if (metadata > budget) {
                        return metadataProblem(name, kPng, part + ", inflated", metadata, limits);
                    }
                }
            }
        }
        offset += 12 + uint64_t(length);
    }
}

bool isFrameHeader(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The JPEG's markers up to its first scan: each segment fits in the file, the frame header's size
// and the coefficients the decoder keeps (a whole image of them when it is progressive) fit the
// memory cap, and the application segments and comments the reader keeps fit the metadata budget.
Status jpegScan(Source& io, const std::string& name, const minihost::Limits& limits) {
    const uint64_t size = io.size(), budget = metadataBudget(limits);
    auto corrupt = [&](const std::string& why) {
        return fail(ErrorKind::Corrupt, name + ": truncated or corrupt JPEG (" + why + ")");
    };
    uint64_t offset = 2, metadata = 0;
    bool frame = false;
    for (;;) {
        uint8_t m[4];
        if (!readAt(io, offset, m, 2)) {
            return corrupt("it ends at byte " + std::to_string(size) + ", before its first scan");
        }
        if (m[0] != 0xFF) {
            return corrupt("no marker at byte " + std::to_string(offset));
        }
        const uint8_t marker = m[1];
        if (marker == 0xFF) { // fill bytes, skipped a block at a time up to the last of them
            uint8_t run[4096];
            const size_t n = io.pread(run, sizeof run, int64_t(offset + 1));
            size_t k = 0;
            while (k < n && run[k] == 0xFF) {
                ++k;
            }
            offset += std::max<size_t>(k, 1);
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            offset += 2;
            continue;
        }
        if (marker == 0xD9 || (marker == 0xDA && !frame)) {
            return corrupt("no frame header before its first scan");
        }
        if (!readAt(io, offset + 2, m + 2, 2) || be16(m + 2) < 2 ||
            offset + 2 + be16(m + 2) > size) {
            return corrupt("segment " + hex(marker) + " at byte " + std::to_string(offset) +
                           " goes beyond the end of the file");
        }
        const uint32_t length = be16(m + 2);
        if (marker == 0xDA) {
            return Status::success();
        }
        if (isFrameHeader(marker)) {
            uint8_t f[6 + 3 * 255];
            if (length < 8 || !readAt(io, offset + 4, f, std::min<size_t>(length - 2, sizeof f))) {
                return corrupt("a frame header of " + std::to_string(length) + " bytes");
            }
            const int64_t ht = be16(f + 1), w = be16(f + 3);
            const int n = f[5];
            if (Status e = sizeProblem(name, w, ht, limits); !e.ok()) {
                return e;
            }
            if (n == 0 || length < 8u + 3u * n) {
                return corrupt("a frame header of " + std::to_string(n) + " components in " +
                               std::to_string(length) + " bytes");
            }
            int hmax = 1, vmax = 1;
            for (int c = 0; c < n; ++c) {
                hmax = std::max(hmax, f[7 + 3 * c] >> 4);
                vmax = std::max(vmax, f[7 + 3 * c] & 15);
            }
            // 64 coefficients of 2 bytes a block of 8x8; a progressive image keeps them all, a
            // sequential one a row of blocks at a time (doubled for the sample rows).
            const bool progressive =
                marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            uint64_t blocks = 0;
            for (int c = 0; c < n; ++c) {
                const int hs = std::max(1, f[7 + 3 * c] >> 4), vs = std::max(1, f[7 + 3 * c] & 15);
                const uint64_t bw = (uint64_t(w) * hs / hmax + 7) / 8 + 1;
                const uint64_t bh = progressive ? (uint64_t(ht) * vs / vmax + 7) / 8 + 1 : 2 * vs;
                blocks += bw * bh;
            }
            if (Status e = scratchProblem(name, w, ht, blocks * 128,
                                          "the JPEG decoder's coefficients", limits);
                !e.ok()) {
                return e;
            }
            frame = true;
        } else if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
            metadata += kEntryCost + length;
            if (metadata > budget) {
                return metadataProblem(name, kJpeg, "segment at byte " + std::to_string(offset),
                                       metadata, limits);
            }
        }
        offset += 2 + length;
    }
}

// The first directory's ImageWidth and ImageLength, for an empty TIFF to be told as such: its
// reader refuses one for its strips. Either byte order, classic or big; anything else about the
// directory (and one without both tags) is left to the reader.
Status tiffScan(Source& io, const std::string& name, const minihost::Limits& limits) {
    uint8_t h[16];
    if (!readAt(io, 0, h, sizeof h)) {
        return Status::success();
    }
    const bool little = h[0] == 'I';
    auto number = [&](const uint8_t* p, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v |= uint64_t(p[i]) << (8 * (little ? i : bytes - 1 - i));
        }
        return v;
    };
    const bool big = number(h + 2, 2) == 43;
    const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, valueAt = big ? 12 : 8;
    const uint64_t directory = big ? number(h + 8, 8) : number(h + 4, 4);
    uint8_t c[8];
    if (!readAt(io, directory, c, size_t(countBytes))) {
        return Status::success();
    }
    const uint64_t entries = std::min<uint64_t>(number(c, countBytes), 1024);
    int64_t side[2] = {-1, -1}; // width, length
    for (uint64_t i = 0; i < entries; ++i) {
        uint8_t e[20];
        if (!readAt(io, directory + uint64_t(countBytes) + i * uint64_t(entryBytes), e,
                    size_t(entryBytes))) {
            break;
        }
        const uint64_t tag = number(e, 2), type = number(e + 2, 2);
        const int bytes = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
        if ((tag == 256 || tag == 257) && bytes > 0) {
            side[tag - 256] = int64_t(std::min<uint64_t>(number(e + valueAt, bytes), INT64_MAX));
        }
    }
    if (side[0] < 0 || side[1] < 0) {
        return Status::success();
    }
    return sizeProblem(name, side[0], side[1], limits);
}

// The bytes the OpenEXR library reads for an attribute of a type of fixed size, whatever size
// the file declares: a declaration that differs would put the library and this walk at
// different places in the header.
int exrFixedSize(const std::string& type) {
    static const std::pair<std::string_view, int> sizes[] = {
        {"box2i", 16},
        {"box2f", 16},
        {"chromaticities", 32},
        {"compression", 1},
        {"deepImageState", 1},
        {"double", 8},
        {"envmap", 1},
        {"float", 4},
        {"int", 4},
        {"keycode", 28},
        {"lineOrder", 1},
        {"m33f", 36},
        {"m33d", 72},
        {"m44f", 64},
        {"m44d", 128},
        {"rational", 8},
        {"tiledesc", 9},
        {"timecode", 8},
        {"v2i", 8},
        {"v2f", 8},
        {"v2d", 16},
        {"v3i", 12},
        {"v3f", 12},
        {"v3d", 24},
    };
    for (auto [t, n] : sizes) {
        if (t == type) {
            return n;
        }
    }
    return -1;
}

// Rows of a scanline chunk, by the compression's code.
int exrChunkRows(int compression) {
    static const int rows[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    return compression >= 0 && compression < 10 ? rows[compression] : 256;
}

// A walk through the OpenEXR headers (one, or one a part ended by an empty one) as the library
// reads them: where it is, and the metadata counted so far against the budget.
struct ExrWalk {
    Source& io;
    const std::string& name;
    const minihost::Limits& limits;
    const uint64_t size, budget;
    size_t longest = 32; // a name and its null
    uint64_t offset = 8, metadata = 0;

    Status corrupt(const std::string& why) const {
        return fail(ErrorKind::Corrupt, name + ": truncated or corrupt OpenEXR (" + why + ")");
    }
    uint64_t remaining() const { return size - std::min(size, offset); }
    // A null-terminated name at `offset`, advancing it; empty for the null that ends a header.
    bool nameAt(std::string& out) {
        char buf[256];
        const size_t n = io.pread(buf, std::min<uint64_t>(longest, remaining()), int64_t(offset));
        const char* end = static_cast<const char*>(std::memchr(buf, 0, n));
        if (!end) {
            return false;
        }
        out.assign(buf, size_t(end - buf));
        offset += out.size() + 1;
        return true;
    }
    Status count(const std::string& what, uint64_t bytes) {
        metadata += bytes;
        return metadata > budget ? metadataProblem(name, kExr, what, metadata, limits)
                                 : Status::success();
    }
};

// What a part's buffers depend on, as its header says.
struct ExrPart {
    bool any = false, tiled = false;
    int64_t w = 0, h = 0;
    uint64_t pixelBytes = 0, tileW = 0, tileH = 0;
    int channels = 0, compression = 0, levelMode = 0;
};

// One attribute of a header: an empty name for the null that ends it.
struct ExrAttribute {
    std::string name, type, what;
    std::vector<uint8_t> value;
};

// The size an attribute declares: within the file, and the size its type has.
Status exrSizeProblem(const ExrWalk& walk, const ExrAttribute& a, int32_t bytes, uint64_t reads) {
    if (bytes < 0 || reads > walk.remaining()) {
        return walk.corrupt(a.what + " declares " + std::to_string(bytes) + " bytes, " +
                            std::to_string(walk.remaining()) + " remain");
    }
    if (const int fixed = exrFixedSize(a.type); fixed >= 0 && bytes != fixed) {
        return walk.corrupt(a.what + " of type " + printable(a.type) + " declares " +
                            std::to_string(bytes) + " bytes, the type has " +
                            std::to_string(fixed));
    }
    return Status::success();
}

// The next attribute, its size checked and counted as metadata before its value is read.
Status readExrAttribute(ExrWalk& walk, ExrAttribute& a) {
    if (!walk.nameAt(a.name)) {
        return walk.corrupt("a header ends before its attributes do");
    }
    if (a.name.empty()) {
        return Status::success();
    }
    uint8_t s[4];
    if (!walk.nameAt(a.type) || !readAt(walk.io, walk.offset, s, 4)) {
        return walk.corrupt("attribute " + printable(a.name) + " ends the file");
    }
    walk.offset += 4;
    const int32_t bytes = le32(s);
    a.what = "attribute " + printable(a.name);
    // The library reads an ID manifest's inflated size as 8 bytes where the declared size
    // counts 4: it reads 4 bytes more than declared, and so does this walk.
    const uint64_t reads =
        uint64_t(std::max(bytes, 0)) + (a.type == "idmanifest" && bytes >= 4 ? 4 : 0);
    if (Status e = exrSizeProblem(walk, a, bytes, reads); !e.ok()) {
        return e;
    }
    if (Status e = walk.count(a.what, kEntryCost + uint64_t(bytes)); !e.ok()) {
        return e;
    }
    a.value.assign(static_cast<size_t>(reads), 0);
    if (!readAt(walk.io, walk.offset, a.value.data(), a.value.size())) {
        return walk.corrupt(a.what + " cannot be read");
    }
    walk.offset += reads;
    return Status::success();
}

// Each channel: its name, then its type, linearity, 3 reserved bytes and its sampling; the list
// ends with an empty name at the last byte.
Status readExrChannels(const ExrWalk& walk, const std::vector<uint8_t>& v, ExrPart& part) {
    size_t at = 0;
    for (; at < v.size() && v[at] != 0; ++part.channels) {
        const size_t before = at;
        const auto end = std::find(v.begin() + long(at), v.end(), uint8_t(0));
        at = size_t(end - v.begin()) + 1;
        if (at + 16 > v.size()) {
            return walk.corrupt("a channel list cut short");
        }
        // 0 uint, 1 half, 2 float: the image library stops the program on others.
        const int32_t t = le32(&v[at]);
        if (t < 0 || t > 2) {
            const std::string channel(reinterpret_cast<const char*>(v.data()) + before,
                                      at - 1 - before);
            return walk.corrupt("channel " + printable(channel) + " has the sample type " +
                                std::to_string(t) + ", which is none of uint, half and float");
        }
        part.pixelBytes += t == 1 ? 2 : 4;
        at += 16;
    }
    if (at + 1 != v.size()) {
        return walk.corrupt("a channel list of " + std::to_string(at + 1) + " bytes declared as " +
                            std::to_string(v.size()));
    }
    if (part.channels > kMaxChannels) {
        return channelProblem(walk.name, kExr.title, part.channels);
    }
    return Status::success();
}

bool exrStringsFit(const std::vector<uint8_t>& v) {
    for (size_t at = 0; at < v.size(); at += 4 + size_t(le32(&v[at]))) {
        if (at + 4 > v.size() || le32(&v[at]) < 0 || uint64_t(le32(&v[at])) > v.size() - at - 4) {
            return false;
        }
    }
    return true;
}

// Lengths inside a value, counted as metadata: each string's, the preview's sides, the
// manifest's inflated size.
Status countExrInnerLengths(ExrWalk& walk, const ExrAttribute& a) {
    const std::vector<uint8_t>& v = a.value;
    uint64_t inner = 0;
    if (a.type == "stringvector") {
        if (!exrStringsFit(v)) {
            return walk.corrupt(a.what + ": a string beyond its value");
        }
    } else if (v.size() < (a.type == "preview" ? 8u : 4u)) {
        return walk.corrupt(a.what + " cut short");
    } else if (a.type == "preview") {
        const uint64_t pw = uint32_t(le32(&v[0])), ph = uint32_t(le32(&v[4]));
        // Sides of 32 bits each: their product of 4-byte pixels fits 66 bits.
        if (ph != 0 && pw > (UINT64_MAX / 4) / ph) {
            return walk.corrupt(a.what + ": its pixels are not its size");
        }
        inner = pw * ph * 4;
        if (inner + 8 != v.size()) {
            return walk.corrupt(a.what + ": its pixels are not its size");
        }
    } else { // 8 bytes of inflated size, read above
        inner = uint64_t(uint32_t(le32(&v[0]))) | uint64_t(uint32_t(le32(&v[4]))) << 32;
    }
    return walk.count(a.what, std::min<uint64_t>(inner, UINT64_MAX / 2));
}

// What an attribute tells of the part, or of the metadata it holds inside its value.
Status applyExrAttribute(ExrWalk& walk, const ExrAttribute& a, ExrPart& part) {
    const std::vector<uint8_t>& v = a.value;
    if (a.type == "chlist") {
        return readExrChannels(walk, v, part);
    }
    if (a.type == "stringvector" || a.type == "preview" || a.type == "idmanifest") {
        return countExrInnerLengths(walk, a);
    }
    if (a.name == "dataWindow" && a.type == "box2i") {
        part.w = int64_t(le32(&v[8])) - le32(&v[0]) + 1;
        part.h = int64_t(le32(&v[12])) - le32(&v[4]) + 1;
        return windowProblem(walk.name, le32(&v[0]), le32(&v[4]), le32(&v[8]), le32(&v[12]),
                             walk.limits);
    }
    if (a.name == "tiles" && a.type == "tiledesc") {
        part.tileW = uint32_t(le32(&v[0]));
        part.tileH = uint32_t(le32(&v[4]));
        part.levelMode = v[8] & 15;
        // The library takes a tile description in any part, a scanline one too, and divides by
        // its sides.
        if (part.tileW == 0 || part.tileH == 0) {
            return walk.corrupt("tiles of " + std::to_string(part.tileW) + "x" +
                                std::to_string(part.tileH));
        }
    } else if (a.name == "compression" && a.type == "compression") {
        part.compression = v[0];
    } else if (a.name == "type" && a.type == "string") {
        part.tiled = std::string(v.begin(), v.end()).find("tile") != std::string::npos;
    }
    return Status::success();
}

// One part's header: its attributes, up to the null that ends it.
Status readExrHeader(ExrWalk& walk, ExrPart& part) {
    for (ExrAttribute a;; part.any = true) {
        if (Status e = readExrAttribute(walk, a); !e.ok()) {
            return e;
        }
        if (a.name.empty()) {
            return Status::success();
        }
        if (Status e = applyExrAttribute(walk, a, part); !e.ok()) {
            return e;
        }
    }
}

// The buffers the library makes as it opens a part: the table of where each chunk is, and a
// chunk of rows or a tile.
Result<uint64_t> exrPartBuffers(const ExrWalk& walk, const ExrPart& part) {
    if (!part.tiled) {
        return uint64_t(part.h) * 8 +
               uint64_t(exrChunkRows(part.compression)) * uint64_t(part.w) * part.pixelBytes * 2;
    }
    if (part.tileW == 0 || part.tileH == 0) {
        return walk.corrupt("tiles of " + std::to_string(part.tileW) + "x" +
                            std::to_string(part.tileH));
    }
    const uint64_t across = (uint64_t(part.w) + part.tileW - 1) / part.tileW;
    const uint64_t down = (uint64_t(part.h) + part.tileH - 1) / part.tileH;
    // Levels halve each side: mipmaps hold under twice the tiles, ripmaps four times.
    const uint64_t levels = part.levelMode == 0 ? 1 : part.levelMode == 1 ? 2 : 4;
    const double tile = double(part.tileW) * double(part.tileH) * double(part.pixelBytes);
    return across * down * levels * 8 + uint64_t(std::min(tile, 1e18));
}

// The OpenEXR headers read as the library reads them: each attribute within the file, of the
// size its type has, all of them within the metadata budget; then each part's data window a
// layer's size, its channels no more than a layer can use, and the buffers the library makes as
// it opens within the memory cap.
Status exrScan(Source& io, const std::string& name, const minihost::Limits& limits) {
    ExrWalk walk{io, name, limits, io.size(), metadataBudget(limits)};
    uint8_t version[4];
    if (!readAt(io, 4, version, 4)) {
        return walk.corrupt("no version");
    }
    const bool singleTiled = (version[1] & 0x02) != 0, multipart = (version[1] & 0x10) != 0;
    walk.longest = (version[1] & 0x04) ? 256 : 32;
    // Every part's tables are held at once when the file opens: what they need adds up, beside
    // the first part, the layer read.
    uint64_t allBuffers = 0;
    int64_t layerW = 0, layerH = 0;
    for (int index = 0;; ++index) {
        ExrPart part{.tiled = singleTiled && !multipart};
        if (Status e = readExrHeader(walk, part); !e.ok()) {
            return e;
        }
        if (!part.any) { // the list of parts ends, or a header is empty
            return multipart && index > 0 ? Status::success() : walk.corrupt("an empty header");
        }
        if (part.w <= 0 || part.h <= 0) {
            return walk.corrupt("no data window");
        }
        const Result<uint64_t> buffers = exrPartBuffers(walk, part);
        if (!buffers) {
            return buffers.status();
        }
        if (index == 0) {
            layerW = part.w;
            layerH = part.h;
        }
        allBuffers += *buffers;
        if (Status e = scratchProblem(name, layerW, layerH, allBuffers,
                                      "the OpenEXR library's buffers", limits);
            !e.ok()) {
            return e;
        }
        if (!multipart) {
            return Status::success();
        }
    }
}

} // namespace

const ReadFormat* formatOf(std::span<const uint8_t> head) {
    static const std::pair<std::string_view, const ReadFormat*> signatures[] = {
        {std::string_view("\x89PNG\r\n\x1A\n", 8), &kPng},
        {std::string_view("\xFF\xD8\xFF", 3), &kJpeg},
        {std::string_view("II*\0", 4), &kTiff}, // classic, then big, in either byte order
        {std::string_view("MM\0*", 4), &kTiff},
        {std::string_view("II+\0", 4), &kTiff},
        {std::string_view("MM\0+", 4), &kTiff},
        {std::string_view("v/1\x01", 4), &kExr},
    };
    const std::string_view b(reinterpret_cast<const char*>(head.data()), head.size());
    for (auto [sig, format] : signatures) {
        if (b.substr(0, sig.size()) == sig) {
            return format;
        }
    }
    return nullptr;
}

std::string readableTitles() {
    return std::string(kPng.title) + ", " + std::string(kJpeg.title) + ", " +
           std::string(kTiff.title) + " and " + std::string(kExr.title);
}

Status sizeProblem(const std::string& name, int64_t w, int64_t h, const minihost::Limits& limits) {
    if (w <= 0 || h <= 0) {
        return fail(ErrorKind::Empty, name + ": not a usable image: it is " + std::to_string(w) +
                                          "x" + std::to_string(h) + " pixels, an empty area");
    }
    if (w > limits.maxSide || h > limits.maxSide) {
        return fail(ErrorKind::TooLarge, name + ": the image is " + std::to_string(w) + "x" +
                                             std::to_string(h) + ", beyond the limit of " +
                                             std::to_string(limits.maxSide) + " pixels a side");
    }
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4u;
    if (bytes > limits.memoryCap) {
        return fail(ErrorKind::TooLarge, name + ": the image is " + std::to_string(w) + "x" +
                                             std::to_string(h) + ", " + std::to_string(bytes) +
                                             " bytes beyond the memory cap of " +
                                             std::to_string(limits.memoryCap));
    }
    return Status::success();
}

Status windowProblem(const std::string& name, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                     const minihost::Limits& limits) {
    if (x1 < x0 || y1 < y0) {
        auto corner = [](int64_t x, int64_t y) {
            return "(" + std::to_string(x) + "," + std::to_string(y) + ")";
        };
        return fail(ErrorKind::Empty, name + ": not a usable image: its data window runs from " +
                                          corner(x0, y0) + " to " + corner(x1, y1) +
                                          ", an empty area");
    }
    return sizeProblem(name, x1 - x0 + 1, y1 - y0 + 1, limits);
}

Status scratchProblem(const std::string& name, int64_t w, int64_t h, uint64_t scratch,
                      std::string_view what, const minihost::Limits& limits) {
    const uint64_t layer = uint64_t(w) * uint64_t(h) * 4u;
    if (scratch <= limits.memoryCap - std::min(limits.memoryCap, layer)) {
        return Status::success();
    }
    return fail(ErrorKind::TooLarge,
                name + ": the image is " + std::to_string(w) + "x" + std::to_string(h) + " and " +
                    std::string(what) + " need " + std::to_string(scratch) + " bytes beside its " +
                    std::to_string(layer) + ", beyond the memory cap of " +
                    std::to_string(limits.memoryCap) +
                    "; write it with fewer channels or smaller strips or tiles, or raise the "
                    "memory cap");
}

Status channelProblem(const std::string& name, std::string_view title, int channels) {
    return fail(ErrorKind::TooLarge, name + ": the " + std::string(title) + " file has " +
                                         std::to_string(channels) + " channels, beyond the " +
                                         std::to_string(kMaxChannels) +
                                         " a layer is read from; keep its colour and alpha "
                                         "(e.g. oiiotool --ch R,G,B,A)");
}

Status prescan(const ReadFormat& format, Source& io, const std::string& name,
               const minihost::Limits& limits) {
    if (&format == &kPng) {
        return pngScan(io, name, limits);
    }
    if (&format == &kJpeg) {
        return jpegScan(io, name, limits);
    }
    if (&format == &kExr) {
        return exrScan(io, name, limits);
    }
    if (&format == &kTiff) {
        return tiffScan(io, name, limits);
    }
    return Status::success();
}

} // namespace detail

uint64_t metadataBudget(const minihost::Limits& limits) {
    return std::min<uint64_t>(limits.memoryCap / 16, uint64_t(64) << 20);
}

} // namespace obs::imageio

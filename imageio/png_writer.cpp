/*
 * Writes a PNG as bytes to a sink, with the deflate work shared out over a thread pool. A PngFrame
 * holds what goes before and after the pixel data, either built from header fields or cut out of
 * an existing PNG. Between the two, rows are converted, filtered and compressed band by band, and
 * the pieces are joined in order into one zlib stream cut into IDAT chunks. The last unfiltered
 * row and the last 32 KiB of filtered bytes pass from one band to the next, so bands run in
 * sequence and only the work inside a band is parallel.
 */
#include "png_writer.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "failures.h"
#include "metadata.h"

namespace obs::imageio::detail {
namespace {

using minihost::Result;
using minihost::Status;

constexpr size_t kWindow = 32768; // deflate's: a band sees this much of the one before
// Filtered bytes a piece deflates, at least: each costs a block header and an empty stored
// block, which at 256 KiB make our mostly clear outputs 1.5 % larger, at 512 KiB none.
constexpr size_t kPieceBytes = 512 << 10;
// IDAT chunks of one size, cut from the stream whatever the pieces (some deflate to 2 KiB).
constexpr size_t kIdatBytes = 1 << 20;

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void writeChunk(const PngSink& sink, const char type[4], const uint8_t* data, size_t size) {
    uint8_t head[8];
    putBe32(head, uint32_t(size));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = libdeflate_crc32(0, type, 4);
    // An empty vector may give a null pointer, for which libdeflate returns the starting value and
    // would lose the type's share of the checksum. IEND takes this way.
    if (size > 0) {
        crc = libdeflate_crc32(crc, data, size);
    }
    uint8_t end[4];
    putBe32(end, uint32_t(crc));
    sink(head, 8);
    if (size > 0) {
        sink(data, size);
    }
    sink(end, 4);
}

// One piece: raw deflate of `size` bytes at `data`, primed with the `history` bytes before it.
struct Piece {
    // Slots are reused from band to band. `adler` starts at 1, the Adler-32 of no bytes, and `ok`
    // is not set back to true, since one failed piece ends the whole write.
    std::vector<uint8_t> out;
    uLong adler = 1;
    size_t size = 0;
    bool ok = true;
};

// Compresses one piece without waiting for the others. Every piece but the last ends in a sync
// flush, which stops on a byte boundary without marking the final block, so the next piece's bytes
// can simply follow; only the last one closes the deflate stream.
void deflatePiece(Piece& piece, const uint8_t* data, size_t size, size_t history, int level,
                  bool last) {
    z_stream z{};
    // The default strategy, as OpenImageIO's writer asks of libpng: Z_FILTERED makes our
    // mostly clear outputs 2 % larger.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        piece.ok = false;
        return;
    }
    if (history > 0) {
        // Lets matches reach into bytes that the piece before has compressed; a decoder has them
        // in its window by then. They must be exactly the bytes just before `data`, or the
        // distances would point at the wrong content.
        deflateSetDictionary(&z, data - history, uInt(history));
    }
    piece.size = size;
    // The checksum of this piece alone; deflateInPieces combines it with those of the earlier
    // pieces.
    piece.adler = libdeflate_adler32(1, data, size);
    // The spare 64 bytes leave room for what a flush adds to the bound, and the loop below grows
    // the buffer should that fall short.
    piece.out.resize(deflateBound(&z, uLong(size)) + 64);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    size_t done = 0;
    for (;;) {
        // Set again on each round, as growing the vector may have moved it.
        z.next_out = piece.out.data() + done;
        z.avail_out = uInt(piece.out.size() - done);
        const int r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        done = piece.out.size() - z.avail_out;
        if (r == Z_STREAM_ERROR) {
            piece.ok = false;
            break;
        }
        // A flush is complete only if output space is left over; a full buffer may mean that more
        // is waiting. Z_FINISH reports its own end.
        if ((last && r == Z_STREAM_END) || (!last && z.avail_out > 0 && z.avail_in == 0)) {
            break;
        }
        piece.out.resize(piece.out.size() * 2);
    }
    piece.out.resize(done);
    deflateEnd(&z);
}

// A whole chunk as bytes, its length and CRC around `data`.
void appendChunk(std::vector<uint8_t>& to, const char type[4], const std::vector<uint8_t>& data) {
    writeChunk(
        [&](const void* p, size_t n) {
            to.insert(to.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        },
        type, data.data(), data.size());
}

std::vector<uint8_t> be32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out(values.size() * 4);
    size_t at = 0;
    for (uint32_t v : values) {
        putBe32(&out[at], v);
        at += 4;
    }
    return out;
}

// Zero stands for a value of another type or size, and resolutionChunk treats zero or less as no
// resolution.
float floatOf(const Metadata::Attribute& a) {
    float v = 0;
    if (a.type == "float" && a.value.size() == sizeof v) {
        std::memcpy(&v, a.value.data(), sizeof v);
    }
    return v;
}

// The text chunks' keywords for the attributes that have a PNG name of their own.
std::string keywordOf(const std::string& name) {
    // The inverse of keyName in png_reader.cpp; a name added to one belongs in the other.
    if (name == "Artist") {
        return "Author";
    }
    if (name == "ImageDescription") {
        return "Description";
    }
    return name == "DocumentName" ? "Title" : name;
}

void textChunk(std::vector<uint8_t>& to, const std::string& key, const std::string& text) {
    if (key.empty() || key.size() > 79) {
        return; // no PNG keyword
    }
    std::vector<uint8_t> data(key.begin(), key.end());
    // The zero parts keyword from text. The text itself has no terminator, as the chunk's length
    // ends it.
    data.push_back(0);
    data.insert(data.end(), text.begin(), text.end());
    appendChunk(to, "tEXt", data);
}

void profileChunk(std::vector<uint8_t>& to, const std::string& profile) {
    uLongf size = compressBound(uLong(profile.size()));
    // The profile's name with its closing zero, then a zero for the compression method, deflate.
    // The compressed bytes start after these 13.
    std::vector<uint8_t> data = {'I', 'C', 'C', ' ', 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    const size_t at = data.size();
    data.resize(at + size);
    // `size` goes in as the room available and comes out as the length used, hence the second
    // resize. If compression fails the chunk is left out and the file is written without a
    // profile.
    if (compress2(data.data() + at, &size, reinterpret_cast<const Bytef*>(profile.data()),
                  uLong(profile.size()), 6) == Z_OK) {
        data.resize(at + size);
        appendChunk(to, "iCCP", data);
    }
}

// pHYs from the resolution attributes: pixels a metre, from an inch or a centimetre.
void resolutionChunk(std::vector<uint8_t>& to, const Metadata& m) {
    const Metadata::Attribute* x = m.find("XResolution");
    const Metadata::Attribute* y = m.find("YResolution");
    if (x == nullptr || floatOf(*x) <= 0) {
        return;
    }
    const Metadata::Attribute* unit = m.find("ResolutionUnit");
    const std::string u = unit ? lower(unit->value) : "inch";
    // 300 an inch times 39.37 gives 11811 a metre. A missing unit counts as inches; "none" leaves
    // the numbers unscaled and marks the chunk's unit as unknown, so they give only the pixel's
    // shape.
    const double scale = u == "cm" || u == "centimeter" ? 100.0 : u == "none" ? 1.0 : 100.0 / 2.54;
    // Without a usable vertical resolution the horizontal one serves for both, which means square
    // pixels.
    const float xr = floatOf(*x), yr = y && floatOf(*y) > 0 ? floatOf(*y) : xr;
    std::vector<uint8_t> data =
        be32s({uint32_t(std::lround(xr * scale)), uint32_t(std::lround(yr * scale))});
    data.push_back(u == "none" ? 0 : 1);
    appendChunk(to, "pHYs", data);
}

} // namespace

int zlibLevel(Compression compression) {
    return compression == Compression::Fast ? 1 : compression == Compression::Small ? 9 : 6;
}

PngFrame pngFrame(const PngHeader& h, int level) {
    static constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    PngFrame frame;
    frame.width = h.width;
    frame.height = h.height;
    frame.channels = h.channels;
    frame.sampleBytes = h.sampleBytes;
    frame.level = level;
    auto& head = frame.head;
    head.assign(kSignature, kSignature + 8);
    std::vector<uint8_t> ihdr = be32s({uint32_t(h.width), uint32_t(h.height)});
    // Bit depth, then colour type 6 for RGBA or 2 for RGB, then deflate, the standard filters and
    // no interlacing.
    ihdr.insert(ihdr.end(),
                {uint8_t(h.sampleBytes * 8), uint8_t(h.channels == 4 ? 6 : 2), 0, 0, 0});
    appendChunk(head, "IHDR", ihdr);
    // gAMA and cHRM hold their values times 100000: 100000 is an exponent of 1, 45455 is 1/2.2,
    // and 31270 is a white point x of 0.3127. If `saysCurve` is false neither branch runs, and the
    // text chunk below is what names the space.
    if (h.saysCurve && h.linear) {
        appendChunk(head, "gAMA", be32s({100000}));
    } else if (h.saysCurve) {
        appendChunk(head, "gAMA", be32s({45455}));
        appendChunk(head, "sRGB", {3});
        appendChunk(head, "cHRM", be32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000}));
    }
    if (h.metadata && h.keepProfile) {
        if (const Metadata::Attribute* icc = h.metadata->find("ICCProfile")) {
            profileChunk(head, icc->value);
        }
    }
    // A negative offset keeps its two's complement bits, which is how oFFs stores signed numbers:
    // -5 becomes 0xFFFFFFFB.
    std::vector<uint8_t> offs = be32s({uint32_t(h.offsetX), uint32_t(h.offsetY)});
    offs.push_back(0); // in pixels
    appendChunk(head, "oFFs", offs);
    if (h.metadata) {
        resolutionChunk(head, *h.metadata);
    }
    textChunk(head, "oiio:ColorSpace", h.colorspace);
    if (h.metadata) {
        for (const Metadata::Attribute& a : h.metadata->attributes) {
            // tEXt can hold only strings, and the resolution's unit is left out as pHYs expresses
            // it already.
            if (a.type == "string" && a.name != "ResolutionUnit" && carried(a.name)) {
                textChunk(head, keywordOf(a.name), a.value);
            }
        }
    }
    if (!h.software.empty()) {
        textChunk(head, "Software", h.software);
    }
    appendChunk(frame.tail, "IEND", {});
    return frame;
}

// Takes the frame from a whole PNG in memory: every chunk but the pixel data is kept, and the
// header's height is replaced by `height`, so a short file can serve as the pattern for a taller
// one. `level` is left as PngFrame initialises it.
Result<PngFrame> pngFrame(const std::vector<uint8_t>& file, int height) {
    static constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    const auto bad = [] {
        return fail(ErrorKind::WriteFailed, "the PNG encoder's header is not a PNG file");
    };
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
        return bad();
    }
    PngFrame frame;
    frame.head.assign(file.begin(), file.begin() + 8);
    bool seenData = false, ended = false;
    for (size_t at = 8; at < file.size();) {
        if (file.size() - at < 12) {
            return bad();
        }
        const size_t len = be32(&file[at]);
        // Subtracts from what is left instead of adding to `at`, so a huge length cannot wrap
        // round and pass. The 12 bytes are length, type and checksum, known to be there from the
        // test above.
        if (file.size() - at - 12 < len) {
            return bad();
        }
        const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        // The whole chunk, so the length is at 0, the type at 4 and the data from 8; the indices
        // into IHDR below count from there.
        std::vector<uint8_t> chunk(file.begin() + long(at), file.begin() + long(at + 12 + len));
        at += 12 + len;
        if (type == "IHDR") {
            if (len != 13 || chunk[8 + 12] != 0) { // interlaced rows are not what we write
                return bad();
            }
            frame.width = int(be32(&chunk[8]));
            putBe32(&chunk[12], uint32_t(height));
            frame.height = height;
            const int depth = chunk[16], colour = chunk[17];
            frame.sampleBytes = depth / 8;
            frame.channels = colour == 6 ? 4 : colour == 2 ? 3 : 0;
            if ((depth != 8 && depth != 16) || frame.channels == 0) {
                return bad();
            }
            // The new height invalidates the checksum. It covers the type and the 13 data bytes,
            // 17 from offset 4, and is stored right after them at 21.
            putBe32(&chunk[21], uint32_t(crc32(0L, &chunk[4], 17)));
        }
        if (type == "IDAT") {
            // The pixel data is dropped and only its place remembered: chunks before it go to the
            // head, later ones to the tail.
            seenData = true;
            continue;
        }
        auto& to = seenData ? frame.tail : frame.head;
        to.insert(to.end(), chunk.begin(), chunk.end());
        if (type == "IEND") {
            ended = true;
            break;
        }
    }
    // The width is still not positive if no IHDR came, or if the stored one does not fit an int.
    if (!seenData || !ended || frame.width <= 0) {
        return bad();
    }
    return frame;
}

namespace {

// The IDAT chunks of one zlib stream, handed out as its bytes come: chunks of one size.
class IdatChunks {
public:
    // Keeps a reference, so the sink must outlive this object.
    explicit IdatChunks(const PngSink& sink) : sink_(sink) {}
    void add(const uint8_t* data, size_t size) {
        // With nothing waiting, full chunks go out straight from the caller's memory without a
        // copy. Bytes already pending must leave first, or the stream would be out of order.
        if (pending_.empty()) {
            for (; size >= kIdatBytes; data += kIdatBytes, size -= kIdatBytes) {
                writeChunk(sink_, "IDAT", data, kIdatBytes);
            }
        }
        pending_.insert(pending_.end(), data, data + size);
        // Full chunks are written first and erased together, so the remainder is moved once. Less
        // than one chunk is pending afterwards.
        size_t cut = 0;
        for (; pending_.size() - cut >= kIdatBytes; cut += kIdatBytes) {
            writeChunk(sink_, "IDAT", pending_.data() + cut, kIdatBytes);
        }
        pending_.erase(pending_.begin(), pending_.begin() + long(cut));
    }
    // Writes the remainder. If the stream's length is an exact multiple of the chunk size this is
    // an empty IDAT, which PNG allows.
    void finish() { writeChunk(sink_, "IDAT", pending_.data(), pending_.size()); }

private:
    const PngSink& sink_;
    std::vector<uint8_t> pending_;
};

// A band of filtered rows: `bytes` at `data`, with the `history` bytes before it readable.
struct Band {
    // Points into the buffer of filterBands, which reuses it, so it is good only during the call
    // that receives it.
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    size_t history = 0;
    bool last = false;
};
using BandTaker = std::function<Status(const Band&)>;

struct Layout {
    size_t raw = 0;  // a row's samples
    size_t line = 0; // the filter byte first
    int pieceRows = 1;
    int bandRows = 1;
};

Layout layoutOf(const PngFrame& frame, const minihost::imaging::ThreadPool& pool) {
    Layout l;
    l.raw = size_t(frame.width) * size_t(frame.channels) * size_t(frame.sampleBytes);
    l.line = l.raw + 1;
    // A row of 1920 RGBA pixels in 8 bits has 7681 bytes with its filter byte, so a piece takes
    // 524288 / 7681 = 68 rows. A row longer than the piece size still makes a piece of one.
    l.pieceRows = int(std::clamp<size_t>(kPieceBytes / l.line, 1, 1 << 16));
    // A piece per thread between two looks at `stop`. Only the pieces shape the bytes, so the
    // file is the same whatever the pool's size.
    l.bandRows = l.pieceRows * std::max(1, pool.threads());
    return l;
}

// Samples big-endian, then "up" on every row: the difference from the row above.
void filterBand(const PngFrame& frame, const Layout& l, uint8_t* samples, const uint8_t* previous,
                uint8_t* out, int n, minihost::imaging::ThreadPool& pool) {
    const int count = (n + l.pieceRows - 1) / l.pieceRows;
    // A pass of its own, finished before any filtering: the first row of a piece is subtracted
    // from the last row of the piece before it, which another thread may handle and which must be
    // big-endian by then.
    if (frame.sampleBytes == 2) {
        pool.run(int64_t(n), [&](int64_t r) {
            uint8_t* cur = samples + size_t(r) * l.raw;
            for (size_t i = 0; i < l.raw; i += 2) {
                uint16_t v;
                std::memcpy(&v, cur + i, 2);
                cur[i] = uint8_t(v >> 8);
                cur[i + 1] = uint8_t(v);
            }
        });
    }
    pool.run(count, [&](int64_t p) {
        const int r0 = int(p) * l.pieceRows, r1 = std::min(n, r0 + l.pieceRows);
        for (int r = r0; r < r1; ++r) {
            const uint8_t* cur = samples + size_t(r) * l.raw;
            // The band's first row has its upper neighbour in the band before. For the top of the
            // image that is a row of zeros, as PNG prescribes.
            const uint8_t* up = r == 0 ? previous : cur - l.raw;
            uint8_t* d = out + size_t(r) * l.line;
            d[0] = 2;
            for (size_t i = 0; i < l.raw; ++i) {
                // The difference wraps modulo 256: 3 below 5 gives 254, and the reader's sum 5 +
                // 254 = 259 wraps back to 3.
                d[i + 1] = uint8_t(cur[i] - up[i]);
            }
        }
    });
}

// Converts and filters the rows band by band, `stop` asked before each, and hands each band
// to `take` with deflate's window of the rows before it.
Status filterBands(const PngFrame& frame, const Layout& l,
                   const std::function<void(int y0, int y1, void* dest)>& convert,
                   const std::function<Status()>& stop, minihost::imaging::ThreadPool& pool,
                   const BandTaker& take) {
    const int rows = std::min(l.bandRows, frame.height);
    std::vector<uint8_t> samples(size_t(rows) * l.raw);
    std::vector<uint8_t> previous(l.raw, 0); // the row above the band's first, unfiltered
    // The first 32 KiB are for history, kept flush against the band's data, so that a dictionary
    // is always just the bytes before a piece.
    std::vector<uint8_t> filtered(kWindow + size_t(rows) * l.line);
    size_t history = 0;
    for (int y = 0; y < frame.height; y += l.bandRows) {
        if (Status e = stop(); !e.ok()) {
            return e;
        }
        const int y1 = std::min(frame.height, y + l.bandRows), n = y1 - y;
        convert(y, y1, samples.data());
        uint8_t* const data = filtered.data() + kWindow;
        filterBand(frame, l, samples.data(), previous.data(), data, n, pool);
        const size_t bytes = size_t(n) * l.line;
        if (Status e = take({data, bytes, history, y1 == frame.height}); !e.ok()) {
            return e;
        }
        // The next band's window and the row above it.
        const size_t keep = std::min(kWindow, history + bytes);
        // memmove, as the ranges can overlap when a band is short. With two bands of 20000 bytes
        // the first leaves 20000, and after the second the window is the last 12768 of those
        // followed by the 20000 new ones.
        std::memmove(filtered.data() + kWindow - keep, data + bytes - keep, keep);
        history = keep;
        // Taken after filterBand has put the samples in big-endian order, so it matches the rows
        // it will be subtracted from.
        std::memcpy(previous.data(), samples.data() + size_t(n - 1) * l.raw, l.raw);
    }
    return Status::success();
}

std::array<uint8_t, 2> zlibHeader(int level) {
    // CMF: deflate with a 32 KiB window; FLG: the level's class, checked mod 31.
    const int flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const unsigned cmf = 0x78, flg = unsigned(flevel) << 6;
    // The low bits make the two bytes, read as one number, a multiple of 31. At level 6, 0x7880 is
    // 30848, which leaves 3, so 28 is added and the header is 78 9C. The outer remainder turns 31
    // into 0 when nothing is missing.
    return {uint8_t(cmf), uint8_t(flg + (31 - (cmf * 256 + flg) % 31) % 31)};
}

// zlib in pieces on the pool, each primed with the window before it: one stream.
Status deflateInPieces(const PngFrame& frame, const Layout& l,
                       const std::function<void(int y0, int y1, void* dest)>& convert,
                       const std::function<Status()>& stop, minihost::imaging::ThreadPool& pool,
                       IdatChunks& idat) {
    // One slot a thread suffices, as layoutOf gives a band at most that many pieces.
    std::vector<Piece> pieces(size_t(std::max(1, pool.threads())));
    uLong adler = 1;
    bool first = true;
    const size_t pieceBytes = size_t(l.pieceRows) * l.line;
    return filterBands(frame, l, convert, stop, pool, [&](const Band& band) {
        const int count = int((band.bytes + pieceBytes - 1) / pieceBytes);
        pool.run(count, [&](int64_t p) {
            const size_t from = size_t(p) * pieceBytes;
            const size_t to = std::min(band.bytes, from + pieceBytes);
            // The band's first piece is primed from the previous band's end, later ones from the
            // piece before them, which is readable here as filtering is over.
            const size_t primed = std::min(kWindow, band.history + from);
            deflatePiece(pieces[size_t(p)], band.data + from, to - from, primed, frame.level,
                         band.last && p == count - 1);
        });
        // Done in order on the calling thread, once all the pieces are ready: both the stream and
        // the combined checksum depend on their sequence.
        for (int p = 0; p < count; ++p) {
            Piece& piece = pieces[size_t(p)];
            if (!piece.ok) {
                return fail(ErrorKind::WriteFailed, "the PNG encoder's zlib failed");
            }
            if (first) {
                const auto head = zlibHeader(frame.level);
                idat.add(head.data(), head.size());
                first = false;
            }
            adler = adler32_combine(adler, piece.adler, z_off_t(piece.size));
            idat.add(piece.out.data(), piece.out.size());
        }
        if (band.last) {
            // The zlib stream ends with the Adler-32 of all the filtered bytes, high byte first.
            uint8_t end[4];
            putBe32(end, uint32_t(adler));
            idat.add(end, 4);
        }
        return Status::success();
    });
}

} // namespace

Status writePng(const PngSink& sink, const PngFrame& frame,
                const std::function<void(int y0, int y1, void* dest)>& convert,
                const std::function<Status()>& stop, minihost::imaging::ThreadPool& pool) {
    const Layout l = layoutOf(frame, pool);
    sink(frame.head.data(), frame.head.size());
    IdatChunks idat(sink);
    // On failure the sink has already received the head and perhaps some chunks, so the caller
    // must discard them.
    Status deflated = deflateInPieces(frame, l, convert, stop, pool, idat);
    if (!deflated.ok()) {
        return deflated;
    }
    idat.finish();
    sink(frame.tail.data(), frame.tail.size());
    // Asked once more, so that a stop raised during the last band still fails the write, although
    // every byte has gone out.
    return stop();
}

} // namespace obs::imageio::detail

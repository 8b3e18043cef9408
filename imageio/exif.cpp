/*
 * Walks the directories of an Exif block and copies the text of the tags it has names for into the
 * metadata. The bytes come through a callback, so a block in memory and a TIFF file share one
 * walk; Reader adds the byte order and a budget for text. exifText reads the first directory and
 * then the one its pointer tag gives, while exifDirectoryText reads a single directory and follows
 * nothing. Damaged entries are skipped without an error, and what was already gathered stays.
 */
#include "exif.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace obs::imageio::detail {
namespace {

constexpr uint16_t kExifPointer = 0x8769;
constexpr uint16_t kAscii = 2, kUndefined = 7;
constexpr uint32_t kMaxEntries = 512;  // a directory longer than this is damaged
constexpr uint32_t kMaxText = 1 << 16; // in all, as much as a JPEG segment holds

struct Named {
    uint16_t tag;
    const char* name;
};

// By tag, in whichever directory it is: writers put Exif's tags in the first one too.
constexpr Named kNamed[] = {
    {0x010E, "ImageDescription"},
    {0x010F, "Make"},
    {0x0110, "Model"},
    {0x0131, "Software"},
    {0x0132, "DateTime"},
    {0x013B, "Artist"},
    {0x8298, "Copyright"},
    {0x9000, "Exif:ExifVersion"},
    {0x9003, "Exif:DateTimeOriginal"},
    {0x9004, "Exif:DateTimeDigitized"},
    {0x9010, "Exif:OffsetTime"},
    {0x9011, "Exif:OffsetTimeOriginal"},
    {0x9012, "Exif:OffsetTimeDigitized"},
    {0x9213, "Exif:ImageHistory"},
    {0x9290, "Exif:SubsecTime"},
    {0x9291, "Exif:SubsecTimeOriginal"},
    {0x9292, "Exif:SubsecTimeDigitized"},
    {0xA000, "Exif:FlashPixVersion"},
    {0xA004, "Exif:RelatedSoundFile"},
    {0xA420, "Exif:ImageUniqueID"},
    {0xA430, "Exif:CameraOwnerName"},
    {0xA431, "Exif:BodySerialNumber"},
    {0xA433, "Exif:LensMake"},
    {0xA434, "Exif:LensModel"},
    {0xA435, "Exif:LensSerialNumber"},
};

class Reader {
public:
    Reader(const ExifRead& read, bool little) : read_(read), little_(little) {}

    bool u16(uint64_t at, uint32_t& v) const {
        uint8_t b[2];
        if (!read_(at, 2, b)) {
            return false;
        }
        // The bytes 01 02 make 0x0201 in little order and 0x0102 in big order.
        v = little_ ? uint32_t(b[0] | b[1] << 8) : uint32_t(b[0] << 8 | b[1]);
        return true;
    }
    bool u32(uint64_t at, uint32_t& v) const {
        uint32_t lo = 0, hi = 0;
        // The half that comes first in the file is the low one in little order and the high one in
        // big order.
        if (!u16(at, little_ ? lo : hi) || !u16(at + 2, little_ ? hi : lo)) {
            return false;
        }
        v = lo | hi << 16;
        return true;
    }
    bool text(uint64_t at, uint32_t n, std::string& out) {
        // kept_ never passes kMaxText, so the subtraction cannot wrap. The budget is charged
        // before the read, so a failed read uses it up too and a damaged block cannot ask for
        // large buffers again and again.
        if (n > kMaxText - kept_) {
            return false;
        }
        kept_ += n;
        out.assign(n, '\0');
        if (!read_(at, n, out.data())) {
            return false;
        }
        // Text ends at its first NUL; a value with none keeps all n bytes.
        out.erase(std::find(out.begin(), out.end(), '\0'), out.end());
        return true;
    }

private:
    // A reference, so the callback has to outlive the Reader.
    const ExifRead& read_;
    bool little_;
    uint32_t kept_ = 0;
};

const char* nameOf(uint32_t tag) {
    for (const Named& n : kNamed) {
        if (n.tag == tag) {
            return n.name;
        }
    }
    return nullptr;
}

// One entry of 12 bytes at `e`: its text when it is a named one, and where the Exif
// directory is when it says.
void entry(Reader& r, uint64_t e, Metadata& m, uint32_t& exifAt) {
    uint32_t tag = 0, type = 0, n = 0, value = 0;
    if (!r.u16(e, tag) || !r.u16(e + 2, type) || !r.u32(e + 4, n) || !r.u32(e + 8, value)) {
        return;
    }
    if (tag == kExifPointer && n == 1) {
        exifAt = value;
        return;
    }
    const char* name = nameOf(tag);
    // A name already in the metadata is left alone, so the first directory wins over the Exif one.
    if (name == nullptr || (type != kAscii && type != kUndefined) || n == 0 || !carried(name) ||
        m.find(name) != nullptr) {
        return;
    }
    std::string text;
    // Up to 4 bytes are stored in the value field itself, so they are read at e + 8 as raw bytes;
    // longer text lies at the offset the field holds. "ab" with its NUL has n = 3 and is in place.
    if (r.text(n <= 4 ? e + 8 : value, n, text) && !text.empty()) {
        m.setText(name, std::move(text));
    }
}

uint32_t directory(Reader& r, uint64_t ifd, Metadata& m) {
    uint32_t count = 0, exifAt = 0;
    if (!r.u16(ifd, count) || count > kMaxEntries) {
        return 0;
    }
    // Entries follow the 2-byte count, 12 bytes each: entry 3 starts at ifd + 38.
    for (uint32_t i = 0; i < count; ++i) {
        entry(r, ifd + 2 + uint64_t(i) * 12, m, exifAt);
    }
    return exifAt;
}

} // namespace

void exifDirectoryText(const ExifRead& read, bool little, uint64_t ifd, Metadata& m) {
    Reader r(read, little);
    directory(r, ifd, m);
}

void exifText(const ExifRead& read, Metadata& m) {
    uint8_t head[4];
    if (!read(0, 4, head) ||
        !((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) {
        return;
    }
    Reader r(read, head[0] == 'I');
    uint32_t first = 0;
    if (!r.u32(4, first)) {
        return;
    }
    // A pointer back to the first directory is not followed, and the result of the second walk is
    // dropped, so looping offsets cannot keep the walk going.
    if (const uint32_t exif = directory(r, first, m); exif != 0 && exif != first) {
        directory(r, exif, m);
    }
}

void exifText(std::string_view block, Metadata& m) {
    // The length is given because a plain literal would end at its first NUL.
    if (block.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
        block.remove_prefix(6);
    }
    exifText(
        [&](uint64_t at, size_t size, void* into) {
            // Comparing with what is left after `at` avoids the sum at + size, which could wrap.
            if (at > block.size() || size > block.size() - at) {
                return false;
            }
            std::memcpy(into, block.data() + at, size);
            return true;
        },
        m);
}

} // namespace obs::imageio::detail

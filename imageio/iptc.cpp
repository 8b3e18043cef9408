/*
 * Walks two nested binary layouts and stores the text of the IPTC datasets it knows in a Metadata
 * under fixed names. photoshopText steps through the 8BIM resources and hands the IPTC one to
 * iptcText, which also takes bare records. Malformed input ends the walk without an error, and
 * what was stored before it stays.
 */
#include "iptc.h"

#include <cstdint>
#include <string>

namespace obs::imageio::detail {
namespace {

constexpr uint8_t kMarker = 0x1C, kApplication = 2;
constexpr uint16_t kIptcResource = 0x0404;

struct Named {
    uint8_t dataset;
    const char* name;
};

constexpr Named kNamed[] = {
    {5, "IPTC:ObjectName"},
    {40, "IPTC:Instructions"},
    {55, "IPTC:DateCreated"},
    {60, "IPTC:TimeCreated"},
    {65, "IPTC:OriginatingProgram"},
    {70, "IPTC:ProgramVersion"},
    {80, "IPTC:Creator"},
    {85, "IPTC:AuthorsPosition"},
    {90, "IPTC:City"},
    {92, "IPTC:Sublocation"},
    {95, "IPTC:State"},
    {100, "IPTC:CountryCode"},
    {101, "IPTC:Country"},
    {103, "IPTC:TransmissionReference"},
    {105, "IPTC:Headline"},
    {110, "IPTC:Provider"},
    {115, "IPTC:Source"},
    {116, "IPTC:CopyrightNotice"},
    {118, "IPTC:Contact"},
    {120, "IPTC:Caption"},
    {122, "IPTC:CaptionWriter"},
};

const char* nameOf(uint8_t dataset) {
    for (const Named& n : kNamed) {
        if (n.dataset == dataset) {
            return n.name;
        }
    }
    return nullptr;
}

uint32_t be(std::string_view s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        // Through uint8_t first: a plain char may be signed, and a byte from 0x80 up would spread
        // its sign over the higher bits.
        v = v << 8 | uint8_t(s[at + size_t(i)]);
    }
    return v;
}

} // namespace

void iptcText(std::string_view records, Metadata& m) {
    for (size_t at = 0; at + 5 <= records.size();) {
        if (uint8_t(records[at]) != kMarker) {
            return;
        }
        const uint8_t record = uint8_t(records[at + 1]), dataset = uint8_t(records[at + 2]);
        const uint32_t n = be(records, at + 3, 2);
        // The loop condition guarantees at + 5 <= size, so the subtraction cannot wrap.
        if (n & 0x8000 || n > records.size() - at - 5) {
            return; // an extended length, or past the end
        }
        const char* name = record == kApplication ? nameOf(dataset) : nullptr;
        // The first value wins: neither a repeated dataset nor a name the Metadata already has is
        // replaced.
        if (name != nullptr && n > 0 && m.find(name) == nullptr) {
            m.setText(name, std::string(records.substr(at + 5, n)));
        }
        at += 5 + n;
    }
}

void photoshopText(std::string_view block, Metadata& m) {
    static constexpr std::string_view kSignature("Photoshop 3.0\0", 14);
    if (block.substr(0, kSignature.size()) != kSignature) {
        return;
    }
    for (size_t at = kSignature.size(); at + 12 <= block.size();) {
        if (block.substr(at, 4) != "8BIM") {
            return;
        }
        const uint32_t id = be(block, at + 4, 2);
        // The length byte and the name together are rounded up to even: a length of 0 takes 2
        // bytes, 3 takes 4 and 4 takes 6.
        const size_t nameBytes = (size_t(uint8_t(block[at + 6])) + 2) & ~size_t(1); // padded even
        const size_t sizeAt = at + 6 + nameBytes;
        if (sizeAt + 4 > block.size()) {
            return;
        }
        const uint32_t size = be(block, sizeAt, 4);
        if (size > block.size() - sizeAt - 4) {
            return;
        }
        if (id == kIptcResource) {
            iptcText(block.substr(sizeAt + 4, size), m);
        }
        // The data is padded to even as well, so a size of 5 moves on by 6; a step past the end
        // fails the loop condition.
        at = sizeAt + 4 + ((size_t(size) + 1) & ~size_t(1));
    }
}

} // namespace obs::imageio::detail

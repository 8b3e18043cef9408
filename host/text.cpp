#include <stdio.h>
#include <string.h>

#include "host/dispatch.h"

namespace {

constexpr size_t kNameBytes = 32;
constexpr size_t kMessageBytes = 256;

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Copies the longest character-whole prefix of `text` that fits `size` bytes with its
// terminator.
void CopyCut(char* dest, size_t size, const char* text) {
    const size_t length = Utf8PrefixLength(text, size - 1);
    memcpy(dest, text, length);
    dest[length] = '\0';
}

} // namespace

size_t Utf8PrefixLength(const char* text, size_t limit) {
    size_t length = strnlen(text, limit + 1);
    if (length <= limit) {
        return length;
    }
    length = limit;
    // text[length] exists (the text is longer than the limit); step back off a split character.
    while (length > 0 && IsContinuationByte(text[length])) {
        --length;
    }
    return length;
}

bool FormatHasOnlyLongs(const char* format, int count) {
    int found = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        if (p[1] == '%') {
            ++p;
        } else if (p[1] == 'l' && p[2] == 'd') {
            ++found;
            p += 2;
        } else {
            return false;
        }
    }
    return found == count;
}

void CopyParamName(HostUtilities* utilities, char (&name)[32], const char* text) {
    char cut[kNameBytes];
    CopyCut(cut, sizeof cut, text != nullptr ? text : "");
    utilities->copyString(name, cut);
}

void FormatReturnMessage(HostUtilities* utilities, char (&dest)[256], const char* message) {
    if (FormatHasOnlyLongs(message, 0) && strnlen(message, kMessageBytes) < kMessageBytes) {
        utilities->formatString(dest, message);
        return;
    }
    char cut[kMessageBytes];
    CopyCut(cut, sizeof cut, message);
    utilities->formatString(dest, "%s", cut);
}

void FormatReturnMessage2(HostUtilities* utilities, char (&dest)[256], const char* format, long a,
                          long b) {
    char cut[kMessageBytes];
    if (!FormatHasOnlyLongs(format, 2)) {
        CopyCut(cut, sizeof cut, format);
        utilities->formatString(dest, "%s", cut);
        return;
    }
    // The format is known to consume exactly two longs, so formatting it here is safe; the
    // local result tells whether the host's result would fit.
    char formatted[2 * kMessageBytes];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = snprintf(formatted, sizeof formatted, format, a, b);
#pragma GCC diagnostic pop
    if (length >= 0 && static_cast<size_t>(length) < kMessageBytes) {
        utilities->formatString(dest, format, a, b);
        return;
    }
    CopyCut(cut, sizeof cut, length >= 0 ? formatted : format);
    utilities->formatString(dest, "%s", cut);
}

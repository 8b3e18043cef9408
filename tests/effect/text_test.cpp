#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/dispatch.h"

namespace {

// The limit counts bytes, not characters, and the result may fall below it: a three-byte character
// after one letter gives 1 for limits 2 and 3.
TEST(Utf8PrefixLength, NeverSplitsACharacter) {
    struct Case {
        const char* text;
        size_t limit, expected;
    } cases[] = {
        {"Opacity", 31, 7},           {"abcdef", 3, 3}, {"", 5, 0},
        {"ab\xC3\xA9", 3, 2},         // é would be cut in half
        {"ab\xC3\xA9", 4, 4},         // é fits
        {"a\xE2\x82\xAC", 2, 1},      // € (3 bytes) cut after its first byte
        {"a\xE2\x82\xAC", 3, 1},      // and after its second
        {"a\xF0\x9F\x98\x80z", 4, 1}, // a 4-byte character
        {"a\xF0\x9F\x98\x80z", 5, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, Utf8PrefixLength(c.text, c.limit)) << c.text << " " << c.limit;
    }
}

// The count must match exactly, so too few conversions fail just like too many. A doubled percent
// sign counts as none, a lone one at the end is refused, and so is %d, because the arguments are
// longs.
TEST(FormatHasOnlyLongs, AcceptsExactlyTheConversionsTheCallSupplies) {
    struct Case {
        const char* format;
        int count;
        bool ok;
    } cases[] = {
        {"Obscurandelle, v%ld.%ld", 2, true},
        {"v%ld", 2, false},
        {"v%ld.%ld.%ld", 2, false},
        {"v%ld.%s", 2, false},
        {"v%ld.%ld%n", 2, false},
        {"100%% v%ld.%ld", 2, true},
        {"Failed to acquire suite.", 0, true},
        {"Failed %s", 0, false},
        {"50%% off", 0, true},
        {"trailing %", 0, false},
        {"%d", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ok, FormatHasOnlyLongs(c.format, c.count)) << c.format;
    }
}

// A utilities table that formats and copies as a host would, to see what reaches the field.
char gLast[512];
// Bounded at 256 bytes, the size of the message buffers used below.
int32_t Format(char* dest, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(dest, 256, format, args);
    va_end(args);
    // Keeps the format itself, not the formatted result.
    std::strcpy(gLast, format);
    return 0;
}
// Has no bound of its own, so a name too long for its field would run into the guard bytes.
int32_t Copy(char* dest, const char* source) {
    std::strcpy(dest, source);
    return 0;
}

HostUtilities MakeUtilities() {
    HostUtilities u{};
    u.formatString = Format;
    u.copyString = Copy;
    return u;
}

TEST(SafeText, NamesAreCutAtACharacterBoundaryWithinTheField) {
    HostUtilities u = MakeUtilities();
    struct Field {
        char name[32];
        char guard[8];
    } field;
    std::memset(&field, 'G', sizeof field);
    // Of the 34 bytes at most 31 fit, and byte 31 is the first half of an accented letter, so the
    // cut moves back to 30.
    const std::string longName = std::string(30, 'x') + "\xC3\xA9\xC3\xA9"; // 34 bytes
    CopyParamName(&u, field.name, longName.c_str());
    EXPECT_EQ(std::string(30, 'x'), field.name);
    EXPECT_EQ(0, std::memcmp(field.guard, "GGGGGGGG", 8));
    CopyParamName(&u, field.name, "Softness");
    EXPECT_STREQ("Softness", field.name);
}

TEST(SafeText, MessagesWithConversionsGoInAsValues) {
    HostUtilities u = MakeUtilities();
    char dest[256];
    FormatReturnMessage(&u, dest, "Failed to acquire suite.");
    EXPECT_STREQ("Failed to acquire suite.", dest);
    EXPECT_STREQ("Failed to acquire suite.", gLast) << "a safe text is the format itself";
    // A text with conversions must not become the format, as no arguments go with it; it travels
    // as the value of %s and arrives unchanged.
    FormatReturnMessage(&u, dest, "Kaputt %s %n");
    EXPECT_STREQ("Kaputt %s %n", dest);
    EXPECT_STREQ("%s", gLast);
    const std::string huge(400, 'm');
    FormatReturnMessage(&u, dest, huge.c_str());
    EXPECT_EQ(std::string(255, 'm'), dest);
}

TEST(SafeText, AboutTextIsFormattedOnlyWithItsTwoLongs) {
    HostUtilities u = MakeUtilities();
    char dest[256];
    FormatReturnMessage2(&u, dest, "Obscurandelle, v%ld.%ld#{cr}", 1L, 1L);
    EXPECT_STREQ("Obscurandelle, v1.1#{cr}", dest);
    // One conversion too many means that the text is shown as it stands, with the version left
    // unfilled.
    FormatReturnMessage2(&u, dest, "v%ld.%ld %s", 1L, 1L);
    EXPECT_STREQ("v%ld.%ld %s", dest);
    // A translation that formats longer than the field is cut at a character boundary.
    const std::string longAbout = "v%ld.%ld " + std::string(250, 'a') + "\xE2\x82\xAC";
    FormatReturnMessage2(&u, dest, longAbout.c_str(), 1L, 1L);
    // The version takes 5 bytes and the letters 250, which fills the 255 exactly; the three-byte
    // character after them is dropped whole.
    EXPECT_EQ("v1.1 " + std::string(250, 'a'), dest);
}

} // namespace

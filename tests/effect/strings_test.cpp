/*
 * Checks the table of localized strings, its descriptor, the string lookup and the registration
 * entry. Table texts have the form key=default, so the tests split each at its first equals sign
 * and compare the two halves, the closing entry and the length limits. The lookup is tried with an
 * input that has no global data, where the host must not be asked at all. Registration runs
 * against a callback that stores its arguments in file-level variables, which each registration
 * test has to reset before use.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strings/string_table.h"

namespace {

// Builds the key expected for an id, padded to four digits: id 7 ends in 0007. The result takes 32
// characters plus the terminator, so the 40-byte buffer holds it.
std::string Key(int id) {
    char key[40];
    std::snprintf(key, sizeof key, "$$$/Vexo/Obscurandelle/LStr/%04d", id);
    return key;
}

TEST(StringTable, EntriesPairTheirKeyWithTheDefaultText) {
    // Indexed by string id. Slot 0 is null because the about text is long and has a test of its
    // own; for that id only the key is compared.
    const char* defaults[StrCount] = {
        nullptr,
        "Shadow Color",
        "Opacity",
        "Light Source",
        "Projection Distance",
        "Softness",
        "Render",
        "Regular|Glass Edge",
        "Color Influence",
        " ",
        "Shadow Only",
        " ",
        "Resize Layer",
        "Failed to acquire suite.",
        "Currently not used",
        "Color Influence",
        "Failed to release suite.",
    };
    for (int id = 0; id < StrCount; ++id) {
        const StringTableEntry& e = LocalizedStringTable[id];
        ASSERT_NE(nullptr, e.text) << id;
        const std::string text = e.text;
        const size_t eq = text.find('=');
        // Has to stop the test here: without an equals sign, eq + 1 would wrap round to 0 and the
        // whole text would be compared as if it were the default.
        ASSERT_NE(std::string::npos, eq) << id;
        EXPECT_EQ(Key(id), text.substr(0, eq));
        if (defaults[id] != nullptr) {
            EXPECT_EQ(defaults[id], text.substr(eq + 1)) << id;
        }
        EXPECT_EQ(0, e.reserved[0]);
        EXPECT_EQ(0, e.reserved[1]);
        EXPECT_EQ(0, e.reserved[2]);
    }
}

TEST(StringTable, EndsWithTheTerminatingEntry) {
    const StringTableEntry& end = LocalizedStringTable[StrCount];
    EXPECT_EQ(nullptr, end.text);
    // The -1 values set the closing entry apart from the ordinary ones, whose three reserved
    // fields are all 0.
    EXPECT_EQ(-1, end.reserved[0]);
    EXPECT_EQ(-1, end.reserved[1]);
    EXPECT_EQ(0, end.reserved[2]);
    // 17 strings, ids 0 to 16, plus the closing entry.
    EXPECT_EQ(18u, sizeof LocalizedStringTable / sizeof LocalizedStringTable[0]);
}

TEST(StringTable, DescriptorNamesTheTable) {
    EXPECT_STREQ("ZELM_Obscurandelle", LocalizedStringDescriptor.tableName);
    EXPECT_EQ(18u, LocalizedStringDescriptor.count);
    // The count is tied to the length of the table name, 18 characters. The table also has 18
    // entries, but this check would not follow if strings were added.
    EXPECT_EQ(std::strlen(LocalizedStringDescriptor.tableName), LocalizedStringDescriptor.count);
    EXPECT_EQ(LocalizedStringTable, LocalizedStringDescriptor.entries);
    EXPECT_EQ(0u, LocalizedStringDescriptor.reserved);
}

TEST(StringTable, AboutTextHoldsTheTwoLongsAndTheMarkup) {
    const std::string about = std::strchr(LocalizedStringTable[0].text, '=') + 1;
    EXPECT_EQ(0u, about.find("Obscurandelle, v%ld.%ld#{cr}#{cr}"));
    EXPECT_NE(std::string::npos, about.find("#{copy}"));
    EXPECT_NE(std::string::npos, about.find("{{*CopyYear*}}"));
    const std::string tail = "#{cr}#{cr}Casts a projected shadow.";
    // rfind landing exactly one tail length before the end means that the text ends with this
    // sentence.
    EXPECT_EQ(about.size() - tail.size(), about.rfind(tail));
    // The only conversions of the whole table.
    int percents = 0;
    for (int id = 0; id < StrCount; ++id) {
        for (const char* p = LocalizedStringTable[id].text; *p; ++p) {
            percents += *p == '%';
        }
    }
    // Both belong to the version number in the about text. Every other string has no percent sign,
    // so it can serve as a format without arguments.
    EXPECT_EQ(2, percents);
}

TEST(StringTable, DefaultsRespectTheFieldLimits) {
    const StringId names[] = {1, 2, 3, 4, 5, 6, 8, 9, 11};
    for (StringId id : names) {
        // The limits leave room for the terminator: 31 in a 32-byte name field, and 255 in a
        // 256-byte message for ids 13 and 16.
        EXPECT_LE(std::strlen(std::strchr(LocalizedStringTable[id].text, '=') + 1), 31u) << id;
    }
    for (StringId id : {13, 16}) {
        EXPECT_LE(std::strlen(std::strchr(LocalizedStringTable[id].text, '=') + 1), 255u) << id;
    }
}

TEST(FetchString, WithoutGlobalDataAsksNothing) {
    EffectInput in{};
    // Returns a real string rather than null, so the null expected below cannot have come from
    // this stub.
    in.interaction.getString = [](void*, int32_t, int32_t, int32_t) -> const char* {
        ADD_FAILURE() << "no string may be fetched before GlobalSetup";
        return "x";
    };
    EXPECT_EQ(nullptr, FetchString(&in, 1));
}

// The registration entry, driven through a callback that records what it is told.
struct Announcement {
    // The texts are copied into strings, so a record stays valid whatever happens to the caller's
    // pointers after the call. The defaulted comparison covers every field, ref included.
    void* ref;
    std::string nameKey, matchName, categoryKey, entryPoint;
    int32_t kind, major, minor, reserved;
    bool operator==(const Announcement&) const = default;
};

// The callback is a plain function and ref is itself under test, so records and answer have to
// live outside it.
std::vector<Announcement> gAnnounced;
int32_t gAnswer = 0;

int32_t RecordAnnouncement(void* ref, const char* nameKey, const char* matchName,
                           const char* categoryKey, const char* entryPoint, int32_t kind,
                           int32_t major, int32_t minor, int32_t reserved) {
    gAnnounced.push_back(
        {ref, nameKey, matchName, categoryKey, entryPoint, kind, major, minor, reserved});
    return gAnswer;
}

// Whatever the callback answers, 0, 1 or -1, must come back unchanged, and the effect is announced
// just once in each case.
TEST(Registration, AnnouncesOneEffectWithItsNineArguments) {
    for (int32_t answer : {0, 1, -1}) {
        gAnnounced.clear();
        gAnswer = answer;
        // Only its address matters: it shows that ref is passed through untouched.
        int marker = 0;
        EXPECT_EQ(answer, PluginDataEntryFunction(&marker, RecordAnnouncement));
        ASSERT_EQ(1u, gAnnounced.size()) << answer;
        const Announcement& a = gAnnounced[0];
        EXPECT_EQ(&marker, a.ref);
        EXPECT_EQ("$$$/Vexo/Effect/Name/Obscurandelle=Obscurandelle", a.nameKey);
        EXPECT_EQ("ZELM Obscurandelle", a.matchName);
        EXPECT_EQ("$$$/Vantor/FiltersAndEffects/Category/Perspective=Perspective", a.categoryKey);
        EXPECT_EQ("FilterMain", a.entryPoint);
        EXPECT_EQ(0x65464B54, a.kind);
        EXPECT_EQ(13, a.major);
        EXPECT_EQ(28, a.minor);
        EXPECT_EQ(0, a.reserved);
    }
}

TEST(Registration, TwoCallsAnnounceIdenticalArguments) {
    gAnnounced.clear();
    gAnswer = 0;
    PluginDataEntryFunction(nullptr, RecordAnnouncement);
    PluginDataEntryFunction(nullptr, RecordAnnouncement);
    ASSERT_EQ(2u, gAnnounced.size());
    EXPECT_EQ(gAnnounced[0], gAnnounced[1]);
}

} // namespace

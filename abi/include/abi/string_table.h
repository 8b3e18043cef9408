// The records through which registerStrings learns a localized string table.
#pragma once

#include <stdint.h>

// Entry texts have the key-with-default form: the key, "=", the default text.
struct StringTableEntry {
    const char* text;     // null in the terminating entry
    intptr_t reserved[3]; // the string service's; -1, -1, 0 in the terminating entry
};

struct StringTableDescriptor {
    const char* tableName;
    uintptr_t count; // entries, the terminating one included
    StringTableEntry* entries;
    uintptr_t reserved;
};

// A StringId: an entry's index in its table.
typedef int32_t StringId;

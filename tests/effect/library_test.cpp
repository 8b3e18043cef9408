// The built library as the operating system's loader sees it: what it exports and what runs
// when it is loaded.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Holds the whole file in memory and reads ELF structures in place. Pointers from find() and
// sections() lead into bytes, so they last only as long as this object. Offsets are used as the
// file gives them, which requires a well-formed 64-bit ELF file.
struct ElfFile {
    std::vector<char> bytes;

    explicit ElfFile(const char* path) {
        std::ifstream f(path, std::ios::binary);
        // The empty braces make the end-of-stream iterator. A file that cannot be opened leaves
        // bytes empty.
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    const Elf64_Ehdr& header() const { return *reinterpret_cast<const Elf64_Ehdr*>(bytes.data()); }
    const Elf64_Shdr* sections() const {
        return reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header().e_shoff);
    }
    std::string sectionName(const Elf64_Shdr& s) const {
        // A section stores its name as an offset into one string table, and e_shstrndx is the
        // index of that table's section.
        const Elf64_Shdr& names = sections()[header().e_shstrndx];
        return bytes.data() + names.sh_offset + s.sh_name;
    }
    const Elf64_Shdr* find(const std::string& name) const {
        for (int i = 0; i < header().e_shnum; ++i) {
            if (sectionName(sections()[i]) == name) {
                return &sections()[i];
            }
        }
        return nullptr;
    }
    // Names of the defined symbols of a symbol table, with their values.
    std::vector<std::pair<std::string, Elf64_Sym>> symbols(const std::string& table) const {
        std::vector<std::pair<std::string, Elf64_Sym>> out;
        const Elf64_Shdr* s = find(table);
        if (s == nullptr) {
            return out;
        }
        // For a symbol table, sh_link is the index of the section with its names.
        const Elf64_Shdr& strings = sections()[s->sh_link];
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(bytes.data() + s->sh_offset);
        for (size_t i = 0; i < s->sh_size / sizeof(Elf64_Sym); ++i) {
            // Undefined symbols are imports, which the library needs but does not provide.
            if (syms[i].st_shndx != SHN_UNDEF) {
                out.emplace_back(bytes.data() + strings.sh_offset + syms[i].st_name, syms[i]);
            }
        }
        return out;
    }
};

TEST(EffectLibrary, IsA64BitSharedObject) {
    ElfFile elf(OBS_EFFECT_LIBRARY);
    // The size comes first because header() reads bytes without checking that a header is there.
    ASSERT_GT(elf.bytes.size(), sizeof(Elf64_Ehdr));
    ASSERT_EQ(0, std::memcmp(elf.bytes.data(), ELFMAG, SELFMAG));
    EXPECT_EQ(ELFCLASS64, elf.header().e_ident[EI_CLASS]);
    EXPECT_EQ(ET_DYN, elf.header().e_type);
}

// Reads .dynsym, the table the dynamic loader resolves names from. Comparing whole sets makes an
// extra export fail just as a missing one does.
TEST(EffectLibrary, ExportsExactlyTheTwoEntryPoints) {
    ElfFile elf(OBS_EFFECT_LIBRARY);
    std::set<std::string> exported;
    for (const auto& [name, sym] : elf.symbols(".dynsym")) {
        const int bind = ELF64_ST_BIND(sym.st_info);
        if ((bind == STB_GLOBAL || bind == STB_WEAK) && !name.empty()) {
            exported.insert(name);
            EXPECT_EQ(STT_FUNC, ELF64_ST_TYPE(sym.st_info)) << name;
        }
    }
    EXPECT_EQ((std::set<std::string>{"FilterMain", "PluginDataEntryFunction"}), exported);
}

TEST(EffectLibrary, LoadingRunsNoCodeOfTheEffect) {
#ifdef OBS_SANITIZED
    GTEST_SKIP() << "sanitizer instrumentation adds constructors of its own";
#endif
    ElfFile elf(OBS_EFFECT_LIBRARY);
    // No thread-local storage, hence no per-thread set-up.
    EXPECT_EQ(nullptr, elf.find(".tbss"));
    EXPECT_EQ(nullptr, elf.find(".tdata"));
    // The only constructor allowed is the compiler runtime's own frame_dummy.
    const Elf64_Shdr* init = elf.find(".init_array");
    // Without this section there is no constructor list to check.
    if (init == nullptr) {
        return;
    }
    std::set<Elf64_Addr> allowed;
    for (const auto& [name, sym] : elf.symbols(".symtab")) {
        if (name == "frame_dummy") {
            allowed.insert(sym.st_value);
        }
        // GCC and Clang use this prefix for the function that runs a source file's static
        // initialisers, so finding it means a global needs code at load time.
        EXPECT_EQ(std::string::npos, name.find("_GLOBAL__sub_I")) << name;
    }
    // frame_dummy is a local symbol, found in .symtab but not in .dynsym. A stripped library would
    // leave the set empty and is reported here.
    ASSERT_FALSE(allowed.empty()) << "the library must keep its local symbols for this check";
    // Entries are compared as stored in the file, before relocation, with symbol values that are
    // likewise relative to the load base.
    const auto* entries = reinterpret_cast<const Elf64_Addr*>(elf.bytes.data() + init->sh_offset);
    for (size_t i = 0; i < init->sh_size / sizeof(Elf64_Addr); ++i) {
        EXPECT_TRUE(allowed.count(entries[i])) << "constructor at 0x" << std::hex << entries[i];
    }
}

} // namespace

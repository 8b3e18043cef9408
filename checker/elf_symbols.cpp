/*
 * Lists the names an ELF library offers to others by reading the file's bytes, without loading it
 * or running its code. It walks the section headers to a dynamic symbol table, follows that
 * table's link to its strings, and keeps the defined, visible symbols. Offsets and sizes come from
 * the file, so they are checked against its length before use. Failures are reported through the
 * error string, with an empty list.
 */
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "elf_symbols.h"

namespace obs::checker::detail {

namespace {

// Reads a record at `offset` when the whole of it lies inside the file.
template <class T> bool readAt(const std::vector<char>& bytes, uint64_t offset, T& out) {
    // Subtracting avoids the wrap that offset + sizeof(T) could suffer. With 100 bytes and offset
    // 90, 10 remain, too few for a 64-byte section header.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return false;
    }
    // Copying works at any alignment, which a cast pointer into the buffer would not.
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

} // namespace

// The error string is left untouched on success, so the caller should pass it in empty.
std::vector<std::string> exportedSymbols(const std::string& path, std::string& error) {
    std::vector<std::string> names;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path;
        return names;
    }
    const std::vector<char> bytes(std::istreambuf_iterator<char>(f), {});
    Elf64_Ehdr eh;
    if (!readAt(bytes, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64) {
        error = path + " is not a 64-bit ELF file";
        return names;
    }
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) {
        error = path + " has malformed section headers";
        return names;
    }
    bool found = false;
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        if (!readAt(bytes, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), sh)) {
            error = path + " is cut short in its section headers";
            return {};
        }
        if (sh.sh_type != SHT_DYNSYM) {
            continue;
        }
        found = true;
        Elf64_Shdr strings;
        // The order matters: the link is checked and the header read before the header's fields
        // are used.
        if (sh.sh_link >= eh.e_shnum ||
            !readAt(bytes, eh.e_shoff + uint64_t(sh.sh_link) * sizeof(Elf64_Shdr), strings) ||
            strings.sh_offset > bytes.size() ||
            bytes.size() - strings.sh_offset < strings.sh_size) {
            error = path + " has a malformed dynamic string table";
            return {};
        }
        const uint64_t count =
            sh.sh_entsize == sizeof(Elf64_Sym) ? sh.sh_size / sizeof(Elf64_Sym) : 0;
        // Entry 0 is the reserved null symbol. A 72-byte table of 24-byte entries has count 3 and
        // yields symbols 1 and 2.
        for (uint64_t k = 1; k < count; ++k) {
            Elf64_Sym sym;
            if (!readAt(bytes, sh.sh_offset + k * sizeof(Elf64_Sym), sym)) {
                error = path + " is cut short in its dynamic symbols";
                return {};
            }
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            const unsigned type = ELF64_ST_TYPE(sym.st_info);
            // Undefined symbols are imports; local and hidden ones cannot be linked against from
            // outside.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
                ELF64_ST_VISIBILITY(sym.st_other) == STV_HIDDEN ||
                (type != STT_FUNC && type != STT_OBJECT && type != STT_GNU_IFUNC &&
                 type != STT_NOTYPE && type != STT_TLS && type != STT_COMMON)) {
                continue;
            }
            if (sym.st_name >= strings.sh_size) {
                error = path + " names a symbol outside its string table";
                return {};
            }
            const char* start = bytes.data() + strings.sh_offset + sym.st_name;
            const size_t room = size_t(strings.sh_size - sym.st_name);
            // The length is capped at the table's end in case the terminator is missing: size 10
            // and name offset 7 leave at most 3 characters.
            names.emplace_back(start, strnlen(start, room));
        }
    }
    if (!found) {
        error = path + " has no dynamic symbol table";
    }
    return names;
}

} // namespace obs::checker::detail

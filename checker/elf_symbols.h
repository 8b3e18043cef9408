// What a shared object exports, read from its file rather than from the loader.
#pragma once

#include <string>
#include <vector>

namespace obs::checker::detail {

// Defined dynamic symbols (functions and objects) of an ELF shared object, read from its file.
// An empty result with `error` set when the file is not a well-formed 64-bit ELF object.
std::vector<std::string> exportedSymbols(const std::string& path, std::string& error);

} // namespace obs::checker::detail

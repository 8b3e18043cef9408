/*
 * Builds one-line error statuses and explains why a path cannot be used. The path checks ask the
 * file system for the kind of file and open nothing; their failures go through the same flattening
 * of newlines as the others.
 */
#include "failures.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace obs::imageio::detail {

// The end is trimmed first, so a final newline does not turn into a separator: "a\nb\n" gives "a;
// b". Text of nothing but newlines and spaces becomes "unknown error".
std::string oneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    size_t at = 0;
    while ((at = text.find('\n', at)) != std::string::npos) {
        text.replace(at, 1, "; ");
    }
    return text.empty() ? std::string("unknown error") : text;
}

minihost::Status fail(ErrorKind kind, std::string message) {
    return minihost::Status::error(int32_t(kind), oneLine(std::move(message)));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast matters: std::tolower is undefined for a negative value other than EOF, which a
        // plain char above 127 may be.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string whyNotLoaded(const std::string& path, std::string account) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) {
        return "no such file";
    }
    if (fs::is_directory(status)) {
        return "it is a folder";
    }
    if (fs::is_regular_file(status) && fs::file_size(path, ec) == 0 && !ec) {
        return "the file is empty";
    }
    if (const size_t at = account.find("failed. "); at != std::string::npos) {
        // The marker is 8 characters long, so "x failed. bad line" leaves "bad line"; an account
        // without it is kept whole.
        account.erase(0, at + 8);
    }
    return account.empty() ? std::string("OpenColorIO refused it") : account;
}

minihost::Status regularFile(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Symbolic links are followed: a link to a regular file passes, and a dangling one counts as
    // missing.
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) {
        return fail(ErrorKind::Missing, path + ": no such file");
    }
    if (fs::is_directory(status)) {
        return fail(ErrorKind::Unreadable, path + ": is a folder, not an image");
    }
    // A device or a pipe may never end (/dev/zero) or be read only once; nothing is read.
    if (!fs::is_regular_file(status)) {
        return fail(ErrorKind::Unreadable, path + ": is not a regular file, not an image");
    }
    return minihost::Status::success();
}

} // namespace obs::imageio::detail

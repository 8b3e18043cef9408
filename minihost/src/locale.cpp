/*
 * Reads translation files of key=text lines into a table and looks texts up by key. Locale::load
 * reads the file up to a size cap and passes the bytes to Locale::parse, which checks them line by
 * line, sorts the entries by key and refuses duplicates. Locale::find depends on that order for
 * its binary search.
 */
#include <algorithm>
#include <fstream>

#include "minihost/host.h"

namespace obs::minihost {

namespace {

// Decodes each sequence to its code point, since correct byte patterns alone do not make valid
// UTF-8. E2 82 AC yields 0x20AC and passes; C0 80 has the right shape but yields 0, below the
// two-byte minimum of 0x80, and fails.
bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) {
                return false;
            }
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

} // namespace

// Splits at the first '=', so 'a=b=c' gives 'a' and 'b=c'. Either half may be empty, and blanks
// are kept.
std::optional<std::pair<std::string, std::string>> splitKeyText(std::string_view text) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

Result<Locale> Locale::parse(std::string_view text, std::string_view sourceName) {
    auto fail = [&](size_t line, const std::string& why) {
        return Status::error(ErrBadCallbackParam,
                             std::string(sourceName) + ":" + std::to_string(line) + ": " + why);
    };
    if (text.size() > kMaxFileBytes) {
        return Status::error(ErrBadCallbackParam, std::string(sourceName) + ": over " +
                                                      std::to_string(kMaxFileBytes) + " bytes");
    }
    Locale locale;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // A byte order mark would otherwise become part of the first key.
        if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF")) {
            line.remove_prefix(3);
        }
        if (line.size() > kMaxLineBytes) {
            return fail(lineNo, "line over " + std::to_string(kMaxLineBytes) + " bytes");
        }
        // The blank test comes first, so front() is not reached on an empty line. '#' starts a
        // comment only in the first column.
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') {
            continue;
        }
        if (!validUtf8(line)) {
            return fail(lineNo, "not UTF-8");
        }
        auto kv = splitKeyText(line);
        if (!kv) {
            return fail(lineNo, "no '=' between key and text");
        }
        if (kv->first.empty()) {
            return fail(lineNo, "empty key");
        }
        locale.entries_.push_back(std::move(*kv));
    }
    // Sorting puts equal keys side by side, so comparing neighbours finds every duplicate. Line
    // numbers are lost by then, and the message names the key instead.
    std::stable_sort(locale.entries_.begin(), locale.entries_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < locale.entries_.size(); ++i) {
        if (locale.entries_[i].first == locale.entries_[i - 1].first) {
            return Status::error(ErrBadCallbackParam, std::string(sourceName) + ": key " +
                                                          locale.entries_[i].first +
                                                          " appears twice");
        }
    }
    return locale;
}

Result<Locale> Locale::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Status::error(ErrBadCallbackParam, path + ": cannot be opened");
    }
    std::string text;
    // One byte beyond the limit is requested, so an oversized file reaches parse with too many
    // bytes and is refused instead of being cut short.
    text.resize(kMaxFileBytes + 1);
    file.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(file.gcount()));
    // A file shorter than the buffer sets eofbit and failbit, which is normal here; badbit is what
    // tells of a read error.
    if (file.bad()) {
        return Status::error(ErrBadCallbackParam, path + ": cannot be read");
    }
    return parse(text, path);
}

// The returned pointer refers into entries_, so it is valid only while this Locale exists
// unchanged.
const std::string* Locale::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    if (it == entries_.end() || it->first != key) {
        return nullptr;
    }
    return &it->second;
}

} // namespace obs::minihost

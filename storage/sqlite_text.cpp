/*
 * Converts wide text to and from the UTF-16 that the SQLite *16 calls take, opens a database file
 * after mapping its Windows path to a host path, and escapes text for LIKE patterns.
 */
#include "storage/sqlite_text.h"

#include <sqlite3.h>

#include <cwchar>

#include "platform/machine.h"
#include "platform/utf.h"
#include "storage/fault_vfs.h"

namespace storage {

std::u16string ToUtf16(std::wstring_view text) {
    std::u16string out;
    platform::AppendUtf16(text, out);
    return out;
}

std::wstring FromUtf16(const void* units, int byteCount) {
    if (units == nullptr) {
        return {};
    }
    const auto* p = static_cast<const char16_t*>(units);
    std::size_t n = 0;
    // A negative count sets the limit to the largest size_t, so only the zero unit stops the scan;
    // an odd count drops its last byte, e.g. 7 bytes give at most 3 units.
    const std::size_t limit =
        byteCount < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(byteCount) / 2;
    while (n < limit && p[n] != 0) {
        ++n;
    }
    return platform::Utf16ToWide(std::u16string_view(p, n));
}

int OpenDatabaseFile(const wchar_t* path, sqlite3** db) {
    *db = nullptr;
    InstallStorageFaultSeam();
    // Null, "" and ":memory:" are SQLite's own names and skip the host mapping.
    if (path == nullptr || path[0] == L'\0' || std::wcscmp(path, L":memory:") == 0) {
        const std::u16string name = ToUtf16(path == nullptr ? L"" : path);
        return sqlite3_open16(name.c_str(), db);
    }
    std::string host;
    if (!platform::ToHostPath(path, host)) {
        return SQLITE_CANTOPEN;
    }
    // sqlite3_open16 (not sqlite3_open) so a new file gets the same UTF-16 encoding.
    const std::u16string name = ToUtf16(platform::Utf8ToWide(host));
    return sqlite3_open16(name.c_str(), db);
}

std::wstring LikeLiteral(std::wstring_view text) {
    std::wstring pattern;
    pattern.reserve(text.size());
    for (const wchar_t c : text) {
        if (c == L'%' || c == L'_' || c == L'\\') {
            pattern += L'\\';
        }
        pattern += c;
    }
    return pattern;
}

}  // namespace storage

// Text and file helpers shared by the storage layer's SQLite calls: wide text (one code
// point per wchar_t) to and from the UTF-16 that the SQLite *16 calls take, and opening a
// database file by its Windows path. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/utf.h"

struct sqlite3;

namespace storage {

// Appends the UTF-16 form of `text` to `out` (no terminator): the platform's one encoder.
using platform::AppendUtf16;

// UTF-16 form of `text`, zero-terminated by std::u16string.
std::u16string ToUtf16(std::wstring_view text);

// Wide text of the UTF-16 units at `units`, stopping at the first zero unit or after
// `byteCount` bytes (a negative count reads up to the zero unit). Null gives "".
std::wstring FromUtf16(const void* units, int byteCount = -1);

// sqlite3_open16 of a Windows path ("C:\data\Software.dat"), mapped to the host file
// through the machine's drives; ":memory:" and "" (a temporary database) pass unchanged.
// Returns SQLite's result code; SQLITE_CANTOPEN when the path does not map. `*db` is set
// as sqlite3_open16 sets it (also on failure, when SQLite made a handle).
int OpenDatabaseFile(const wchar_t* path, sqlite3** db);

// `text` as a LIKE pattern that matches it literally under ESCAPE '\\': '%', '_' and the
// escape character itself get a '\\' in front.
std::wstring LikeLiteral(std::wstring_view text);

}  // namespace storage

// Text utilities of the download manager: private "galdren://" links, the multibyte
// conversion that falls back to UTF-8, and the trailing separator of folder paths.
// Stateless, any thread.
#pragma once

#include <string>

#include "platform/types.h"

namespace download {

// True for a text longer than "galdren://" that starts with it, case ignored.
bool IsGaldrenPrivateUrl(const wchar_t* text);
// The URL a private link holds. The base64 body may have lost its "=" padding or carry
// trailing "\" or "/" characters. False (url untouched) when no URL comes out.
bool DecodeGaldrenPrivateUrl(const wchar_t* text, std::wstring& url);
// The URL a private link holds, or the text as given.
std::wstring PrivateLinkTarget(const wchar_t* text);
// Converts `count` bytes (-1: up to and with the terminator) with the ANSI code page, or as
// UTF-8 when that code page has no mapping, into `buffer` of `bufferLength` characters,
// terminated. The buffer, or null for no input, a count below -1, no room or no character
// converted.
wchar_t* MultiByteToWideString(const char* bytes, int count, wchar_t* buffer, int bufferLength);
// Removes every trailing "\"; with `keepOne`, a non-empty path then gets exactly one.
void NormalizeTrailingBackslash(std::wstring& path, bool keepOne);
// A folder in one spelling: made full ("." and ".." resolved), '/' read as '\', a run of
// separators as one (a "\\server" start keeps its two), ending in one "\"; so that the store
// can compare two tasks' files by their text. An empty folder stays empty.
std::wstring OneFolderSpelling(const std::wstring& folder);

}  // namespace download

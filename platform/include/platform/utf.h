// Conversions between wchar_t text (one code point per unit) and the UTF-16 and UTF-8 forms
// that leave the process. Invalid input becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

std::u16string WideToUtf16(std::wstring_view text);
// Appends the UTF-16 form of `text` to `out`: the one UTF-32 to UTF-16 encoder of the system.
// Lone surrogates pass through as the unit they are; values above U+10FFFF become U+FFFD.
void AppendUtf16(std::wstring_view text, std::u16string& out);
std::wstring Utf16ToWide(std::u16string_view text);
// Little-endian UTF-16 bytes (no terminator, no BOM).
std::string WideToUtf16Bytes(std::wstring_view text);
std::wstring Utf16BytesToWide(const void* bytes, std::size_t byteCount);
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);
// Whether `text` is well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF):
// what a caller checks before a conversion that must not change the text.
bool IsUtf8(std::string_view text);
// Number of UTF-16 units the text needs.
std::size_t Utf16Length(std::wstring_view text);

}  // namespace platform

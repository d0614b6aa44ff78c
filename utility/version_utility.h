// Fixed file versions of executables and libraries, and comparison of version texts (the
// dotted comparison of any length in `dotted_version.h`, included here).
#pragma once

#include <cstdint>
#include <string>

#include "utility/dotted_version.h"

namespace zu::win32::version_utility {

// The four 16-bit parts of the file's fixed version, most significant first. False when the
// file has no version resource; false with last error 20100001 for an empty path.
bool get_file_version_numbers(const wchar_t* path, std::uint16_t& major, std::uint16_t& minor,
                              std::uint16_t& build, std::uint16_t& revision);
// "major<sep>minor<sep>build<sep>revision"; empty when the file has none.
std::wstring get_file_version(const wchar_t* path, wchar_t separator);
// Four-part versions: both texts must hold exactly four numbers (any separators, which need not
// match); result 1, 0 or -1. False when either text is empty (last error 20100001) or does not
// hold four numbers.
bool compare_version(const wchar_t* a, const wchar_t* b, int& result);

}  // namespace zu::win32::version_utility

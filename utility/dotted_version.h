// Comparison of dotted version texts, as the catalogue and the detection rules write them. Needs
// nothing beyond the platform layer, so the detection library compiles it in. Any thread.
#pragma once

#include <string>

namespace zu::win32::version_utility {

// Dotted versions of any length: compared part by part as integers (each part read as _wtoi
// reads it: leading blanks, a sign, digits up to the first other character, saturating at the
// 32-bit limits), 1, 0 or -1. An empty text is lowest; a text without a "." or with another
// number of parts than the other compares as lower (-1) in both orders.
int compare_dotted_version(const std::wstring& first, const std::wstring& second);

}  // namespace zu::win32::version_utility

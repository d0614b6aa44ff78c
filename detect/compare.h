// Version and text comparisons shared by the detection expressions and the uninstall-entry
// matcher. Plain functions, any thread.
#pragma once

#include <string>

#include "vestibar_api.h"

extern "C" {
// Dotted version comparison: -1, 0 or 1; utility's dotted comparison, with equal texts
// without a dot comparing as equal.
VESTIBAR_API int CompareVersion(const std::wstring& left, const std::wstring& right);
// 1 when the texts are equal ignoring the case of A to Z, else 0.
VESTIBAR_API int CompareStringEqual(const std::wstring& left, const std::wstring& right);
// 1 when text contains part ignoring the case of A to Z, else 0.
VESTIBAR_API int CompareStringContain(std::wstring text, std::wstring part);
// The negation of CompareStringContain.
VESTIBAR_API int CompareStringNoContain(std::wstring text, std::wstring part);
}

namespace vestibar {

// Every '*'-separated piece of pattern occurs in value; with ordered set each search starts
// after the previous piece's match. Case-sensitive. A pattern without pieces holds.
int MultiContain(const std::wstring& value, const std::wstring& pattern, bool ordered);

// Case folding of the default C locale: only A to Z change.
wchar_t AsciiLower(wchar_t c);
bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b);

}  // namespace vestibar

/*
 * Text and version comparisons for detection rules. AsciiLower folds only A to Z and backs
 * EqualsIgnoreCase and the case-insensitive C functions. MultiContain matches '*'-separated
 * pieces, and CompareVersion defers to the dotted-version utility. The exported string functions
 * answer 1 or 0, and they cut their inputs at the first NUL character before comparing.
 */
#include "compare.h"

#include <string_view>
#include <utility>

#include "utility/dotted_version.h"

namespace vestibar {

wchar_t AsciiLower(wchar_t c) {
    // Adding 32 moves 'A' (65) to 'a' (97); characters outside A to Z, including non-ASCII
    // letters, pass unchanged.
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

namespace {

std::wstring Lowered(std::wstring text) {
    for (auto& c : text) {
        c = AsciiLower(c);
    }
    return text;
}

}  // namespace

int MultiContain(const std::wstring& value, const std::wstring& pattern, bool ordered) {
    std::size_t from = 0;
    std::size_t start = 0;
    // The loop runs once more for the piece after the last '*': star then becomes pattern.size()
    // and start passes the end. Empty pieces from "**" or from a '*' at either edge are skipped.
    // Example, value "ba" and pattern "a*b": ordered, "a" is found at 1, then "b" is sought from 2
    // and is missing, giving 0; unordered, "b" is found at 0, giving 1.
    while (start <= pattern.size()) {
        std::size_t star = pattern.find(L'*', start);
        if (star == std::wstring::npos) {
            star = pattern.size();
        }
        if (star > start) {
            const std::wstring piece = pattern.substr(start, star - start);
            const std::size_t found = value.find(piece, ordered ? from : 0);
            if (found == std::wstring::npos) {
                return 0;
            }
            from = found + piece.size();
        }
        start = star + 1;
    }
    return 1;
}

}  // namespace vestibar

int CompareVersion(const std::wstring& left, const std::wstring& right) {
    // The one rule the detection rules add: a version without a dot equals the same text.
    if (left.find(L'.') == std::wstring::npos && left == right) {
        return 0;
    }
    return zu::win32::version_utility::compare_dotted_version(left, right);
}

int CompareStringEqual(const std::wstring& left, const std::wstring& right) {
    // The C runtime's comparison stops at the first terminator.
    const std::wstring_view a(left.c_str());
    const std::wstring_view b(right.c_str());
    if (a.size() != b.size()) {
        return 0;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (vestibar::AsciiLower(a[i]) != vestibar::AsciiLower(b[i])) {
            return 0;
        }
    }
    return 1;
}

int CompareStringContain(std::wstring text, std::wstring part) {
    const std::wstring lowText = vestibar::Lowered(std::wstring(text.c_str()));
    const std::wstring lowPart = vestibar::Lowered(std::wstring(part.c_str()));
    // An empty part, or one cut to empty by a leading NUL, is found in any text and gives 1.
    return lowText.find(lowPart) != std::wstring::npos ? 1 : 0;
}

int CompareStringNoContain(std::wstring text, std::wstring part) {
    return CompareStringContain(std::move(text), std::move(part)) == 1 ? 0 : 1;
}

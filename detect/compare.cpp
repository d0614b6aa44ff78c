#include "compare.h"

#include <cwchar>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace vestibar {

wchar_t AsciiLower(wchar_t c) {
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

bool IsSpace(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

// Reads like the C runtime's wide integer conversions, saturating at the type's limits.
template <typename T>
T ReadInteger(const wchar_t* text) {
    if (text == nullptr) {
        return 0;
    }
    while (IsSpace(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == L'+' || *text == L'-') {
        negative = *text == L'-';
        ++text;
    }
    // Accumulate as a negative number so that the minimum is reachable.
    constexpr T kMin = std::numeric_limits<T>::min();
    constexpr T kMax = std::numeric_limits<T>::max();
    T result = 0;
    bool overflow = false;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        const T digit = static_cast<T>(*text - L'0');
        if (overflow) {
            continue;
        }
        if (result < (kMin + digit) / 10) {
            overflow = true;
            continue;
        }
        result = static_cast<T>(result * 10 - digit);
    }
    if (overflow) {
        return negative ? kMin : kMax;
    }
    if (negative) {
        return result;
    }
    return result == kMin ? kMax : static_cast<T>(-result);
}

// Cuts at every '.'; a text without any '.' gives no parts at all.
std::vector<int> VersionParts(const std::wstring& text) {
    std::vector<int> parts;
    if (text.find(L'.') == std::wstring::npos) {
        return parts;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find(L'.', start);
        const std::wstring part =
            text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
        parts.push_back(ReadInt32(part.c_str()));
        if (dot == std::wstring::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

std::wstring Lowered(std::wstring text) {
    for (auto& c : text) {
        c = AsciiLower(c);
    }
    return text;
}

}  // namespace

int ReadInt32(const wchar_t* text) {
    return ReadInteger<int>(text);
}
long long ReadInt64(const wchar_t* text) {
    return ReadInteger<long long>(text);
}

int MultiContain(const std::wstring& value, const std::wstring& pattern, bool ordered) {
    std::size_t from = 0;
    std::size_t start = 0;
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
    if (left.empty()) {
        return right.empty() ? 0 : -1;
    }
    if (right.empty()) {
        return 1;
    }
    if (left.find(L'.') == std::wstring::npos && left == right) {
        return 0;
    }
    const std::vector<int> a = vestibar::VersionParts(left);
    const std::vector<int> b = vestibar::VersionParts(right);
    if (a.empty() || b.empty() || a.size() != b.size()) {
        return -1;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return a[i] > b[i] ? 1 : -1;
        }
    }
    return 0;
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
    return lowText.find(lowPart) != std::wstring::npos ? 1 : 0;
}

int CompareStringNoContain(std::wstring text, std::wstring part) {
    return CompareStringContain(std::move(text), std::move(part)) == 1 ? 0 : 1;
}

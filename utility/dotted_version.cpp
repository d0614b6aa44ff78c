/*
 * Splits two dotted version texts into integer parts and compares them part by part. Empty texts
 * are ordered before anything else, and texts that cannot be paired part for part compare as lower
 * in either order.
 */
#include "utility/dotted_version.h"

#include <vector>

#include "platform/win32.h"

namespace zu::win32::version_utility {
namespace {

// Cuts at every '.'; a text without any '.' gives no parts at all.
std::vector<int> dotted_parts(const std::wstring& text) {
    std::vector<int> parts;
    // A text without a dot, such as "7", gives no parts at all, which compare_dotted_version
    // treats as lower.
    if (text.find(L'.') == std::wstring::npos) {
        return parts;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find(L'.', start);
        const std::wstring piece =
            text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
        // _wtoi gives 0 for an empty piece, so "1..2" reads as the parts 1, 0 and 2.
        parts.push_back(_wtoi(piece.c_str()));
        if (dot == std::wstring::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

}  // namespace

int compare_dotted_version(const std::wstring& first, const std::wstring& second) {
    if (first.empty()) {
        return second.empty() ? 0 : -1;
    }
    if (second.empty()) {
        return 1;
    }
    const std::vector<int> a = dotted_parts(first);
    const std::vector<int> b = dotted_parts(second);
    // Example: "1.2" and "1.2.0" have 2 and 3 parts, so both compare_dotted_version("1.2",
    // "1.2.0") and the swapped call return -1.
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

}  // namespace zu::win32::version_utility

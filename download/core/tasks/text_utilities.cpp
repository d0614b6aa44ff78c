#include "download/core/tasks/text_utilities.h"

#include <cwctype>
#include <vector>

#include "download/core/base/content_id.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "utility/url.h"

#ifndef MB_PRECOMPOSED
#define MB_PRECOMPOSED 0x00000001
#endif

namespace download {

namespace {

constexpr wchar_t kPrefix[] = L"galdren://";
// Must equal the character count of kPrefix without its terminator, since both the prefix check
// and the body cut rely on it.
constexpr std::size_t kPrefixLength = 10;

// Replaces every `from` (case ignored) by `to`, left to right.
std::wstring ReplaceAll(const std::wstring& text, const std::wstring& from, wchar_t to) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        // A match needs the whole of `from` to fit in the rest of the text; near the end,
        // characters are copied one by one. Example: "a%2b" with "%2B" gives "a+".
        bool match = i + from.size() <= text.size();
        for (std::size_t k = 0; match && k < from.size(); ++k) {
            match = std::towupper(text[i + k]) == std::towupper(from[k]);
        }
        if (match) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

bool IsGaldrenPrivateUrl(const wchar_t* text) {
    if (text == nullptr) {
        return false;
    }
    const std::wstring value(text);
    // Equal length is refused too, so a text that is only the prefix, with no body, is not a
    // private link.
    if (value.size() <= kPrefixLength) {
        return false;
    }
    for (std::size_t i = 0; i < kPrefixLength; ++i) {
        if (static_cast<wchar_t>(std::towlower(value[i])) != kPrefix[i]) {
            return false;
        }
    }
    return true;
}

bool DecodeGaldrenPrivateUrl(const wchar_t* text, std::wstring& url) {
    if (!IsGaldrenPrivateUrl(text)) {
        return false;
    }
    std::wstring body = std::wstring(text).substr(kPrefixLength);
    // Backslashes are stripped before slashes, so "abc/\" loses both, while "abc\/" keeps its
    // backslash.
    while (!body.empty() && body.back() == L'\\') {
        body.pop_back();
    }
    while (!body.empty() && body.back() == L'/') {
        body.pop_back();
    }
    // The escaped base64 characters are turned back before the padding step, so an escaped "="
    // counts as padding below.
    body = ReplaceAll(ReplaceAll(ReplaceAll(body, L"%2B", L'+'), L"%3D", L'='), L"%2F", L'/');
    // Whatever padding the body kept or lost, it is padded again to whole base64 groups.
    if (const std::size_t equals = body.find(L'='); equals != std::wstring::npos) {
        // Everything from the first "=" on is dropped, then the body is padded again. Example: a
        // 6-character body gets "==" and becomes 8 characters; "AAAAAAAA=" is cut to 8 and gets
        // none.
        body.resize(equals);
    }
    if (body.size() % 4 != 0) {
        body.append(4 - body.size() % 4, L'=');
    }
    // The prefix is put back because ParseGaldrenUrl is given a whole link; an empty byte result
    // counts as failure.
    const std::string bytes = ParseGaldrenUrl((kPrefix + body).c_str());
    if (bytes.empty()) {
        return false;
    }
    // One place more than there are bytes: these code pages never give more wide characters than
    // input bytes, and MultiByteToWideString keeps its last place for the terminator.
    std::vector<wchar_t> buffer(bytes.size() + 1);
    if (MultiByteToWideString(bytes.data(), static_cast<int>(bytes.size()), buffer.data(),
                              static_cast<int>(buffer.size())) == nullptr) {
        return false;
    }
    url.assign(buffer.data());
    return true;
}

std::wstring PrivateLinkTarget(const wchar_t* text) {
    std::wstring decoded;
    if (IsGaldrenPrivateUrl(text) && DecodeGaldrenPrivateUrl(text, decoded)) {
        return decoded;
    }
    // Any text that is not a private link, or fails to decode, comes back as given.
    return text;
}

wchar_t* MultiByteToWideString(const char* bytes, int count, wchar_t* buffer, int bufferLength) {
    // A count of -1 means a terminated input; zero, or anything below -1, is refused before any
    // conversion.
    if (bytes == nullptr || count == 0 || count < -1 || buffer == nullptr || bufferLength < 1) {
        return nullptr;
    }
    // One place is kept for the terminator.
    const int room = bufferLength - 1;
    int converted =
        room > 0 ? MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes, count, buffer, room) : 0;
    // UTF-8 is tried only when the ANSI pass reported input it could not translate. A result that
    // did not fit in `room` also returns 0, but it is not retried, so the function gives null.
    if (converted == 0 && room > 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION) {
        converted = MultiByteToWideChar(CP_UTF8, 0, bytes, count, buffer, room);
    }
    // The terminator is written even when nothing converted, so on failure the buffer holds an
    // empty string. With count -1, the converted count includes the input's own terminator.
    buffer[converted] = L'\0';
    return converted > 0 ? buffer : nullptr;
}

void NormalizeTrailingBackslash(std::wstring& path, bool keepOne) {
    if (path.empty()) {
        return;
    }
    // Example: "C:\a\\\" becomes "C:\a", and with keepOne "C:\a\". A path of only backslashes
    // empties and, with keepOne, becomes "\".
    while (!path.empty() && path.back() == L'\\') {
        path.pop_back();
    }
    if (keepOne) {
        path += L'\\';
    }
}

std::wstring OneFolderSpelling(const std::wstring& given) {
    if (given.empty()) {
        return given;
    }
    // The file layer opens "\\?\" and "\\.\" paths as the path after the prefix ("\\?\UNC\"
    // as "\\").
    std::wstring folder = given;
    for (const std::wstring_view prefix :
         {std::wstring_view(L"\\\\?\\"), std::wstring_view(L"\\\\.\\")}) {
        if (folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0) {
            folder.erase(0, prefix.size());
            // "UNC" is replaced by one backslash in front of the one already there:
            // "\\?\UNC\srv\share" becomes "\\srv\share".
            if (_wcsnicmp(folder.c_str(), L"UNC\\", 4) == 0) {
                folder.replace(0, 3, L"\\");
            }
            break;
        }
    }
    std::wstring full(MAX_PATH, L'\0');
    DWORD length =
        GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // When the buffer is too small, GetFullPathNameW returns the size it needs, terminator
    // included; the buffer grows to that size and the call runs once more.
    if (length >= full.size()) {
        full.resize(length);
        length =
            GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    // When no full name comes out, the prefix-stripped text is kept with one trailing backslash,
    // without the '/' and run handling below.
    if (length == 0 || length >= full.size()) {
        std::wstring kept = folder;
        NormalizeTrailingBackslash(kept, true);
        return kept;
    }
    full.resize(length);
    std::wstring out;
    out.reserve(full.size());
    for (const wchar_t c : full) {
        const wchar_t one = c == L'/' ? L'\\' : c;
        // A "\\server" start keeps its two.
        if (one == L'\\' && out.size() > 1 && out.back() == L'\\') {
            continue;
        }
        out += one;
    }
    NormalizeTrailingBackslash(out, true);
    return out;
}

}  // namespace download

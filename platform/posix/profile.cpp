// The private-profile functions over profile_file's text model. No cache: each call reads the
// file; writes hold the file's lock while they read, edit and atomically replace it.
#include "platform/profile.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/machine.h"
#include "platform/posix/internal/atomic_file.h"
#include "platform/posix/internal/files.h"
#include "platform/posix/internal/profile_file.h"
#include "platform/utf.h"

using platform::detail::ProfileText;

namespace {

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Host path of a profile file; a bare file name lives in the Windows folder.
bool HostPathOf(const wchar_t* fileName, std::string& host) {
    if (fileName == nullptr || fileName[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::wstring name(fileName);
    if (name.find_first_of(L"\\/:") == std::wstring::npos) {
        name = L"C:\\windows\\" + name;
    }
    return platform::ToHostPath(name.c_str(), host);
}

// The file's text; an empty text (and ERROR_FILE_NOT_FOUND) when it cannot be read.
ProfileText Load(const wchar_t* fileName, bool& loaded) {
    loaded = false;
    std::string host;
    std::string bytes;
    if (!HostPathOf(fileName, host)) {
        return {};
    }
    if (const int error = platform::detail::ReadWholeFile(host, bytes, nullptr,
                                                          platform::detail::kMaxProfileBytes);
        error != 0) {
        SetLastError(ErrorFromErrno(error));
        return {};
    }
    loaded = true;
    return platform::detail::DecodeProfile(bytes);
}

// Reads, edits and replaces the file under its lock. A missing file is created only when
// `create` is set; an edit that changes nothing writes nothing.
BOOL Edit(const wchar_t* fileName, bool create, const std::function<bool(ProfileText&)>& edit) {
    std::string host;
    if (!HostPathOf(fileName, host)) {
        return FALSE;
    }
    platform::detail::FileLock lock(platform::detail::LockPathFor(host));
    std::string bytes;
    ProfileText text;
    if (const int error = platform::detail::ReadWholeFile(host, bytes, nullptr,
                                                          platform::detail::kMaxProfileBytes);
        error == 0) {
        text = platform::detail::DecodeProfile(bytes);
    } else if (error != ENOENT) {
        SetLastError(ErrorFromErrno(error));
        return FALSE;
    } else if (!create) {
        return TRUE;
    }
    if (!edit(text)) {
        return TRUE;
    }
    if (const int error =
            platform::detail::ReplaceFileAtomically(host, platform::detail::EncodeProfile(text));
        error != 0) {
        SetLastError(error == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(error));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Whether a section, key and value written as one entry read back as they are: a line break in
// any of them, a blank at either end of the section or the key (the reader trims the names it
// finds), a "]" in the section, or in the key an "=" or a first character that would make the
// line a comment or a section header, would change what the file says. The value's own blanks
// and quotes are kept by the entry's writer.
bool ReadsBack(std::wstring_view section, std::wstring_view key, std::wstring_view value) {
    constexpr std::wstring_view breaks = L"\r\n";
    const auto trimmed = [](std::wstring_view name) {
        const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
        return name.empty() || (!blank(name.front()) && !blank(name.back()));
    };
    return section.find_first_of(breaks) == std::wstring_view::npos &&
           section.find(L']') == std::wstring_view::npos && trimmed(section) &&
           key.find_first_of(breaks) == std::wstring_view::npos &&
           key.find(L'=') == std::wstring_view::npos && trimmed(key) &&
           (key.empty() || (key.front() != L';' && key.front() != L'[')) &&
           value.find_first_of(breaks) == std::wstring_view::npos;
}

// A double-null-terminated list (`items` is each item followed by a NUL) with the Windows
// truncation rule: when it does not fit, the list is cut, two nulls end the buffer and the
// result is size - 2.
template <typename Char>
DWORD FillList(std::basic_string_view<Char> items, Char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    if (size == 1) {
        buffer[0] = 0;
        return 0;
    }
    if (items.size() + 1 > size) {
        std::memcpy(buffer, items.data(), (size - 2) * sizeof(Char));
        buffer[size - 2] = 0;
        buffer[size - 1] = 0;
        return size - 2;
    }
    std::memcpy(buffer, items.data(), items.size() * sizeof(Char));
    buffer[items.size()] = 0;
    if (items.empty()) {
        buffer[1] = 0;
    }
    return static_cast<DWORD>(items.size());
}

// One string, cut to size - 1 characters when longer.
template <typename Char>
DWORD FillValue(const std::basic_string<Char>& value, Char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const DWORD count = std::min<DWORD>(static_cast<DWORD>(value.size()), size - 1);
    std::memcpy(buffer, value.data(), count * sizeof(Char));
    buffer[count] = 0;
    return count;
}

// What GetPrivateProfileString answers: a list (sections or keys) or one value.
struct Answer {
    bool isList = false;
    std::wstring items;  // each followed by a NUL
    std::wstring value;
};

Answer GetString(const wchar_t* app, const wchar_t* key, const wchar_t* fallback,
                 const wchar_t* fileName) {
    bool loaded = false;
    const ProfileText text = Load(fileName, loaded);
    Answer answer;
    if (app == nullptr) {
        answer.isList = true;
        answer.items = platform::detail::ProfileSections(text);
    } else if (key == nullptr) {
        answer.isList = true;
        answer.items = platform::detail::ProfileKeys(text, app);
    } else if (loaded && platform::detail::ProfileValue(text, app, key, answer.value)) {
        SetLastError(ERROR_SUCCESS);
    } else {
        answer.value = fallback != nullptr ? fallback : L"";
        while (!answer.value.empty() && answer.value.back() == L' ') {
            answer.value.pop_back();
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return answer;
}

UINT ParseInt(const std::wstring& text, INT fallback) {
    if (text.empty()) {
        return static_cast<UINT>(fallback);
    }
    std::size_t pos = 0;
    bool negative = false;
    if (text[pos] == L'-' || text[pos] == L'+') {
        negative = text[pos++] == L'-';
    }
    std::uint32_t value = 0;
    while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
        value = value * 10 + static_cast<std::uint32_t>(text[pos++] - L'0');
    }
    return negative ? 0u - value : value;
}

std::optional<std::wstring> Wide(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return platform::Utf8ToWide(text);
}

// The wide form of text a writer is given; false (ERROR_NO_UNICODE_TRANSLATION) for bytes that
// are not UTF-8, which no wide text stands for.
bool WideExact(const char* text, std::optional<std::wstring>& wide) {
    if (text != nullptr && !platform::IsUtf8(text)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    wide = Wide(text);
    return true;
}

const wchar_t* Ptr(const std::optional<std::wstring>& text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

extern "C" {

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    const Answer answer = GetString(lpAppName, lpKeyName, lpDefault, lpFileName);
    return answer.isList ? FillList(std::wstring_view(answer.items), lpReturnedString, nSize)
                         : FillValue(answer.value, lpReturnedString, nSize);
}

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    const auto app = Wide(lpAppName);
    const auto key = Wide(lpKeyName);
    const auto fallback = Wide(lpDefault);
    const auto file = Wide(lpFileName);
    const Answer answer = GetString(Ptr(app), Ptr(key), Ptr(fallback), Ptr(file));
    if (!answer.isList) {
        return FillValue(platform::WideToUtf8(answer.value), lpReturnedString, nSize);
    }
    return FillList(std::string_view(platform::WideToUtf8(answer.items)), lpReturnedString, nSize);
}

UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault,
                                  LPCWSTR lpFileName) {
    if (lpAppName == nullptr || lpKeyName == nullptr) {
        return static_cast<UINT>(nDefault);
    }
    bool loaded = false;
    const ProfileText text = Load(lpFileName, loaded);
    std::wstring value;
    if (!loaded || !platform::detail::ProfileValue(text, lpAppName, lpKeyName, value)) {
        return static_cast<UINT>(nDefault);
    }
    return ParseInt(value, nDefault);
}

UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                  LPCSTR lpFileName) {
    const auto app = Wide(lpAppName);
    const auto key = Wide(lpKeyName);
    const auto file = Wide(lpFileName);
    return GetPrivateProfileIntW(Ptr(app), Ptr(key), nDefault, Ptr(file));
}

DWORD WINAPI GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize,
                                       LPCWSTR lpFileName) {
    bool loaded = false;
    const ProfileText text = Load(lpFileName, loaded);
    std::wstring entries;
    if (lpAppName != nullptr) {
        entries = platform::detail::ProfileSectionEntries(text, lpAppName);
    }
    return FillList(std::wstring_view(entries), lpReturnedString, nSize);
}

DWORD WINAPI GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize,
                                            LPCWSTR lpFileName) {
    bool loaded = false;
    const ProfileText text = Load(lpFileName, loaded);
    return FillList(std::wstring_view(platform::detail::ProfileSections(text)), lpszReturnBuffer,
                    nSize);
}

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                       LPCWSTR lpFileName) {
    if (lpAppName == nullptr) {
        // All three null flushes the (absent) cache, which Windows reports as FALSE.
        SetLastError(lpKeyName == nullptr && lpString == nullptr ? ERROR_SUCCESS
                                                                 : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring app(lpAppName);
    if (lpKeyName == nullptr) {
        return Edit(lpFileName, false, [&](ProfileText& text) {
            return platform::detail::DeleteProfileSection(text, app);
        });
    }
    const std::wstring key(lpKeyName);
    if (lpString == nullptr) {
        return Edit(lpFileName, false, [&](ProfileText& text) {
            return platform::detail::DeleteProfileKey(text, app, key);
        });
    }
    const std::wstring value(lpString);
    if (!ReadsBack(app, key, value)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Edit(lpFileName, true, [&](ProfileText& text) {
        return platform::detail::SetProfileValue(text, app, key, value);
    });
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                       LPCSTR lpFileName) {
    std::optional<std::wstring> app;
    std::optional<std::wstring> key;
    std::optional<std::wstring> value;
    std::optional<std::wstring> file;
    if (!WideExact(lpAppName, app) || !WideExact(lpKeyName, key) || !WideExact(lpString, value) ||
        !WideExact(lpFileName, file)) {
        return FALSE;
    }
    return WritePrivateProfileStringW(Ptr(app), Ptr(key), Ptr(value), Ptr(file));
}

BOOL WINAPI WritePrivateProfileSectionW(LPCWSTR lpAppName, LPCWSTR lpString, LPCWSTR lpFileName) {
    if (lpAppName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring app(lpAppName);
    if (lpString == nullptr) {
        return Edit(lpFileName, false, [&](ProfileText& text) {
            return platform::detail::DeleteProfileSection(text, app);
        });
    }
    // Each entry is one line of the section: one that would break the line or start a section
    // of its own refuses the whole write.
    bool readsBack = ReadsBack(app, L"", L"");
    std::vector<std::wstring> entries;
    for (const wchar_t* p = lpString; *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring_view entry(p);
        const std::size_t first = entry.find_first_not_of(L" \t");
        readsBack = readsBack && entry.find_first_of(L"\r\n") == std::wstring_view::npos &&
                    (first == std::wstring_view::npos || entry[first] != L'[');
        entries.emplace_back(entry);
    }
    if (!readsBack) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Edit(lpFileName, true, [&](ProfileText& text) {
        return platform::detail::ReplaceProfileSection(text, app, entries);
    });
}

}  // extern "C"

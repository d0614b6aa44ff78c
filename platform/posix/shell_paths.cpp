// The shell's path string functions (paths of at most MAX_PATH characters) and
// SHCreateDirectoryExW.
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

// Both backslash and forward slash count as separators in every path function below.
bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Length of the root of a path: "X:\", "X:", "\\server\share", "\" or nothing.
std::size_t RootLength(const std::wstring& p) {
    // A drive root needs a letter before the colon: "C:\x" gives 3 and "C:x" gives 2.
    if (p.size() >= 2 && p[1] == L':' && std::iswalpha(p[0])) {
        return p.size() >= 3 && IsSeparator(p[2]) ? 3 : 2;
    }
    // For "\\srv\share\x" the root stops before the separator after the share, giving 11. "\\srv"
    // or "\\srv\share" with nothing after it returns the whole length.
    if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
        std::size_t server = p.find_first_of(L"\\/", 2);
        if (server == std::wstring::npos) {
            return p.size();
        }
        std::size_t share = p.find_first_of(L"\\/", server + 1);
        return share == std::wstring::npos ? p.size() : share;
    }
    // A single leading separator is a root of length 1. Anything else has no root and is relative.
    return !p.empty() && IsSeparator(p[0]) ? 1 : 0;
}

// Removes "." and ".." components, keeping the root and a trailing backslash.
std::wstring Canonical(const std::wstring& path) {
    // Example: "C:\a\.\b\..\c\" splits into root "C:\" and the rest, keeps parts a and c, and
    // rebuilds "C:\a\c\". A ".." with no part left to pop is dropped, so the result never climbs
    // above the root.
    const std::size_t rootLength = RootLength(path);
    std::wstring root = path.substr(0, rootLength);
    std::wstring rest = path.substr(rootLength);
    // A UNC root stops before its separator, so that separator moves from rest onto root and the
    // parts are joined after "\\srv\share\".
    if (root.size() >= 2 && IsSeparator(root[0]) && IsSeparator(root[1]) && !rest.empty() &&
        IsSeparator(rest[0])) {
        root += L"\\";
        rest.erase(0, 1);
    }
    const bool trailing = !rest.empty() && IsSeparator(rest.back());
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = rest.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) {
            end = rest.size();
        }
        const std::wstring part = rest.substr(start, end - start);
        if (part == L"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (part != L".") {
            parts.push_back(part);
        }
        // Stepping past the separator moves start beyond rest.size() after the last part, which
        // ends the loop.
        start = end + 1;
    }
    std::wstring out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i ? L"\\" : L"") + parts[i];
    }
    // The trailing separator is kept only when some part remains, so "C:\a\..\" gives "C:\" and
    // not a doubled separator.
    if (trailing && !parts.empty()) {
        out += L"\\";
    }
    // An empty result, as from "a\.." with no root, becomes "\".
    return out.empty() ? L"\\" : out;
}

bool IsRoot(const std::wstring& p) {
    // A bare drive "C:" is not a root here, while "C:\", "\" and "\\srv\share" are.
    // PathRemoveBackslashW uses this to keep a root's backslash.
    return !p.empty() && RootLength(p) == p.size() && (p.size() != 2 || p[1] != L':');
}

}  // namespace

extern "C" LPWSTR WINAPI PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile) {
    if (pszDest == nullptr) {
        return nullptr;
    }
    // When both inputs are null the destination is emptied and null is returned. A single null
    // input is treated as empty text.
    if (pszDir == nullptr && pszFile == nullptr) {
        pszDest[0] = 0;
        return nullptr;
    }
    const std::wstring dir = pszDir != nullptr ? pszDir : L"";
    const std::wstring file = pszFile != nullptr ? pszFile : L"";
    std::wstring combined;
    const std::size_t fileRoot = RootLength(file);
    // A file part with a drive or UNC root replaces the folder: dir "C:\a" with file "D:\b" gives
    // "D:\b".
    if (fileRoot > 1 || (fileRoot == 2 && file[1] == L':')) {
        combined = file;  // a full path or drive path replaces the folder
    } else if (fileRoot == 1) {
        combined = dir.substr(0, RootLength(dir));
        if (!combined.empty() && IsSeparator(combined.back())) {
            combined.pop_back();
        }
        combined += file;
    } else {
        // Relative parts are joined with one backslash, unless the folder already ends in a
        // separator.
        combined = dir;
        if (!combined.empty() && !file.empty() && !IsSeparator(combined.back())) {
            combined += L"\\";
        }
        combined += file;
    }
    // Canonical resolves "." and "..", so only the final length is checked against MAX_PATH, not
    // the joined text.
    const std::wstring result = Canonical(combined);
    if (result.size() >= MAX_PATH) {
        pszDest[0] = 0;
        return nullptr;
    }
    // The copy includes the terminator, so pszDest must hold up to MAX_PATH characters.
    std::wmemcpy(pszDest, result.c_str(), result.size() + 1);
    return pszDest;
}

extern "C" BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    if (pszPath == nullptr || pszMore == nullptr) {
        return FALSE;
    }
    // A leading backslash on the appended part does not make it rooted.
    if (!(IsSeparator(pszMore[0]) && IsSeparator(pszMore[1]))) {
        // Leading separators are skipped unless the text starts with two. So "C:\a" plus "\b"
        // gives "C:\a\b", while "\\srv\s" still replaces the whole path in PathCombineW.
        while (IsSeparator(*pszMore)) {
            ++pszMore;
        }
    }
    // base copies the current text, because pszPath is both the folder and the destination.
    const std::wstring base(pszPath);
    return PathCombineW(pszPath, base.c_str(), pszMore) != nullptr ? TRUE : FALSE;
}

extern "C" BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath) {
    if (pszPath == nullptr || pszPath[0] == 0) {
        return FALSE;
    }
    const std::wstring p(pszPath);
    const std::size_t root = RootLength(p);
    // A path that is only a root, including "C:", has no file part and is left unchanged.
    if (root == p.size()) {
        return FALSE;
    }
    const std::size_t sep = p.find_last_of(L"\\/");
    std::size_t keep = 0;
    // The root is kept in three cases: there is no separator ("C:file" becomes "C:"), the last
    // separator is inside a UNC root, or it ends the root. Otherwise the text is cut at the last
    // separator, so "C:\a\b" becomes "C:\a".
    if (sep == std::wstring::npos || sep < root || sep + 1 == root) {
        keep = root;  // "C:\file" keeps "C:\", "\file" keeps "\"
    } else {
        keep = sep;
    }
    pszPath[keep] = 0;
    return TRUE;
}

extern "C" LPWSTR WINAPI PathAddBackslashW(LPWSTR pszPath) {
    if (pszPath == nullptr) {
        return nullptr;
    }
    std::size_t length = std::wcslen(pszPath);
    // An empty path, or one already ending in either separator, is unchanged. The return value
    // then points at its existing terminator.
    if (length > 0 && !IsSeparator(pszPath[length - 1])) {
        // The new backslash plus the terminator must fit within MAX_PATH. If not, nothing is
        // written and null is returned.
        if (length + 1 >= MAX_PATH) {
            return nullptr;
        }
        pszPath[length++] = L'\\';
        pszPath[length] = 0;
    }
    return pszPath + length;
}

extern "C" LPWSTR WINAPI PathRemoveBackslashW(LPWSTR pszPath) {
    if (pszPath == nullptr) {
        return nullptr;
    }
    const std::size_t length = std::wcslen(pszPath);
    if (length == 0) {
        return pszPath;
    }
    // Only a backslash is removed, and never from a root such as "C:\" or "\". The returned
    // pointer is at the old last character, which becomes the terminator after a removal: "C:\a\"
    // gives "C:\a" and a pointer to index 4.
    if (pszPath[length - 1] == L'\\' && !IsRoot(pszPath)) {
        pszPath[length - 1] = 0;
        return pszPath + length - 1;
    }
    return pszPath + length - 1;
}

extern "C" BOOL WINAPI PathFileExistsW(LPCWSTR pszPath) {
    return pszPath != nullptr && GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES;
}

extern "C" BOOL WINAPI PathIsDirectoryW(LPCWSTR pszPath) {
    if (pszPath == nullptr) {
        return FALSE;
    }
    const DWORD attributes = GetFileAttributesW(pszPath);
    // For a directory the result is the FILE_ATTRIBUTE_DIRECTORY value itself rather than TRUE.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? FILE_ATTRIBUTE_DIRECTORY
               : FALSE;
}

extern "C" LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath) {
    if (pszPath == nullptr) {
        return nullptr;
    }
    const wchar_t* name = pszPath;
    for (const wchar_t* p = pszPath; *p != 0; ++p) {
        // A name starts after a separator or colon only when a non-separator follows it, so
        // "C:\a\b\" yields "b\" and "C:x" yields "x".
        if ((IsSeparator(*p) || *p == L':') && p[1] != 0 && !IsSeparator(p[1])) {
            name = p + 1;
        }
    }
    return const_cast<LPWSTR>(name);
}

extern "C" LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath) {
    if (pszPath == nullptr) {
        return nullptr;
    }
    const wchar_t* dot = nullptr;
    const wchar_t* p = pszPath;
    for (; *p != 0; ++p) {
        // A separator or space drops any earlier dot, so "a.b\c" and "x.y z" have no extension.
        // The last dot wins, so "f.tar.gz" yields ".gz".
        if (IsSeparator(*p) || *p == L' ') {
            dot = nullptr;
        } else if (*p == L'.') {
            dot = p;
        }
    }
    // With no extension the pointer to the terminator is returned, so PathRemoveExtensionW and
    // PathRenameExtensionW work the same with or without one.
    return const_cast<LPWSTR>(dot != nullptr ? dot : p);
}

extern "C" BOOL WINAPI PathIsSameRootW(LPCWSTR pszPath1, LPCWSTR pszPath2) {
    if (pszPath1 == nullptr || pszPath2 == nullptr) {
        return FALSE;
    }
    const std::wstring a(pszPath1);
    const std::wstring b(pszPath2);
    std::wstring ra = a.substr(0, RootLength(a));
    std::wstring rb = b.substr(0, RootLength(b));
    // Trailing separators are trimmed, so "C:\x" and "c:/y" compare "C:" with "c:". Relative paths
    // have empty roots and never match.
    while (!ra.empty() && IsSeparator(ra.back())) {
        ra.pop_back();
    }
    while (!rb.empty() && IsSeparator(rb.back())) {
        rb.pop_back();
    }
    if (ra.empty() || ra.size() != rb.size()) {
        return FALSE;
    }
    for (std::size_t i = 0; i < ra.size(); ++i) {
        const bool bothSeparators = IsSeparator(ra[i]) && IsSeparator(rb[i]);
        // Characters are compared case-insensitively, and any two separators count as equal.
        if (!bothSeparators && std::towlower(ra[i]) != std::towlower(rb[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

extern "C" BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath) {
    // Null and empty paths count as relative. "C:x" has a root of length 2, so here it is not
    // relative.
    if (pszPath == nullptr || pszPath[0] == 0) {
        return TRUE;
    }
    return RootLength(pszPath) == 0 ? TRUE : FALSE;
}

extern "C" BOOL WINAPI PathStripToRootW(LPWSTR pszPath) {
    if (pszPath == nullptr) {
        return FALSE;
    }
    const std::size_t root = RootLength(pszPath);
    // Everything after the root is cut off. A path with no root becomes empty and FALSE is
    // returned.
    pszPath[root] = 0;
    return root > 0 ? TRUE : FALSE;
}

extern "C" void WINAPI PathRemoveExtensionW(LPWSTR pszPath) {
    // Truncates at the point PathFindExtensionW returns. With no extension, that point is already
    // the terminator.
    if (pszPath != nullptr) {
        *PathFindExtensionW(pszPath) = 0;
    }
}

extern "C" BOOL WINAPI PathRenameExtensionW(LPWSTR pszPath, LPCWSTR pszExt) {
    if (pszPath == nullptr || pszExt == nullptr) {
        return FALSE;
    }
    wchar_t* extension = PathFindExtensionW(pszPath);
    const std::size_t stem = static_cast<std::size_t>(extension - pszPath);
    const std::size_t length = std::wcslen(pszExt);
    // The new extension is written as given, so pszExt must supply its own dot. Stem plus
    // extension must stay below MAX_PATH to leave room for the terminator.
    if (stem + length >= MAX_PATH) {
        return FALSE;
    }
    std::wmemcpy(extension, pszExt, length + 1);
    return TRUE;
}

extern "C" void WINAPI PathUnquoteSpacesW(LPWSTR lpsz) {
    if (lpsz == nullptr) {
        return;
    }
    const std::size_t length = std::wcslen(lpsz);
    // Only text that both starts and ends with a double quote changes: "\"a b\"" (5 characters)
    // moves 3 inner characters left and is ended at index 3.
    if (length >= 2 && lpsz[0] == L'"' && lpsz[length - 1] == L'"') {
        std::wmemmove(lpsz, lpsz + 1, length - 2);
        lpsz[length - 2] = 0;
    }
}

extern "C" BOOL WINAPI PathQuoteSpacesW(LPWSTR lpsz) {
    // Text without a space is left unquoted and FALSE is returned.
    if (lpsz == nullptr || std::wcschr(lpsz, L' ') == nullptr) {
        return FALSE;
    }
    const std::size_t length = std::wcslen(lpsz);
    // The two quotes plus the terminator must fit within MAX_PATH, or the text is left unchanged.
    if (length + 2 >= MAX_PATH) {
        return FALSE;
    }
    // The text shifts right by one before the quotes are written around it.
    std::wmemmove(lpsz + 1, lpsz, length);
    lpsz[0] = L'"';
    lpsz[length + 1] = L'"';
    lpsz[length + 2] = 0;
    return TRUE;
}

extern "C" int WINAPI SHCreateDirectoryExW(HWND /*hwnd*/, LPCWSTR pszPath,
                                           const SECURITY_ATTRIBUTES* /*psa*/) {
    // fail sets the thread's last error and also returns the same code, so errors are reported
    // both ways.
    auto fail = [](int code) {
        SetLastError(static_cast<DWORD>(code));
        return code;
    };
    // Relative paths are refused because the loop below builds each prefix from the root.
    if (pszPath == nullptr || PathIsRelativeW(pszPath)) {
        return fail(ERROR_BAD_PATHNAME);
    }
    const std::wstring path(pszPath);
    if (path.size() >= MAX_PATH) {
        return fail(ERROR_FILENAME_EXCED_RANGE);
    }
    const DWORD attributes = GetFileAttributesW(pszPath);
    // An existing target is an error: ERROR_ALREADY_EXISTS for a directory, ERROR_FILE_EXISTS for
    // a file.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return fail((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_ALREADY_EXISTS
                                                                 : ERROR_FILE_EXISTS);
    }
    // Every missing folder on the way is made, from the root down.
    const std::size_t root = RootLength(path);
    std::size_t end = root;
    while (end < path.size()) {
        // Example "C:\a\b": root is 3, and the prefixes "C:\a" then "C:\a\b" are created in turn.
        // The search starts at end + 1 to step over the separator just passed.
        std::size_t next = path.find_first_of(L"\\/", end + 1);
        if (next == std::wstring::npos) {
            next = path.size();
        }
        const std::wstring prefix = path.substr(0, next);
        end = next;
        // Prefixes within the root are skipped, and so are prefixes ending in a separator, which
        // doubled separators produce.
        if (prefix.size() <= root || IsSeparator(prefix.back())) {
            continue;
        }
        if (CreateDirectoryW(prefix.c_str(), nullptr)) {
            continue;
        }
        const DWORD error = GetLastError();
        // An existing directory on the way is accepted. An existing file blocks the path:
        // ERROR_FILE_EXISTS for the last component, ERROR_PATH_NOT_FOUND before it.
        if (error == ERROR_ALREADY_EXISTS) {
            const DWORD existing = GetFileAttributesW(prefix.c_str());
            if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                continue;
            }
            return fail(next == path.size() ? ERROR_FILE_EXISTS : ERROR_PATH_NOT_FOUND);
        }
        // Any other creation error is passed through, and folders made before it stay in place.
        return fail(static_cast<int>(error));
    }
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

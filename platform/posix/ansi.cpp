// ANSI forms of file, path, process and shell functions: convert to wide text (the ANSI code
// page is UTF-8) and call the wide function; results come back the same way.
#include <cctype>
#include <cstring>
#include <string>

#include "platform/ansi.h"
#include "platform/errors.h"
#include "platform/shell.h"
#include "platform/utf.h"

namespace {

// Null maps to an empty wide string, so callers that must tell null from empty check the original
// pointer themselves, as CreateProcessA and ShellExecuteA do.
std::wstring Wide(LPCSTR text) {
    return text == nullptr ? std::wstring() : platform::Utf8ToWide(text);
}

// Copies wide text as UTF-8 into a buffer of `size` bytes; false when it does not fit.
bool CopyNarrow(const std::wstring& text, char* out, std::size_t size) {
    const std::string narrow = platform::WideToUtf8(text);
    // The null needs one more byte: "abc" needs a size of 4, and with a size of 3 nothing is
    // written and false is returned.
    if (narrow.size() + 1 > size) {
        return false;
    }
    std::memcpy(out, narrow.c_str(), narrow.size() + 1);
    return true;
}

// Copies every field except the short name, which is left empty; it returns false only when the
// long name's UTF-8 form overflows the narrow cFileName.
bool ToNarrowFindData(const WIN32_FIND_DATAW& wide, WIN32_FIND_DATAA& narrow) {
    narrow.dwFileAttributes = wide.dwFileAttributes;
    narrow.ftCreationTime = wide.ftCreationTime;
    narrow.ftLastAccessTime = wide.ftLastAccessTime;
    narrow.ftLastWriteTime = wide.ftLastWriteTime;
    narrow.nFileSizeHigh = wide.nFileSizeHigh;
    narrow.nFileSizeLow = wide.nFileSizeLow;
    narrow.dwReserved0 = wide.dwReserved0;
    narrow.dwReserved1 = wide.dwReserved1;
    narrow.cAlternateFileName[0] = 0;
    return CopyNarrow(wide.cFileName, narrow.cFileName, sizeof(narrow.cFileName));
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

extern "C" HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    WIN32_FIND_DATAW wide{};
    HANDLE find = FindFirstFileW(Wide(lpFileName).c_str(), &wide);
    if (find == INVALID_HANDLE_VALUE) {
        return find;
    }
    // A name that does not fit the narrow record is skipped, as its entry cannot be named.
    while (!ToNarrowFindData(wide, *lpFindFileData)) {
        if (!FindNextFileW(find, &wide)) {
            // The error is saved before FindClose, which may change the last error, so the caller
            // sees why the search ended and has no handle to close.
            const DWORD error = GetLastError();
            FindClose(find);
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    return find;
}

extern "C" BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    if (lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WIN32_FIND_DATAW wide{};
    // Skips entries whose names do not fit, just as FindFirstFileA does; a failing FindNextFileW
    // leaves its own last error.
    do {
        if (!FindNextFileW(hFindFile, &wide)) {
            return FALSE;
        }
    } while (!ToNarrowFindData(wide, *lpFindFileData));
    return TRUE;
}

extern "C" BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return DeleteFileW(Wide(lpFileName).c_str());
}

extern "C" BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName) {
    if (lpPathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return RemoveDirectoryW(Wide(lpPathName).c_str());
}

extern "C" DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(Wide(lpFileName).c_str());
}

extern "C" BOOL WINAPI PathFileExistsA(LPCSTR pszPath) {
    return pszPath != nullptr && PathFileExistsW(Wide(pszPath).c_str());
}

extern "C" DWORD WINAPI GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
    wchar_t wide[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, wide);
    // A wide length above MAX_PATH means the path did not fit the buffer, and it is reported as
    // failure (0).
    if (length == 0 || length > MAX_PATH) {
        return 0;
    }
    const std::string narrow = platform::WideToUtf8(std::wstring(wide, length));
    // A null or short buffer gets the size needed including the null, and a fitting one gets the
    // text with its length excluding the null: for "/tmp/", a 5-byte buffer returns 6, and a
    // 6-byte buffer is filled and returns 5.
    if (lpBuffer == nullptr || narrow.size() + 1 > nBufferLength) {
        return static_cast<DWORD>(narrow.size() + 1);
    }
    std::memcpy(lpBuffer, narrow.c_str(), narrow.size() + 1);
    return static_cast<DWORD>(narrow.size());
}

extern "C" LPSTR WINAPI PathFindFileNameA(LPCSTR pszPath) {
    if (pszPath == nullptr) {
        return nullptr;
    }
    const char* name = pszPath;
    for (const char* p = pszPath; *p != 0; ++p) {
        // A separator or colon starts a new name only when a name character follows it:
        // "a/b/c.txt" gives "c.txt", "C:x" gives "x", and "a/b/" gives "b/".
        if ((IsSeparator(*p) || *p == ':') && p[1] != 0 && !IsSeparator(p[1])) {
            name = p + 1;
        }
    }
    return const_cast<LPSTR>(name);
}

extern "C" LPSTR WINAPI PathFindExtensionA(LPCSTR pszPath) {
    if (pszPath == nullptr) {
        return nullptr;
    }
    const char* dot = nullptr;
    const char* p = pszPath;
    for (; *p != 0; ++p) {
        // A separator or space cancels an earlier dot, so "dir.x/file" and "a.b c" have no
        // extension; otherwise the last dot wins, giving ".gz" for "x.tar.gz".
        if (IsSeparator(*p) || *p == ' ') {
            dot = nullptr;
        } else if (*p == '.') {
            dot = p;
        }
    }
    // With no extension this points at the terminating null, so PathRemoveExtensionA writes a null
    // over a null and the path is unchanged.
    return const_cast<LPSTR>(dot != nullptr ? dot : p);
}

extern "C" void WINAPI PathRemoveExtensionA(LPSTR pszPath) {
    if (pszPath != nullptr) {
        *PathFindExtensionA(pszPath) = 0;
    }
}

extern "C" BOOL WINAPI PathRemoveFileSpecA(LPSTR pszPath) {
    if (pszPath == nullptr) {
        return FALSE;
    }
    std::wstring wide = Wide(pszPath);
    // The explicit null gives PathRemoveFileSpecW a terminated buffer it can write into; c_str()
    // below stops at the first null it leaves.
    wide.push_back(0);
    if (!PathRemoveFileSpecW(wide.data())) {
        return FALSE;
    }
    // The result is a prefix of the input, so it fits where the input was.
    const std::string narrow = platform::WideToUtf8(wide.c_str());
    std::memcpy(pszPath, narrow.c_str(), narrow.size() + 1);
    return TRUE;
}

extern "C" BOOL WINAPI PathAppendA(LPSTR pszPath, LPCSTR pszMore) {
    if (pszPath == nullptr || pszMore == nullptr) {
        return FALSE;
    }
    // The buffer is zeroed, so the copy below, which writes no null, is still terminated.
    wchar_t buffer[MAX_PATH * 4] = {};
    const std::wstring start = Wide(pszPath);
    if (start.size() >= MAX_PATH) {
        return FALSE;
    }
    start.copy(buffer, start.size());
    if (!PathAppendW(buffer, Wide(pszMore).c_str())) {
        return FALSE;
    }
    // The joined path is staged here and must fit MAX_PATH bytes as UTF-8 with its null; if it
    // does not, the caller's path stays untouched and the error is a range error.
    char joined[MAX_PATH];
    if (!CopyNarrow(buffer, joined, sizeof(joined))) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    std::memcpy(pszPath, joined, std::strlen(joined) + 1);
    return TRUE;
}

extern "C" int WINAPI SHCreateDirectoryExA(HWND hwnd, LPCSTR pszPath,
                                           const SECURITY_ATTRIBUTES* psa) {
    // This returns an error code rather than a BOOL, so a null path yields ERROR_BAD_PATHNAME.
    if (pszPath == nullptr) {
        return ERROR_BAD_PATHNAME;
    }
    return SHCreateDirectoryExW(hwnd, Wide(pszPath).c_str(), psa);
}

extern "C" BOOL WINAPI SHGetSpecialFolderPathA(HWND hwnd, LPSTR pszPath, int csidl, BOOL fCreate) {
    if (pszPath == nullptr) {
        return FALSE;
    }
    wchar_t buffer[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(hwnd, buffer, csidl, fCreate)) {
        return FALSE;
    }
    // The caller's buffer is taken to hold MAX_PATH bytes; non-ASCII folder names can overflow it
    // as UTF-8 even though the wide form fit, and then the result is FALSE.
    return CopyNarrow(buffer, pszPath, MAX_PATH) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                      LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                      BOOL bInheritHandles, DWORD dwCreationFlags,
                                      LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                                      LPSTARTUPINFOA lpStartupInfo,
                                      LPPROCESS_INFORMATION lpProcessInformation) {
    if (lpStartupInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The layer ignores the start-up record's contents (see README), so a zeroed wide one serves.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = lpStartupInfo->dwFlags;
    startup.wShowWindow = lpStartupInfo->wShowWindow;
    const std::wstring application = Wide(lpApplicationName);
    std::wstring commandLine = Wide(lpCommandLine);
    // The command line gets its own writable copy with an explicit null for the wide call.
    commandLine.push_back(0);
    const std::wstring directory = Wide(lpCurrentDirectory);
    // Each optional argument is passed as null when the caller's was null, not as the empty string
    // that Wide would make of it.
    return CreateProcessW(lpApplicationName ? application.c_str() : nullptr,
                          lpCommandLine ? commandLine.data() : nullptr, lpProcessAttributes,
                          lpThreadAttributes, bInheritHandles, dwCreationFlags, lpEnvironment,
                          lpCurrentDirectory ? directory.c_str() : nullptr, &startup,
                          lpProcessInformation);
}

extern "C" HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile,
                                          LPCSTR lpParameters, LPCSTR lpDirectory, INT nShowCmd) {
    // As in CreateProcessA, null arguments stay null below.
    const std::wstring operation = Wide(lpOperation);
    const std::wstring file = Wide(lpFile);
    const std::wstring parameters = Wide(lpParameters);
    const std::wstring directory = Wide(lpDirectory);
    return ShellExecuteW(hwnd, lpOperation ? operation.c_str() : nullptr,
                         lpFile ? file.c_str() : nullptr,
                         lpParameters ? parameters.c_str() : nullptr,
                         lpDirectory ? directory.c_str() : nullptr, nShowCmd);
}

extern "C" char* __cdecl _strupr(char* str) {
    if (str != nullptr) {
        for (char* p = str; *p != 0; ++p) {
            // Only ASCII letters change, so UTF-8 bytes of other letters stay as they are:
            // "straße" becomes "STRAßE".
            if (*p >= 'a' && *p <= 'z') {
                *p = static_cast<char>(*p - 'a' + 'A');
            }
        }
    }
    return str;
}

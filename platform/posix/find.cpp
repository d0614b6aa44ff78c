// FindFirstFileW / FindNextFileW / FindClose: a folder's entries matching a pattern with * and ?
// (ignoring case), "." and ".." first outside a drive's root, the rest in case-insensitive
// name order.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix/internal/files.h"
#include "platform/posix/internal/host_files.h"
#include "platform/utf.h"

namespace {

// ASCII letters are lowered directly, so their folding does not depend on the locale; only
// characters from 0x80 up go through towlower.
wchar_t Fold(wchar_t c) {
    if (c >= L'A' && c <= L'Z') {
        return static_cast<wchar_t>(c - L'A' + L'a');
    }
    return c < 0x80 ? c : static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

// Matches a name against a pattern of * (any run) and ? (one character), ignoring case.
bool Matches(const std::wstring& pattern, const std::wstring& name) {
    std::size_t p = 0;
    std::size_t n = 0;
    // star holds the pattern index of the last * seen and resume the name index it has swallowed
    // up to, so a failed match can back up to that one star instead of recursing.
    std::size_t star = std::wstring::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        // A literal character is tried before the * check, so a * in the name is taken as a plain
        // match for a * in the pattern.
        if (p < pattern.size() && (pattern[p] == L'?' || Fold(pattern[p]) == Fold(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = n;
        } else if (star != std::wstring::npos) {
            // Backtracking lets the last * take one more character. For pattern "a*c" and name
            // "abc": 'c' fails against 'b', so p goes back to 2 and n to 2, then 'c' matches 'c'
            // and the pattern is used up.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "abc*" matches "abc", and an empty name matches only
    // an all-star pattern.
    while (p < pattern.size() && pattern[p] == L'*') {
        ++p;
    }
    return p == pattern.size();
}

bool SortsBefore(const std::wstring& a, const std::wstring& b) {
    // "." ranks before "..", and both rank before every other name, whatever the folded comparison
    // would say.
    const auto rank = [](const std::wstring& s) { return s == L"." ? 0 : s == L".." ? 1 : 2; };
    if (rank(a) != rank(b)) {
        return rank(a) < rank(b);
    }
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const wchar_t ca = Fold(a[i]);
        const wchar_t cb = Fold(b[i]);
        if (ca != cb) {
            return ca < cb;
        }
    }
    // A folded prefix sorts first. Names equal after folding fall back to a plain comparison, so
    // the order stays strict: "A" comes before "a".
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

class Find : public platform::detail::Object {
  public:
    std::string folder;  // host folder
    std::vector<std::wstring> names;
    // next is the index into the sorted names of the entry the next call returns.
    std::size_t next = 0;
};

// Fills `data` with the next entry that still exists; false at the end.
bool NextEntry(Find& find, WIN32_FIND_DATAW& data) {
    while (find.next < find.names.size()) {
        // The index moves on before the lookup, so an entry that fails is passed over for good.
        const std::wstring& name = find.names[find.next++];
        const std::string host = name == L"."    ? find.folder
                                 : name == L".." ? platform::detail::ParentOf(find.folder)
                                                 : (find.folder == "/" ? "" : find.folder) + "/" +
                                                       platform::WideToUtf8(name);
        platform::detail::HostInfo info;
        // With ownWhenDangling set, a link whose target is gone is still listed, with the link's
        // own information.
        if (!platform::detail::EntryInfo(host, info, true)) {
            continue;  // removed since the search began
        }
        std::memset(&data, 0, sizeof data);
        data.dwFileAttributes = platform::detail::AttributesOf(info);
        data.ftCreationTime = info.creation;
        data.ftLastAccessTime = info.lastAccess;
        data.ftLastWriteTime = info.lastWrite;
        const unsigned long long size = S_ISDIR(info.mode) ? 0 : info.size;
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
        // Longer names are cut to MAX_PATH - 1 characters so the terminator still fits.
        const std::size_t length = std::min<std::size_t>(name.size(), MAX_PATH - 1);
        std::wmemcpy(data.cFileName, name.data(), length);
        data.cFileName[length] = 0;
        return true;
    }
    return false;
}

}  // namespace

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring path(lpFileName);
    std::wstring folder;
    std::wstring mask;
    // "C:\dir\*.txt" gives folder "C:\dir\" and mask "*.txt". "C:*.txt" has no separator, so it is
    // split after the drive letter instead.
    const std::size_t sep = path.find_last_of(L"\\/");
    if (sep != std::wstring::npos) {
        folder = path.substr(0, sep + 1);
        mask = path.substr(sep + 1);
    } else if (path.size() >= 2 && path[1] == L':') {
        folder = path.substr(0, 2);
        mask = path.substr(2);
    } else {
        folder = L".";
        mask = path;
    }
    // A path that ends in a separator leaves no mask, and nothing matches it.
    if (mask.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Matches needs a real '.' for the '.' in "*.*", so without this a name with no dot, such as
    // "README", would be missed.
    if (mask == L"*.*") {
        mask = L"*";
    }
    auto find = std::make_shared<Find>();
    if (!platform::ToHostPath(folder.c_str(), find->folder)) {
        return INVALID_HANDLE_VALUE;
    }
    platform::detail::HostInfo info;
    // Links are followed here, so a link to a folder can be searched, while a plain file or a
    // missing path gives ERROR_PATH_NOT_FOUND.
    if (!platform::detail::StatInfo(find->folder, info, true) || !S_ISDIR(info.mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = opendir(find->folder.c_str());
    if (dir == nullptr) {
        SetLastError(platform::detail::Win32ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // A drive's root has no "." and ".." entries.
    const std::wstring windowsFolder = platform::FromHostPath(find->folder);
    if (windowsFolder.size() != 3) {
        for (const wchar_t* dot : {L".", L".."}) {
            if (Matches(mask, dot)) {
                find->names.emplace_back(dot);
            }
        }
    }
    // cppcheck-suppress readdirCalled ; one stream per call, and readdir_r is deprecated
    while (const dirent* entry = readdir(dir)) {
        // The host's own dot entries are skipped, because they were added above only when the
        // folder is not a drive root.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        std::wstring name = platform::Utf8ToWide(entry->d_name);
        if (Matches(mask, name)) {
            find->names.push_back(std::move(name));
        }
    }
    closedir(dir);
    std::sort(find->names.begin(), find->names.end(), SortsBefore);
    // The first entry is delivered at once. If none is left, no handle is created and the caller
    // sees ERROR_FILE_NOT_FOUND.
    if (!NextEntry(*find, *lpFindFileData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return platform::detail::AddHandle(find);
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto find = platform::detail::LookupHandleAs<Find>(hFindFile);
    if (!find) {
        return FALSE;
    }
    if (lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Running out after the first call gives ERROR_NO_MORE_FILES, not ERROR_FILE_NOT_FOUND.
    if (!NextEntry(*find, *lpFindFileData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) {
    // The lookup is made as a Find, so a valid handle of another kind is refused and left in the
    // table.
    if (!platform::detail::LookupHandleAs<Find>(hFindFile)) {
        return FALSE;
    }
    platform::detail::RemoveHandle(hFindFile);
    return TRUE;
}

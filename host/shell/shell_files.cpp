// Files, folders, registry and the folder dialog of the shell object.
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/shell/folder_dialog.h"
#include "host/shell/shell_util.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "storage/import/unzip_file.h"
#include "utility/filesystem.h"

namespace {

// Null and zero-length paths both count as empty; most of the path-taking methods below test this
// first, so the Win32 calls there never receive a null or empty path.
bool Empty(const wchar_t* path) {
    return path == nullptr || path[0] == L'\0';
}

// Seconds since 1970 of a file time, through local calendar fields as a calendar-time class
// converts them. Years before 1900, and times before 1970 that the conversion rejects, give 0.
std::int64_t TimeValueFromFileTime(const FILETIME& fileTime) {
    FILETIME local{};
    SYSTEMTIME fields{};
    // The time is moved to local time before being split into fields, because _mktime64 reads its
    // fields as local time; a year before 1900 cannot be stored in tm_year's offset form, so it
    // gives 0 here.
    if (!FileTimeToLocalFileTime(&fileTime, &local) || !FileTimeToSystemTime(&local, &fields) ||
        fields.wYear < 1900) {
        return 0;
    }
    struct tm calendar {};
    calendar.tm_year = fields.wYear - 1900;
    calendar.tm_mon = fields.wMonth - 1;
    calendar.tm_mday = fields.wDay;
    calendar.tm_hour = fields.wHour;
    calendar.tm_min = fields.wMinute;
    calendar.tm_sec = fields.wSecond;
    // A value of -1 lets _mktime64 work out daylight saving itself, so a summer time is not
    // shifted by an hour.
    calendar.tm_isdst = -1;
    const __time64_t seconds = _mktime64(&calendar);
    // _mktime64 returns -1 when it cannot represent the time, for example for a year from 1900 up
    // to 1969, and that becomes 0 here.
    return seconds < 0 ? 0 : seconds;
}

// Opens an existing file for its times and information; GetFileTimes and GetFileTimeInfo pass
// access 0, and GetLastAccessTime passes GENERIC_READ. Sharing is FILE_SHARE_READ only, so opening
// can fail while another handle holds the file with write access.
HANDLE OpenForTimes(const wchar_t* path, DWORD access) {
    return CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

}  // namespace

bool ShellUtil::QueryFileExists(const wchar_t* path) {
    // PathFileExistsW is true for folders as well as files.
    return !Empty(path) && PathFileExistsW(path);
}

int ShellUtil::CreateDir(const wchar_t* path) {
    if (Empty(path)) {
        return 0;
    }
    // Creates any missing parent folders too; a folder that already exists gives
    // ERROR_ALREADY_EXISTS, not 0.
    return SHCreateDirectoryExW(nullptr, path, nullptr);
}

bool ShellUtil::CopyPathFile(const wchar_t* source, const wchar_t* target, bool failIfExists) {
    if (Empty(source) || Empty(target)) {
        return false;
    }
    // With failIfExists the copy fails when the target exists; without it the target is
    // overwritten.
    return CopyFileW(source, target, failIfExists ? TRUE : FALSE) != FALSE;
}

bool ShellUtil::PathRemoveFileSpec(wchar_t* path) {
    // Writes into the caller's buffer: "C:\a\b.txt" becomes "C:\a".
    return path != nullptr && PathRemoveFileSpecW(path) != FALSE;
}

bool ShellUtil::PathIsDirectory(const wchar_t* path) {
    return !Empty(path) && PathIsDirectoryW(path) != FALSE;
}

bool ShellUtil::DeletePathFile(const wchar_t* path) {
    return !Empty(path) && DeleteFileW(path) != FALSE;
}

bool ShellUtil::IsDirEffective(const wchar_t* path) {
    if (Empty(path)) {
        return false;
    }
    // The short-circuit skips creation for an existing folder; otherwise only a result of 0
    // counts, so a path naming an existing file gives false.
    return PathIsDirectoryW(path) || SHCreateDirectoryExW(nullptr, path, nullptr) == 0;
}

bool ShellUtil::GetDesktopPath(std::string& path) {
    wchar_t folder[MAX_PATH + 1] = {};
    // The last argument TRUE creates the desktop folder when it is missing.
    if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_DESKTOPDIRECTORY, TRUE)) {
        return false;
    }
    // Adds the backslash only when it is not already there, so callers can append a file name
    // directly; the buffer's extra element leaves room for it.
    PathAddBackslashW(folder);
    path = platform::WideToUtf8(folder);
    return true;
}

std::uint64_t ShellUtil::GetFreePartitionSpace(const char* path) {
    // A null path is widened as an empty string.
    return zu::filesystem::disk_utility::get_free_partition_space(
        platform::Utf8ToWide(path ? path : "").c_str());
}

std::uint64_t ShellUtil::GetPartitionSpace(const char* path) {
    return zu::filesystem::disk_utility::get_partition_capacity(
        platform::Utf8ToWide(path ? path : "").c_str());
}

bool ShellUtil::GetVersionFromFile(const wchar_t* path, std::wstring& version) {
    if (Empty(path)) {
        return false;
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    // Zero means the file is missing or has no version resource; `handle` is not used.
    if (size == 0) {
        return false;
    }
    std::vector<BYTE> block(static_cast<std::size_t>(size) * 2 + 2, 0);
    if (!GetFileVersionInfoW(path, 0, static_cast<DWORD>(block.size()), block.data())) {
        return false;
    }
    void* translation = nullptr;
    UINT length = 0;
    // No translation table, or no "FileVersion" in it: no version.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation, &length) ||
        translation == nullptr || length < 4) {
        return false;
    }
    const auto* pair = static_cast<const WORD*>(translation);
    wchar_t language[16] = {};
    // Each WORD becomes four hex digits: language 0x0409 with code page 0x04b0 gives "040904b0"
    // and the query "\StringFileInfo\040904b0\FileVersion".
    std::swprintf(language, 16, L"%04x%04x", pair[0], pair[1]);
    const std::wstring name = std::wstring(L"\\StringFileInfo\\") + language + L"\\FileVersion";
    void* text = nullptr;
    if (!VerQueryValueW(block.data(), name.c_str(), &text, &length) || text == nullptr) {
        return false;
    }
    // The text points into `block`, so it is copied into `version` before `block` is freed.
    version = static_cast<const wchar_t*>(text);
    return true;
}

bool ShellUtil::GetFileTimes(const wchar_t* path, std::int64_t& creation, std::int64_t& lastAccess,
                             std::int64_t& lastWrite) {
    if (Empty(path)) {
        return false;
    }
    FILETIME times[3] = {};
    {
        const platform::unique_file file(OpenForTimes(path, 0));
        if (!file || !GetFileTime(file.get(), &times[0], &times[1], &times[2])) {
            return false;
        }
    }
    // Each time is converted on its own: a pre-1970 creation time becomes 0 while the other two
    // keep their values, and the method still returns true.
    creation = TimeValueFromFileTime(times[0]);
    lastAccess = TimeValueFromFileTime(times[1]);
    lastWrite = TimeValueFromFileTime(times[2]);
    return true;
}

int ShellUtil::GetFileTimeInfo(const wchar_t* path, std::wstring& creation,
                               std::wstring& lastAccess, std::wstring& lastWrite) {
    if (Empty(path)) {
        return 1;
    }
    const platform::unique_file file(OpenForTimes(path, 0));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.get(), &info)) {
        return 1;
    }
    const FILETIME* times[] = {&info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime};
    std::wstring* texts[] = {&creation, &lastAccess, &lastWrite};
    // times[i] and texts[i] pair up in the same order; a failure part-way leaves the earlier
    // outputs already written.
    for (int i = 0; i < 3; ++i) {
        FILETIME local{};
        SYSTEMTIME fields{};
        if (!FileTimeToLocalFileTime(times[i], &local) || !FileTimeToSystemTime(&local, &fields)) {
            return 1;
        }
        wchar_t date[32] = {};
        // Month and day are padded to two digits, so month 3 and day 5 give "-03-05".
        std::swprintf(date, 32, L"%d-%02d-%02d", fields.wYear, fields.wMonth, fields.wDay);
        *texts[i] = date;
    }
    return 0;
}

std::uint32_t ShellUtil::GetLastAccessTime(const wchar_t* path) {
    if (Empty(path)) {
        return 0;
    }
    const platform::unique_file file(OpenForTimes(path, GENERIC_READ));
    FILETIME lastAccess{};
    if (!file || !GetFileTime(file.get(), nullptr, &lastAccess, nullptr)) {
        return 0;
    }
    // Only the low 32 bits are kept, so values of 2^32 seconds or more wrap around.
    return static_cast<std::uint32_t>(TimeValueFromFileTime(lastAccess) & 0xFFFFFFFF);
}

std::wstring ShellUtil::GetLastAccessTimeDesc(std::int64_t time) {
    // Times at or before 0, which includes the 0 returned on failure above, and times later than
    // now both take the second text.
    if (time > 0 && time <= _time64(nullptr)) {
        return L"今天";
    }
    return L"未知";
}

HKEY ShellUtil::RootKeyFromName(const char* root) {
    if (root == nullptr) {
        return nullptr;
    }
    static const struct {
        const char* name;
        HKEY key;
    } kRoots[] = {
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKEY_USERS", HKEY_USERS},
    };
    // Linear search over the four names; the first match wins.
    for (const auto& entry : kRoots) {
        if (_stricmp(root, entry.name) == 0) {
            return entry.key;
        }
    }
    return nullptr;
}

int ShellUtil::QueryRegValue(const char* root, const char* subkey, const char* valueName,
                             DWORD& type, DWORD& number, std::string& text) {
    if (subkey == nullptr || valueName == nullptr) {
        return 1;
    }
    // A null root is handled here, because RootKeyFromName returns null for it.
    const HKEY rootKey = RootKeyFromName(root);
    if (rootKey == nullptr) {
        return 1;
    }
    const std::wstring name = platform::Utf8ToWide(valueName);
    platform::unique_hkey key;
    if (RegOpenKeyExW(rootKey, platform::Utf8ToWide(subkey).c_str(), 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS) {
        return 1;
    }
    DWORD size = 0;
    // This first query passes no buffer, so it only fills in the type and the data size in bytes;
    // `type` keeps that value even when a later step returns 1.
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return 1;
    }
    if (type == REG_DWORD) {
        DWORD value = 0;
        DWORD valueSize = sizeof(value);
        if (RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&value), &valueSize) != ERROR_SUCCESS) {
            return 1;
        }
        number = value;
        return 0;
    }
    // `size` is in bytes, so 10 bytes of data give 5 units plus 2, a buffer of 7 elements.
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Room for the data and a terminator even when the stored text has none.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
        // Only the stored size is offered, not the buffer's full length, so the two extra zeroed
        // elements stay as the terminator.
        DWORD bufferSize = size;
        if (RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(buffer.data()),
                             &bufferSize) != ERROR_SUCCESS) {
            return 1;
        }
        // The conversion stops at the first null; REG_EXPAND_SZ text keeps its %NAME% references
        // unexpanded.
        text = platform::WideToUtf8(buffer.data());
        return 0;
    }
    // Any other value type, such as REG_BINARY or REG_MULTI_SZ, gives 1.
    return 1;
}

bool ShellUtil::QueryRegString(HKEY root, const wchar_t* subkey, const wchar_t* valueName) {
    platform::unique_hkey key;
    if (RegOpenKeyExW(root, subkey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    // Only the type and size are queried; no data is read.
    return RegQueryValueExW(key.get(), valueName, nullptr, &type, nullptr, &size) ==
               ERROR_SUCCESS &&
           (type == REG_SZ || type == REG_EXPAND_SZ);
}

void ShellUtil::FolderDialog(const char* title, const char* initialFolder, std::string& chosen) {
    CFolderDialog dialog(platform::Utf8ToWide(title ? title : ""),
                         BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE);
    dialog.SetInitialFolder(platform::Utf8ToWide(initialFolder ? initialFolder : ""));
    std::wstring folder;
    // When Browse fails, `chosen` is left as it was, not cleared.
    if (dialog.Browse(folder)) {
        chosen = platform::WideToUtf8(folder);
    }
}

// Downloaded archives: an entry that leaves the folder or fails its checks is skipped and
// whatever it would have replaced stays.
bool ShellUtil::UnzipFile(const wchar_t* zipPath, const wchar_t* folder) {
    std::wstring error;
    // The error text is collected but dropped; only the boolean reaches the caller.
    return storage::UnzipFile(zipPath, folder, storage::kDefaultMaxZipEntryBytes,
                              storage::ZipEntryFaults::SkipEntry, error);
}

#include "storage/store_inspection.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/file_limits.h"
#include "platform/machine.h"
#include "storage/damaged_file.h"
#include "storage/database.h"

namespace storage {
namespace {

constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

// Whether the error of a look at a name says that nothing stands there.
bool IsNothingThere(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_BAD_NETPATH;
}

StoreInspection Unreadable(DWORD error) {
    return {StoreState::kUnreadable, error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error)};
}

// Why the file `path` cannot be opened and its first bytes read (ERROR_SUCCESS when it can);
// a name that holds nothing is no failure unless `mustExist`. Something at the name that is
// no file (a folder where a journal should be) is refused as the open refuses it.
DWORD ReadError(const std::wstring& path, bool mustExist) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return !mustExist && IsNothingThere(error) ? ERROR_SUCCESS : error;
    }
    char header[100];
    DWORD read = 0;
    const DWORD error =
        ReadFile(file, header, sizeof header, &read, nullptr) ? ERROR_SUCCESS : GetLastError();
    CloseHandle(file);
    return error;
}

// Whether the existing file `path` can be opened for writing; nothing in it changes.
bool CanOpenForWrite(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

// What making a new file beside `path` (as SQLite makes its journal) answers: a probe of its
// own name is made and goes again at once. A probe left by a process that ended inside this
// check still tells the folder takes files. With `growTo`, the probe is also given its last
// byte at that size (the bytes before it are never written, so no room is taken): a file that
// may not grow so far (a size limit the process runs under, a file system's largest file)
// answers ERROR_FILE_TOO_LARGE; any other failure of that write is no answer to this question.
DWORD MakeFileBesideError(const std::wstring& path, ULONGLONG growTo = 0) {
    const std::wstring probe = path + L"-probe";
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS ? ERROR_SUCCESS : error;
    }
    DWORD error = ERROR_SUCCESS;
    LARGE_INTEGER last{};
    last.QuadPart = static_cast<LONGLONG>(growTo) - 1;
    const char byte = 0;
    DWORD written = 0;
    if (growTo > 0 && SetFilePointerEx(file, last, nullptr, FILE_BEGIN) &&
        !WriteFile(file, &byte, 1, &written, nullptr) && GetLastError() == ERROR_FILE_TOO_LARGE) {
        error = ERROR_FILE_TOO_LARGE;
    }
    CloseHandle(file);
    return error;
}

// Whether a file beside the store `path` may grow a page past the store's size, as the store's
// next write may: kStorageFileTooLarge when it may not, S_OK otherwise (also when the folder
// takes no new file, which the journal's check tells).
HRESULT CheckCanGrow(const std::wstring& path) {
    constexpr ULONGLONG kPage = 4096;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return S_OK;
    }
    const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return MakeFileBesideError(path, size + kPage) == ERROR_FILE_TOO_LARGE ? kStorageFileTooLarge
                                                                           : S_OK;
}

// Whether the store's rollback journal, made at its first write and kept, is there.
bool HasJournal(const std::wstring& path) {
    return GetFileAttributesW((path + L"-journal").c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Whether something stands at `name` though a look at the name finds nothing there: a link to
// a place that is missing or cannot be (a path under a plain file). Its folder's listing tells
// the name without following the link; nothing is made through it.
bool IsLinkToNowhere(const std::wstring& name) {
    const std::size_t slash = name.find_last_of(L"\\/");
    const std::wstring own = slash == std::wstring::npos ? name : name.substr(slash + 1);
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW(name.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool found = false;
    do {
        // Only a link: a journal the store makes meanwhile is listed as a plain file.
        found =
            own == data.cFileName && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    } while (!found && FindNextFileW(find, &data));
    FindClose(find);
    // A link that reaches its target now is asked as a file is.
    return found && GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// Whether the store `path` can be written: its file (opened for writing when `openFile`, else
// asked for write access without being opened: its read-only attribute, an immutable file, a
// read-only mount), its journals, and without a journal its folder.
HRESULT CheckWritable(const std::wstring& path, bool openFile) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        ((attributes & FILE_ATTRIBUTE_READONLY) != 0 ||
         (openFile ? !CanOpenForWrite(path) : _waccess(path.c_str(), 2) != 0))) {
        return kStorageReadOnly;
    }
    bool journal = false;
    for (const wchar_t* suffix : kStoreJournalSuffixes) {
        const std::wstring name = path + suffix;
        if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
            // SQLite could never make its journal through a link to nowhere.
            if (IsLinkToNowhere(name)) {
                return kStorageReadOnly;
            }
            continue;
        }
        if (!CanOpenForWrite(name)) {
            return kStorageReadOnly;
        }
        journal = journal || std::wstring_view(suffix) == L"-journal";
    }
    // The rollback journal is made at the first write (and kept, as the stores keep it); a
    // full disk is no refusal of the right to write (CheckStoreSpace tells it).
    if (!journal) {
        const DWORD error = MakeFileBesideError(path);
        if (error != ERROR_SUCCESS && error != ERROR_DISK_FULL) {
            return kStorageReadOnly;
        }
    }
    // A store that may not grow takes no write however long one waits.
    return CheckCanGrow(path);
}

// What a write of `bytes` of values needs free (CheckStoreSpace).
ULONGLONG SpaceNeeded(std::size_t bytes) {
    constexpr ULONGLONG kPage = 4096;
    constexpr ULONGLONG kTouchedPages = 8;
    const ULONGLONG pages = (static_cast<ULONGLONG>(bytes) + kPage - 1) / kPage;
    return (2 * pages + kTouchedPages) * kPage;
}

}  // namespace

HRESULT CheckStoreWritable(const std::wstring& path) {
    return CheckWritable(path, true);
}

HRESULT CheckOpenStoreWritable(const std::wstring& path) {
    // The open file taken from its name (deleted, or a folder put there): its writes would
    // reach no store anyone opens.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if ((attributes == INVALID_FILE_ATTRIBUTES && IsNothingThere(GetLastError())) ||
        (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        return kStorageReadOnly;
    }
    return CheckWritable(path, false);
}

void OpenStoreCheck::SetPath(const std::wstring& path) {
    platform::object_lock hold(lock_);
    path_ = path;
    hostFile_.clear();
    hostFolder_.clear();
    known_ = false;
    std::string host;
    if (!path.empty() && platform::ToHostPath(path.c_str(), host)) {
        hostFile_ = host;
        hostFolder_ = std::filesystem::path(host).parent_path().string();
    }
}

OpenStoreCheck::Look OpenStoreCheck::LookAt(const std::string& host) {
    Look look;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(host, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        return look;
    }
    if (error) {
        look.kind = -1;
        return look;
    }
    look.kind = static_cast<int>(status.type());
    look.rights = static_cast<unsigned>(status.permissions());
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    int writable = 0;
    if (vfs != nullptr && vfs->xAccess != nullptr &&
        vfs->xAccess(vfs, host.c_str(), SQLITE_ACCESS_READWRITE, &writable) == SQLITE_OK) {
        look.writable = writable != 0;
    }
    return look;
}

HRESULT OpenStoreCheck::Check() {
    platform::object_lock hold(lock_);
    if (path_.empty()) {
        return S_OK;
    }
    if (hostFile_.empty()) {
        return CheckOpenStoreWritable(path_);
    }
    Stamp stamp;
    stamp.file = LookAt(hostFile_);
    stamp.journal = LookAt(hostFile_ + "-journal");
    // Without a journal the first write makes one: the folder's own rights answer then.
    if (stamp.journal.kind == 0) {
        stamp.folder = LookAt(hostFolder_);
    }
    // A store that may not grow a page past its size takes no write: the limit the process
    // runs under may change at any time, and is asked at every call.
    constexpr std::uintmax_t kPage = 4096;
    if (const unsigned long long largest = platform::LargestFileSize(); largest != ~0ULL) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(hostFile_, error);
        if (!error && size + kPage > largest) {
            return kStorageFileTooLarge;
        }
    }
    if (known_ && stamp == stamp_) {
        return answer_;
    }
    answer_ = CheckOpenStoreWritable(path_);
    stamp_ = stamp;
    known_ = true;
    return answer_;
}

HRESULT OpenStoreCheck::CheckSpace(std::size_t bytes) {
    platform::object_lock hold(lock_);
    if (path_.empty()) {
        return S_OK;
    }
    if (hostFolder_.empty()) {
        return CheckStoreSpace(path_, bytes);
    }
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(hostFolder_, error);
    // A folder that cannot be asked is told by the writability check; a file system that
    // tells no size has no figure to hold the write to.
    if (!error && space.capacity != 0 && space.available < SpaceNeeded(bytes)) {
        return kStorageDiskFull;
    }
    // The journal as the last writability check found it (it is made at the first write and
    // kept): looked at again only before that.
    const bool journal =
        known_ ? stamp_.journal.kind != 0 : LookAt(hostFile_ + "-journal").kind != 0;
    if (!journal && MakeFileBesideError(path_) == ERROR_DISK_FULL) {
        return kStorageDiskFull;
    }
    return S_OK;
}

HRESULT CheckStoreSpace(const std::wstring& path, std::size_t bytes) {
    // A write of `bytes` of values takes about as much again in new pages of the file and in
    // the journal's copies of the pages it changes (rounded to whole pages), and a few pages
    // more: the table's and its indexes' pages it touches, their copies and the journal's
    // header.
    const ULONGLONG need = SpaceNeeded(bytes);
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"." : path.substr(0, slash + 1);
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    // A folder that cannot be asked is told by CheckStoreWritable; a file system that tells no
    // size (a memory one without a limit) has no figure to hold the write to.
    if (GetDiskFreeSpaceExW(folder.c_str(), &available, &total, nullptr) && total.QuadPart != 0 &&
        available.QuadPart < need) {
        return kStorageDiskFull;
    }
    // Without its journal the first write makes one: a disk with bytes free and no room for a
    // new file (every file entry used) refuses it as a full one does.
    if (!HasJournal(path) && MakeFileBesideError(path) == ERROR_DISK_FULL) {
        return kStorageDiskFull;
    }
    return S_OK;
}

StoreInspection InspectStore(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Only a name that holds nothing is missing; a name that cannot be asked (a folder on
        // the way that may not be searched) may hold a store all the same.
        const DWORD error = GetLastError();
        return IsNothingThere(error) ? StoreInspection{StoreState::kMissing, S_OK}
                                     : Unreadable(error);
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return {StoreState::kNotAFile, S_OK};
    }
    // The file, and every journal SQLite would read beside it, opened and read.
    if (const DWORD error = ReadError(path, true); error != ERROR_SUCCESS) {
        return IsNothingThere(error) ? StoreInspection{StoreState::kMissing, S_OK}
                                     : Unreadable(error);
    }
    for (const wchar_t* suffix : kStoreJournalSuffixes) {
        if (const DWORD error = ReadError(path + suffix, false); error != ERROR_SUCCESS) {
            return Unreadable(error);
        }
    }
    const HRESULT writable = CheckStoreWritable(path);
    if (FAILED(writable)) {
        return {StoreState::kNotWritable, writable};
    }
    return {StoreState::kUsable, S_OK};
}

bool IsDamageCode(int sqliteCode) {
    const int primary = sqliteCode & 0xFF;
    return primary == kSqliteCorrupt || primary == kSqliteNotADatabase;
}

bool IsLockCode(int sqliteCode) {
    const int primary = sqliteCode & 0xFF;
    return primary == kSqliteBusy || primary == kSqliteLocked;
}

}  // namespace storage

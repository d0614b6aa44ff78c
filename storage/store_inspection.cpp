#include "storage/store_inspection.h"

#include <algorithm>

#include "storage/damaged_file.h"
#include "storage/database.h"

namespace storage {
namespace {

constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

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

// Whether a new file can be made beside `path` (as SQLite makes its journal): a probe of its
// own name is made and goes again at once.
bool CanMakeFileBeside(const std::wstring& path) {
    const std::wstring probe = path + L"-probe";
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A probe left by a process that ended inside this check still tells the folder
        // takes files; a full disk is no refusal of the right to write (CheckStoreSpace
        // tells it).
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_DISK_FULL;
    }
    CloseHandle(file);
    return true;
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
            continue;
        }
        if (!CanOpenForWrite(name)) {
            return kStorageReadOnly;
        }
        journal = journal || std::wstring_view(suffix) == L"-journal";
    }
    // The rollback journal is made at the first write (and kept, as the stores keep it).
    if (!journal && !CanMakeFileBeside(path)) {
        return kStorageReadOnly;
    }
    return S_OK;
}

}  // namespace

HRESULT CheckStoreWritable(const std::wstring& path) {
    return CheckWritable(path, true);
}

HRESULT CheckOpenStoreWritable(const std::wstring& path) {
    return CheckWritable(path, false);
}

HRESULT CheckStoreSpace(const std::wstring& path, std::size_t bytes) {
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kTouchedPages = 8;
    // Past this the write is kept back on the worker if the disk fills: the probe stays short.
    constexpr std::size_t kLargest = 64u << 20;
    const std::size_t need = std::min(bytes, kLargest) * 2 + kTouchedPages * kPage;
    const std::wstring probe = path + L"-space";
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_DISK_FULL ? kStorageDiskFull : S_OK;
    }
    static const char kBlock[kPage] = {};
    bool full = false;
    for (std::size_t taken = 0; taken < need && !full; taken += kPage) {
        DWORD written = 0;
        const BOOL wrote = WriteFile(file, kBlock, sizeof kBlock, &written, nullptr);
        const DWORD error = wrote ? ERROR_SUCCESS : GetLastError();
        full = (!wrote && (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)) ||
               (wrote && written < sizeof kBlock);
        if (!wrote && !full) {
            break;
        }
    }
    CloseHandle(file);
    return full ? kStorageDiskFull : S_OK;
}

StoreInspection InspectStore(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return {StoreState::kMissing, S_OK};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {StoreState::kNotAFile, S_OK};
    }
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {StoreState::kNotAFile, S_OK};
    }
    CloseHandle(file);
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

/*
 * Wraps Windows file calls for paths, folders, volumes and files: string helpers split paths at
 * either slash, folder helpers walk or build trees, volume helpers query the path's root, and file
 * helpers read, size, rename and delete files. Writes go through a uniquely named temporary file
 * beside the target that is flushed, closed and then moved over it, so the target's name keeps its
 * old bytes until the move. Failures return an empty string, false or kFailedSize; many set the
 * thread's last-error value to a library code or keep the system's one.
 */
#include "utility/filesystem.h"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <random>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "utility/error.h"

namespace zu::filesystem {
namespace {
bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool empty_path(const wchar_t* path) {
    return path == nullptr || *path == L'\0';
}

// Appends a backslash unless the path already ends in either slash, so a search pattern can
// follow: "C:\d" becomes "C:\d\", "C:\d/" stays, and an empty path stays empty.
std::wstring with_separator(const wchar_t* path) {
    std::wstring p(path);
    if (!p.empty() && !is_separator(p.back())) {
        p += L'\\';
    }
    return p;
}

// Joins the two halves Windows reports a size in: high 1 and low 5 give 4294967301.
std::uint64_t join_size(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}
// Writes in pieces of at most 1 MiB, since one WriteFile takes a DWORD count, and loops on partial
// writes; a write reporting success with zero bytes counts as failure so the loop cannot spin
// forever.
bool write_all(HANDLE file, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + at, want, &written, nullptr) || written == 0) {
            return false;
        }
        at += written;
    }
    return true;
}

// A name for the temporary file beside the target that no one else is using.
std::wstring temporary_name(const std::wstring& path, unsigned attempt) {
    // Shared by all threads; the atomic increment gives concurrent calls different numbers.
    static std::atomic<unsigned> counter{0};
    // Drawn once per process, so two processes writing beside the same target start from different
    // names.
    static const unsigned seed = std::random_device{}();
    // The seed fills bits 16 to 47 and the counter plus attempt fill the low 16 bits: seed 1 and
    // count 2 give 0x000000010002.
    const std::uint64_t unique =
        (static_cast<std::uint64_t>(seed) << 16) | ((counter++ + attempt) & 0xFFFFu);
    std::wstring name = path + L'.';
    // Twelve hex digits from bit 44 down cover those 48 bits, giving "<path>.000000010002.tmp" for
    // that example.
    for (int shift = 44; shift >= 0; shift -= 4) {
        name += L"0123456789abcdef"[(unique >> shift) & 15];
    }
    return name + L".tmp";
}

}  // namespace

namespace path_utility {

// Everything after the last slash of either kind, or the whole path when it has none:
// "C:\d\a.tar.gz" gives "a.tar.gz".
std::wstring get_file_name(const wchar_t* path) {
    if (empty_path(path)) {
        return {};
    }
    std::wstring p(path);
    const std::size_t sep = p.find_last_of(L"\\/");
    return sep == std::wstring::npos ? p : p.substr(sep + 1);
}

// Cuts at the last dot only: "a.tar.gz" gives "a.tar", a name without a dot comes back whole, and
// a name whose only dot is its first character gives empty.
std::wstring get_file_main_name(const wchar_t* path) {
    std::wstring name = get_file_name(path);
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// "a.tar.gz" gives "gz", without the dot; a name with no dot gives empty.
std::wstring get_file_ext(const wchar_t* path) {
    std::wstring name = get_file_name(path);
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
}

// Keeps the trailing separator, so "C:\d\a.txt" gives "C:\d\". A bare name sets
// wrong_input_parameter, while an empty path returns empty without setting it.
std::wstring get_path_dir(const wchar_t* path) {
    if (empty_path(path)) {
        return {};
    }
    std::wstring p(path);
    const std::size_t sep = p.find_last_of(L"\\/");
    if (sep == std::wstring::npos) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return {};
    }
    return p.substr(0, sep + 1);
}

// Everything up to and including the first separator, so "C:\d\a" gives "C:\"; the volume helpers
// below pass this on as the volume root.
std::wstring get_path_root(const wchar_t* path) {
    if (empty_path(path)) {
        return {};
    }
    std::wstring p(path);
    const std::size_t sep = p.find_first_of(L"\\/");
    if (sep == std::wstring::npos) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return {};
    }
    return p.substr(0, sep + 1);
}

// One trailing separator is dropped first, so "C:\d\e\" and "C:\d\e" both give "C:\d\". "C:\"
// becomes "C:", which has no separator, so it gives empty with wrong_input_parameter.
std::wstring get_upper_dir(const wchar_t* path) {
    if (empty_path(path)) {
        return {};
    }
    std::wstring p(path);
    if (is_separator(p.back())) {
        p.pop_back();
    }
    const std::size_t sep = p.find_last_of(L"\\/");
    if (sep == std::wstring::npos) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return {};
    }
    return p.substr(0, sep + 1);
}

// GetTempPathW returns 0 on failure and a count above the buffer size when the path does not fit;
// both give empty. The returned folder ends in a backslash, so the fixed subfolder name is
// appended directly. CreateDirectoryW's result is ignored because an existing folder fails that
// call yet still serves. The result again ends in a backslash.
std::wstring get_tmpdata_dir() {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) {
        return {};
    }
    std::wstring dir = std::wstring(temp) + L"Velmora";
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir + L"\\";
}

}  // namespace path_utility

namespace dir_utility {

// INVALID_FILE_ATTRIBUTES, for a missing or unreadable path, gives false and leaves the system's
// error in place.
bool is_dir(const wchar_t* path) {
    if (empty_path(path)) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return false;
    }
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Any entry whose name does not start with a dot makes the folder count as non-empty; "." and ".."
// are passed over by the same test. A failed search also answers false.
bool is_empty_directory(const wchar_t* path) {
    if (!is_dir(path)) {
        return false;
    }
    const std::wstring pattern = with_separator(path) + L"*.*";
    WIN32_FIND_DATAW data;
    platform::unique_find find(FindFirstFileW(pattern.c_str(), &data));
    if (!find.valid()) {
        return false;
    }
    do {
        if (data.cFileName[0] != L'.') {
            return false;
        }
    } while (FindNextFileW(find.get(), &data));
    return true;
}

// GetCurrentDirectoryW returns the length without terminator when the path fits, and otherwise the
// needed size including the terminator. A 300-unit folder first returns 301, so 301 units are
// allocated and the second call returns 300, which is kept.
std::wstring get_current_working_directory() {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
    if (n == 0) {
        return {};
    }
    if (n < MAX_PATH) {
        return std::wstring(buffer, n);
    }
    std::wstring big(n, L'\0');
    const DWORD again = GetCurrentDirectoryW(n, big.data());
    // The folder may change between the two calls; a result that no longer fits gives empty.
    if (again == 0 || again >= n) {
        return {};
    }
    big.resize(again);
    return big;
}

bool set_current_working_directory(const wchar_t* path) {
    if (empty_path(path)) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return false;
    }
    return SetCurrentDirectoryW(path) == TRUE;
}

// Removes only an empty folder; delete_dir_tree handles contents.
bool delete_dir(const wchar_t* path) {
    return !empty_path(path) && RemoveDirectoryW(path);
}

// Deletes contents depth first and answers only whether the folder itself is gone. Failures on
// single entries are not reported on their own, but they leave the folder in place, so the answer
// turns false.
bool delete_dir_tree(const wchar_t* path) {
    if (empty_path(path) || !is_dir(path)) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return false;
    }
    // A link to a folder goes by itself: what it points at is outside the tree.
    if ((GetFileAttributesW(path) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        RemoveDirectoryW(path);
        return !is_dir(path);
    }
    const std::wstring folder = with_separator(path);
    {
        // The search lives in this block so its handle is closed before the folder is removed
        // below.
        WIN32_FIND_DATAW data;
        platform::unique_find find(FindFirstFileW((folder + L"*.*").c_str(), &data));
        if (!find.valid()) {
            return false;
        }
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring child = folder + name;
            const DWORD attributes = data.dwFileAttributes;
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                // Only the link goes; its target (and its read-only flag) stays as it is.
                if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    RemoveDirectoryW(child.c_str());
                } else {
                    DeleteFileW(child.c_str());
                }
            } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                // Recursion makes one call per level of nesting. Its answer is not checked,
                // because the final RemoveDirectoryW fails anyway if anything is left.
                delete_dir_tree(child.c_str());
            } else if (_wcsicmp(name.c_str(), L"Thumbs.db") == 0) {
                DeleteFileW(child.c_str());
            } else {
                // Clearing the attributes drops a read-only flag that would make DeleteFileW fail.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find.get(), &data));
    }
    RemoveDirectoryW(path);
    return !is_dir(path);
}

bool make_dir(const wchar_t* path) {
    return !empty_path(path) && CreateDirectoryW(path, nullptr);
}

// Answers true for an existing folder without touching it. SHCreateDirectoryExW builds any missing
// levels; when it fails, the parent is built by recursion and the call is tried once more.
// "C:\a\b\" climbs to "C:\a\", then "C:\", and stops at a level that exists or when no separator
// is left.
bool make_dir_tree(const wchar_t* path) {
    if (empty_path(path)) {
        return false;
    }
    if (is_dir(path)) {
        return true;
    }
    if (SHCreateDirectoryExW(nullptr, path, nullptr) == ERROR_SUCCESS) {
        return true;
    }
    const std::wstring parent = path_utility::get_upper_dir(path);
    if (parent.empty() || !make_dir_tree(parent.c_str())) {
        return false;
    }
    return SHCreateDirectoryExW(nullptr, path, nullptr) == ERROR_SUCCESS;
}

}  // namespace dir_utility

namespace disk_utility {
namespace {
// Capacity and free space of the volume holding the path's root.
bool query_space(const wchar_t* path, ULARGE_INTEGER& free_to_caller, ULARGE_INTEGER& total) {
    // Asks about the path's root, not the path itself, so the path need not exist yet. A path with
    // no separator fails in get_path_root with wrong_input_parameter.
    if (empty_path(path)) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return false;
    }
    const std::wstring root = path_utility::get_path_root(path);
    if (root.empty()) {
        return false;
    }
    ULARGE_INTEGER total_free;
    // free_to_caller counts only what the calling user may use, which quotas can make smaller than
    // the volume's total free space.
    return GetDiskFreeSpaceExW(root.c_str(), &free_to_caller, &total, &total_free) == TRUE;
}
}  // namespace

std::uint64_t get_partition_capacity(const wchar_t* path) {
    ULARGE_INTEGER free_to_caller, total;
    return query_space(path, free_to_caller, total) ? total.QuadPart : kFailedSize;
}

std::uint64_t get_free_partition_space(const wchar_t* path) {
    ULARGE_INTEGER free_to_caller, total;
    return query_space(path, free_to_caller, total) ? free_to_caller.QuadPart : kFailedSize;
}

// Gives the share of the volume in use from the caller's view: a 100 GB total with 25 GB free to
// the caller gives 0.75. -1.0 marks failure, and a zero total is refused before dividing.
double get_partition_utilization_ratio(const wchar_t* path) {
    ULARGE_INTEGER free_to_caller, total;
    if (!query_space(path, free_to_caller, total) || total.QuadPart == 0) {
        return -1.0;
    }
    return static_cast<double>(total.QuadPart - free_to_caller.QuadPart) /
           static_cast<double>(total.QuadPart);
}

// Returns the volume's file system name with only a to z uppercased, so "ntfs" would become "NTFS"
// and other characters stay as they are.
std::wstring get_disk_format(const wchar_t* path) {
    if (empty_path(path)) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return {};
    }
    const std::wstring root = path_utility::get_path_root(path);
    if (root.empty()) {
        return {};
    }
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name,
                               MAX_PATH + 1)) {
        return {};
    }
    std::wstring format(name);
    for (auto& c : format) {
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    return format;
}

}  // namespace disk_utility

namespace file_utility {

bool is_file(const wchar_t* path) {
    if (empty_path(path)) {
        return false;
    }
    WIN32_FIND_DATAW data;
    platform::unique_find find(FindFirstFileW(path, &data));
    // A folder is no file, nor a FIFO, a device, a link loop or a link to nothing.
    return find.valid() &&
           (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Tries three ways in turn, each only when the one before fails: the path's attributes, then its
// folder entry, then opening it and asking the open file. Folders and devices give kFailedSize at
// whichever step sees them.
std::uint64_t get_filesize(const wchar_t* path) {
    if (empty_path(path)) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return kFailedSize;
    }
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    // Only a file has a size: a folder, a FIFO, a device or a dangling link has none.
    constexpr DWORD kNoFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    if (GetFileAttributesExW(path, GetFileExInfoStandard, &attributes)) {
        if (attributes.dwFileAttributes & kNoFile) {
            return kFailedSize;
        }
        return join_size(attributes.nFileSizeHigh, attributes.nFileSizeLow);
    }
    WIN32_FIND_DATAW data;
    {
        platform::unique_find find(FindFirstFileW(path, &data));
        if (find.valid()) {
            if (data.dwFileAttributes & kNoFile) {
                return kFailedSize;
            }
            return join_size(data.nFileSizeHigh, data.nFileSizeLow);
        }
    }
    // The last way opens for reading with read sharing only; the handle is closed before the
    // answer is returned.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return kFailedSize;
    }
    LARGE_INTEGER size;
    const BOOL ok = GetFileSizeEx(file, &size);
    CloseHandle(file);
    return ok ? static_cast<std::uint64_t>(size.QuadPart) : kFailedSize;
}

// Tries up to 16 names. CREATE_NEW refuses an existing name, so a clash moves to the next attempt,
// while any other error stops at once. Share mode 0 keeps others from opening the file while it is
// written. On failure `temporary` is cleared; on success the caller owns both the handle and the
// file at `temporary`.
HANDLE create_temporary_file(const std::wstring& target, std::wstring& temporary) {
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        temporary = temporary_name(target, attempt);
        HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    temporary.clear();
    return INVALID_HANDLE_VALUE;
}

bool replace_file(const wchar_t* path, const std::string& bytes) {
    if (empty_path(path)) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return false;
    }
    const std::wstring target(path);
    // Only a file is replaced: a folder, a FIFO, a device or a link to one stays as it is, and
    // nothing is written beside it (the move below refuses it too).
    const DWORD attributes = GetFileAttributesW(target.c_str());
    // A missing target is not refused: its attributes read INVALID_FILE_ATTRIBUTES, and the move
    // below creates it.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::wstring temporary;
    // The temporary file lies beside the target, so the move stays within one folder.
    platform::unique_file file(create_temporary_file(target, temporary));
    if (!file) {
        return false;
    }
    // Flushing before the move puts the bytes on disk before the target's name points at them.
    const bool written = write_all(file.get(), bytes) && FlushFileBuffers(file.get());
    // Closed by hand for its answer: a failed close may lose what was written.
    const bool closed = CloseHandle(file.release()) != FALSE;
    if (!closed || !written ||
        !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // The failing step's error is saved so the cleanup delete cannot overwrite it; the
        // temporary is removed on every failure after it was made.
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        SetLastError(error);
        return false;
    }
    return true;
}

bool read_whole_file(const wchar_t* path, std::string& bytes) {
    // `bytes` is emptied here and on every failure, so it holds data only after a true result.
    bytes.clear();
    if (empty_path(path)) {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return false;
    }
    // The open refuses what is no file, without waiting on a FIFO.
    const platform::unique_file file(CreateFileW(path, GENERIC_READ,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return false;
    }
    // The size at open is used only to refuse a large file early and to reserve space. The loop
    // reads until ReadFile reports zero bytes, so a file that shrank meanwhile just ends early
    // without error.
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) {
        return false;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > kMaxWholeFileBytes) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk, sizeof(chunk), &got, nullptr)) {
            const DWORD error = GetLastError();
            bytes.clear();
            SetLastError(error);
            return false;
        }
        if (got == 0) {
            // Cleared so callers that check the last-error value after success see no stale code.
            SetLastError(ERROR_SUCCESS);
            return true;
        }
        // A file that keeps growing while it is read is refused at the same cap.
        if (bytes.size() + got > kMaxWholeFileBytes) {
            bytes.clear();
            bytes.shrink_to_fit();
            SetLastError(ERROR_FILE_TOO_LARGE);
            return false;
        }
        bytes.append(chunk, got);
    }
}

bool rename_open_file(HANDLE file, const std::wstring& to) {
    // FILE_RENAME_INFO ends in a one-character name array, so the buffer adds the name's length in
    // bytes to the struct size. That leaves room for the name, and no terminator is needed because
    // FileNameLength gives the length. ReplaceIfExists 0 makes the rename fail when `to` is taken,
    // and a null RootDirectory means `to` is a full path.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = 0;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
    std::copy(to.begin(), to.end(), info->FileName);
    return SetFileInformationByHandle(file, FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) != FALSE;
}

bool delete_open_file(HANDLE file) {
    // Marks the file for deletion; it goes when the last handle to it closes. The mark needs a
    // handle opened with delete access.
    FILE_DISPOSITION_INFO gone{1};
    return SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone) != FALSE;
}

}  // namespace file_utility

}  // namespace zu::filesystem

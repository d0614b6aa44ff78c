// File handles and whole-file operations: CreateFileW, ReadFile/WriteFile, pointers, sizes,
// times, delete, move, copy, folders and attributes. What stands at a name, and the host file
// helpers these share, are in files_host.cpp.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix/internal/file_faults.h"
#include "platform/posix/internal/files.h"
#include "platform/posix/internal/folder_listings.h"
#include "platform/posix/internal/host_files.h"
#include "platform/utf.h"

namespace platform::detail {

// The delete runs before close, while the descriptor still names the opened file.
File::~File() {
    // Only the file opened goes, under the name it has now: another put at its name stays.
    if (deleteOnClose_ && fd_ >= 0) {
        DeleteOpenFile(fd_, hostPath_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Opens a path for reading only if it is a regular file, returning -1 with errno set otherwise:
// EISDIR for a folder, EACCES for anything else, including a failed fstat. O_NONBLOCK keeps the
// open from waiting on a FIFO.
int OpenFileContent(const std::string& host) {
    const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        close(fd);
        errno = error;
        return -1;
    }
    // Reads of a regular file never wait; the flag only mattered for the open.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Errno values not listed map to ERROR_GEN_FAILURE, and 0 maps to ERROR_SUCCESS.
DWORD Win32ErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Splits ENOENT the way Windows does. If the parent folder is missing or is not a folder, the
// result is ERROR_PATH_NOT_FOUND; otherwise it is ERROR_FILE_NOT_FOUND. For example, "/a/b/c" with
// no "/a/b" gives path-not-found. A path with no slash always gives file-not-found.
DWORD Win32ErrorForPath(int error, const std::string& hostPath) {
    if (error == ENOENT) {
        const std::size_t slash = hostPath.find_last_of('/');
        // A slash at index 0 means the parent is the root, so it becomes "/" rather than an empty
        // string.
        const std::string parent = slash == 0 ? "/" : hostPath.substr(0, slash);
        struct stat st;
        if (slash != std::string::npos &&
            (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            return ERROR_PATH_NOT_FOUND;
        }
        return ERROR_FILE_NOT_FOUND;
    }
    return Win32ErrorFromErrno(error);
}

namespace {
constexpr long long kEpochDifference = 11644473600LL;  // seconds from 1601 to 1970

// A write that would take a file past the size limit the process was started with fails with
// ERROR_FILE_TOO_LARGE, as a write Windows refuses fails: the signal the system sends for it
// would end the process before any caller heard of the failure. Set once, as the library loads.
[[maybe_unused]] const bool kFileSizeSignalIgnored = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}  // namespace

// Counts 100-nanosecond ticks since 1601. The Unix epoch (0 s, 0 ns) gives 116444736000000000.
// Nanoseconds below 100 are dropped, and times before 1601 clamp to 0.
FILETIME FileTimeFromTimespec(const timespec& time) {
    const long long ticks =
        (static_cast<long long>(time.tv_sec) + kEpochDifference) * 10000000LL + time.tv_nsec / 100;
    const auto value = static_cast<unsigned long long>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// The inverse of FileTimeFromTimespec. For example, 116444736015000000 ticks give 1 second and
// 500000000 nanoseconds.
timespec TimespecFromFileTime(const FILETIME& time) {
    const long long ticks = static_cast<long long>(
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ticks / 10000000LL - kEpochDifference);
    ts.tv_nsec = static_cast<long>((ticks % 10000000LL) * 100);
    return ts;
}

}  // namespace platform::detail

// Public entry point for the same errno mapping used inside this layer.
DWORD platform::Win32ErrorOfSystemCode(int code) {
    return platform::detail::Win32ErrorFromErrno(code);
}

using platform::detail::AttributesOf;
using platform::detail::EntryAtName;
using platform::detail::File;
using platform::detail::FileOperation;
using platform::detail::HostInfo;
using platform::detail::HostPath;
using platform::detail::IsReadOnlyFile;
using platform::detail::Standing;
using platform::detail::StatInfo;
using platform::detail::TakeFileFault;
using platform::detail::Win32ErrorForPath;
using platform::detail::Win32ErrorFromErrno;

namespace {

// The host path of a Windows path and its information (following links when `follow`); false
// with the last error set.
bool HostPathInfo(LPCWSTR path, std::string& host, HostInfo& info, bool follow) {
    if (!HostPath(path, host)) {
        return false;
    }
    // The errno left by the failed stat becomes the Windows error, with ENOENT split into
    // file-not-found or path-not-found by checking the parent.
    if (!StatInfo(host, info, follow)) {
        SetLastError(Win32ErrorForPath(errno, host));
        return false;
    }
    return true;
}

// The host path of a Windows path and what the attribute functions report of it: a link's
// target, marked as a link; false with the last error set.
bool HostPathEntryInfo(LPCWSTR path, std::string& host, HostInfo& info) {
    if (!HostPath(path, host)) {
        return false;
    }
    if (!platform::detail::EntryInfo(host, info, false)) {
        SetLastError(Win32ErrorForPath(errno, host));
        return false;
    }
    return true;
}

}  // namespace

// The checks run in this order: the path is converted and the disposition and access validated; a
// link refused when FILE_FLAG_OPEN_REPARSE_POINT is set; the existing entry stat'ed; folders and
// non-files handled; the read-only rule applied; then the open, and a re-check of what was opened.
// Share mode, security attributes and the template are ignored.
extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD /*share*/,
                                     LPSECURITY_ATTRIBUTES /*security*/,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE /*template*/) {
    std::string host;
    if (!HostPath(lpFileName, host)) {
        return INVALID_HANDLE_VALUE;
    }
    // Relies on the five dispositions being the contiguous values CREATE_NEW through
    // TRUNCATE_EXISTING.
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // GENERIC_ALL counts as both reading and writing. FILE_APPEND_DATA alone gives a write-only,
    // append-mode descriptor; combined with GENERIC_WRITE it does not append.
    const DWORD writeRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;
    const bool wantRead = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    const bool wantWrite = (dwDesiredAccess & (writeRights | FILE_APPEND_DATA)) != 0;
    const bool appendOnly =
        (dwDesiredAccess & FILE_APPEND_DATA) != 0 && (dwDesiredAccess & writeRights) == 0;
    // Truncation needs write access, as on Windows.
    if (dwCreationDisposition == TRUNCATE_EXISTING && !wantWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    // A link is not followed when the caller asks so: it is refused (this layer cannot open the
    // link itself), and the open below does not follow one put at the name since.
    const bool noFollow = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    // A stat that does not follow links looks at the name itself.
    if (HostInfo own; noFollow && StatInfo(host, own, false) && own.link) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    HostInfo existing;
    // This stat follows links, so a link to a folder is treated as a folder and a dangling link as
    // nothing.
    const bool exists = StatInfo(host, existing, true);
    // CREATE_NEW fails here before any open, including when the name is a link to an existing
    // entry.
    if (exists && dwCreationDisposition == CREATE_NEW) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    if (exists && S_ISDIR(existing.mode)) {
        // A folder opens only for reading its attributes, with backup semantics.
        if ((dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || wantWrite ||
            dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // Only OPEN_EXISTING and OPEN_ALWAYS get this far for a folder, because CREATE_NEW was
        // refused above. The handle is opened read-only and never deletes on close.
        const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            SetLastError(Win32ErrorForPath(errno, host));
            return INVALID_HANDLE_VALUE;
        }
        // OPEN_ALWAYS on an existing folder reports ERROR_ALREADY_EXISTS while still succeeding,
        // as the file path does below.
        SetLastError(dwCreationDisposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return platform::detail::AddHandle(std::make_shared<File>(fd, host));
    }
    // FIFOs, devices and sockets are no files, as on Windows where such names do not exist;
    // they are refused before any open that could wait for a FIFO's peer.
    if (exists && !S_ISREG(existing.mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The read-only attribute holds for every caller, root included.
    if (exists && IsReadOnlyFile(existing) &&
        (wantWrite || dwCreationDisposition == CREATE_ALWAYS ||
         dwCreationDisposition == TRUNCATE_EXISTING ||
         (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0)) {
        // Delete-on-close counts as a change here, so a read-only file cannot be opened to be
        // removed.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    // An open never waits: a FIFO would block it until a peer opens the other end.
    int flags = O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
    // Read and write give O_RDWR, write alone gives O_WRONLY, and anything else gives O_RDONLY.
    flags |= wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
    if (appendOnly) {
        flags |= O_APPEND;
    }
    // The mode is used only when O_CREAT makes a new file, and the umask still narrows it. A file
    // created 0444 can still be written through the descriptor this call opens, since permissions
    // are checked only at open.
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    bool existed = false;
    int fd = -1;
    std::optional<platform::detail::FolderChange> change;
    // The FolderChange object is created only for dispositions that may create a file, and it
    // lives until the function returns, so it covers the open.
    if (dwCreationDisposition == CREATE_NEW || dwCreationDisposition == CREATE_ALWAYS ||
        dwCreationDisposition == OPEN_ALWAYS) {
        change.emplace(std::initializer_list<std::string>{host});
    }
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            fd = open(host.c_str(), flags | O_CREAT | O_EXCL, mode);
            break;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS:
            // An exclusive create first tells exactly whether the file existed. On EEXIST the file
            // is opened again without O_CREAT, truncated for CREATE_ALWAYS. If the file vanishes
            // between the two opens, the second fails with ENOENT.
            fd = open(host.c_str(), flags | O_CREAT | O_EXCL, mode);
            if (fd < 0 && errno == EEXIST) {
                existed = true;
                fd = open(host.c_str(),
                          flags | (dwCreationDisposition == CREATE_ALWAYS ? O_TRUNC : 0));
            }
            break;
        case OPEN_EXISTING:
            fd = open(host.c_str(), flags);
            break;
        case TRUNCATE_EXISTING:
            fd = open(host.c_str(), flags | O_TRUNC);
            break;
    }
    if (fd < 0) {
        // O_NOFOLLOW on a link put at the name since the check fails with ELOOP. That is reported
        // as access denied, the same refusal as the check above.
        SetLastError(noFollow && errno == ELOOP ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                                : Win32ErrorForPath(errno, host));
        return INVALID_HANDLE_VALUE;
    }
    // Checked again on what was opened: the name may have changed hands since.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Blocking mode comes back once the descriptor is known to be a regular file.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Open ignores the mode for a file that already existed, so CREATE_ALWAYS applies the
    // read-only attribute to a truncated file here.
    if (existed && dwCreationDisposition == CREATE_ALWAYS &&
        (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        fchmod(fd, 0444);
    }
    const bool deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    HANDLE handle = platform::detail::AddHandle(std::make_shared<File>(fd, host, deleteOnClose));
    // ERROR_ALREADY_EXISTS is set only for CREATE_ALWAYS and OPEN_ALWAYS when the file already
    // existed. Every other success clears the last error.
    const bool reportsExisting =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile) {
    // Null is rejected before conversion. The name is converted from UTF-8 to wide and every other
    // argument passes through unchanged.
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring name = platform::Utf8ToWide(lpFileName);
    return CreateFileW(name.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                       dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

namespace {

// The start of ReadFile and WriteFile: the count zeroed and the handle's file, where it is one
// and the call asks for no overlapped I/O (ERROR_NOT_SUPPORTED); null where the call fails.
std::shared_ptr<File> FileForTransfer(HANDLE handle, LPDWORD transferred, LPOVERLAPPED overlapped) {
    // The count is zeroed before the handle is looked up, so even a failed call leaves it at 0.
    if (transferred != nullptr) {
        *transferred = 0;
    }
    auto file = platform::detail::LookupHandleAs<File>(handle);
    if (file && overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return file;
}

// The last error of a failed read or write: a descriptor not open for it is access denied.
void SetTransferError(int error) {
    SetLastError(error == EBADF ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                : Win32ErrorFromErrno(error));
}

}  // namespace

// Reads a regular file until the request is filled or end of file, so a short count means end of
// file. For example, asking for 100 bytes with 10 left returns TRUE with 10. A pipe returns after
// its first read that brings data, and a pipe closed with nothing read fails with
// ERROR_BROKEN_PIPE. A request of 0 returns TRUE without reading.
extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    auto file = FileForTransfer(hFile, lpNumberOfBytesRead, lpOverlapped);
    if (!file) {
        return FALSE;
    }
    auto* out = static_cast<char*>(lpBuffer);
    DWORD total = 0;
    while (total < nNumberOfBytesToRead) {
        const ssize_t n = read(file->Fd(), out + total, nNumberOfBytesToRead - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            SetTransferError(errno);
            return FALSE;
        }
        if (n == 0) {
            if (file->IsPipe() && total == 0) {
                SetLastError(ERROR_BROKEN_PIPE);
                return FALSE;
            }
            break;
        }
        total += static_cast<DWORD>(n);
        if (file->IsPipe()) {
            break;  // a pipe returns what has arrived
        }
    }
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = total;
    }
    return TRUE;
}

// An injected fault fails the call before any byte is written.
extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    auto file = FileForTransfer(hFile, lpNumberOfBytesWritten, lpOverlapped);
    if (!file) {
        return FALSE;
    }
    if (const DWORD fault = TakeFileFault(FileOperation::Write, file->HostPath()); fault != 0) {
        SetLastError(fault);
        return FALSE;
    }
    const auto* in = static_cast<const char*>(lpBuffer);
    DWORD total = 0;
    while (total < nNumberOfBytesToWrite) {
        // A write past the file size limit returns EFBIG rather than raising a signal, because
        // SIGXFSZ is ignored, and it becomes ERROR_FILE_TOO_LARGE.
        const ssize_t n = write(file->Fd(), in + total, nNumberOfBytesToWrite - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 is taken as a full disk. On any failure the count written so far
        // is still reported.
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (lpNumberOfBytesWritten != nullptr) {
                *lpNumberOfBytesWritten = total;
            }
            SetTransferError(error);
            return FALSE;
        }
        total += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = total;
    }
    return TRUE;
}

// Seeking past the end is allowed. A resulting position below zero fails with EINVAL, which
// becomes ERROR_NEGATIVE_SEEK; the move method was already checked, so EINVAL can only mean that
// here.
extern "C" BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                        PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod) {
    auto file = platform::detail::LookupHandleAs<File>(hFile);
    if (!file) {
        return FALSE;
    }
    int whence = SEEK_SET;
    switch (dwMoveMethod) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    const off_t position = lseek(file->Fd(), liDistanceToMove.QuadPart, whence);
    if (position < 0) {
        SetLastError(errno == EINVAL ? static_cast<DWORD>(ERROR_NEGATIVE_SEEK)
                                     : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    if (lpNewFilePointer != nullptr) {
        lpNewFilePointer->QuadPart = position;
    }
    return TRUE;
}

// With a high part, the two 32-bit halves form one 64-bit distance. For example, high 1 and low 0
// give 0x100000000. Without one, the low part is sign-extended, so -1 moves back one byte.
extern "C" DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove,
                                       PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    LARGE_INTEGER distance;
    if (lpDistanceToMoveHigh != nullptr) {
        distance.QuadPart = static_cast<LONGLONG>(
            (static_cast<unsigned long long>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<DWORD>(lDistanceToMove));
    } else {
        distance.QuadPart = lDistanceToMove;
    }
    LARGE_INTEGER position;
    if (!SetFilePointerEx(hFile, distance, &position, dwMoveMethod)) {
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh != nullptr) {
        *lpDistanceToMoveHigh = static_cast<LONG>(position.QuadPart >> 32);
    } else if (position.QuadPart > 0xFFFFFFFELL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    const auto low = static_cast<DWORD>(position.QuadPart & 0xFFFFFFFF);
    // A real position whose low half is 0xFFFFFFFF can occur only when a high part is returned.
    // Clearing the last error lets the caller tell it from a failure.
    if (low == INVALID_SET_FILE_POINTER) {
        SetLastError(ERROR_SUCCESS);  // tells the caller this is a position, not a failure
    }
    return low;
}

// The file is cut or extended to the current pointer. EBADF or EINVAL from a descriptor not open
// for writing is reported as access denied.
extern "C" BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    auto file = platform::detail::LookupHandleAs<File>(hFile);
    if (!file) {
        return FALSE;
    }
    const off_t position = lseek(file->Fd(), 0, SEEK_CUR);
    if (position < 0 || ftruncate(file->Fd(), position) != 0) {
        SetLastError(errno == EBADF || errno == EINVAL ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                                       : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    auto file = platform::detail::LookupHandleAs<File>(hFile);
    if (!file) {
        return FALSE;
    }
    HostInfo info;
    // Stats the open descriptor, not the name, so a rename or replacement of the name does not
    // change the answer.
    if (!StatInfo(file->Fd(), info)) {
        SetLastError(Win32ErrorFromErrno(errno));
        return FALSE;
    }
    lpFileSize->QuadPart = static_cast<LONGLONG>(info.size);
    return TRUE;
}

// Follows the same pattern as SetFilePointer: a low half equal to INVALID_FILE_SIZE comes with the
// last error cleared, so it can be told from a failure.
extern "C" DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) {
        return INVALID_FILE_SIZE;
    }
    if (lpFileSizeHigh != nullptr) {
        *lpFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    }
    const auto low = static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
    if (low == INVALID_FILE_SIZE) {
        SetLastError(ERROR_SUCCESS);
    }
    return low;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto file = platform::detail::LookupHandleAs<File>(hFile);
    if (!file) {
        return FALSE;
    }
    // An injected flush fault fails the call before fsync runs.
    if (const DWORD fault = TakeFileFault(FileOperation::Flush, file->HostPath()); fault != 0) {
        SetLastError(fault);
        return FALSE;
    }
    // EINVAL means the descriptor does not support syncing, such as a pipe, and counts as success.
    if (fsync(file->Fd()) != 0 && errno != EINVAL) {
        SetLastError(Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime,
                                   LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime) {
    auto file = platform::detail::LookupHandleAs<File>(hFile);
    if (!file) {
        return FALSE;
    }
    HostInfo info;
    if (!StatInfo(file->Fd(), info)) {
        SetLastError(Win32ErrorFromErrno(errno));
        return FALSE;
    }
    // Each output is optional and written only when its pointer is not null.
    if (lpCreationTime != nullptr) {
        *lpCreationTime = info.creation;
    }
    if (lpLastAccessTime != nullptr) {
        *lpLastAccessTime = info.lastAccess;
    }
    if (lpLastWriteTime != nullptr) {
        *lpLastWriteTime = info.lastWrite;
    }
    return TRUE;
}

// The creation time is ignored, because the host keeps none that can be set.
extern "C" BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME* /*lpCreationTime*/,
                                   const FILETIME* lpLastAccessTime,
                                   const FILETIME* lpLastWriteTime) {
    auto file = platform::detail::LookupHandleAs<File>(hFile);
    if (!file) {
        return FALSE;
    }
    // A null time, an all-zero time or an all-ones time leaves that time as it is through
    // UTIME_OMIT. Any other time is converted to a timespec.
    auto pick = [](const FILETIME* t) {
        if (t == nullptr || (t->dwLowDateTime == 0 && t->dwHighDateTime == 0) ||
            (t->dwLowDateTime == 0xFFFFFFFF && t->dwHighDateTime == 0xFFFFFFFF)) {
            timespec omit{};
            omit.tv_nsec = UTIME_OMIT;
            return omit;
        }
        return platform::detail::TimespecFromFileTime(*t);
    };
    // futimens takes the access time first and the modification time second.
    const timespec times[2] = {pick(lpLastAccessTime), pick(lpLastWriteTime)};
    if (futimens(file->Fd(), times) != 0) {
        SetLastError(errno == EBADF ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                    : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    std::string host;
    HostInfo info;
    // The stat does not follow links, so a dangling link is still found and can be deleted.
    if (!HostPathInfo(lpFileName, host, info, false)) {
        return FALSE;
    }
    // Only a file's name goes: a folder, a FIFO, a device, or a link to one of them (or a link
    // loop) stays as it is. A link to a file goes by itself; its target stays.
    if (!platform::detail::IsDeletableFile(host)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The FolderChange object lives across the unlink and is dropped at return.
    const platform::detail::FolderChange change{host};
    if (unlink(host.c_str()) != 0) {
        SetLastError(Win32ErrorForPath(errno, host));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                   DWORD dwFlags) {
    // Delayed moves fail before any path is looked at.
    if ((dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (lpNewFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string from;
    std::string to;
    if (!HostPath(lpExistingFileName, from) || !HostPath(lpNewFileName, to)) {
        return FALSE;
    }
    HostInfo source;
    // The source is stat'ed without following links, so a link is moved as itself.
    if (!StatInfo(from, source, false)) {
        SetLastError(Win32ErrorForPath(errno, from));
        return FALSE;
    }
    // Faults on the target are checked first. A source fault is taken only when the target has
    // none, so one call uses up at most one fault.
    DWORD fault = TakeFileFault(FileOperation::Move, to);
    if (fault == 0) {
        fault = TakeFileFault(FileOperation::Move, from);
    }
    if (fault != 0) {
        SetLastError(fault);
        return FALSE;
    }
    const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    HostInfo target;
    if (StatInfo(to, target, false)) {
        // The same device and inode means the target name already leads to the source.
        if (target.device == source.device && target.inode == source.inode) {
            // The same file under another spelling: only the case of the name changes.
            const std::string renamed = platform::detail::ParentOf(to) + "/" +
                                        platform::detail::LiteralLastComponent(lpNewFileName);
            const platform::detail::FolderChange change{from, to, renamed};
            if (renamed != from && rename(from.c_str(), renamed.c_str()) != 0) {
                SetLastError(Win32ErrorForPath(errno, renamed));
                return FALSE;
            }
            return TRUE;
        }
        // Without MOVEFILE_REPLACE_EXISTING, an existing target fails here with
        // ERROR_ALREADY_EXISTS.
        if (!replace) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // Only a file is replaced: a FIFO, a device or a link to one stays as it is.
        if (S_ISDIR(source.mode) ||
            !platform::detail::MayTakeName(platform::detail::InspectName(to))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    const platform::detail::FolderChange change{from, to};
    int result = 0;
    if (replace) {
        result = rename(from.c_str(), to.c_str());
    } else {
        // RENAME_NOREPLACE makes the refusal atomic, so an entry that appears after the check
        // above is not overwritten. EINVAL or ENOSYS means the file system or kernel lacks the
        // flag, and a plain rename is used instead.
        result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            result =
                rename(from.c_str(), to.c_str());  // the file system cannot refuse; checked above
        }
    }
    if (result == 0) {
        return TRUE;
    }
    const int error = errno;
    // Across devices, only a file may move, and only with MOVEFILE_COPY_ALLOWED. It is copied,
    // refusing an existing target unless replacing, and the source is removed afterward.
    // ERROR_FILE_EXISTS becomes ERROR_ALREADY_EXISTS to match the other paths of this call.
    if (error == EXDEV) {
        if (S_ISDIR(source.mode) || (dwFlags & MOVEFILE_COPY_ALLOWED) == 0) {
            SetLastError(ERROR_NOT_SAME_DEVICE);
            return FALSE;
        }
        if (!platform::detail::CopyHostFile(from, to, !replace)) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                SetLastError(ERROR_ALREADY_EXISTS);
            }
            return FALSE;
        }
        // If the unlink fails, the copy stays at the target and the source stays too.
        if (unlink(from.c_str()) != 0) {
            SetLastError(Win32ErrorForPath(errno, from));
            return FALSE;
        }
        return TRUE;
    }
    // EEXIST or ENOTEMPTY comes from renaming onto a folder that is not empty, or from
    // RENAME_NOREPLACE finding a target that appeared after the check.
    if (error == EEXIST || error == ENOTEMPTY) {
        SetLastError(replace ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                             : static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    } else if (error == ENOENT) {
        SetLastError(ERROR_PATH_NOT_FOUND);  // the source exists, so the target's folder does not
    } else {
        SetLastError(Win32ErrorFromErrno(error));
    }
    return FALSE;
}

// Allows a copy across devices and never replaces an existing target.
extern "C" BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

extern "C" BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                 BOOL bFailIfExists) {
    std::string from;
    std::string to;
    if (!HostPath(lpExistingFileName, from) || !HostPath(lpNewFileName, to)) {
        return FALSE;
    }
    // The FolderChange object covers the target name for the length of the copy.
    const platform::detail::FolderChange change{to};
    // CopyHostFile sets the last error itself when it fails.
    return platform::detail::CopyHostFile(from, to, bFailIfExists != FALSE) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES /*security*/) {
    std::string host;
    if (!HostPath(lpPathName, host)) {
        return FALSE;
    }
    const platform::detail::FolderChange change{host};
    // The 0777 mode is narrowed by the umask. EEXIST becomes ERROR_ALREADY_EXISTS, and a missing
    // or non-folder parent becomes ERROR_PATH_NOT_FOUND.
    if (mkdir(host.c_str(), 0777) != 0) {
        const int error = errno;
        SetLastError(error == EEXIST ? static_cast<DWORD>(ERROR_ALREADY_EXISTS)
                     : error == ENOENT || error == ENOTDIR
                         ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND)
                         : Win32ErrorFromErrno(error));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    std::string host;
    HostInfo info;
    // The stat does not follow links, so a link is seen as itself and not as its target.
    if (!HostPathInfo(lpPathName, host, info, false)) {
        return FALSE;
    }
    const platform::detail::FolderChange change{host};
    if (S_ISLNK(info.mode)) {
        // A link to a folder goes away by itself, as a junction does.
        HostInfo target;
        // A dangling link, or a link to anything but a folder, fails with ERROR_DIRECTORY.
        if (!StatInfo(host, target, true) || !S_ISDIR(target.mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        if (unlink(host.c_str()) != 0) {
            SetLastError(Win32ErrorForPath(errno, host));
            return FALSE;
        }
        return TRUE;
    }
    if (!S_ISDIR(info.mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (rmdir(host.c_str()) != 0) {
        const int error = errno;
        // Either errno can mean a folder that is not empty, so both map to ERROR_DIR_NOT_EMPTY.
        SetLastError(error == ENOTEMPTY || error == EEXIST ? static_cast<DWORD>(ERROR_DIR_NOT_EMPTY)
                                                           : Win32ErrorForPath(error, host));
        return FALSE;
    }
    return TRUE;
}

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    std::string host;
    HostInfo info;
    if (!HostPathEntryInfo(lpFileName, host, info)) {
        // On failure the last error has already been set by HostPathEntryInfo.
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(info);
}

extern "C" BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                            LPVOID lpFileInformation) {
    // Only the standard info level is answered, and the buffer must be present.
    if (fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host;
    HostInfo info;
    if (!HostPathEntryInfo(lpFileName, host, info)) {
        return FALSE;
    }
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    data->dwFileAttributes = AttributesOf(info);
    data->ftCreationTime = info.creation;
    data->ftLastAccessTime = info.lastAccess;
    data->ftLastWriteTime = info.lastWrite;
    // A folder always reports size 0, whatever the host stat gives.
    const unsigned long long size = S_ISDIR(info.mode) ? 0 : info.size;
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    return TRUE;
}

extern "C" BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    std::string host;
    if (!HostPath(lpFileName, host)) {
        return FALSE;
    }
    // The entry itself, never what a link names: a link's own attributes are not kept (its
    // target's stay as they are), nor a folder's read-only flag, which does not stop changes
    // inside it; a FIFO or a device is no file. Checked and changed on one open entry, so a name
    // that changes hands meanwhile changes nothing.
    const int fd = open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(Win32ErrorForPath(errno, host));
        return FALSE;
    }
    struct stat own {};
    if (fstat(fd, &own) != 0) {
        const int error = errno;
        close(fd);
        SetLastError(Win32ErrorFromErrno(error));
        return FALSE;
    }
    const EntryAtName entry = platform::detail::InspectName(host, own);
    // Nothing is changed for a link or for anything that is not a file. A missing name fails with
    // ERROR_FILE_NOT_FOUND, and a FIFO or device with ERROR_ACCESS_DENIED. Any other standing,
    // such as a folder, succeeds without change. A link with an allowed standing also clears the
    // last error.
    if (entry.link || entry.standing != Standing::kFile) {
        close(fd);
        const DWORD refused = entry.standing == Standing::kNothing ? ERROR_FILE_NOT_FOUND
                              : entry.standing == Standing::kOther ? ERROR_ACCESS_DENIED
                                                                   : ERROR_SUCCESS;
        if (entry.link || refused != ERROR_SUCCESS) {
            SetLastError(refused);
        }
        return refused == ERROR_SUCCESS ? TRUE : FALSE;
    }
    // Only the read-only attribute counts. Setting it clears every write bit, and clearing it adds
    // back only the owner's write bit. For example, 0644 becomes 0444, and 0444 becomes 0644.
    // Other attributes are ignored.
    mode_t mode = own.st_mode & 07777;
    if ((dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        mode &= ~static_cast<mode_t>(0222);
    } else if ((mode & S_IWUSR) == 0) {
        mode |= S_IWUSR;
    }
    int result = 0;
    // No chmod happens when the mode would not change.
    if (mode != (own.st_mode & 07777)) {
        // A descriptor opened for its path changes its mode through its /proc name (the
        // descriptor's own file, whatever the name now holds).
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        result = chmod(self.c_str(), mode);
        struct stat now {};
        // The path is used only if it still names a regular file with the same device and inode as
        // the opened entry.
        if (result != 0 && errno == ENOENT && lstat(host.c_str(), &now) == 0 &&
            S_ISREG(now.st_mode) && now.st_dev == own.st_dev && now.st_ino == own.st_ino) {
            result = chmod(host.c_str(), mode);  // no /proc: the name, checked just before
        }
    }
    // errno is saved before close so close cannot overwrite it. It is used only when a chmod
    // failed.
    const int error = errno;
    close(fd);
    if (result != 0) {
        SetLastError(Win32ErrorForPath(error, host));
        return FALSE;
    }
    return TRUE;
}

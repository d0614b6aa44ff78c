// The wide C runtime's file functions, with paths through the drive mapping.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix/internal/files.h"
#include "platform/posix/internal/folder_listings.h"
#include "platform/posix/internal/host_files.h"
#include "platform/utf.h"

namespace {

bool HostPathOrErrno(const wchar_t* path, std::string& host) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (!platform::ToHostPath(path, host)) {
        errno = GetLastError() == ERROR_INVALID_NAME ? EINVAL : ENOENT;
        return false;
    }
    return true;
}

// The host mode for a Microsoft mode string; false for one it cannot take. A "ccs=" encoding
// (UNICODE, UTF-8, UTF-16LE) opens the file in binary: the caller reads and writes the bytes
// and any byte-order mark itself.
bool HostMode(const std::wstring& mode, std::string& out, bool& writes) {
    const std::size_t comma = mode.find(L',');
    std::wstring flags = mode.substr(0, comma);
    if (comma != std::wstring::npos) {
        std::wstring rest = mode.substr(comma + 1);
        rest.erase(0, rest.find_first_not_of(L' '));
        if (rest.rfind(L"ccs=", 0) != 0) {
            return false;
        }
        const std::wstring encoding = rest.substr(4);
        if (encoding != L"UNICODE" && encoding != L"UTF-8" && encoding != L"UTF-16LE") {
            return false;
        }
    }
    if (flags.empty() || (flags[0] != L'r' && flags[0] != L'w' && flags[0] != L'a')) {
        return false;
    }
    writes = flags[0] != L'r';
    out.clear();
    for (wchar_t c : flags) {
        switch (c) {
            case L'r':
            case L'w':
            case L'a':
            case L'+':
            case L'x':
                if (c == L'+') {
                    writes = true;
                }
                out.push_back(static_cast<char>(c));
                break;
            case L'b':
            case L't':  // text and binary are the same here
            case L'c':
            case L'n':
            case L'N':
            case L'S':
            case L'R':
            case L'T':
            case L'D':
                break;
            default:
                return false;
        }
    }
    out += "e";  // not inherited by programs this one starts
    return true;
}

}  // namespace

extern "C" FILE* __cdecl _wfopen(const wchar_t* filename, const wchar_t* mode) {
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string hostMode;
    bool writes = false;
    if (!HostMode(mode, hostMode, writes)) {
        errno = EINVAL;
        return nullptr;
    }
    std::string host;
    if (!HostPathOrErrno(filename, host)) {
        return nullptr;
    }
    platform::detail::HostInfo info;
    if (platform::detail::StatInfo(host, info, true) &&
        (!S_ISREG(info.mode) || (writes && platform::detail::IsReadOnlyFile(info)))) {
        // Folders, FIFOs and devices are no files.
        errno = EACCES;
        return nullptr;
    }
    // The name may change hands after the look above: the open never waits (a FIFO would wait
    // for a peer), what it opened is checked again, and only then is a file emptied.
    const char kind = hostMode[0];
    const bool both = hostMode.find('+') != std::string::npos;
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    flags |= both ? O_RDWR : kind == 'r' ? O_RDONLY : O_WRONLY;
    if (kind != 'r') {
        flags |= O_CREAT;
    }
    if (kind == 'a') {
        flags |= O_APPEND;
    }
    if (kind != 'r' && hostMode.find('x') != std::string::npos) {
        flags |= O_EXCL;
    }
    std::optional<platform::detail::FolderChange> change;
    if (kind != 'r') {
        change.emplace(std::initializer_list<std::string>{host});
    }
    const int fd = open(host.c_str(), flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        (writes && (opened.st_mode & S_IWUSR) == 0)) {
        close(fd);
        errno = EACCES;
        return nullptr;
    }
    if ((kind == 'w' && ftruncate(fd, 0) != 0) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    const std::string streamMode = std::string(1, kind) + (both ? "+" : "");
    FILE* stream = fdopen(fd, streamMode.c_str());
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

extern "C" int __cdecl _waccess(const wchar_t* path, int mode) {
    if ((mode & ~6) != 0) {
        errno = EINVAL;
        return -1;
    }
    std::string host;
    if (!HostPathOrErrno(path, host)) {
        return -1;
    }
    platform::detail::HostInfo info;
    if (!platform::detail::StatInfo(host, info, true)) {
        return -1;
    }
    // Write access is refused by the read-only attribute, and by what the file system refuses
    // every writer whatever the rights: an immutable file (EPERM), a read-only mount (EROFS).
    if ((mode & 2) != 0 && (platform::detail::IsReadOnlyFile(info) ||
                            (faccessat(AT_FDCWD, host.c_str(), W_OK, AT_EACCESS) != 0 &&
                             (errno == EPERM || errno == EROFS)))) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

extern "C" int __cdecl _wstat64(const wchar_t* path, struct stat* buffer) {
    std::string host;
    if (buffer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!HostPathOrErrno(path, host)) {
        return -1;
    }
    return stat(host.c_str(), buffer);
}

extern "C" int __cdecl _wremove(const wchar_t* path) {
    std::string host;
    if (!HostPathOrErrno(path, host)) {
        return -1;
    }
    platform::detail::HostInfo info;
    if (!platform::detail::StatInfo(host, info, false)) {
        return -1;
    }
    // As DeleteFileW: only a file, or a link to one, goes.
    if (!platform::detail::IsDeletableFile(host)) {
        errno = EACCES;
        return -1;
    }
    const platform::detail::FolderChange change{host};
    return unlink(host.c_str());
}

extern "C" int __cdecl _wmkdir(const wchar_t* path) {
    std::string host;
    if (!HostPathOrErrno(path, host)) {
        return -1;
    }
    const platform::detail::FolderChange change{host};
    return mkdir(host.c_str(), 0777);
}

#include "storage/import/unzip_file.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/machine.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "utility/filesystem.h"
#include "utility/zip/zip_reader.h"

namespace storage {
namespace {

// A file being written beside its target under a fresh name no file held before; deleted unless
// it was moved into place. Nothing that stood in the folder is deleted or replaced for it.
class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile() {
        if (!path_.empty() && (file_.valid() || !moved_)) {
            file_.reset();
            DeleteFileW(path_.c_str());
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // A new file beside `target`, created only where no name stands (never through a link).
    bool Create(const std::wstring& target) {
        file_.reset(zu::filesystem::file_utility::create_temporary_file(target, path_));
        return file_.valid();
    }
    HANDLE get() const { return file_.get(); }
    // Closes the file and puts it in place of `target`; false when either step fails.
    bool MoveTo(const std::wstring& target) {
        if (CloseHandle(file_.release()) == FALSE) {
            return false;
        }
        moved_ = MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        return moved_;
    }

  private:
    std::wstring path_;
    platform::unique_file file_;
    bool moved_ = false;
};

template <typename Char>
bool IsSeparator(Char c) {
    return c == '/' || c == '\\';
}

// The host path of `windowsPath`, as the file functions will resolve it.
bool HostPathOf(const std::wstring& windowsPath, std::string& host) {
    return platform::ToHostPath(windowsPath.c_str(), host);
}

// True when `inner` names something strictly inside the folder `outer` (both host paths).
bool IsInside(const std::string& outer, const std::string& inner) {
    std::string prefix = outer;
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

// True when a folder on the way from `folder` (ending in '\\') to its entry `entry` is a link,
// so a write would land wherever the link points.
bool PassesLink(const std::wstring& folder, const std::wstring& entry) {
    for (std::size_t slash = entry.find(L'\\'); slash != std::wstring::npos;
         slash = entry.find(L'\\', slash + 1)) {
        const DWORD attributes = GetFileAttributesW((folder + entry.substr(0, slash)).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return true;
        }
    }
    return false;
}

// Creates each folder on the way from `folder` (ending in '\\') to its entry `entry`, up to its
// last backslash; false when one cannot be made (a file stands in its place, or the disk fails).
bool CreateFoldersOf(const std::wstring& folder, const std::wstring& entry) {
    for (std::size_t slash = entry.find(L'\\'); slash != std::wstring::npos;
         slash = entry.find(L'\\', slash + 1)) {
        const std::wstring path = folder + entry.substr(0, slash);
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            SetLastError(ERROR_DIRECTORY);
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

template <typename Char>
bool IsSafeName(const Char* name) {
    if (name == nullptr || name[0] == '\0' || IsSeparator(name[0])) {
        return false;
    }
    const Char* part = name;
    for (const Char* p = name;; ++p) {
        if (*p == ':') {
            return false;
        }
        if (IsSeparator(*p) || *p == '\0') {
            // A part made only of dots and blanks becomes ".", ".." or nothing once the
            // trailing dots and blanks are dropped. An empty part ends a folder entry.
            const bool empty = p == part;
            bool dotsAndBlanks = !empty;
            for (const Char* c = part; c < p; ++c) {
                dotsAndBlanks = dotsAndBlanks && (*c == '.' || *c == ' ');
            }
            if (dotsAndBlanks || (empty && *p != '\0')) {
                return false;
            }
            if (*p == '\0') {
                return true;
            }
            part = p + 1;
        }
    }
}

}  // namespace

bool IsSafeZipEntryName(const char* name) {
    return IsSafeName(name);
}

bool IsSafeZipEntryName(const wchar_t* name) {
    return IsSafeName(name);
}

bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder) {
    std::wstring error;
    return UnzipFile(zipPath, folder, kDefaultMaxZipEntryBytes, error);
}

bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder, std::uint64_t maxEntryBytes,
               ZipEntryFaults faults, std::wstring& error) {
    return UnzipFile(zipPath, folder, maxEntryBytes, kDefaultMaxZipTotalBytes, faults, error);
}

bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder, std::uint64_t maxEntryBytes,
               std::wstring& error) {
    return UnzipFile(zipPath, folder, maxEntryBytes, ZipEntryFaults::FailArchive, error);
}

bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder, std::uint64_t maxEntryBytes,
               std::uint64_t maxTotalBytes, ZipEntryFaults faults, std::wstring& error) {
    ZipLimits limits;
    limits.maxEntryBytes = maxEntryBytes;
    limits.maxTotalBytes = maxTotalBytes;
    return UnzipFile(zipPath, folder, limits, faults, error);
}

bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder, const ZipLimits& limits,
               ZipEntryFaults faults, std::wstring& error) {
    const std::uint64_t maxEntryBytes = limits.maxEntryBytes;
    const std::uint64_t maxTotalBytes = limits.maxTotalBytes;
    error.clear();
    if (zipPath == nullptr || folder == nullptr || folder[0] == L'\0') {
        error = L"no archive or folder given";
        return false;
    }
    std::wstring target = folder;
    if (target.back() != L'\\') {
        target += L'\\';
    }
    std::string hostZip;
    std::string hostTarget;
    if (!platform::ToHostPath(zipPath, hostZip) || !HostPathOf(target, hostTarget)) {
        error = L"cannot find the archive " + std::wstring(zipPath);
        return false;
    }
    // The reader opens only regular files (a FIFO or a device is refused, never waited on).
    zu::zip::reader zip;
    if (!zip.open(zipPath)) {
        error = L"cannot open the archive " + std::wstring(zipPath) +
                L" (missing, not a zip, or damaged at its end)";
        return false;
    }
    const std::wstring tooMany = L"the archive " + std::wstring(zipPath) +
                                 L" holds more than the limit of " +
                                 std::to_wstring(limits.maxEntries) + L" entries";
    if (zip.declared_count() > limits.maxEntries) {
        error = tooMany;
        return false;
    }
    std::uint64_t entries = 0;
    // What the entries kept so far unpacked to, against the cap on the whole archive.
    std::uint64_t unpacked = 0;
    // A fault of one entry ends the whole extraction, or only skips that entry; either way the
    // answer is false once an entry was not written.
    bool failed = false;
    bool skipped = false;
    // The host files the entries so far were written to.
    std::unordered_set<std::string> writtenFiles;
    auto entryFault = [&](std::wstring why) {
        error = std::move(why);
        skipped = true;
        failed = faults == ZipEntryFaults::FailArchive;
    };
    for (bool more = zip.first(); more && !failed; more = zip.next()) {
        if (limits.stop != nullptr && limits.stop->load()) {
            error = L"the unpacking of " + std::wstring(zipPath) + L" was stopped";
            return false;
        }
        if (++entries > limits.maxEntries) {
            error = tooMany;
            return false;
        }
        zu::zip::entry_info info;
        if (!zip.current(info)) {
            error = L"cannot read an entry header of " + std::wstring(zipPath);
            return false;
        }
        // The name is checked before anything of the entry is inflated, as text in the
        // encoding the entry names (UTF-8, or the archive's code page).
        const std::wstring& wideName = info.text_name;
        if (!info.name_readable) {
            entryFault(L"the name of the entry \"" + platform::Utf8ToWide(info.name) +
                       L"\" is no text in its encoding");
            continue;
        }
        if (info.name.find('\0') != std::string::npos ||
            wideName.find(L'\0') != std::wstring::npos || !IsSafeZipEntryName(wideName.c_str())) {
            entryFault(L"the entry \"" + wideName + L"\" would be written outside the folder");
            continue;
        }
        const bool folderEntry = IsSeparator(wideName.back());
        std::wstring entry = wideName;
        for (wchar_t& c : entry) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        const std::wstring path = target + entry;
        std::string hostPath;
        if (!HostPathOf(path, hostPath) || !IsInside(hostTarget, hostPath) ||
            PassesLink(target, entry)) {
            entryFault(L"the entry \"" + wideName + L"\" would be written outside the folder");
            continue;
        }
        // Two entries that land on one file (names that differ only in case, in the trailing
        // dots and blanks the file system drops, or in their separators) are refused: the second
        // would replace the first. The target is the file the platform resolves the name to.
        if (!folderEntry && writtenFiles.count(hostPath) != 0) {
            entryFault(L"the entry \"" + wideName + L"\" lands on the file of an entry before it");
            continue;
        }
        // The folders an entry names are made inside the target, a folder entry's too.
        if (!CreateFoldersOf(target, entry)) {
            error = L"cannot make the folders of " + path + L" (error " +
                    std::to_wstring(GetLastError()) + L")";
            return false;
        }
        if (folderEntry) {
            continue;
        }
        const std::wstring tooLarge = L"the entry \"" + wideName +
                                      L"\" is larger than the limit of " +
                                      std::to_wstring(maxEntryBytes) + L" bytes";
        if (info.size > maxEntryBytes) {
            entryFault(tooLarge);
            continue;
        }
        if (unpacked + info.size > maxTotalBytes) {
            error = L"the archive " + std::wstring(zipPath) +
                    L" unpacks to more than the limit of " + std::to_wstring(maxTotalBytes) +
                    L" bytes";
            return false;
        }
        // Written beside its target and moved in place only once it checks out, so a damaged
        // entry never replaces what was there.
        PendingFile file;
        if (!file.Create(path)) {
            const DWORD why = GetLastError();
            error = L"cannot write " + path + L" (error " + std::to_wstring(why) + L")";
            return false;
        }
        DWORD writeError = ERROR_SUCCESS;
        const zu::zip::read_result read =
            zip.read(info, maxEntryBytes, [&](const char* data, std::size_t size) {
                DWORD written = 0;
                if (!WriteFile(file.get(), data, static_cast<DWORD>(size), &written, nullptr) ||
                    written != static_cast<DWORD>(size)) {
                    writeError = GetLastError();
                    return false;
                }
                return true;
            });
        switch (read) {
            case zu::zip::read_result::ok:
                break;
            case zu::zip::read_result::sink_failed:
                error = L"cannot write " + path + L" (error " + std::to_wstring(writeError) + L")";
                return false;
            case zu::zip::read_result::too_large:
                entryFault(tooLarge);
                continue;
            case zu::zip::read_result::unsupported:
                entryFault(L"the entry \"" + wideName +
                           L"\" cannot be unpacked: the method is not supported (method " +
                           std::to_wstring(info.method) + L")");
                continue;
            case zu::zip::read_result::encrypted:
                entryFault(L"the entry \"" + wideName + L"\" cannot be unpacked: it is encrypted");
                continue;
            case zu::zip::read_result::cannot_open:
                entryFault(L"cannot open the entry \"" + wideName + L"\"");
                continue;
            case zu::zip::read_result::damaged:
                entryFault(L"the entry \"" + wideName +
                           L"\" is damaged (its size or CRC is wrong)");
                continue;
        }
        if (!file.MoveTo(path)) {
            error = L"cannot write " + path + L" (error " + std::to_wstring(GetLastError()) + L")";
            return false;
        }
        unpacked += info.size;
        writtenFiles.insert(std::move(hostPath));
    }
    if (failed || skipped) {
        return false;
    }
    if (!zip.at_end() || entries != zip.declared_count()) {
        error = L"the archive " + std::wstring(zipPath) + L" cannot be read to its end";
        return false;
    }
    return true;
}

}  // namespace storage

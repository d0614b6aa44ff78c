#include "storage/import/unzip_file.h"

#include <unzip.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace storage {
namespace {

// Closes the archive on every path out of UnzipFile.
class ZipHandle {
  public:
    explicit ZipHandle(unzFile zip) : zip_(zip) {}
    ~ZipHandle() {
        if (zip_ != nullptr) {
            unzClose(zip_);
        }
    }
    ZipHandle(const ZipHandle&) = delete;
    ZipHandle& operator=(const ZipHandle&) = delete;
    unzFile get() const { return zip_; }

  private:
    unzFile zip_;
};

// Closes the open entry when the extraction of one entry ends early.
class OpenEntry {
  public:
    explicit OpenEntry(unzFile zip) : zip_(zip) {}
    ~OpenEntry() {
        if (zip_ != nullptr) {
            unzCloseCurrentFile(zip_);
        }
    }
    OpenEntry(const OpenEntry&) = delete;
    OpenEntry& operator=(const OpenEntry&) = delete;
    // Closes it now; false when the entry failed its CRC check.
    bool Close() {
        const int rc = unzCloseCurrentFile(zip_);
        zip_ = nullptr;
        return rc == UNZ_OK;
    }

  private:
    unzFile zip_;
};

class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() { Close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool Close() {
        const bool ok = handle_ == INVALID_HANDLE_VALUE || CloseHandle(handle_) != FALSE;
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE handle_;
};

bool IsSeparator(char c) {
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

}  // namespace

bool IsSafeZipEntryName(const char* name) {
    if (name == nullptr || name[0] == '\0' || IsSeparator(name[0]) ||
        std::strchr(name, ':') != nullptr) {
        return false;
    }
    const char* part = name;
    for (const char* p = name;; ++p) {
        if (IsSeparator(*p) || *p == '\0') {
            // A part made only of dots and blanks becomes ".", ".." or nothing once the
            // trailing dots and blanks are dropped. An empty part ends a folder entry.
            const bool empty = p == part;
            bool dotsAndBlanks = !empty;
            for (const char* c = part; c < p; ++c) {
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

bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder) {
    std::wstring error;
    return UnzipFile(zipPath, folder, kDefaultMaxZipEntryBytes, error);
}

bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder, std::uint64_t maxEntryBytes,
               std::wstring& error) {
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
    ZipHandle zip(unzOpen64(hostZip.c_str()));
    if (zip.get() == nullptr) {
        error = L"cannot open the archive " + std::wstring(zipPath) +
                L" (missing, not a zip, or damaged at its end)";
        return false;
    }
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) {
        error = L"cannot read the directory of " + std::wstring(zipPath);
        return false;
    }
    std::vector<char> chunk(1 << 16);
    std::uint64_t entries = 0;
    int rc = unzGoToFirstFile(zip.get());
    for (; rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
        ++entries;
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            error = L"cannot read an entry header of " + std::wstring(zipPath);
            return false;
        }
        // The name is checked before anything of the entry is inflated.
        std::vector<char> name(info.size_filename + 1, '\0');
        if (unzGetCurrentFileInfo64(zip.get(), &info, name.data(),
                                    static_cast<uLong>(name.size()), nullptr, 0, nullptr,
                                    0) != UNZ_OK) {
            error = L"cannot read an entry name of " + std::wstring(zipPath);
            return false;
        }
        name.back() = '\0';
        const std::wstring wideName = platform::Utf8ToWide(name.data());
        if (std::strlen(name.data()) != info.size_filename || !IsSafeZipEntryName(name.data())) {
            error = L"the entry \"" + wideName + L"\" would be written outside the folder";
            return false;
        }
        if (IsSeparator(name[info.size_filename - 1])) {
            continue;  // a folder entry
        }
        std::wstring entry = wideName;
        for (wchar_t& c : entry) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        const std::wstring path = target + entry;
        std::string hostPath;
        if (!HostPathOf(path, hostPath) || !IsInside(hostTarget, hostPath)) {
            error = L"the entry \"" + wideName + L"\" would be written outside the folder";
            return false;
        }
        if (info.uncompressed_size > maxEntryBytes) {
            error = L"the entry \"" + wideName + L"\" is larger than the limit of " +
                    std::to_wstring(maxEntryBytes) + L" bytes";
            return false;
        }
        if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
            error = L"cannot open the entry \"" + wideName + L"\"";
            return false;
        }
        OpenEntry open(zip.get());
        FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) {
            const DWORD why = GetLastError();
            if (why == ERROR_PATH_NOT_FOUND && entry.find(L'\\') != std::wstring::npos) {
                continue;  // inside a subfolder that does not exist
            }
            error = L"cannot write " + path + L" (error " + std::to_wstring(why) + L")";
            return false;
        }
        std::uint64_t total = 0;
        for (;;) {
            const int read = unzReadCurrentFile(zip.get(), chunk.data(),
                                                static_cast<unsigned>(chunk.size()));
            if (read < 0) {
                error = L"the entry \"" + wideName + L"\" is damaged";
                return false;
            }
            if (read == 0) {
                break;
            }
            total += static_cast<std::uint64_t>(read);
            if (total > maxEntryBytes) {
                error = L"the entry \"" + wideName + L"\" is larger than the limit of " +
                        std::to_wstring(maxEntryBytes) + L" bytes";
                return false;
            }
            DWORD written = 0;
            if (!WriteFile(file.get(), chunk.data(), static_cast<DWORD>(read), &written,
                           nullptr) ||
                written != static_cast<DWORD>(read)) {
                error = L"cannot write " + path + L" (error " + std::to_wstring(GetLastError()) +
                        L")";
                return false;
            }
        }
        // The CRC is only checked when the entry was read to its declared size.
        if (total != info.uncompressed_size || !open.Close()) {
            error = L"the entry \"" + wideName + L"\" is damaged (its size or CRC is wrong)";
            return false;
        }
        if (!file.Close()) {
            error = L"cannot write " + path;
            return false;
        }
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE || entries != global.number_entry) {
        error = L"the archive " + std::wstring(zipPath) + L" cannot be read to its end";
        return false;
    }
    return true;
}

}  // namespace storage

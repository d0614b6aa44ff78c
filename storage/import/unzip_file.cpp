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

class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// Reads the open entry to its end; false on a read error.
bool ReadEntry(unzFile zip, std::vector<char>& data) {
    char chunk[65536];
    for (;;) {
        const int read = unzReadCurrentFile(zip, chunk, sizeof(chunk));
        if (read < 0) {
            return false;
        }
        if (read == 0) {
            return true;
        }
        data.insert(data.end(), chunk, chunk + read);
    }
}

}  // namespace

bool IsSafeZipEntryName(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '/' || name[0] == '\\' ||
        std::strchr(name, ':') != nullptr) {
        return false;
    }
    const char* part = name;
    for (const char* p = name;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - part == 2 && part[0] == '.' && part[1] == '.') {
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
    if (zipPath == nullptr || folder == nullptr) {
        return false;
    }
    std::wstring target = folder;
    if (target.empty() || target.back() != L'\\') {
        target += L'\\';
    }
    std::string hostZip;
    if (!platform::ToHostPath(zipPath, hostZip)) {
        return false;
    }
    ZipHandle zip(unzOpen(hostZip.c_str()));
    if (zip.get() == nullptr) {
        return false;
    }
    if (unzGoToFirstFile(zip.get()) != UNZ_OK) {
        return true;
    }
    do {
        unz_file_info info{};
        char name[260] = {};
        if (unzGetCurrentFileInfo(zip.get(), &info, name, sizeof(name), nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            return false;
        }
        if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
            return false;
        }
        std::vector<char> data;
        const bool read = ReadEntry(zip.get(), data);
        unzCloseCurrentFile(zip.get());
        if (!IsSafeZipEntryName(name)) {
            const std::wstring trace =
                L"Zip entry skipped, its name leaves the folder: " + platform::Utf8ToWide(name);
            OutputDebugStringW(trace.c_str());
            continue;
        }
        if (!read) {
            continue;
        }
        std::wstring entry = platform::Utf8ToWide(name);
        for (wchar_t& c : entry) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        const std::wstring path = target + entry;
        FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) {
            continue;
        }
        DWORD written = 0;
        if (!data.empty()) {
            WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
        }
    } while (unzGoToNextFile(zip.get()) == UNZ_OK);
    return true;
}

}  // namespace storage

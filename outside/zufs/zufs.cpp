// Virtual file system stand-in: disk files through the machine's drive mapping, mounted
// folders through minizip.
#include "zufs.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "utility/zip/zip_reader.h"

struct ZUFS_FILE_ {
    std::vector<char> data;
    std::size_t position = 0;
};

namespace {

constexpr wchar_t kAddressPrefix[] = L"uar@file://";
// Largest entry served from an archive.
constexpr std::uint64_t kMaxEntryBytes = 256ull << 20;

// True when an entry name stays inside the archive's folder also after the file system drops
// trailing dots and blanks from each part: not absolute, no drive, no part made only of dots
// and blanks ("..", "...", ".. ").
bool IsInsideName(std::wstring_view name) {
    if (name.empty() || name[0] == L'/' || name[0] == L'\\' ||
        name.find(L':') != std::wstring_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of(L"/\\", start);
        if (end == std::wstring_view::npos) {
            end = name.size();
        }
        const std::wstring_view part = name.substr(start, end - start);
        if (!part.empty() && part.find_first_not_of(L". ") == std::wstring_view::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The form in which paths and entry names are compared, as the file system tells names apart:
// backslashes, no doubled separators, each part in lower case and without the dots and blanks
// that trail it ("." and ".." stay).
std::wstring Normalize(std::wstring_view path) {
    std::wstring out;
    out.reserve(path.size());
    std::size_t part = 0;  // where the last part begins in `out`
    auto endPart = [&out, &part] {
        while (out.size() > part && (out.back() == L'.' || out.back() == L' ')) {
            const std::wstring_view text = std::wstring_view(out).substr(part);
            if (text == L"." || text == L"..") {
                break;
            }
            out.pop_back();
        }
    };
    for (wchar_t c : path) {
        if (c == L'/' || c == L'\\') {
            endPart();
            if (out.empty() || out.back() != L'\\') {
                out += L'\\';
            }
            part = out.size();
            continue;
        }
        out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    endPart();
    return out;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) ==
                      std::towlower(static_cast<wint_t>(y));
           });
}

// Opens a disk file for reading; the platform refuses folders, FIFOs and devices (and never
// waits on a FIFO), so only content of regular files is served.
platform::unique_file OpenDiskFile(const wchar_t* path) {
    return platform::unique_file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// One opened archive with an index of its entries by normalised name ("dir\file.lua").
class Archive {
  public:
    static std::unique_ptr<Archive> Open(const std::wstring& windowsPath,
                                         const std::wstring& inner) {
        std::string host;
        std::unique_ptr<Archive> archive(new Archive(Normalize(inner)));
        if (!platform::ToHostPath(windowsPath.c_str(), host) ||
            !archive->zip_.open(windowsPath.c_str())) {
            return nullptr;
        }
        if (!archive->inner_.empty() && archive->inner_.back() != L'\\') {
            archive->inner_ += L'\\';
        }
        while (!archive->inner_.empty() && archive->inner_.front() == L'\\') {
            archive->inner_.erase(0, 1);
        }
        zu::zip::reader& zip = archive->zip_;
        for (bool more = zip.first(); more; more = zip.next()) {
            // The name is read whole, however long.
            zu::zip::entry_info info;
            if (!zip.current(info)) {
                continue;
            }
            const std::wstring& entry = info.text_name;
            if (!info.name_readable || info.name.find('\0') != std::string::npos ||
                entry.find(L'\0') != std::wstring::npos || !IsInsideName(entry)) {
                continue;  // a name that would leave the archive's folder is never served
            }
            // Two entries landing on one name (another case, trailing dots or blanks, other
            // separators, one text in two encodings) are no package the folder can serve.
            const std::wstring key = Normalize(entry);
            const bool folder = entry.back() == L'/' || entry.back() == L'\\';
            if (!archive->entries_.emplace(key, zip.offset()).second && !folder) {
                return nullptr;
            }
        }
        return archive;
    }

    // Reads the entry at a path relative to the mounted folder; false when it is absent.
    bool Read(const std::wstring& relative, std::vector<char>& data) {
        data.clear();
        auto it = entries_.find(inner_ + relative);
        zu::zip::entry_info info;
        if (it == entries_.end() || !zip_.go_to(it->second) || !zip_.current(info)) {
            return false;
        }
        // The data grows with what the entry really holds, up to the size its directory record
        // gives, and its CRC is checked.
        const zu::zip::read_result read =
            zip_.read(info, kMaxEntryBytes, [&data](const char* piece, std::size_t size) {
                data.insert(data.end(), piece, piece + size);
                return true;
            });
        if (read != zu::zip::read_result::ok) {
            data.clear();
            return false;
        }
        return true;
    }

  private:
    explicit Archive(std::wstring inner) : inner_(std::move(inner)) {}

    zu::zip::reader zip_;
    std::wstring inner_;
    std::map<std::wstring, std::uint64_t> entries_;
};

struct FileSystem {
    std::mutex lock;
    std::map<std::wstring, std::unique_ptr<Archive>> mounts;  // normalised folder with '\'
};

FileSystem& TheFileSystem() {
    static auto* fs = new FileSystem;  // reachable from static destructors of callers
    return *fs;
}

bool ReadDiskFile(const wchar_t* path, std::vector<char>& data) {
    const platform::unique_file file = OpenDiskFile(path);
    if (!file) {
        return false;
    }
    data.clear();
    // A disk file is held to what an archive entry may hold, before and while it is read.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) ||
        size.QuadPart > static_cast<LONGLONG>(kMaxEntryBytes)) {
        return false;
    }
    std::vector<char> piece(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr) ||
            data.size() + got > kMaxEntryBytes) {
            data.clear();
            return false;
        }
        if (got == 0) {
            return true;
        }
        data.insert(data.end(), piece.data(), piece.data() + got);
    }
}

}  // namespace

ZUFS_API long ZUFS_Init() {
    return 0;
}

ZUFS_API long ZUFS_MountDir(const wchar_t* folder, const wchar_t* address, long, long) {
    if (folder == nullptr || address == nullptr || folder[0] == L'\0') {
        return 1;
    }
    const std::wstring text(address);
    const std::size_t prefix = std::size(kAddressPrefix) - 1;
    if (text.size() <= prefix || !EqualNoCase(text.substr(0, prefix), kAddressPrefix)) {
        return 1;
    }
    std::wstring archivePath = text.substr(prefix);
    std::wstring inner;
    if (const std::size_t dollar = archivePath.find(L'$'); dollar != std::wstring::npos) {
        inner = archivePath.substr(dollar + 1);
        archivePath.resize(dollar);
    }
    std::unique_ptr<Archive> archive = Archive::Open(archivePath, inner);
    if (!archive) {
        return 1;
    }
    std::wstring key = Normalize(folder);
    if (key.back() != L'\\') {
        key += L'\\';
    }
    FileSystem& fs = TheFileSystem();
    std::lock_guard<std::mutex> guard(fs.lock);
    fs.mounts[key] = std::move(archive);
    return 0;
}

ZUFS_API long ZUFS_OpenFile(const wchar_t* path, const char* mode, ZUFS_HANDLE* handle, long) {
    if (handle == nullptr) {
        return 1;
    }
    *handle = nullptr;
    if (path == nullptr || path[0] == L'\0' || mode == nullptr || mode[0] != 'r' ||
        std::strchr(mode, '+') != nullptr) {
        return 1;
    }
    auto file = std::make_unique<ZUFS_FILE_>();
    const std::wstring key = Normalize(path);
    {
        FileSystem& fs = TheFileSystem();
        std::lock_guard<std::mutex> guard(fs.lock);
        // The longest mounted folder that holds the path serves it.
        for (auto it = fs.mounts.rbegin(); it != fs.mounts.rend(); ++it) {
            if (key.size() > it->first.size() && key.compare(0, it->first.size(), it->first) == 0) {
                if (!it->second->Read(key.substr(it->first.size()), file->data)) {
                    return 1;
                }
                *handle = file.release();
                return 0;
            }
        }
    }
    if (!ReadDiskFile(path, file->data)) {
        return 1;
    }
    *handle = file.release();
    return 0;
}

ZUFS_API std::int64_t ZUFS_GetFileSize(ZUFS_HANDLE handle) {
    return handle ? static_cast<std::int64_t>(handle->data.size()) : -1;
}

ZUFS_API std::int64_t ZUFS_ReadFile(ZUFS_HANDLE handle, void* buffer, std::int64_t size) {
    if (handle == nullptr || size < 0 || (buffer == nullptr && size > 0)) {
        return -1;
    }
    const std::size_t left = handle->data.size() - handle->position;
    const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    if (n > 0) {
        std::memcpy(buffer, handle->data.data() + handle->position, n);
    }
    handle->position += n;
    return static_cast<std::int64_t>(n);
}

ZUFS_API long ZUFS_CloseFile(ZUFS_HANDLE handle) {
    delete handle;
    return 0;
}

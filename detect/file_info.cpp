/*
 * Reads the file attributes that the detection expressions compare: size, the fixed version,
 * strings from the version resource, and a SHA-1 content id. get_filesize tries three sources in
 * turn until one gives a size. get_file_version and GetFileVersionInfoString both load the version
 * resource through ReadVersionResource and query it with VerQueryValueW. ReadFileForId hashes
 * either the whole file or three fixed-size samples of it. No call keeps state for a later one.
 */
#include "file_info.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "utility/sha1.h"

namespace zu::filesystem::file_utility {
inline namespace vestibar_copy {

std::uint64_t get_filesize(const wchar_t* path) {
    constexpr std::uint64_t kNoSize = ~std::uint64_t{0};
    if (path == nullptr || *path == L'\0') {
        SetLastError(20100001);
        return kNoSize;
    }
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (GetFileAttributesExW(path, GetFileExInfoStandard, &attributes)) {
        if (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            return kNoSize;
        }
        // The two 32-bit halves are joined. For example, high 1 and low 0 give 4294967296.
        return (std::uint64_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;
    }
    // Runs only when the attribute query fails. A directory search of the same path is tried next,
    // and after that the file is opened for reading with read and write sharing. The first two
    // stages return the no-size value for a folder.
    WIN32_FIND_DATAW found{};
    if (platform::unique_find(FindFirstFileW(path, &found))) {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            return kNoSize;
        }
        return (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
    }
    const platform::unique_file file(CreateFileW(path, GENERIC_READ,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return kNoSize;
    }
    LARGE_INTEGER size{};
    const BOOL ok = GetFileSizeEx(file.get(), &size);
    return ok ? static_cast<std::uint64_t>(size.QuadPart) : kNoSize;
}

}  // namespace vestibar_copy
}  // namespace zu::filesystem::file_utility

namespace {

// The file's version resource, empty when it has none.
std::vector<unsigned char> ReadVersionResource(const wchar_t* path, std::size_t factor) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) {
        return {};
    }
    // The buffer is the reported size times factor. get_file_version passes 1 and the string
    // lookup passes 2.
    std::vector<unsigned char> block(static_cast<std::size_t>(size) * factor);
    if (!GetFileVersionInfoW(path, 0, static_cast<DWORD>(block.size()), block.data())) {
        return {};
    }
    return block;
}

}  // namespace

namespace zu::win32::version_utility {
inline namespace vestibar_copy {

std::wstring get_file_version(const wchar_t* path, wchar_t separator) {
    if (path == nullptr || *path == L'\0') {
        return std::wstring();
    }
    std::vector<unsigned char> block = ReadVersionResource(path, 1);
    if (block.empty()) {
        return std::wstring();
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The length check makes sure the returned block holds a whole VS_FIXEDFILEINFO before its
    // fields are read.
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length) ||
        fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
        return std::wstring();
    }
    wchar_t text[64];
    _snwprintf(text, 64, L"%hu%c%hu%c%hu%c%hu", HIWORD(fixed->dwFileVersionMS), separator,
               LOWORD(fixed->dwFileVersionMS), separator, HIWORD(fixed->dwFileVersionLS), separator,
               LOWORD(fixed->dwFileVersionLS));
    // _snwprintf leaves the buffer unterminated when the output fills it, so the last slot is
    // forced to a terminator.
    text[63] = L'\0';
    return text;
}

}  // namespace vestibar_copy
}  // namespace zu::win32::version_utility

namespace vestibar {

void GetFileVersionInfoString(const std::wstring& file, const std::wstring& attribute,
                              std::wstring& value) {
    const wchar_t* name = nullptr;
    // Only these three names are accepted. Any other name returns before the file is touched,
    // leaving value unchanged.
    if (attribute == L"company") {
        name = L"\\CompanyName";
    } else if (attribute == L"productname") {
        name = L"\\ProductName";
    } else if (attribute == L"productversion") {
        name = L"\\ProductVersion";
    } else {
        return;
    }
    std::vector<unsigned char> block = ReadVersionResource(file.c_str(), 2);
    if (block.empty()) {
        return;
    }
    WORD* translation = nullptr;
    UINT length = 0;
    // Translation holds language and code-page word pairs. Only the first pair is used, so strings
    // stored under a later translation are not found.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<LPVOID*>(&translation), &length) ||
        translation == nullptr || length < 2 * sizeof(WORD)) {
        return;
    }
    wchar_t language[16];
    // The lookup key is both words in lowercase hex. For example, 0x0409 and 0x04B0 give
    // "040904b0".
    _snwprintf(language, 16, L"%04x%04x", translation[0], translation[1]);
    language[15] = L'\0';
    const std::wstring query = std::wstring(L"\\StringFileInfo\\") + language + name;
    wchar_t* text = nullptr;
    length = 0;
    if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<LPVOID*>(&text), &length) ||
        text == nullptr) {
        return;
    }
    // The last character position is taken as the terminator.
    std::wstring found(text, length);
    const std::size_t end = found.find(L'\0');
    if (end != std::wstring::npos) {
        found.resize(end);
    } else if (!found.empty()) {
        found.pop_back();
    }
    value = found;
}

int ReadFileForId(const std::wstring& file, unsigned char* digest, int& length) {
    // The digest buffer must hold at least the 20 bytes of a SHA-1 result.
    if (file.empty() || digest == nullptr || length < 20) {
        return -1;
    }
    // fclose is the deleter, so the stream is closed on every return path below.
    std::unique_ptr<FILE, int (*)(FILE*)> stream(_wfopen(file.c_str(), L"rb"), &fclose);
    if (!stream) {
        return -2;
    }
    if (std::fseek(stream.get(), 0, SEEK_END) != 0) {
        return -5;
    }
    // The size comes from the end position. The stream is then rewound so a whole-file read starts
    // at byte 0.
    const std::int64_t size = std::ftell(stream.get());
    if (size < 0 || std::fseek(stream.get(), 0, SEEK_SET) != 0) {
        return -5;
    }
    zu::crypto::sha1_context context;
    zu::crypto::sha1_init(&context);
    // An empty file gives -3, not a digest.
    if (size < kIdWholeLimit) {
        if (size == 0) {
            return -3;
        }
        std::vector<unsigned char> data(static_cast<std::size_t>(size));
        if (fread(data.data(), 1, data.size(), stream.get()) != data.size()) {
            return -3;
        }
        zu::crypto::sha1_update(&context, data.data(), data.size());
    } else {
        std::vector<unsigned char> sample(static_cast<std::size_t>(kIdSample));
        // Samples are hashed in the order start, a third of the size, end. A 61440-byte file gives
        // offsets 0, 20480 and 40960, which cover it exactly. A 90000-byte file gives 0, 30000 and
        // 69520.
        for (const std::int64_t offset : {std::int64_t{0}, size / 3, size - kIdSample}) {
            if (std::fseek(stream.get(), static_cast<long>(offset), SEEK_SET) != 0) {
                return -5;
            }
            if (fread(sample.data(), 1, sample.size(), stream.get()) != sample.size()) {
                return -3;
            }
            zu::crypto::sha1_update(&context, sample.data(), sample.size());
        }
    }
    zu::crypto::sha1_final(&context, digest);
    // length is written only on success; every error return leaves it as the caller passed it.
    length = 20;
    return 0;
}

}  // namespace vestibar

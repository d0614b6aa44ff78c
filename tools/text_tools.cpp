// Text exports: base64 of text, file-name parts, numbered copies and the UUID text.
#include <cstring>
#include <string>
#include <vector>

#include "tools/halvex.h"
#include "tools/halvex_names.h"
#include "utility/base64.h"

namespace halvex {

// Copies text and its terminator only when both fit in size elements; otherwise, or for a null
// out, the buffer is left as it was and false is returned. With MAX_PATH, 259 characters fit and
// 260 do not.
bool copy_bounded(const std::wstring& text, wchar_t* out, std::size_t size) {
    if (out == nullptr || text.size() + 1 > size) {
        return false;
    }
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool copy_bounded(const std::string& text, char* out, std::size_t size) {
    if (out == nullptr || text.size() + 1 > size) {
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

std::wstring ansi_to_wide(const char* text) {
    if (text == nullptr || *text == 0) {
        return {};
    }
    // With -1 as length the first call counts the terminator, so "ab" gives need 3; the string is
    // sized for it and then shrunk to 2.
    const int need = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (need <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(need), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), need);
    wide.resize(static_cast<std::size_t>(need) - 1);
    return wide;
}

std::string wide_to_ansi(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int need = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (need <= 0) {
        return {};
    }
    std::string narrow(static_cast<std::size_t>(need), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, narrow.data(), need, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(need) - 1);
    return narrow;
}

}  // namespace halvex

using namespace halvex;

// Returns the number of base64 characters copied, cut to outputSize and never terminated; 0 for
// null or empty text, a null output, a non-positive size or an encoder error. Example: "abc" gets
// a 6-byte buffer, encodes to 4 characters, after which size holds 4, and with outputSize 2 only 2
// are copied.
HALVEX_API int EncodeBase64A(const char* text, char* output, int outputSize) {
    if (text == nullptr || *text == 0 || output == nullptr || outputSize <= 0) {
        return 0;
    }
    const std::size_t length = std::strlen(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // Sized at twice the input first; one retry with the size the encoder asks for.
    std::size_t size = length * 2;
    std::vector<char> encoded(size);
    int result = zu::crypto::base64::encode(encoded.data(), size, bytes, length);
    if (result == zu::crypto::base64::kBufferTooSmall && size > encoded.size()) {
        encoded.resize(size);
        result = zu::crypto::base64::encode(encoded.data(), size, bytes, length);
    }
    if (result != 0) {
        return 0;
    }
    const std::size_t copied = std::min(size, static_cast<std::size_t>(outputSize));
    std::memcpy(output, encoded.data(), copied);
    return static_cast<int>(copied);
}

// Same shape as the encoder: the buffer starts at length bytes, only the first length characters
// of text are read so no terminator is needed, and the result is the decoded count cut to
// outputSize.
HALVEX_API int DecodeBase64A(const char* text, int length, char* output, int outputSize) {
    if (text == nullptr || length <= 0 || output == nullptr || outputSize <= 0) {
        return 0;
    }
    std::size_t size = static_cast<std::size_t>(length);
    std::vector<unsigned char> decoded(size);
    int result =
        zu::crypto::base64::decode(decoded.data(), size, text, static_cast<std::size_t>(length));
    if (result == zu::crypto::base64::kBufferTooSmall && size > decoded.size()) {
        decoded.resize(size);
        result = zu::crypto::base64::decode(decoded.data(), size, text,
                                            static_cast<std::size_t>(length));
    }
    if (result != 0) {
        return 0;
    }
    const std::size_t copied = std::min(size, static_cast<std::size_t>(outputSize));
    std::memcpy(output, decoded.data(), copied);
    return static_cast<int>(copied);
}

HALVEX_API int EncodeBase64W(const wchar_t*, wchar_t*, int) {
    return 0;
}
HALVEX_API int DecodeBase64W(const wchar_t*, int, wchar_t*, int) {
    return 0;
}
HALVEX_API BOOL IsChildFilePath(const wchar_t*, const wchar_t*) {
    return FALSE;
}

// Each part goes to its buffer only when it fits MAX_PATH characters with the terminator.
HALVEX_API void ParseFileNameA(const char* path, char* folder, char* name, char* extension) {
    if (path == nullptr) {
        return;
    }
    // PathFindExtensionA points at the last dot of the file name, or at its end when there is
    // none, so "setup.tar.gz" gives ".gz" and "readme" an empty extension.
    copy_bounded(std::string(PathFindExtensionA(path)), extension, MAX_PATH);
    std::string file(PathFindFileNameA(path));
    // PathRemoveExtensionA cuts the name by writing a null at the dot inside file's buffer, so
    // c_str() then stops there although size() is unchanged.
    file.push_back(0);
    PathRemoveExtensionA(file.data());
    copy_bounded(std::string(file.c_str()), name, MAX_PATH);
    std::string parent(path);
    parent.push_back(0);
    PathRemoveFileSpecA(parent.data());
    copy_bounded(std::string(parent.c_str()), folder, MAX_PATH);
}

// Returns TRUE on every path; whether a copy was made shows only in pathOut, written once a copy
// exists and its path fits MAX_PATH with the terminator.
HALVEX_API BOOL CopyAndRenameFileW(const wchar_t* source, const wchar_t* targetFolder,
                                   wchar_t* pathOut) {
    if (source == nullptr || targetFolder == nullptr) {
        return TRUE;
    }
    const std::wstring path(source);
    const std::size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) {
        return TRUE;
    }
    const std::wstring file = path.substr(slash + 1);
    // Only the last dot of the file part splits it: "setup.tar.gz" gives base "setup.tar" and
    // extension "gz", and a dot in a folder name is never seen.
    const std::size_t dot = file.rfind(L'.');
    if (dot == std::wstring::npos) {
        return TRUE;
    }
    const std::wstring base = file.substr(0, dot);
    const std::wstring extension = file.substr(dot + 1);
    auto numbered = [&](int i) {
        return std::wstring(targetFolder) + L"\\" + base + L"_" + std::to_wstring(i) + L"." +
               extension;
    };
    // Every numbered copy from 0 to 9 that exists is deleted first, so the next loop normally
    // lands on _0; a copy that could not be deleted is skipped and the next number tried.
    for (int i = 0; i < 10; ++i) {
        const std::wstring target = numbered(i);
        if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileW(target.c_str());
        }
    }
    for (int i = 0; i < 10; ++i) {
        const std::wstring target = numbered(i);
        if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES &&
            CopyFileW(source, target.c_str(), TRUE)) {
            copy_bounded(target, pathOut, MAX_PATH);
            break;
        }
    }
    return TRUE;
}

HALVEX_API BOOL CopyAndRenameFileA(const char* source, const char* targetFolder, char* pathOut,
                                   int pathOutSize) {
    if (source == nullptr || targetFolder == nullptr) {
        return TRUE;
    }
    // Zeroed so that an empty first character means the wide form reported no copy.
    wchar_t copied[MAX_PATH] = {};
    CopyAndRenameFileW(ansi_to_wide(source).c_str(), ansi_to_wide(targetFolder).c_str(), copied);
    if (copied[0] != 0 && pathOutSize > 0) {
        copy_bounded(wide_to_ansi(copied), pathOut, static_cast<std::size_t>(pathOutSize));
    }
    return TRUE;
}

HALVEX_API BOOL GetUUID(char* buffer) {
    if (buffer == nullptr) {
        return FALSE;
    }
    GUID id{};
    if (FAILED(CoCreateGuid(&id))) {
        return FALSE;
    }
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&id, &text) != RPC_S_OK || text == nullptr) {
        return FALSE;
    }
    std::string uuid(reinterpret_cast<const char*>(text));
    RpcStringFreeA(&text);
    // Caps the text so the result, with two underscores and a terminator, is at most 63 bytes.
    if (uuid.empty() || uuid.size() > 60) {
        return FALSE;
    }
    _strupr(uuid.data());
    const std::string result = "_" + uuid + "_";
    std::memcpy(buffer, result.c_str(), result.size() + 1);
    return TRUE;
}

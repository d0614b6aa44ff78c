/*
 * Reads registry text under one length limit and turns a textual root name into a predefined key.
 * ReadRegString makes at most three queries and hands the raw bytes to RegStringFromData, which
 * alone holds the type, length, terminator and limit checks, so a value read elsewhere is judged
 * the same way. EnumSubkeyName applies the same limit to subkey names.
 */
#include "registry_value.h"

#include <string_view>
#include <vector>

#include "platform/utf.h"

namespace vestibar {

bool ScopedKey::Open(HKEY root, const wchar_t* subKey) {
    return RegOpenKeyExW(root, subKey, 0, KEY_READ, key_.put()) == ERROR_SUCCESS;
}

bool RegStringFromData(DWORD type, const WCHAR* data, std::size_t bytes, std::wstring& out) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return false;
    }
    // A stored odd byte count reaches a wide caller as a partial character.
    if (bytes == 0 || bytes % sizeof(WCHAR) != 0) {
        return false;
    }
    const std::wstring_view text(data, bytes / sizeof(WCHAR));
    // The zero-byte check above makes back() valid. A value stored as "ab" in exactly two units
    // has no terminator and is refused here.
    if (text.back() != L'\0') {
        return false;
    }
    // The limit is the Windows caller's buffer of UTF-16 units, terminator included.
    if (platform::Utf16Length(text) > kRegTextLimit) {
        // text spans the terminator, so 1023 characters give 1024 units and pass, while 1024
        // characters give 1025 and end here.
        return false;
    }
    // Copies up to the first null, which the last-unit check keeps inside the stored run.
    out.assign(data);
    return true;
}

bool ReadRegString(HKEY key, const wchar_t* name, std::wstring& out) {
    // Most values fit a small buffer: one read. A longer one is sized first, then read.
    WCHAR small[256];
    DWORD type = 0;
    DWORD bytes = sizeof(small);
    std::vector<WCHAR> large;
    const WCHAR* data = small;
    const LONG rc =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(small), &bytes);
    if (rc == ERROR_MORE_DATA) {
        // The value is too big for small, so only its size is asked for; the type and size checks
        // below then run before anything is allocated.
        bytes = 0;
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) {
            return false;
        }
    } else if (rc != ERROR_SUCCESS) {
        return false;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return false;
    }
    if (bytes == 0 || bytes % sizeof(WCHAR) != 0) {
        return false;
    }
    if (rc == ERROR_MORE_DATA) {
        large.resize(bytes / sizeof(WCHAR));
        DWORD read = bytes;
        // A byte count other than the one just queried means the value changed between the calls,
        // and it is refused.
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(large.data()),
                             &read) != ERROR_SUCCESS ||
            read != bytes) {
            return false;
        }
        data = large.data();
    }
    return RegStringFromData(type, data, bytes, out);
}

bool EnumSubkeyName(HKEY key, DWORD index, std::wstring& name) {
    WCHAR buffer[kRegTextLimit];
    DWORD length = kRegTextLimit;
    if (RegEnumKeyExW(key, index, buffer, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    std::wstring found(buffer, length);
    // The +1 counts the terminator that the limit includes.
    if (platform::Utf16Length(found) + 1 > kRegTextLimit) {
        return false;
    }
    name = std::move(found);
    return true;
}

void ParseRegRootName(const std::wstring& path, HKEY& root, std::wstring& keyPath) {
    root = nullptr;
    keyPath.clear();
    const std::size_t slash = path.find(L'\\');
    if (slash == std::wstring::npos) {
        return;
    }
    const std::wstring name = path.substr(0, slash);
    if (name == L"HKEY_LOCAL_MACHINE" || name == L"HKLM") {
        root = HKEY_LOCAL_MACHINE;
    } else if (name == L"HKEY_CURRENT_USER" || name == L"HKCU") {
        root = HKEY_CURRENT_USER;
    } else if (name == L"HKEY_CLASSES_ROOT" || name == L"HKCR") {
        root = HKEY_CLASSES_ROOT;
    } else if (name == L"HKEY_USERS") {
        root = HKEY_USERS;
    } else {
        return;
    }
    // A doubled backslash anywhere in path moves the start by two: HKLM followed by two
    // backslashes and Vendor gives the key path Vendor.
    const std::size_t skip = path.find(L"\\\\") != std::wstring::npos ? 2 : 1;
    keyPath = slash + skip <= path.size() ? path.substr(slash + skip) : std::wstring();
}

}  // namespace vestibar

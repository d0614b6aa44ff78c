// The registry functions over the hive store (internal/registry_store.h): opening, creating and
// deleting keys, reading and writing values with the W and A conversions, enumeration.
#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/posix/internal/environment.h"
#include "platform/posix/internal/registry_store.h"
#include "platform/registry_snapshot.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

// The longest key name (one part of a path) that Windows creates, in UTF-16 units.
constexpr std::size_t kMaxKeyNameChars = 255;

std::u16string ValueName(const wchar_t* name) {
    // A null name means the key's unnamed default value, which is stored under the empty name.
    return name == nullptr ? std::u16string() : WideToUtf16(name);
}

// Stored bytes to what a W caller sees (see registry.h).
bool IsText(DWORD type) {
    // Only these three types are converted between the stored UTF-16 and the caller's form; every
    // other type passes through as raw bytes.
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Stored text is UTF-16 little-endian: bytes 41 00 42 00 give "AB". An odd last byte is ignored
// here.
std::u16string Units(const std::string& bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return units;
}

std::string WideBytes(const std::wstring& text) {
    // Copies the characters' own bytes, sizeof(wchar_t) per character in host order, since W
    // callers read data as wchar_t arrays.
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::string ToWideData(DWORD type, const std::string& stored) {
    if (!IsText(type)) {
        return stored;
    }
    std::string out = WideBytes(Utf16ToWide(Units(stored)));
    // An odd stored byte that Units left out is appended after the converted text, followed by one
    // zero byte.
    if (stored.size() % 2 != 0) {
        out.push_back(stored.back());
        out.push_back('\0');
    }
    return out;
}

std::string FromWideData(DWORD type, const BYTE* data, DWORD size) {
    if (data == nullptr) {
        return {};
    }
    if (!IsText(type)) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    // Only whole wchar_t units are converted to UTF-16 bytes. When bytes are left over, the first
    // of them is appended after the converted text.
    std::wstring text(size / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data, text.size() * sizeof(wchar_t));
    std::string out = WideToUtf16Bytes(text);
    if (size % sizeof(wchar_t) != 0) {
        out.push_back(static_cast<char>(data[text.size() * sizeof(wchar_t)]));
    }
    return out;
}

std::string ToUtf8Data(DWORD type, const std::string& stored) {
    // The A functions see text as UTF-8; the stored form stays UTF-16 either way.
    return IsText(type) ? WideToUtf8(Utf16ToWide(Units(stored))) : stored;
}

std::string FromUtf8Data(DWORD type, const BYTE* data, DWORD size) {
    if (data == nullptr) {
        return {};
    }
    std::string raw(reinterpret_cast<const char*>(data), size);
    return IsText(type) ? WideToUtf16Bytes(Utf8ToWide(raw)) : raw;
}

// Expanded REG_EXPAND_SZ data (W form), keeping the terminators the stored text had.
std::string ExpandWideData(const std::string& wide) {
    std::wstring text(wide.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), wide.data(), text.size() * sizeof(wchar_t));
    // The trailing NULs are counted and cut off so that expansion sees only the text. The same
    // number is put back, at least one, so "%X%" with no terminator comes back with one NUL.
    std::size_t zeros = 0;
    while (zeros < text.size() && text[text.size() - 1 - zeros] == L'\0') {
        ++zeros;
    }
    std::wstring expanded = ExpandEnvironment(text.substr(0, text.size() - zeros));
    expanded.append(std::max<std::size_t>(zeros, 1), L'\0');
    return WideBytes(expanded);
}

// The Windows copy-out rule of the query functions.
LONG CopyOut(const std::string& bytes, DWORD type, LPDWORD lpType, LPBYTE lpData,
             LPDWORD lpcbData) {
    // The type is reported even when the data does not fit.
    if (lpType != nullptr) {
        *lpType = type;
    }
    // Without a size pointer there is nowhere to report a size, so only the type is returned.
    if (lpcbData == nullptr) {
        return ERROR_SUCCESS;
    }
    const DWORD size = static_cast<DWORD>(bytes.size());
    // A null buffer is a size query: the size is reported and ERROR_SUCCESS returned. For 10 bytes
    // of data and *lpcbData of 8, nothing is copied, *lpcbData becomes 10 and ERROR_MORE_DATA is
    // returned.
    if (lpData != nullptr) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): raw value bytes, counted
        std::memcpy(lpData, bytes.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Copies a name with the enumeration rule: the count includes the terminator on the way in
// and excludes it on the way out.
LONG CopyName(const std::wstring& name, LPWSTR buffer, LPDWORD count) {
    if (buffer == nullptr || count == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // For "abc", a count of 4 copies "abc" with its NUL and leaves 3 in the count. A count of 3
    // gives ERROR_MORE_DATA and leaves the count unchanged.
    if (name.size() >= *count) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

std::wstring ClassOf(const RegKey& key) {
    for (const auto& line : key.meta) {
        // A class is kept as a meta line #class="<escaped text>". The 8-character prefix and the
        // closing quote are cut off before unescaping, and the size check ensures both are
        // present. A line that fails to unescape is skipped, and a key with no such line has an
        // empty class.
        if (line.rfind("#class=\"", 0) == 0 && line.size() >= 9 && line.back() == '"') {
            std::u16string units;
            if (UnescapeRegText(std::string_view(line).substr(8, line.size() - 9), units)) {
                return Utf16ToWide(units);
            }
        }
    }
    return {};
}

FILETIME ToFileTime(const RegKey& key) {
    // Without a stored file time, Unix seconds are turned into 100-nanosecond ticks since 1601,
    // the FILETIME epoch, and then split into low and high halves.
    const std::uint64_t t =
        key.hasTime ? key.fileTime : key.seconds * 10000000ull + 116444736000000000ull;
    return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
}

// Reads one value through an open key: its type and its stored bytes.
LONG ReadStored(HKEY hKey, const std::u16string& name, DWORD& type, std::string& stored) {
    // The registry lock is held for the whole lookup. The bytes are copied out, so the caller
    // works on them after the lock is released.
    MutexLock guard(TheRegistry().lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    // ResolveView checks the handle's access for querying and yields the key's layers, which
    // FindValue searches as one merged view.
    if (LONG rc = ResolveView(hKey, KEY_QUERY_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    const RegValue* value = FindValue(layers, name);
    if (value == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    type = value->type;
    stored = value->data;
    return ERROR_SUCCESS;
}

// The handle records the joined path and the normalized access, and it is added only when some
// layer holds the key. A missing key answers ERROR_KEY_DELETED when its parent is gone as well,
// and ERROR_FILE_NOT_FOUND otherwise.
LONG OpenKeyW(HKEY hKey, const wchar_t* subKey, REGSAM sam, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    MutexLock guard(TheRegistry().lock);
    OpenKey parent;
    if (LONG rc = Resolve(hKey, parent); rc != ERROR_SUCCESS) {
        return rc;
    }
    OpenKey child{parent.root, Join(parent.path, SplitPath(subKey)), NormalizeAccess(sam)};
    if (Layers(child.root, child.path).empty()) {
        return Layers(parent.root, parent.path).empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    }
    *result = AddHandle(std::move(child));
    return ERROR_SUCCESS;
}

// Unlike OpenKeyW, this needs a non-null subkey. The name lengths and the depth are checked before
// anything is written, and KEY_CREATE_SUB_KEY on the parent is needed only when the key does not
// exist yet; an existing key is just opened.
LONG CreateKeyW(HKEY hKey, const wchar_t* subKey, const wchar_t* keyClass, REGSAM sam, PHKEY result,
                LPDWORD disposition) {
    if (result == nullptr || subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    MutexLock guard(TheRegistry().lock);
    OpenKey parent;
    if (LONG rc = Resolve(hKey, parent); rc != ERROR_SUCCESS) {
        return rc;
    }
    if (Layers(parent.root, parent.path).empty()) {
        return ERROR_KEY_DELETED;
    }
    const auto parts = SplitPath(subKey);
    // Windows refuses a key name longer than 255 characters: no enumeration could name it.
    if (std::any_of(parts.begin(), parts.end(),
                    [](const std::u16string& part) { return part.size() > kMaxKeyNameChars; })) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey child{parent.root, Join(parent.path, parts), NormalizeAccess(sam)};
    // Nor a key deeper than its limit: the hive file could no longer be written or read.
    if (child.path.size() > kMaxKeyDepth) {
        return ERROR_INVALID_PARAMETER;
    }
    bool created = false;
    if (Layers(child.root, child.path).empty()) {
        if ((parent.access & KEY_CREATE_SUB_KEY) == 0) {
            return ERROR_ACCESS_DENIED;
        }
        const std::u16string classText = keyClass ? WideToUtf16(keyClass) : std::u16string();
        const LONG rc = Mutate(parent.root, parent.path, false, [&](RegKey& top) -> LONG {
            RegKey* key = &top;
            for (const auto& part : parts) {
                // Ensure creates each missing part along the path and sets `created` when it does.
                key = key->Ensure(part, &created);
            }
            // A class is recorded only for a key made by this call; opening an existing key never
            // changes its class.
            if (created && !classText.empty()) {
                key->meta.push_back("#class=\"" + EscapeRegText(classText) + "\"");
            }
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) {
            return rc;
        }
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *result = AddHandle(std::move(child));
    return ERROR_SUCCESS;
}

LONG SetValue(HKEY hKey, const std::u16string& name, DWORD type, std::string data) {
    MutexLock guard(TheRegistry().lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_SET_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    // Writes into the key's own stored copy, replacing the type and data of an existing value or
    // adding a new one, and touches the key on every write.
    return Mutate(key.root, key.path, false, [&](RegKey& stored) -> LONG {
        auto it = stored.values.find(name);
        if (it == stored.values.end()) {
            stored.values.emplace(name, RegValue{name, type, data});
        } else {
            it->second.type = type;
            it->second.data = data;
        }
        stored.Touch();
        return ERROR_SUCCESS;
    });
}

// Deletes the key at `parts` below an open key: with `tree` all it holds, otherwise only
// when it has no subkeys. With `contentOnly` the key itself stays.
LONG DeleteKey(HKEY hKey, const wchar_t* subKey, bool tree, bool contentOnly) {
    MutexLock guard(TheRegistry().lock);
    OpenKey base;
    if (LONG rc = Resolve(hKey, base); rc != ERROR_SUCCESS) {
        return rc;
    }
    const auto path = Join(base.path, SplitPath(subKey));
    const auto layers = Layers(base.root, path);
    if (layers.empty()) {
        return Layers(base.root, base.path).empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    }
    if (contentOnly) {
        // Clearing the content of a key under Users is refused outright.
        if (base.root == Root::Users) {
            return ERROR_ACCESS_DENIED;
        }
        return Mutate(base.root, path, true, [](RegKey& key) -> LONG {
            key.subkeys.clear();
            key.values.clear();
            key.Touch();
            return ERROR_SUCCESS;
        });
    }
    if (path.empty()) {
        return ERROR_ACCESS_DENIED;  // a root key cannot go
    }
    // A non-tree delete looks first at subkeys across all layers, then again at the stored key
    // itself, so a key with subkeys in any layer stays.
    if (!tree && !MergedSubkeys(layers).empty()) {
        return ERROR_ACCESS_DENIED;
    }
    const std::vector<std::u16string> parentPath(path.begin(), path.end() - 1);
    const std::u16string& leaf = path.back();
    return Mutate(base.root, parentPath, true, [&](RegKey& parent) -> LONG {
        auto it = parent.subkeys.find(leaf);
        if (it == parent.subkeys.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (!tree && !it->second->subkeys.empty()) {
            return ERROR_ACCESS_DENIED;
        }
        parent.subkeys.erase(it);
        return ERROR_SUCCESS;
    });
}

LONG DeleteValue(HKEY hKey, const std::u16string& name) {
    MutexLock guard(TheRegistry().lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_SET_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    // The merged view is checked first, so a value missing everywhere answers ERROR_FILE_NOT_FOUND
    // before any write is attempted. A value held only in another layer gets the same answer from
    // inside Mutate.
    if (FindValue(layers, name) == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    return Mutate(key.root, key.path, true, [&](RegKey& stored) -> LONG {
        if (stored.values.erase(name) == 0) {
            return ERROR_FILE_NOT_FOUND;
        }
        stored.Touch();
        return ERROR_SUCCESS;
    });
}

// Opens `subKey` below `hKey` for `sam` (the key itself for a null or empty subkey) and runs
// `body`, closing the key afterwards.
LONG WithSubKey(HKEY hKey, const wchar_t* subKey, REGSAM sam,
                const std::function<LONG(HKEY)>& body) {
    HKEY key = nullptr;
    if (LONG rc = OpenKeyW(hKey, subKey, sam, &key); rc != ERROR_SUCCESS) {
        return rc;
    }
    // The key is closed whatever `body` answers, and body's code is returned.
    const LONG rc = body(key);
    RegCloseKey(key);
    return rc;
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

extern "C" {

// The options argument is ignored.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired,
                             PHKEY phkResult) {
    return OpenKeyW(hKey, lpSubKey, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    // A null subkey stays null, which is not the same as an empty string, after the UTF-8
    // conversion.
    const std::wstring sub = lpSubKey ? platform::Utf8ToWide(lpSubKey) : std::wstring();
    return RegOpenKeyExW(hKey, lpSubKey ? sub.c_str() : nullptr, ulOptions, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult) {
    // Opens the current user's root with the requested access as a new handle.
    return OpenKeyW(HKEY_CURRENT_USER, nullptr, samDesired, phkResult);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD,
                               REGSAM samDesired, const SECURITY_ATTRIBUTES*, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    return CreateKeyW(hKey, lpSubKey, lpClass, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    const std::wstring sub = lpSubKey ? platform::Utf8ToWide(lpSubKey) : std::wstring();
    std::wstring keyClass = lpClass ? platform::Utf8ToWide(lpClass) : std::wstring();
    return RegCreateKeyExW(hKey, lpSubKey ? sub.c_str() : nullptr, Reserved,
                           lpClass ? keyClass.data() : nullptr, dwOptions, samDesired,
                           lpSecurityAttributes, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    // The predefined roots are not in the handle table, so closing one does nothing and succeeds.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT ||
        hKey == HKEY_USERS) {
        return ERROR_SUCCESS;
    }
    MutexLock guard(TheRegistry().lock);
    // The enumeration cache for the handle goes along with the handle itself; an unknown handle
    // answers ERROR_INVALID_HANDLE.
    TheRegistry().enumCaches.erase(reinterpret_cast<std::uintptr_t>(hKey));
    return TheRegistry().handles.erase(reinterpret_cast<std::uintptr_t>(hKey)) != 0
               ? ERROR_SUCCESS
               : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    // A buffer without a size pointer is refused; a size pointer without a buffer is a size query.
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    std::string stored;
    if (LONG rc = ReadStored(hKey, ValueName(lpValueName), type, stored); rc != ERROR_SUCCESS) {
        return rc;
    }
    return CopyOut(ToWideData(type, stored), type, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    std::string stored;
    const std::u16string name =
        lpValueName ? platform::WideToUtf16(platform::Utf8ToWide(lpValueName)) : std::u16string();
    if (LONG rc = ReadStored(hKey, name, type, stored); rc != ERROR_SUCCESS) {
        return rc;
    }
    // Text is returned as UTF-8, so its size in bytes is the UTF-8 length of the stored text,
    // terminators included.
    return CopyOut(ToUtf8Data(type, stored), type, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    // A null buffer is accepted only with a zero size, which stores empty data.
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    return SetValue(hKey, ValueName(lpValueName), dwType, FromWideData(dwType, lpData, cbData));
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    const std::u16string name =
        lpValueName ? platform::WideToUtf16(platform::Utf8ToWide(lpValueName)) : std::u16string();
    return SetValue(hKey, name, dwType, FromUtf8Data(dwType, lpData, cbData));
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                            LPDWORD pdwType, PVOID pvData, LPDWORD pcbData) {
    // A call must allow at least one type. Asking for REG_EXPAND_SZ alone, without RRF_NOEXPAND,
    // is refused, because expansion always turns such data into REG_SZ.
    if ((dwFlags & RRF_RT_ANY) == 0 || (pvData != nullptr && pcbData == nullptr) ||
        ((dwFlags & RRF_RT_ANY) != RRF_RT_ANY && (dwFlags & RRF_RT_REG_EXPAND_SZ) != 0 &&
         (dwFlags & RRF_NOEXPAND) == 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    // The caller's capacity is saved before CopyOut can overwrite *pcbData, so that
    // RRF_ZEROONFAILURE clears the right number of bytes.
    const DWORD capacity = pcbData != nullptr ? *pcbData : 0;
    const LONG rc = WithSubKey(hkey, lpSubKey, KEY_QUERY_VALUE, [&](HKEY key) -> LONG {
        DWORD type = 0;
        std::string stored;
        if (LONG read = ReadStored(key, ValueName(lpValue), type, stored); read != ERROR_SUCCESS) {
            return read;
        }
        std::string data = ToWideData(type, stored);
        if (type == REG_EXPAND_SZ && (dwFlags & RRF_NOEXPAND) == 0) {
            data = ExpandWideData(data);
            type = REG_SZ;
        }
        const DWORD allowed = dwFlags & RRF_RT_ANY;
        // Types up to REG_BINARY, REG_DWORD and REG_MULTI_SZ map to the flag bit 1 << type, so
        // REG_DWORD (4) gives 0x10; REG_QWORD has its own flag, and every other type maps to 0,
        // which passes only when any type is allowed.
        const DWORD bit =
            type <= REG_BINARY || type == REG_DWORD || type == REG_MULTI_SZ || type == REG_QWORD
                ? (type == REG_QWORD ? RRF_RT_REG_QWORD : (1u << type))
                : 0;
        if (allowed != RRF_RT_ANY && (bit == 0 || (allowed & bit) == 0)) {
            return ERROR_UNSUPPORTED_TYPE;
        }
        // REG_BINARY data is accepted as a DWORD or QWORD request only when its size is exactly 4
        // or 8 bytes.
        if (type == REG_BINARY && ((allowed == RRF_RT_DWORD && data.size() != 4) ||
                                   (allowed == RRF_RT_QWORD && data.size() != 8))) {
            return ERROR_DATATYPE_MISMATCH;
        }
        // Text is cut to whole wchar_t units and made to end with one NUL unit, adding one when
        // the data is empty or unterminated.
        if (IsText(type)) {
            data.resize(data.size() - data.size() % sizeof(wchar_t));
            if (data.size() < sizeof(wchar_t) ||
                std::memcmp(data.data() + data.size() - sizeof(wchar_t), L"", sizeof(wchar_t)) !=
                    0) {
                data.append(sizeof(wchar_t), '\0');
            }
        }
        return CopyOut(data, type, pdwType, static_cast<LPBYTE>(pvData), pcbData);
    });
    // Zeroing happens only for real failures, never for ERROR_MORE_DATA, and only when the caller
    // passed a buffer and asked for it.
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA && (dwFlags & RRF_ZEROONFAILURE) != 0 &&
        pvData != nullptr) {
        std::memset(pvData, 0, capacity);
    }
    return rc;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    // A null value name deletes the unnamed default value.
    return DeleteValue(hKey, ValueName(lpValueName));
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    // A null subkey is refused; this deletes only a key that has no subkeys in any layer.
    if (lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return DeleteKey(hKey, lpSubKey, false, false);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    // With a null subkey, the open key itself stays and only its subkeys and values are removed.
    return DeleteKey(hKey, lpSubKey, true, lpSubKey == nullptr);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    MutexLock guard(TheRegistry().lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_ENUMERATE_SUB_KEYS, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    // Indexes go through NthSubkey over the merged subkeys; an index past the end answers
    // ERROR_NO_MORE_ITEMS.
    const RegKey* found = NthSubkey(hKey, layers, dwIndex);
    if (found == nullptr) {
        return ERROR_NO_MORE_ITEMS;
    }
    const RegKey& child = *found;
    if (LONG rc = CopyName(platform::Utf16ToWide(child.name), lpName, lpcchName);
        rc != ERROR_SUCCESS) {
        return rc;
    }
    // The class is copied only when both the buffer and its count are given, following the same
    // count rule as the name.
    if (lpClass != nullptr && lpcchClass != nullptr) {
        if (LONG rc = CopyName(ClassOf(child), lpClass, lpcchClass); rc != ERROR_SUCCESS) {
            return rc;
        }
    }
    if (lpftLastWriteTime != nullptr) {
        *lpftLastWriteTime = ToFileTime(child);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    MutexLock guard(TheRegistry().lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_QUERY_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    const RegValue* found = NthValue(hKey, layers, dwIndex);
    if (found == nullptr) {
        return ERROR_NO_MORE_ITEMS;
    }
    const RegValue& value = *found;
    if (LONG rc = CopyName(platform::Utf16ToWide(value.name), lpValueName, lpcchValueName);
        rc != ERROR_SUCCESS) {
        return rc;
    }
    // Data comes in the same W form as RegQueryValueExW returns, after the name has been copied.
    return CopyOut(ToWideData(value.type, value.data), value.type, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    MutexLock guard(TheRegistry().lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_QUERY_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    const auto subkeys = MergedSubkeys(layers);
    const auto values = MergedValues(layers);
    DWORD maxSubKey = 0;
    DWORD maxClass = 0;
    for (const RegKey* child : subkeys) {
        // Name and class lengths are counted in wide characters, while the longest data is counted
        // in bytes of its W form, so they agree with what the enumeration functions return.
        maxSubKey = std::max<DWORD>(maxSubKey, platform::Utf16ToWide(child->name).size());
        maxClass = std::max<DWORD>(maxClass, ClassOf(*child).size());
    }
    DWORD maxName = 0;
    DWORD maxData = 0;
    for (const RegValue* value : values) {
        maxName = std::max<DWORD>(maxName, platform::Utf16ToWide(value->name).size());
        maxData = std::max<DWORD>(maxData, ToWideData(value->type, value->data).size());
    }
    // With a buffer, the class is copied under CopyName's rules; with only a count, the count
    // receives the class length without its terminator.
    if (lpClass != nullptr && lpcchClass != nullptr) {
        if (LONG rc = CopyName(ClassOf(*layers.front()), lpClass, lpcchClass);
            rc != ERROR_SUCCESS) {
            return rc;
        }
    } else if (lpcchClass != nullptr) {
        *lpcchClass = static_cast<DWORD>(ClassOf(*layers.front()).size());
    }
    auto set = [](LPDWORD out, DWORD value) {
        if (out != nullptr) {
            *out = value;
        }
    };
    set(lpcSubKeys, static_cast<DWORD>(subkeys.size()));
    set(lpcbMaxSubKeyLen, maxSubKey);
    set(lpcbMaxClassLen, maxClass);
    set(lpcValues, static_cast<DWORD>(values.size()));
    set(lpcbMaxValueNameLen, maxName);
    set(lpcbMaxValueLen, maxData);
    set(lpcbSecurityDescriptor, 0);
    if (lpftLastWriteTime != nullptr) {
        *lpftLastWriteTime = ToFileTime(*layers.front());
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI SHQueryValueExW(HKEY hkey, LPCWSTR pszValue, DWORD*, DWORD* pdwType, void* pvData,
                               DWORD* pcbData) {
    if (pvData != nullptr && pcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    std::string stored;
    if (LONG rc = ReadStored(hkey, ValueName(pszValue), type, stored); rc != ERROR_SUCCESS) {
        return rc;
    }
    std::string data = ToWideData(type, stored);
    // REG_EXPAND_SZ is always expanded and reported as REG_SZ; unlike RegGetValueW, there is no
    // flag to stop this.
    if (type == REG_EXPAND_SZ) {
        data = ExpandWideData(data);
        type = REG_SZ;
    }
    return CopyOut(data, type, pdwType, static_cast<LPBYTE>(pvData), pcbData);
}

LSTATUS WINAPI SHGetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD* pdwType,
                           void* pvData, DWORD* pcbData) {
    // A null subkey opens the key itself, so this reads the value directly from hkey.
    return WithSubKey(hkey, pszSubKey, KEY_QUERY_VALUE, [&](HKEY key) {
        return SHQueryValueExW(key, pszValue, nullptr, pdwType, pvData, pcbData);
    });
}

LSTATUS WINAPI SHGetValueA(HKEY hkey, LPCSTR pszSubKey, LPCSTR pszValue, DWORD* pdwType,
                           void* pvData, DWORD* pcbData) {
    if (pvData != nullptr && pcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring sub = pszSubKey ? platform::Utf8ToWide(pszSubKey) : std::wstring();
    return WithSubKey(hkey, pszSubKey ? sub.c_str() : nullptr, KEY_QUERY_VALUE, [&](HKEY key) {
        DWORD type = 0;
        std::string stored;
        const std::u16string name =
            pszValue ? platform::WideToUtf16(platform::Utf8ToWide(pszValue)) : std::u16string();
        if (LONG rc = ReadStored(key, name, type, stored); rc != ERROR_SUCCESS) {
            return rc;
        }
        std::string data = ToUtf8Data(type, stored);
        if (type == REG_EXPAND_SZ) {
            // The expansion runs on the UTF-8 text without its trailing NULs, and the same number
            // of NUL bytes, at least one, is added back afterwards.
            std::size_t zeros = 0;
            while (zeros < data.size() && data[data.size() - 1 - zeros] == '\0') {
                ++zeros;
            }
            data = platform::WideToUtf8(platform::ExpandEnvironment(
                       platform::Utf8ToWide(data.substr(0, data.size() - zeros)))) +
                   std::string(std::max<std::size_t>(zeros, 1), '\0');
            type = REG_SZ;
        }
        return CopyOut(data, type, pdwType, static_cast<LPBYTE>(pvData), pcbData);
    });
}

LSTATUS WINAPI SHSetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD dwType,
                           LPCVOID pvData, DWORD cbData) {
    HKEY key = nullptr;
    // The subkey is created when it is missing, and a null subkey means the key itself. The
    // temporary handle is closed once the value has been written.
    if (LONG rc = RegCreateKeyExW(hkey, pszSubKey ? pszSubKey : L"", 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr);
        rc != ERROR_SUCCESS) {
        return rc;
    }
    const LONG rc =
        RegSetValueExW(key, pszValue, 0, dwType, static_cast<const BYTE*>(pvData), cbData);
    RegCloseKey(key);
    return rc;
}

LSTATUS WINAPI SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey) {
    // Deletes the whole tree below the subkey, including the subkey itself.
    return DeleteKey(hkey, pszSubKey, true, false);
}

LSTATUS WINAPI SHDeleteValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue) {
    // Opens the subkey for KEY_SET_VALUE and deletes the named value there.
    return WithSubKey(hkey, pszSubKey, KEY_SET_VALUE,
                      [&](HKEY key) { return RegDeleteValueW(key, pszValue); });
}

}  // extern "C"

namespace platform {

// Builds the whole snapshot under one hold of the lock. Each entry's values line up with
// valueNames by index, and a value that is missing keeps its default-constructed slot.
LONG ReadRegistrySubkeys(HKEY key, const wchar_t* subKey,
                         const std::vector<std::wstring>& valueNames,
                         std::vector<RegSnapshotSubkey>& out) {
    out.clear();
    std::vector<std::u16string> names;
    // Names are converted before the lock is taken, so that conversion work happens outside the
    // locked region.
    names.reserve(valueNames.size());
    for (const std::wstring& name : valueNames) {
        names.push_back(WideToUtf16(name));
    }
    MutexLock guard(TheRegistry().lock);
    OpenKey parent;
    if (LONG rc = Resolve(key, parent); rc != ERROR_SUCCESS) {
        return rc;
    }
    const auto path = Join(parent.path, SplitPath(subKey));
    const auto layers = Layers(parent.root, path);
    if (layers.empty()) {
        return Layers(parent.root, parent.path).empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    }
    const auto subkeys = MergedSubkeys(layers);
    out.reserve(subkeys.size());
    std::vector<const RegKey*> childLayers;
    for (const RegKey* child : subkeys) {
        // The child's view: the same name in each layer that holds it, highest first.
        childLayers.clear();
        for (const RegKey* layer : layers) {
            // Layers are walked in their existing order, so FindValue sees the child's layers in
            // the same priority as the parent's.
            if (const RegKey* found = layer->Find(child->name)) {
                childLayers.push_back(found);
            }
        }
        RegSnapshotSubkey& entry = out.emplace_back();
        entry.name = Utf16ToWide(child->name);
        entry.values.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (const RegValue* value = FindValue(childLayers, names[i])) {
                entry.values[i] =
                    RegSnapshotValue{value->type, ToWideData(value->type, value->data)};
            }
        }
    }
    return ERROR_SUCCESS;
}

// An unresolvable handle counts as undamaged. The classes root reports damage when either the
// machine hive or the user hive is corrupt, so both are checked.
bool RegistryHiveDamaged(HKEY key) {
    MutexLock guard(TheRegistry().lock);
    OpenKey resolved;
    if (Resolve(key, resolved) != ERROR_SUCCESS) {
        return false;
    }
    const auto damaged = [](Root root) REQUIRES(TheRegistry().lock) {
        const LoadedHive* hive = RefreshedHive(root);
        return hive != nullptr && hive->corrupt;
    };
    if (resolved.root == Root::Classes) {
        return damaged(Root::Machine) || damaged(Root::User);
    }
    return damaged(resolved.root);
}

}  // namespace platform

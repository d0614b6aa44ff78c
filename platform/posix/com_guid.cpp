// GUID text forms, new GUIDs and task memory.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/com.h"

namespace {

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos]; false when any is not a hex digit.
bool ReadHex(const wchar_t* text, std::size_t pos, int digits, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int v = HexValue(text[pos + i]);
        if (v < 0) {
            return false;
        }
        value = (value << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
}

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 characters at text, nothing checked after).
bool ParseBare(const wchar_t* text, GUID& guid) {
    // Checks the first 36 characters for a terminator before reading at fixed offsets, so a
    // shorter string is rejected and never read past its end.
    for (std::size_t i = 0; i < 36; ++i) {
        if (text[i] == L'\0') {
            return false;
        }
    }
    // The dashes split the text into groups of 8, 4, 4, 4 and 12 hex digits.
    if (text[8] != L'-' || text[13] != L'-' || text[18] != L'-' || text[23] != L'-') {
        return false;
    }
    std::uint32_t v;
    if (!ReadHex(text, 0, 8, v))
        return false;
    guid.Data1 = v;
    if (!ReadHex(text, 9, 4, v))
        return false;
    guid.Data2 = static_cast<WORD>(v);
    if (!ReadHex(text, 14, 4, v))
        return false;
    guid.Data3 = static_cast<WORD>(v);
    // Each of Data4's eight bytes is two digits: two bytes come from the fourth group (19, 21) and
    // six from the last (24 to 34), skipping the dash at 23.
    const std::size_t bytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, bytePos[i], 2, v))
            return false;
        guid.Data4[i] = static_cast<BYTE>(v);
    }
    return true;
}

// Parses the registry form "{xxxxxxxx-...}" with nothing after the closing brace.
bool ParseBraced(const wchar_t* text, GUID& guid) {
    // Length 38 is the 36-character body plus two braces, so trailing text fails here while
    // ParseBare checks the body.
    if (text == nullptr || text[0] != L'{' || std::wcslen(text) != 38 || text[37] != L'}') {
        return false;
    }
    return ParseBare(text + 1, guid);
}

void FormatGuid(const GUID& g, wchar_t* out, bool braces, bool upper) {
    // Either format gives the 36-character bare form, which fits in body with its terminator.
    const wchar_t* format = upper ? L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                                  : L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
    wchar_t body[40];
    std::swprintf(body, 40, format, static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0],
                  g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    // With braces the result is 38 characters plus terminator, so out needs 39 wide characters;
    // without braces it needs 37.
    if (braces) {
        std::swprintf(out, 39, L"{%ls}", body);
    } else {
        std::wcscpy(out, body);
    }
}

HRESULT CopyToTaskMem(const wchar_t* text, LPOLESTR* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    // The size counts the terminator and the copy includes it, so the caller gets a terminated
    // string to release with CoTaskMemFree.
    const std::size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(*out, text, bytes);
    return S_OK;
}

}  // namespace

extern "C" {

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
    // A zero-byte request is rounded up to one byte, so a null result here can only mean the
    // allocation failed.
    return std::malloc(cb == 0 ? 1 : cb);
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    // Zero is rounded up to one byte here as in CoTaskMemAlloc.
    return std::realloc(pv, cb == 0 ? 1 : cb);
}

void WINAPI CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // 39 is the braced form plus terminator; a smaller buffer gets nothing written and 0 back.
    if (lpsz == nullptr || cchMax < 39) {
        return 0;
    }
    FormatGuid(rguid, lpsz, true, true);
    // The count includes the terminator.
    return 39;
}

HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    wchar_t text[39];
    FormatGuid(rclsid, text, true, true);
    return CopyToTaskMem(text, lplpsz);
}

HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    // IIDs use the same braced text form as CLSIDs.
    return StringFromCLSID(rclsid, lplpsz);
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (pclsid == nullptr) {
        return E_INVALIDARG;
    }
    *pclsid = GUID_NULL;
    // The output is cleared first, so every failure below leaves GUID_NULL; a null string is
    // accepted as GUID_NULL with S_OK.
    if (lpsz == nullptr) {
        return S_OK;
    }
    GUID guid;
    if (ParseBraced(lpsz, guid)) {
        *pclsid = guid;
        return S_OK;
    }
    // Text that starts with a brace but fails to parse is not tried as a ProgID.
    if (lpsz[0] == L'{') {
        return CO_E_CLASSSTRING;
    }
    // Not the registry form: a ProgID.
    HRESULT hr = CLSIDFromProgID(lpsz, &guid);
    // Every lookup failure is reported as CO_E_CLASSSTRING, whatever the lookup returned.
    if (FAILED(hr)) {
        return CO_E_CLASSSTRING;
    }
    *pclsid = guid;
    return S_OK;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (lpiid == nullptr) {
        return E_INVALIDARG;
    }
    *lpiid = GUID_NULL;
    if (lpsz == nullptr) {
        return S_OK;
    }
    GUID guid;
    // Only the braced form is accepted here, with no ProgID lookup.
    if (!ParseBraced(lpsz, guid)) {
        return E_INVALIDARG;
    }
    *lpiid = guid;
    return S_OK;
}

RPC_STATUS WINAPI UuidCreate(UUID* Uuid) {
    if (Uuid == nullptr) {
        return RPC_S_OUT_OF_MEMORY;
    }
    BYTE bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop resumes at got; an interrupted call
    // (EINTR) is retried.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Any other error, or a zero return, fills the remaining bytes from std::random_device
        // instead.
        if (n <= 0) {
            std::random_device device;
            for (; got < sizeof bytes; ++got) {
                bytes[got] = static_cast<BYTE>(device());
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Version 4 (random), variant 10xx.
    bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);
    // Keeps the low six bits and sets the top two to 10, for example 0xFF becomes 0xBF.
    bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);
    // The bytes are read big-endian into Data1 to Data3, so the version nibble set in byte 6 is
    // the top digit of Data3 and the third text group reads 4xxx.
    Uuid->Data1 = static_cast<DWORD>(bytes[0]) << 24 | static_cast<DWORD>(bytes[1]) << 16 |
                  static_cast<DWORD>(bytes[2]) << 8 | bytes[3];
    Uuid->Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
    Uuid->Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
    std::memcpy(Uuid->Data4, bytes + 8, 8);
    return RPC_S_OK;
}

HRESULT WINAPI CoCreateGuid(GUID* pguid) {
    if (pguid == nullptr) {
        return E_INVALIDARG;
    }
    return UuidCreate(pguid) == RPC_S_OK ? S_OK : E_FAIL;
}

RPC_STATUS WINAPI UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
    if (StringUuid == nullptr) {
        return RPC_S_OUT_OF_MEMORY;
    }
    const UUID nil = GUID_NULL;
    // A null UUID formats as the nil GUID.
    const UUID& g = Uuid != nullptr ? *Uuid : nil;
    // 36 characters plus terminator; the caller releases it with RpcStringFreeA.
    char* text = static_cast<char*>(std::malloc(37));
    if (text == nullptr) {
        return RPC_S_OUT_OF_MEMORY;
    }
    std::snprintf(text, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    *StringUuid = reinterpret_cast<RPC_CSTR>(text);
    return RPC_S_OK;
}

RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* String) {
    if (String != nullptr) {
        // The caller's pointer is set to null after freeing, so a second call frees null.
        std::free(*String);
        *String = nullptr;
    }
    return RPC_S_OK;
}

RPC_STATUS WINAPI UuidFromStringA(RPC_CSTR StringUuid, UUID* Uuid) {
    constexpr RPC_STATUS kInvalidString = RPC_S_INVALID_STRING_UUID;
    if (Uuid == nullptr) {
        return kInvalidString;
    }
    // A null string yields the nil UUID and success.
    if (StringUuid == nullptr) {
        *Uuid = GUID_NULL;
        return RPC_S_OK;
    }
    const char* text = reinterpret_cast<const char*>(StringUuid);
    // Only the bare 36-character form is accepted, without braces.
    if (std::strlen(text) != 36) {
        return kInvalidString;
    }
    wchar_t wide[37];
    // Each byte is widened one for one, including the terminator at index 36; bytes above 0x7F
    // never match a hex digit, so they fail in ParseBare.
    for (int i = 0; i < 37; ++i) {
        wide[i] = static_cast<unsigned char>(text[i]);
    }
    return ParseBare(wide, *Uuid) ? RPC_S_OK : kInvalidString;
}

}  // extern "C"

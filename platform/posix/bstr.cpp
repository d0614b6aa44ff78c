// BSTR: length-prefixed wide strings. The 4-byte length in bytes sits right before the text;
// the text is followed by a wide null. Units are wchar_t.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/com.h"

namespace {

constexpr std::size_t kPrefix = sizeof(DWORD);

// Allocates a BSTR of `bytes` bytes, copying `data` when given, zero-filled otherwise.
BSTR AllocateBytes(const void* data, std::size_t bytes) {
    // The length prefix is 32-bit; Windows also refuses anything near that size.
    if (bytes > static_cast<std::size_t>(INT_MAX) - 2 * sizeof(wchar_t) - kPrefix) {
        return nullptr;
    }
    // Room for the text, then a whole wide null even when `bytes` is not a multiple of it.
    const std::size_t total = kPrefix + bytes + 2 * sizeof(wchar_t);
    auto* block = static_cast<unsigned char*>(std::calloc(1, total));
    if (block == nullptr) {
        return nullptr;
    }
    const DWORD length = static_cast<DWORD>(bytes);
    std::memcpy(block, &length, kPrefix);
    if (data != nullptr && bytes != 0) {
        std::memcpy(block + kPrefix, data, bytes);
    }
    return reinterpret_cast<BSTR>(block + kPrefix);
}

unsigned char* BlockOf(BSTR text) {
    return reinterpret_cast<unsigned char*>(text) - kPrefix;
}

}  // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) {
        return nullptr;
    }
    return AllocateBytes(psz, std::wcslen(psz) * sizeof(wchar_t));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > INT_MAX / sizeof(wchar_t)) {
        return nullptr;
    }
    return AllocateBytes(strIn, static_cast<std::size_t>(ui) * sizeof(wchar_t));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) {
    return AllocateBytes(psz, len);
}

INT WINAPI SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (pbstr == nullptr) {
        return FALSE;
    }
    // The new text may come from the old string, so copy before freeing.
    BSTR copy = SysAllocStringLen(psz, len);
    if (copy == nullptr) {
        return FALSE;
    }
    SysFreeString(*pbstr);
    *pbstr = copy;
    return TRUE;
}

INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (pbstr == nullptr) {
        return FALSE;
    }
    if (psz == nullptr) {
        SysFreeString(*pbstr);
        *pbstr = nullptr;
        return TRUE;
    }
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(std::wcslen(psz)));
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
    if (bstr == nullptr) {
        return 0;
    }
    DWORD length;
    std::memcpy(&length, BlockOf(bstr), kPrefix);
    return length;
}

UINT WINAPI SysStringLen(BSTR pbstr) {
    return static_cast<UINT>(SysStringByteLen(pbstr) / sizeof(wchar_t));
}

void WINAPI SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr) {
        std::free(BlockOf(bstrString));
    }
}

}  // extern "C"

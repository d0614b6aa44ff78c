// In-process servers and ProgIDs registered in the registry (HKEY_CLASSES_ROOT).
#include "platform/posix/internal/com_servers.h"

#include "platform/posix/internal/environment.h"

#include <cstdlib>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

std::wstring GuidText(REFGUID guid) {
    wchar_t text[39];
    // Gives the braced upper-case form that names the class key under CLSID.
    StringFromGUID2(guid, text, 39);
    return text;
}

// Default value of HKCR\<subKey> as text (REG_SZ or REG_EXPAND_SZ, expanded).
bool ReadDefaultText(const std::wstring& subKey, std::wstring& value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first query only reads the size; the buffer gets two extra zeroed wide characters, so
    // text without a stored terminator still ends in one.
    LONG status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size + 2 * sizeof(wchar_t), 0);
    if (status == ERROR_SUCCESS) {
        status = RegQueryValueExW(key, nullptr, nullptr, &type, data.data(), &size);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    const auto* text = reinterpret_cast<const wchar_t*>(data.data());
    std::size_t length = 0;
    // The text stops at the first terminator or at the stored size, whichever comes first.
    while (length < size / sizeof(wchar_t) && text[length] != L'\0') {
        ++length;
    }
    value.assign(text, length);
    if (type == REG_EXPAND_SZ) {
        value = ExpandEnvironment(value);
    }
    // An empty value counts as no value.
    return !value.empty();
}

}  // namespace

HRESULT FindInprocServer(REFCLSID clsid, std::wstring& modulePath) {
    std::wstring path;
    if (!ReadDefaultText(L"CLSID\\" + GuidText(clsid) + L"\\InprocServer32", path)) {
        return REGDB_E_CLASSNOTREG;
    }
    // A path stored in double quotes has them stripped.
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
        path = path.substr(1, path.size() - 2);
    }
    modulePath = path;
    return S_OK;
}

HRESULT LoadServerModule(const std::wstring& modulePath, void*& module,
                         LPFNGETCLASSOBJECT& getClassObject, LPFNCANUNLOADNOW& canUnloadNow) {
    HMODULE handle = LoadLibraryW(modulePath.c_str());
    if (handle == nullptr) {
        const DWORD error = GetLastError();
        // If LoadLibraryW left no error code, ERROR_MOD_NOT_FOUND is reported.
        return HRESULT_FROM_WIN32(error != 0 ? error : ERROR_MOD_NOT_FOUND);
    }
    getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(handle, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        // A module without DllGetClassObject is released at once and not returned.
        FreeLibrary(handle);
        return CO_E_ERRORINDLL;
    }
    // DllCanUnloadNow is optional; when it is null, CoFreeUnusedLibraries never unloads the
    // module.
    canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(handle, "DllCanUnloadNow"));
    module = handle;
    return S_OK;
}

void UnloadServerModule(void* module) {
    if (module == nullptr) {
        return;
    }
    FreeLibrary(static_cast<HMODULE>(module));
}

HRESULT FindProgIdClass(const wchar_t* progId, CLSID& clsid) {
    std::wstring text;
    if (progId == nullptr || progId[0] == L'\0' ||
        !ReadDefaultText(std::wstring(progId) + L"\\CLSID", text)) {
        return REGDB_E_CLASSNOTREG;
    }
    // The ProgID's CLSID value must be in the braced form; any other text is reported as not
    // registered.
    return SUCCEEDED(IIDFromString(text.c_str(), &clsid)) ? S_OK : REGDB_E_CLASSNOTREG;
}

}  // namespace platform::detail

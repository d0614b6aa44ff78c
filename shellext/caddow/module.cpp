// Caddow.dll's COM server entry points: the class factory of the context-menu handler, the
// module's lock count, and the registration of the class as a context-menu handler of
// shortcut files. The entry points run on any thread.
#include <atomic>
#include <string>
#include <vector>

#include "platform/class_factory.h"
#include "platform/unique_handle.h"
#include "shellext/caddow/module.h"
#include "shellext/caddow/shell_context_menu.h"

#define CADDOW_API extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long> g_lockCount{0};

constexpr wchar_t kAppId[] = L"{6454A524-1C89-4FF0-88DC-D68ECE618B28}";
constexpr wchar_t kClassId[] = L"{556C0F6A-341A-4A2D-98E7-795E0715C375}";

// One key of the registration under HKEY_CLASSES_ROOT. A kept key stays on unregistration; a
// replaced key is deleted with its subkeys before registration writes it.
struct RegistryKey {
    std::wstring path;
    bool keep;
    bool replace;
    // Values: name (empty for the default) and text.
    std::vector<std::pair<std::wstring, std::wstring>> values;
};

// The application's key and the class's keys, parents before children.
std::vector<RegistryKey> Registration(const std::wstring& modulePath) {
    const std::wstring appId(kAppId);
    const std::wstring classKey = std::wstring(L"CLSID\\") + kClassId;
    return {
        {L"AppID", true, false, {}},
        {L"AppID\\" + appId, false, false, {{L"", L"Caddow"}}},
        {L"AppID\\Caddow.DLL", false, false, {{L"AppID", appId}}},
        {L"CLSID", true, false, {}},
        {classKey, false, true, {{L"", L"SwShellContextMenu Class"}}},
        {classKey + L"\\InprocServer32",
         false,
         false,
         {{L"", modulePath}, {L"ThreadingModel", L"Apartment"}}},
        {L"lnkfile", true, false, {}},
        {L"lnkfile\\ShellEx", true, false, {}},
        {L"lnkfile\\ShellEx\\ContextMenuHandlers", true, false, {}},
        {L"lnkfile\\ShellEx\\ContextMenuHandlers\\SwShellContextMenu",
         false,
         true,
         {{L"", kClassId}}},
    };
}

std::wstring ModulePath() {
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&g_lockCount), &self);
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path) : std::wstring();
}

HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// The module's lock count, for the class factory.
struct CaddowModule {
    static void Lock() { CaddowLockModule(); }
    static void Unlock() { CaddowUnlockModule(); }
};

}  // namespace

void CaddowLockModule() {
    g_lockCount.fetch_add(1);
}
void CaddowUnlockModule() {
    g_lockCount.fetch_sub(1);
}
long CaddowLockCount() {
    return g_lockCount.load();
}

CADDOW_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (clsid != CLSID_SwShellContextMenu) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return platform::create_com_object<platform::class_factory<CSwShellContextMenu, CaddowModule>>(
        riid, object);
}

CADDOW_API HRESULT DllCanUnloadNow() {
    return CaddowLockCount() == 0 ? S_OK : S_FALSE;
}

CADDOW_API HRESULT DllRegisterServer() {
    const std::wstring module = ModulePath();
    if (module.empty()) {
        return E_FAIL;
    }
    for (const RegistryKey& entry : Registration(module)) {
        if (entry.replace) {
            RegDeleteTreeW(HKEY_CLASSES_ROOT, entry.path.c_str());
            RegDeleteKeyW(HKEY_CLASSES_ROOT, entry.path.c_str());
        }
        platform::unique_hkey key;
        const LSTATUS created = RegCreateKeyExW(HKEY_CLASSES_ROOT, entry.path.c_str(), 0, nullptr,
                                                0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
        if (created != ERROR_SUCCESS) {
            return FromStatus(created);
        }
        for (const auto& [name, text] : entry.values) {
            const LSTATUS set =
                RegSetValueExW(key.get(), name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
            if (set != ERROR_SUCCESS) {
                return FromStatus(set);
            }
        }
    }
    return S_OK;
}

CADDOW_API HRESULT DllUnregisterServer() {
    const std::vector<RegistryKey> keys = Registration(ModulePath());
    HRESULT result = S_OK;
    // Children first; kept keys stay.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (it->keep) {
            continue;
        }
        RegDeleteTreeW(HKEY_CLASSES_ROOT, it->path.c_str());
        const LSTATUS status = RegDeleteKeyW(HKEY_CLASSES_ROOT, it->path.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            result = FromStatus(status);
        }
    }
    return result;
}

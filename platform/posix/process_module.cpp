// Modules: LoadLibraryW, GetProcAddress, FreeLibrary, GetModuleHandleW(Ex),
// GetModuleFileNameW. A module is a shared object (or the program); its HMODULE is the lowest
// address the object is mapped at, as on Windows.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "platform/debug.h"
#include "platform/machine.h"
#include "platform/posix/internal/case_fold.h"
#include "platform/posix/internal/process.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

// Describes one loaded object. base is the page-aligned lowest address of its loadable segments
// and is the value handed out as its HMODULE. program is set only for the first object that
// dl_iterate_phdr reports.
struct ModuleInfo {
    std::uintptr_t base = 0;
    std::string path;  // host path
    bool program = false;
};

// Modules the layer opened: their dlopen handle and how many loads FreeLibrary may undo.
struct LoadedModule {
    // Either the handle from a LoadLibraryExW dlopen, or one opened by HandleOf with RTLD_NOLOAD
    // and recorded with zero loads.
    void* handle = nullptr;
    // The number of dlopen references that FreeLibrary may still dlclose. With 0, FreeLibrary
    // returns TRUE and leaves the handle open.
    int loads = 0;
};

// The lock and the map are allocated once and never deleted, so calls made while other statics are
// being destroyed still find them.
std::mutex& ModulesLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<std::uintptr_t, LoadedModule>& Loaded() {
    static auto* loaded = new std::map<std::uintptr_t, LoadedModule>;
    return *loaded;
}

// Every module of the process, the program first.
std::vector<ModuleInfo> ListModules() {
    std::vector<ModuleInfo> modules;
    // The callback runs once per loaded object in the order the loader reports them. Returning 0
    // keeps the iteration going, so every object is visited.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& list = *static_cast<std::vector<ModuleInfo>*>(data);
            // Takes the smallest p_vaddr among PT_LOAD segments. Objects with no PT_LOAD segment
            // keep UINTPTR_MAX and are skipped below.
            std::uintptr_t lowest = UINTPTR_MAX;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    lowest = std::min<std::uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
                }
            }
            if (lowest == UINTPTR_MAX) {
                return 0;
            }
            ModuleInfo module;
            // Rounds the load address down to a 4 KiB boundary. For example, dlpi_addr
            // 0x7f0000000000 plus lowest 0x1234 gives 0x7f0000001234, and masking gives
            // 0x7f0000001000.
            module.base = (info->dlpi_addr + lowest) & ~static_cast<std::uintptr_t>(0xFFF);
            // The first object pushed is marked as the program, and its path comes from
            // ProgramHostPath rather than dlpi_name. Later objects reported with an empty name are
            // dropped by the test below.
            module.program = list.empty();
            module.path = module.program ? ProgramHostPath() : std::string(info->dlpi_name);
            if (module.program || !module.path.empty()) {
                list.push_back(module);
            }
            return 0;
        },
        &modules);
    return modules;
}

// The module containing an address.
bool ModuleOfAddress(const void* address, ModuleInfo& found) {
    // Carries the address and the result through dl_iterate_phdr's void* argument, because the
    // callback is a captureless lambda.
    struct Search {
        std::uintptr_t address = 0;
        std::uintptr_t dynamicBase = 0;
        // Records whether the object being visited is the first one, which is how the program is
        // told apart from shared objects.
        bool first = true;
        bool program = false;
        std::string name;
        bool hit = false;
    } search;
    search.address = reinterpret_cast<std::uintptr_t>(address);
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            const bool first = s.first;
            s.first = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                // The address must lie in [start, start + p_memsz) of a loadable segment.
                // Returning 1 stops the iteration at the first hit.
                if (ph.p_type == PT_LOAD && s.address >= start && s.address < start + ph.p_memsz) {
                    s.hit = true;
                    s.program = first;
                    s.name = info->dlpi_name;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    if (!search.hit) {
        return false;
    }
    // Maps the hit back onto ListModules, by the program flag or by the exact object name, so the
    // result carries the page-aligned base. If two objects share a name, the first one listed
    // wins.
    for (const auto& module : ListModules()) {
        if ((search.program && module.program) || (!search.program && module.path == search.name)) {
            found = module;
            return true;
        }
    }
    return false;
}

// Matches only an exact base. Any other address inside a module fails here, unlike
// ModuleOfAddress.
bool ModuleOfBase(HMODULE handle, ModuleInfo& found) {
    for (const auto& module : ListModules()) {
        if (module.base == reinterpret_cast<std::uintptr_t>(handle)) {
            found = module;
            return true;
        }
    }
    return false;
}

// Splits at the last backslash or slash: "C:\app\b.dll" gives "b.dll", and a name with no
// separator is returned whole.
std::wstring BaseName(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A module name as Windows completes it: ".dll" when it has no extension, a trailing dot
// meaning "no extension".
std::wstring WithDllExtension(std::wstring name) {
    // Only the final component is checked, so "foo" becomes "foo.dll", "foo." becomes "foo", and
    // "lib.so" is left unchanged.
    const std::wstring base = BaseName(name);
    if (!base.empty() && base.back() == L'.') {
        name.pop_back();
    } else if (base.find(L'.') == std::wstring::npos) {
        name += L".dll";
    }
    return name;
}

// Accepts regular files only, following symlinks. Missing paths and directories give false.
bool IsFile(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The dlopen handle for a module, opening it (without loading anything new) when the layer has
// not yet. Called with ModulesLock() held.
void* HandleOf(const ModuleInfo& module) {
    // An existing entry's handle is reused. Otherwise the program is opened with dlopen(nullptr),
    // and a shared object with RTLD_NOLOAD, so nothing that is not already mapped gets loaded. The
    // new entry has zero loads, so FreeLibrary will not close it.
    auto& loaded = Loaded();
    if (auto it = loaded.find(module.base); it != loaded.end()) {
        return it->second.handle;
    }
    void* handle = module.program ? dlopen(nullptr, RTLD_NOW)
                                  : dlopen(module.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
        loaded[module.base] = LoadedModule{handle, 0};
    }
    return handle;
}

// A wanted name containing a separator is compared case-insensitively with each full path.
// Otherwise it is compared with the base name only. The first match in load order is returned.
HMODULE FindLoaded(LPCWSTR name) {
    const std::wstring wanted = WithDllExtension(name);
    const bool byPath = wanted.find_first_of(L"\\/") != std::wstring::npos;
    for (const auto& module : ListModules()) {
        const std::wstring path = FromHostPath(module.path);
        if (byPath ? EqualNoCase(path, wanted) : EqualNoCase(BaseName(path), wanted)) {
            return reinterpret_cast<HMODULE>(module.base);
        }
    }
    return nullptr;
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

// Declared here because LoadLibraryExW calls it before its definition.
HMODULE SystemModule(LPCWSTR name);

// The file handle and flags arguments are ignored.
extern "C" HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) {
    if (lpLibFileName == nullptr || lpLibFileName[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Tried before any file lookup, so a system library name never reaches dlopen.
    if (HMODULE system = SystemModule(lpLibFileName)) {
        return system;  // the system's libraries are this layer, as GetModuleHandleW says
    }
    const std::wstring name = WithDllExtension(lpLibFileName);
    std::string host;
    bool found = platform::ToHostPath(name.c_str(), host) && IsFile(host);
    // Bare names are retried beside the program. For example, "foo.dll" with the program at
    // "C:\app\prog.exe" tries "C:\app\foo.dll".
    if (!found && name.find_first_of(L"\\/:") == std::wstring::npos) {
        const std::wstring programFolder = platform::FromHostPath(ProgramHostPath());
        const std::wstring candidate =
            programFolder.substr(0, programFolder.find_last_of(L'\\')) + L"\\" + name;
        found = platform::ToHostPath(candidate.c_str(), host) && IsFile(host);
    }
    if (!found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Held across dlopen and the map update so that concurrent loads and FreeLibrary calls see a
    // consistent load count.
    std::lock_guard<std::mutex> guard(ModulesLock());
    // RTLD_LOCAL keeps the object's symbols out of the global lookup scope. Opening an object that
    // is already loaded returns the same handle and raises its reference count.
    void* handle = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        OutputDebugStringW((L"LoadLibrary: " + platform::Utf8ToWide(why ? why : "")).c_str());
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    // The module is the one holding its own dynamic section.
    link_map* map = nullptr;
    ModuleInfo module;
    // l_ld lies inside the object's own mapped segments, so ModuleOfAddress finds exactly this
    // object. An object that resolves to the program is refused.
    const bool known = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
                       ModuleOfAddress(map->l_ld, module) && !module.program;
    if (!known) {
        // Undoes this call's dlopen reference before reporting failure.
        dlclose(handle);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    // operator[] creates an entry with a null handle and zero loads on a module's first load.
    auto& entry = Loaded()[module.base];
    if (entry.handle != nullptr && entry.handle != handle) {
        dlclose(entry.handle);  // opened earlier without a load of its own
        entry.loads = 0;
    }
    entry.handle = handle;
    // Each successful call adds one load, to be undone by one FreeLibrary.
    ++entry.loads;
    return reinterpret_cast<HMODULE>(module.base);
}

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

// hLibModule must be an exact base. Each call dlcloses once and erases the entry when its count
// reaches zero. Modules that are mapped but were never loaded here return TRUE unchanged.
extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    std::lock_guard<std::mutex> guard(ModulesLock());
    auto& loaded = Loaded();
    auto it = loaded.find(reinterpret_cast<std::uintptr_t>(hLibModule));
    if (it == loaded.end()) {
        ModuleInfo module;
        if (ModuleOfBase(hLibModule, module)) {
            return TRUE;  // a module the layer did not load: nothing to release
        }
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (it->second.loads > 0) {
        dlclose(it->second.handle);
        if (--it->second.loads == 0) {
            loaded.erase(it);
        }
    }
    return TRUE;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // Values up to 0xFFFF are taken as ordinals, as Windows encodes them in the pointer.
    if (lpProcName == nullptr || reinterpret_cast<std::uintptr_t>(lpProcName) <= 0xFFFF) {
        SetLastError(ERROR_PROC_NOT_FOUND);  // ordinals: shared objects export names only
        return nullptr;
    }
    ModuleInfo module;
    if (!ModuleOfBase(hModule, module)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* symbol = nullptr;
    {
        std::lock_guard<std::mutex> guard(ModulesLock());
        if (void* handle = HandleOf(module)) {
            // Clears any pending dlerror state before dlsym. A symbol whose address is null is
            // then reported as not found.
            dlerror();
            symbol = dlsym(handle, lpProcName);
        }
    }
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

// The system's own libraries ("kernel32.dll", "shell32.dll", ...) are this layer: their names
// give the layer's module, so run-time look-ups of system functions find the layer's.
HMODULE SystemModule(LPCWSTR name) {
    // The name is compared case-insensitively after dropping a ".dll" suffix, so "KERNEL32.DLL"
    // matches "kernel32". A name such as "kernel32.exe" does not match.
    static const wchar_t* const kSystemLibraries[] = {
        L"kernel32", L"user32", L"shell32", L"advapi32", L"ole32", L"oleaut32",
        L"shlwapi",  L"ws2_32", L"version", L"ntdll",    L"gdi32"};
    std::wstring stem(name);
    if (stem.size() > 4 && _wcsicmp(stem.c_str() + stem.size() - 4, L".dll") == 0) {
        stem.resize(stem.size() - 4);
    }
    for (const wchar_t* library : kSystemLibraries) {
        if (_wcsicmp(stem.c_str(), library) == 0) {
            ModuleInfo info;
            // The address of this function lies inside the layer's own object, so that object's
            // base is returned. If the lookup fails, nullptr lets the caller search as usual.
            if (ModuleOfAddress(reinterpret_cast<const void*>(&SystemModule), info)) {
                return reinterpret_cast<HMODULE>(info.base);
            }
        }
    }
    return nullptr;
}

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    // A null name gives the program's base, which is the first module listed.
    if (lpModuleName == nullptr) {
        auto modules = ListModules();
        return modules.empty() ? nullptr : reinterpret_cast<HMODULE>(modules.front().base);
    }
    if (HMODULE system = SystemModule(lpModuleName)) {
        return system;
    }
    HMODULE module = FindLoaded(lpModuleName);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
    }
    return module;
}

extern "C" BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    if (phModule == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    HMODULE module = nullptr;
    // With FROM_ADDRESS, lpModuleName is an address inside the module rather than a name.
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        ModuleInfo info;
        if (!ModuleOfAddress(lpModuleName, info)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        module = reinterpret_cast<HMODULE>(info.base);
    } else {
        module = GetModuleHandleW(lpModuleName);
        if (module == nullptr) {
            return FALSE;
        }
    }
    // Unless UNCHANGED_REFCOUNT or PIN is given, an extra reference is taken with a RTLD_NOLOAD
    // dlopen so that a later FreeLibrary balances it. The program never gets one.
    if (!(dwFlags &
          (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN))) {
        ModuleInfo info;
        std::lock_guard<std::mutex> guard(ModulesLock());
        if (ModuleOfBase(module, info) && !info.program) {
            if (void* handle = dlopen(info.path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
                // dlopen hands back the same handle for a loaded object, so the extra
                // reference is undone by FreeLibrary through the load count.
                auto& entry = Loaded()[info.base];
                // An existing handle, such as one from LoadLibraryExW, is kept; only the count is
                // raised.
                if (entry.handle == nullptr) {
                    entry.handle = handle;
                }
                ++entry.loads;
                // cppcheck-suppress resourceLeak ; held through entry.handle, as said above
            }
        }
    }
    *phModule = module;
    return TRUE;
}

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    ModuleInfo module;
    std::string host;
    // A null module gives the program's own path.
    if (hModule == nullptr) {
        host = ProgramHostPath();
    } else if (ModuleOfBase(hModule, module)) {
        host = module.path;
    } else {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::wstring path = platform::FromHostPath(host);
    // A null buffer is reported as too small, after the path has been resolved.
    if (lpFilename == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Requires room for the terminator. For a 10-character path, nSize 11 copies all 11 characters
    // including the terminator and returns 10. nSize 10 copies 9 characters plus a terminator and
    // returns 10 with the error set.
    if (path.size() < nSize) {
        std::wmemcpy(lpFilename, path.c_str(), path.size() + 1);
        return static_cast<DWORD>(path.size());
    }
    // Truncated and terminated, returning the buffer size, as Windows does.
    if (nSize > 0) {
        std::wmemcpy(lpFilename, path.c_str(), nSize - 1);
        lpFilename[nSize - 1] = L'\0';
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

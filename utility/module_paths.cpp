/*
 * Finds paths for the running program: the executable's file and folder, the file and folder of
 * the module that holds this code, and a per-user or all-users data folder with a product
 * subfolder. Each path lookup returns an empty string when its system call fails or the path fills
 * the MAX_PATH buffer.
 */
#include "platform/win32.h"
#include "utility/filesystem.h"

namespace zu::filesystem::path_utility {
namespace {
// "<known folder>\Velmora\", both created when missing; empty when the folder is unknown.
std::wstring product_data_dir(int csidl) {
    wchar_t folder[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, folder, csidl, TRUE)) {
        return {};
    }
    std::wstring dir = std::wstring(folder) + L"\\Velmora";
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir + L"\\";
}

// Its address lies in this module's code, so GetModuleHandleExW resolves it to the module holding
// this code rather than to the executable that loaded it.
void module_anchor() {}
}  // namespace

std::wstring get_current_exe_path() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A count of MAX_PATH means the path was cut short, so that case also yields an empty string.
    return (n == 0 || n >= MAX_PATH) ? std::wstring() : std::wstring(path, n);
}

std::wstring get_current_exe_dir() {
    return get_upper_dir(get_current_exe_path().c_str());
}

std::wstring get_current_module_path() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&module_anchor), &module)) {
        return {};
    }
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return (n == 0 || n >= MAX_PATH) ? std::wstring() : std::wstring(path, n);
}

std::wstring get_current_module_dir() {
    return get_upper_dir(get_current_module_path().c_str());
}

std::wstring get_common_appdata_dir() {
    return product_data_dir(CSIDL_COMMON_APPDATA);
}

std::wstring get_appdata_dir() {
    return product_data_dir(CSIDL_APPDATA);
}

}  // namespace zu::filesystem::path_utility

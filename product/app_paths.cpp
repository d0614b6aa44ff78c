/*
 * Works out the application's folders once and exposes them to Lua. Init derives the executable
 * and install folders from the module path. It picks a data root either under the public documents
 * and program data known folders or at the install root, creates the profile, data and temp
 * folders, and stores each path in a member. The instance comes from CProcessSingleton. Register
 * installs a global Lua object whose accessor returns that instance, and each method in kMethods
 * checks its self against kClassName before pushing one folder as UTF-8.
 */
#include "product/app_paths.h"

#include "platform/utf.h"
#include "platform/win32.h"
#include "product/company.h"
#include "product/process_singleton.h"

namespace {

const std::wstring kCompanyProduct = std::wstring(L"\\") + kCompanyName + L"\\Kelvane\\";

// Returns an empty string when the lookup fails; CoTaskMemFree accepts the null pointer left by a
// failed call.
std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    std::wstring folder;
    PWSTR path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) {
        folder = path;
    }
    CoTaskMemFree(path);
    return folder;
}

// Copies into a MAX_PATH buffer, so longer input is truncated, then drops the last path component;
// for example C:\App\bin\app.exe becomes C:\App\bin.
std::wstring FolderOf(const wchar_t* path) {
    wchar_t buffer[MAX_PATH] = {};
    lstrcpynW(buffer, path, MAX_PATH);
    PathRemoveFileSpecW(buffer);
    return buffer;
}

const char kClassName[] = "Velmora.Software.Path.Class";

// Pushes one folder of the paths object as UTF-8; no result for a foreign self.
template <class Folder>
int PushFolder(lua_State* L, Folder folder) {
    CAppPaths* paths = LuaTestSelf<CAppPaths>(L, kClassName);
    if (paths == nullptr) {
        return 0;
    }
    const std::wstring text = folder(*paths);
    lua_pushstring(L, platform::WideToUtf8(text).c_str());
    return 1;
}

int GetUarPath(lua_State* L) {
    return PushFolder(L, [](const CAppPaths& p) { return std::wstring(p.GetUarDir()); });
}
int GetTempPath(lua_State* L) {
    return PushFolder(L, [](const CAppPaths& p) { return std::wstring(p.GetTempDir()); });
}
int GetProfilesPath(lua_State* L) {
    return PushFolder(L, [](const CAppPaths& p) { return std::wstring(p.GetProfilesDir()); });
}
int GetDataPath(lua_State* L) {
    return PushFolder(L, [](const CAppPaths& p) { return std::wstring(p.GetDataDir()); });
}
int GetSoftLibraryDataPath(lua_State* L) {
    // The subfolder is appended directly, which relies on the data dir ending in a backslash as
    // Init builds it.
    return PushFolder(
        L, [](const CAppPaths& p) { return std::wstring(p.GetDataDir()) + L"SoftLibraryData\\"; });
}
int GetExePath(lua_State* L) {
    return PushFolder(L, [](const CAppPaths& p) { return std::wstring(p.GetExeDir()); });
}

// The all-null entry ends the table.
const LuaMethodEntry kMethods[] = {
    {"GetUarPath", GetUarPath, nullptr},
    {"GetTempPath", GetTempPath, nullptr},
    {"GetProfilesPath", GetProfilesPath, nullptr},
    {"GetDataPath", GetDataPath, nullptr},
    {"GetSoftLibraryDataPath", GetSoftLibraryDataPath, nullptr},
    {"GetExePath", GetExePath, nullptr},
    {nullptr, nullptr, nullptr},
};

void* Accessor(void*) {
    return CAppPaths::GetInstance();
}

}  // namespace

CAppPaths* CAppPaths::GetInstance() {
    return CProcessSingleton<CAppPaths>::GetInstance();
}

int CAppPaths::Init() {
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    const std::wstring exeDir = FolderOf(module);
    exeDir_ = exeDir + L"\\";

    wchar_t root[MAX_PATH] = {};
    lstrcpynW(root, FolderOf(exeDir.c_str()).c_str(), MAX_PATH);
    PathAddBackslashW(root);
    installRoot_ = root;
    uarDir_ = installRoot_ + L"Uar\\";

    // The known-folder call exists on every system this layer emulates (Vista and later).
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    GetVersionExW(&version);
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    // Data goes to the known folders only when the install shares a root with the system folder,
    // for example both on C:\. If GetVersionExW fails, the zeroed version takes the install-root
    // branch. If a known-folder lookup fails, the root is kCompanyProduct alone, with no drive.
    if (version.dwMajorVersion >= 6 && PathIsSameRootW(installRoot_.c_str(), system)) {
        dataRoot_ = KnownFolder(FOLDERID_PublicDocuments) + kCompanyProduct;
        programDataRoot_ = KnownFolder(FOLDERID_ProgramData) + kCompanyProduct;
    } else {
        dataRoot_ = installRoot_;
        programDataRoot_ = installRoot_;
    }
    lowAppDataDir_ = KnownFolder(FOLDERID_LocalAppDataLow);

    profilesDir_ = dataRoot_ + L"Profiles\\";
    // Creates any missing intermediate folders; the results are ignored, and Init returns 1
    // regardless.
    SHCreateDirectoryExW(nullptr, profilesDir_.c_str(), nullptr);
    dataDir_ = profilesDir_ + L"Data\\";
    SHCreateDirectoryExW(nullptr, dataDir_.c_str(), nullptr);

    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    tempDir_ = std::wstring(temp) + L"Kelvane\\";
    SHCreateDirectoryExW(nullptr, tempDir_.c_str(), nullptr);
    return 1;
}

void CAppPaths::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(
        env, {Accessor, nullptr, "Velmora.Software.Path", kClassName, kMethods, nullptr});
}

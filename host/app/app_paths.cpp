/*
 * Works out the program's folders once from the executable's location and exposes them to Lua.
 * Init takes the executable's folder and makes its parent the install root, with the Uar folder
 * under it. The data roots go under the public documents and program-data known folders when the
 * install root shares a drive root with the system folder, and to the install root otherwise. Init
 * then creates the Profiles, Data and temporary subfolders. The Lua methods reach the process-wide
 * instance through the accessor and push one folder each as UTF-8.
 */
#include "app/app_paths.h"

#include "app/company_folder.h"
#include "app/process_singleton.h"
#include "app/text_util.h"
#include "platform/win32.h"

namespace {

constexpr wchar_t kCompanyProduct[] = L"\\" VELMORA_COMPANY_FOLDER L"\\Kelvane\\";

// Empty when the known folder cannot be resolved; the buffer is freed on both paths, since
// CoTaskMemFree accepts null.
std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    std::wstring folder;
    PWSTR path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) {
        folder = path;
    }
    CoTaskMemFree(path);
    return folder;
}

// Drops the last component: "C:\P\bin\app.exe" gives "C:\P\bin" without a trailing backslash; a
// path longer than MAX_PATH is cut first.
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
    lua_pushstring(L, ToUtf8(text).c_str());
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
// Same folder as GetDataPath with a fixed subfolder appended, for example
// "...\Profiles\Data\SoftLibraryData\".
int GetSoftLibraryDataPath(lua_State* L) {
    return PushFolder(
        L, [](const CAppPaths& p) { return std::wstring(p.GetDataDir()) + L"SoftLibraryData\\"; });
}
int GetExePath(lua_State* L) {
    return PushFolder(L, [](const CAppPaths& p) { return p.m_exeDir; });
}

const LuaMethodEntry kMethods[] = {
    {"GetUarPath", GetUarPath, nullptr},
    {"GetTempPath", GetTempPath, nullptr},
    {"GetProfilesPath", GetProfilesPath, nullptr},
    {"GetDataPath", GetDataPath, nullptr},
    {"GetSoftLibraryDataPath", GetSoftLibraryDataPath, nullptr},
    {"GetExePath", GetExePath, nullptr},
    {nullptr, nullptr, nullptr},
};

// The argument is ignored; every Lua access goes to the single process-wide instance.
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
    m_exeDir = exeDir + L"\\";

    wchar_t root[MAX_PATH] = {};
    // The install root is the parent of the executable's folder: for "C:\P\bin\app.exe" it is
    // "C:\P\", and the Uar folder is "C:\P\Uar\".
    lstrcpynW(root, FolderOf(exeDir.c_str()).c_str(), MAX_PATH);
    PathAddBackslashW(root);
    m_installRoot = root;
    m_uarDir = m_installRoot + L"Uar\\";

    // The known-folder call exists on every system this layer emulates (Vista and later).
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    GetVersionExW(&version);
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    // Data go to the known folders only when the install root and the system folder share a root,
    // for example both on "C:\"; the prefix starts and ends with a backslash because known-folder
    // paths carry none at either end.
    if (version.dwMajorVersion >= 6 && PathIsSameRootW(m_installRoot.c_str(), system)) {
        m_dataRoot = KnownFolder(FOLDERID_PublicDocuments) + kCompanyProduct;
        m_programDataRoot = KnownFolder(FOLDERID_ProgramData) + kCompanyProduct;
    } else {
        m_dataRoot = m_installRoot;
        m_programDataRoot = m_installRoot;
    }
    m_lowAppDataDir = KnownFolder(FOLDERID_LocalAppDataLow);

    m_profilesDir = m_dataRoot + L"Profiles\\";
    // Creates any missing parent folders too; the result is ignored, so an already existing folder
    // is no error.
    SHCreateDirectoryExW(nullptr, m_profilesDir.c_str(), nullptr);
    m_dataDir = m_profilesDir + L"Data\\";
    SHCreateDirectoryExW(nullptr, m_dataDir.c_str(), nullptr);

    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    m_tempDir = std::wstring(temp) + L"Kelvane\\";
    SHCreateDirectoryExW(nullptr, m_tempDir.c_str(), nullptr);
    return 1;
}

void CAppPaths::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(
        env, {Accessor, nullptr, "Velmora.Software.Path", kClassName, kMethods, nullptr});
}

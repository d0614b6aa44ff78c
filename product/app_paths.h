// The main program's folders: program folder, install root, temporary folder, Uar folder, and
// the Profiles and Data folders under the data root. Filled once at start-up on the
// user-interface thread, read from any thread afterwards.
#pragma once

#include <string>

#include "luabridge/lua_registration.h"

class CAppPaths {
  public:
    static CAppPaths* GetInstance();

    // Decides every folder and creates the Profiles, Data and temporary folders. Returns 1.
    int Init();

    const wchar_t* GetExeDir() const { return exeDir_.c_str(); }
    const wchar_t* GetInstallRoot() const { return installRoot_.c_str(); }
    const wchar_t* GetTempDir() const { return tempDir_.c_str(); }
    const wchar_t* GetUarDir() const { return uarDir_.c_str(); }
    const wchar_t* GetProfilesDir() const { return profilesDir_.c_str(); }
    const wchar_t* GetDataDir() const { return dataDir_.c_str(); }
    const wchar_t* GetProgramDataRoot() const { return programDataRoot_.c_str(); }
    const wchar_t* GetDataRoot() const { return dataRoot_.c_str(); }
    const wchar_t* GetLowAppDataDir() const { return lowAppDataDir_.c_str(); }

    // Lua global object "Velmora.Software.Path" (class "Velmora.Software.Path.Class").
    static void Register(ZULRT_ENV env);

  private:
    std::wstring exeDir_;
    std::wstring installRoot_;
    std::wstring tempDir_;
    std::wstring uarDir_;
    std::wstring profilesDir_;
    std::wstring dataDir_;
    std::wstring programDataRoot_;
    std::wstring dataRoot_;
    std::wstring lowAppDataDir_;
};

// The main program's folders: program folder, install root, temporary folder, Uar folder, and
// the Profiles and Data folders under the data root. Filled once at start-up on the
// user-interface thread, read from any thread afterwards.
#pragma once

#include <string>

#include "lua/lua_registration.h"

class CAppPaths {
  public:
    static CAppPaths* GetInstance();

    // Decides every folder and creates the Profiles, Data and temporary folders. Returns 1.
    int Init();

    const wchar_t* GetExeDir() const { return m_exeDir.c_str(); }
    const wchar_t* GetInstallRoot() const { return m_installRoot.c_str(); }
    const wchar_t* GetTempDir() const { return m_tempDir.c_str(); }
    const wchar_t* GetUarDir() const { return m_uarDir.c_str(); }
    const wchar_t* GetProfilesDir() const { return m_profilesDir.c_str(); }
    const wchar_t* GetDataDir() const { return m_dataDir.c_str(); }
    const wchar_t* GetProgramDataRoot() const { return m_programDataRoot.c_str(); }
    const wchar_t* GetDataRoot() const { return m_dataRoot.c_str(); }
    const wchar_t* GetLowAppDataDir() const { return m_lowAppDataDir.c_str(); }

    // Lua global object "Velmora.Software.Path" (class "Velmora.Software.Path.Class").
    static void Register(ZULRT_ENV env);

    std::wstring m_exeDir;  // read directly by the start-up code

  private:
    std::wstring m_installRoot;
    std::wstring m_tempDir;
    std::wstring m_uarDir;
    std::wstring m_profilesDir;
    std::wstring m_dataDir;
    std::wstring m_programDataRoot;
    std::wstring m_dataRoot;
    std::wstring m_lowAppDataDir;
};

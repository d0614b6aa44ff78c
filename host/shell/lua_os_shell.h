// Lua global object "Velmora.Software.OSShell" (class "Velmora.Software.OSShell.Class"): the
// user interface's door to the shell object (CIconRenderer). Each method converts its Lua
// arguments, calls one shell operation and pushes the result. User-interface thread only.
#pragma once

#include <functional>
#include <string>

#include "luabridge/lua_registration.h"

class CLuaSoftwareOSShell {
  public:
    // `profilesFolder` gives the program's Profiles folder for "GetStatTestPath".
    static void Register(ZULRT_ENV env, std::function<std::wstring()> profilesFolder);
};

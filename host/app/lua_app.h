// Lua global object "Velmora.Software.App" (class "Velmora.Software.App.Class"): version,
// end of the program, clock, command-line switches and hand-over listeners. User-interface
// thread only.
#pragma once

#include <string>

#include "luabridge/lua_registration.h"

class CLuaSoftwareApp {
  public:
    static void Register(ZULRT_ENV env);
    // The program file's version "a.b.c.d", read once; empty when it has none.
    static const std::wstring& GetVersion();
};

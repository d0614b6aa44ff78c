// Lua global object "ZUSoftConfig.Obj" (class "ZUSoftConfig.Class"): the settings file for the
// user interface. User-interface thread only.
#pragma once

#include "luabridge/lua_registration.h"

class CLuaSoftConfig {
  public:
    static void Register(ZULRT_ENV env);
};

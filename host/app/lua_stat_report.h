// Lua global object "ZUSoftStatReport.Obj" (class "ZUSoftStatReport.Class") over the
// statistics client: PutDataInt, PutDataString, IncreaseData. User-interface thread only.
#pragma once

#include "luabridge/lua_registration.h"

class CLuaStatReport {
  public:
    static void Register(ZULRT_ENV env);
};

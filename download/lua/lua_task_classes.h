// The Lua classes of download tasks and their progress: "Velmora.Tessary.Task.Class" with its
// derived "Velmora.Tessary.Task.P2spTask.Class", and "Velmora.Tessary.TaskStatusDetail.Class"
// with its derived "Velmora.Tessary.P2spTaskStatusDetail.Class". User-interface thread only.
#pragma once

#include <lua.hpp>

#include "luabridge/lua_registration.h"
#include "platform/com.h"

namespace download {

// Method tables, in their registered order (each base class's begins with its "__gc").
const LuaMethodEntry* TaskMethods();
const LuaMethodEntry* P2spTaskMethods();
const LuaMethodEntry* TaskStatusDetailMethods();
const LuaMethodEntry* P2spTaskStatusDetailMethods();

// User data values between Lua and the core: a number is a 64-bit integer when it lies less
// than 0.0001 from a whole number, else a double; a string is a BSTR; anything else leaves
// the variant empty. Back to Lua: numbers and texts; nil for any other variant type.
void LuaToUserDataVariant(lua_State* L, int index, VARIANT* out);
void LuaPushUserDataVariant(lua_State* L, const VARIANT& value);

}  // namespace download

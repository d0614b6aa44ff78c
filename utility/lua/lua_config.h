// The Lua class "zu.config.config" over zu::config::config. User-interface thread only.
#pragma once

#include "luabridge/lua_registration.h"

namespace zu::lua {

inline constexpr char kConfigClass[] = "zu.config.config";

// The class's methods, "__gc" included (it destroys the store).
extern const LuaMethodEntry kConfigMethods[];
// create_instance of the factory: pushes a new empty store of the class.
int config_create_instance(lua_State* L);

}  // namespace zu::lua

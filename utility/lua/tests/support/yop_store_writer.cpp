// Test helper program: registers the yop modules in a Lua state of its own and writes one
// shared file of the local-disk store many times with its own values, reading it back after
// each write. Exit code 0 when every write succeeded and every read found a whole table.
//   velmora-yop-writer.exe <marker> <rounds>
#include <cstdlib>
#include <string>

#include "utility/lua/yop_lua.h"
#include "zulrt.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    ZULRT_ENV env = ZULRT_GetEnv(nullptr);
    ZULRT_RUNTIME runtime = ZULRT_GetRuntime(env, nullptr);
    RegisterYopLuaObjects(env, runtime);
    lua_State* L = ZULRT_GetLuaState(runtime);
    const std::string script = std::string(R"(
        local marker, rounds = ...
        local disk = yop.storage.local_disk
        local values = {}
        for i = 1, 4000 do values[i] = marker .. i end
        for round = 1, rounds do
          assert(disk.write('race', 'shared', values) == 0)
          local back, code = disk.read('race', 'shared')
          assert(code == 0, code)
          assert(#back == 4000 and back[4000] == back[1]:sub(1, 1) .. 4000)
        end)");
    int code = 1;
    if (luaL_loadstring(L, script.c_str()) == 0) {
        lua_pushstring(L, argv[1]);
        lua_pushnumber(L, std::atoi(argv[2]));
        code = ZULRT_LuaCall(L, 2, 0, L"writer") == 0 ? 0 : 1;
    }
    ZULRT_ReleaseRunTime(runtime);
    ZULRT_ReleaseEnv(env);
    return code;
}

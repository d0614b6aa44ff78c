/*
 * Turns method tables into the runtime's null-ended form, registers classes and global objects
 * with the runtime, and finds a Lua method's native self and cookie arguments. RegisterLuaClass
 * and RegisterLuaGlobalObject each build a vector with ToRuntimeTable that lives until the runtime
 * call returns. LuaTestSelf answers null on a mismatch without raising, while LuaCheckSelf raises
 * through luaL_checkudata.
 */
#include "luabridge/lua_registration.h"

#include <vector>

namespace {

// Copies entries up to the first null name, or none when methods is null, and then appends a null
// entry; two named entries give three.
std::vector<ZULRT_METHOD> ToRuntimeTable(const LuaMethodEntry* methods) {
    std::vector<ZULRT_METHOD> table;
    for (const LuaMethodEntry* m = methods; m != nullptr && m->name != nullptr; ++m) {
        table.push_back({m->name, m->func, nullptr});
    }
    table.push_back({nullptr, nullptr, nullptr});
    return table;
}

}  // namespace

void RegisterLuaClass(ZULRT_ENV env, const char* className, const LuaMethodEntry* methods,
                      const char* baseClassName) {
    const std::vector<ZULRT_METHOD> table = ToRuntimeTable(methods);
    ZULRT_RegisterClass(env, className, table.data(), baseClassName, 0);
}

void RegisterLuaGlobalObject(ZULRT_ENV env, const LuaGlobalObjectRecord& record) {
    const std::vector<ZULRT_METHOD> table = ToRuntimeTable(record.methods);
    ZULRT_RegisterGlobalObj(env, {record.accessor, record.userData, record.objectName,
                                  record.className, table.data(), record.reserved});
}

// The userdata's metatable is compared with the one registered under className, and both are
// popped, so the stack is unchanged.
void* LuaTestSelf(lua_State* L, const char* className) {
    void* block = lua_touserdata(L, 1);
    if (block == nullptr || !lua_getmetatable(L, 1)) {
        return nullptr;
    }
    luaL_getmetatable(L, className);
    const bool match = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return match ? *static_cast<void**>(block) : nullptr;
}

// With limit 255: 255.9 gives 255, while 256 or -0.5 gives -1.
long long LuaCookieArg(lua_State* L, int index, long long limit) {
    const lua_Number number = lua_tonumber(L, index);
    // Compared as numbers first: NaN fails both tests, and nothing out of range is converted.
    if (!(number >= 0) || !(number < static_cast<lua_Number>(limit) + 1)) {
        return -1;
    }
    return static_cast<long long>(number);
}

// On a mismatch this raises, so it only returns for a userdata of the class.
void* LuaCheckSelf(lua_State* L, const char* className) {
    return *static_cast<void**>(luaL_checkudata(L, 1, className));
}

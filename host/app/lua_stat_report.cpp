/*
 * Forwards Lua statistics calls to the statistics client singleton. Each method checks its self
 * and reads the key, plus the text for PutDataString, as byte strings. A method does nothing when
 * one of these is neither a string nor a number. No method returns a value to Lua.
 */
#include "host/app/lua_stat_report.h"

#include <string>

#include "product/stat_client.h"

namespace {

const char kClassName[] = "ZUSoftStatReport.Class";

// The text of a string or number argument; false for any other value, which refuses the call.
bool TextArg(lua_State* L, int index, std::string& text) {
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        return false;
    }
    std::size_t length = 0;
    // Taking the length keeps any bytes after an embedded NUL; a number is turned into its string
    // form.
    const char* bytes = lua_tolstring(L, index, &length);
    text.assign(bytes, length);
    return true;
}

int PutDataInt(lua_State* L) {
    CStatClient* client = LuaTestSelf<CStatClient>(L, kClassName);
    std::string key;
    if (client != nullptr && TextArg(L, 2, key)) {
        // A missing or non-numeric value is passed as 0.
        client->InvokeKind1(key, static_cast<int>(lua_tointeger(L, 3)));
    }
    return 0;
}

int PutDataString(lua_State* L) {
    CStatClient* client = LuaTestSelf<CStatClient>(L, kClassName);
    std::string key;
    std::string text;
    if (client != nullptr && TextArg(L, 2, key) && TextArg(L, 3, text)) {
        client->Invoke(key, text);
    }
    return 0;
}

int IncreaseData(lua_State* L) {
    CStatClient* client = LuaTestSelf<CStatClient>(L, kClassName);
    std::string key;
    if (client != nullptr && TextArg(L, 2, key)) {
        client->InvokeKind2(key, static_cast<int>(lua_tointeger(L, 3)));
    }
    return 0;
}

const LuaMethodEntry kMethods[] = {
    {"PutDataInt", PutDataInt, nullptr},
    {"PutDataString", PutDataString, nullptr},
    {"IncreaseData", IncreaseData, nullptr},
    {nullptr, nullptr, nullptr},
};

// Gives the registration the statistics singleton as the object's instance; the argument is
// unused.
void* Accessor(void*) {
    return CStatClient::GetInstance();
}

}  // namespace

void CLuaStatReport::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(
        env, {Accessor, nullptr, "ZUSoftStatReport.Obj", kClassName, kMethods, nullptr});
}

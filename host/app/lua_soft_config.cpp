/*
 * Binds Lua methods to the settings singleton: each one turns its section and key arguments from
 * UTF-8 into wide text and forwards them to CSoftConfig. When self is rejected, GetInt and
 * GetString give nil and the others give no result. Arguments that are not strings or numbers also
 * give no result. The setters refuse strings that hold a NUL, and GetValue picks a getter by the
 * type of its default.
 */
#include "host/app/lua_soft_config.h"

#include <initializer_list>
#include <string>

#include "host/app/soft_config.h"
#include "platform/utf.h"

namespace {

const char kClassName[] = "ZUSoftConfig.Class";

CSoftConfig* Self(lua_State* L) {
    return LuaTestSelf<CSoftConfig>(L, kClassName);
}

std::wstring Arg(lua_State* L, int index) {
    // A nil or other non-text argument becomes the empty text. lua_tostring also turns a number
    // into its string form in place on the stack.
    const char* text = lua_tostring(L, index);
    return platform::Utf8ToWide(text ? text : "");
}

// Whether the strings at the indexes hold no NUL, which would cut what the file keeps (other
// values are left as they are).
bool WholeText(lua_State* L, std::initializer_list<int> indexes) {
    for (int index : indexes) {
        // Numbers and other non-strings are skipped, since their text cannot hold a NUL.
        if (lua_type(L, index) != LUA_TSTRING) {
            continue;
        }
        std::size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        // The C length stops at the first NUL, so "a\0b" counts 1 against Lua's 3 and is refused.
        if (text != nullptr && std::char_traits<char>::length(text) != length) {
            return false;
        }
    }
    return true;
}

// Whether the arguments at the indexes all have a text (strings or numbers); a call with any
// other value is refused with no result.
bool HasText(lua_State* L, std::initializer_list<int> indexes) {
    for (int index : indexes) {
        const int type = lua_type(L, index);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) {
            return false;
        }
    }
    return true;
}

int GetInt(lua_State* L) {
    CSoftConfig* config = Self(L);
    if (config == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    if (!HasText(L, {2, 3})) {
        return 0;
    }
    // A missing or non-numeric default reads as 0.
    const int def = static_cast<int>(lua_tointeger(L, 4));
    // The result passes through int32_t, so Lua always gets a signed 32-bit value, whatever type
    // GetInt returns.
    lua_pushinteger(L, static_cast<lua_Integer>(static_cast<std::int32_t>(
                           config->GetInt(Arg(L, 2).c_str(), Arg(L, 3).c_str(), def))));
    return 1;
}

int GetString(lua_State* L) {
    CSoftConfig* config = Self(L);
    if (config == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    // A nil (or missing) default reads as the empty text.
    if (!HasText(L, {2, 3}) || (!lua_isnoneornil(L, 4) && !HasText(L, {4}))) {
        return 0;
    }
    std::wstring value;
    config->GetString(Arg(L, 2).c_str(), Arg(L, 3).c_str(), Arg(L, 4).c_str(), value);
    lua_pushstring(L, platform::WideToUtf8(value).c_str());
    return 1;
}

int SetInt(lua_State* L) {
    CSoftConfig* config = Self(L);
    if (config != nullptr && HasText(L, {2, 3}) && WholeText(L, {2, 3})) {
        // The value is checked neither for type nor for a NUL; a non-numeric value is written as
        // 0.
        config->SetInt(Arg(L, 2).c_str(), Arg(L, 3).c_str(), static_cast<int>(lua_tointeger(L, 4)));
    }
    return 0;
}

int SetString(lua_State* L) {
    CSoftConfig* config = Self(L);
    if (config != nullptr && HasText(L, {2, 3, 4}) && WholeText(L, {2, 3, 4})) {
        config->SetString(Arg(L, 2).c_str(), Arg(L, 3).c_str(), Arg(L, 4).c_str());
    }
    return 0;
}

int SetValue(lua_State* L) {
    CSoftConfig* config = Self(L);
    // Index 4 is checked for a NUL only when it is a string, so a number passes.
    if (config == nullptr || !HasText(L, {2, 3}) || !WholeText(L, {2, 3, 4})) {
        return 0;
    }
    // The type of the value picks the setter; nil, a boolean or a table writes nothing.
    if (lua_type(L, 4) == LUA_TNUMBER) {
        config->SetInt(Arg(L, 2).c_str(), Arg(L, 3).c_str(),
                       static_cast<int>(luaL_checkinteger(L, 4)));
    } else if (lua_type(L, 4) == LUA_TSTRING) {
        config->SetString(Arg(L, 2).c_str(), Arg(L, 3).c_str(), Arg(L, 4).c_str());
    }
    return 0;
}

int GetValue(lua_State* L) {
    CSoftConfig* config = Self(L);
    if (config == nullptr || !HasText(L, {2, 3})) {
        return 0;
    }
    if (lua_type(L, 4) == LUA_TNUMBER) {
        // GetInt and GetString run on the same stack and check self and the keys again. A number
        // default reads an integer and a string default reads a text.
        return GetInt(L);
    }
    if (lua_type(L, 4) == LUA_TSTRING) {
        return GetString(L);
    }
    // With no default, or a default of another type, the answer is nil rather than no result.
    lua_pushnil(L);
    return 1;
}

const LuaMethodEntry kMethods[] = {
    {"GetInt", GetInt, nullptr},     {"GetString", GetString, nullptr},
    {"SetInt", SetInt, nullptr},     {"SetString", SetString, nullptr},
    {"SetValue", SetValue, nullptr}, {"GetValue", GetValue, nullptr},
    {nullptr, nullptr, nullptr},
};

// Gives the registration the settings singleton as the object's instance; the argument is unused.
void* Accessor(void*) {
    return CSoftConfig::GetInstance();
}

}  // namespace

void CLuaSoftConfig::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(env,
                            {Accessor, nullptr, "ZUSoftConfig.Obj", kClassName, kMethods, nullptr});
}

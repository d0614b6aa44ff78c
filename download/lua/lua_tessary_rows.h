// Table-driven Lua methods of the download manager's classes: a method is one row naming the
// object it works on, the core slot, and for each slot parameter an argument reader or a
// result pusher. The row reads its arguments (a Lua argument error raises before the core is
// called), calls the slot, pushes the result code and then what each result pusher gives.
// User-interface thread only.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <string>
#include <tuple>

#include "download/lua/lua_tessary_conventions.h"
#include "platform/com_ptr.h"

namespace download::rows {

// ---------------------------------------------------------------------------------------------
// Argument readers (index I of the Lua call)

// Required text: a new BSTR of the UTF-8 string.
template <int I>
struct Text {
    using Value = CScopedBstr;
    static Value Read(lua_State* L) { return LuaCheckBstr(L, I); }
    static const wchar_t* Pass(Value& v) { return v.Get(); }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Required text in the system's ANSI code page.
template <int I>
struct AnsiText : Text<I> {
    static CScopedBstr Read(lua_State* L) { return LuaCheckAnsiBstr(L, I); }
};

// An optional text the core does not use: checked when given, 0 goes to the core.
template <int I>
struct UnusedText {
    using Value = LONG;
    static Value Read(lua_State* L) {
        if (!lua_isnoneornil(L, I)) {
            luaL_checklstring(L, I, nullptr);
        }
        return 0;
    }
    static LONG Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Required 32-bit integer (a non-number raises the argument error).
template <int I>
struct Int {
    using Value = LONG;
    static Value Read(lua_State* L) { return LuaCheckLong(L, I); }
    static LONG Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Required 32-bit integer widened with its sign to 64 bits.
template <int I>
struct IntAs64 {
    using Value = LONGLONG;
    static Value Read(lua_State* L) { return static_cast<LONGLONG>(LuaCheckLong(L, I)); }
    static LONGLONG Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Boolean (nil and false are FALSE).
template <int I>
struct Bool {
    using Value = BOOL;
    static Value Read(lua_State* L) { return LuaToBool(L, I); }
    static BOOL Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// An object of exactly the class (luaL_checkudata); the core gets the held pointer without a
// reference of its own.
template <int I, class Holder, const char* ClassName>
struct Object {
    using Value = typename Holder::Interface*;
    static Value Read(lua_State* L) {
        auto* holder = *static_cast<Holder**>(luaL_checkudata(L, I, ClassName));
        return holder != nullptr ? holder->Get() : nullptr;
    }
    static Value Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// ---------------------------------------------------------------------------------------------
// Result pushers (out parameters of the slot, pushed after the result code in slot order)

// A 32-bit or 16-bit value, pushed as an integer always (0 when the core left it unset).
template <class T>
struct OutInt {
    using Value = T;
    static Value Read(lua_State*) { return 0; }
    static T* Pass(Value& v) { return &v; }
    static int Push(lua_State* L, Value& v, HRESULT) {
        lua_pushinteger(L, static_cast<lua_Integer>(v));
        return 1;
    }
};

// A 64-bit value (signed or not), pushed as the number of its unsigned value always.
template <class T>
struct OutU64 {
    using Value = T;
    static Value Read(lua_State*) { return 0; }
    static T* Pass(Value& v) { return &v; }
    static int Push(lua_State* L, Value& v, HRESULT) {
        LuaPushUInt64(L, static_cast<std::uint64_t>(v));
        return 1;
    }
};

// A BOOL-like value, pushed as a boolean always.
template <class T>
struct OutBool {
    using Value = T;
    static Value Read(lua_State*) { return 0; }
    static T* Pass(Value& v) { return &v; }
    static int Push(lua_State* L, Value& v, HRESULT) {
        lua_pushboolean(L, v != 0 ? 1 : 0);
        return 1;
    }
};

// When a text result is pushed.
enum class TextWhen {
    Always,    // always; a null text is ""
    NotEmpty,  // only when the core returned a non-empty text
    Given,     // only when the core returned a text, even an empty one
    Succeeded  // only when the result code is not negative
};

template <TextWhen When = TextWhen::Always>
struct OutText {
    using Value = CScopedBstr;
    static Value Read(lua_State*) { return Value(); }
    static BSTR* Pass(Value& v) { return v.Receive(); }
    static int Push(lua_State* L, Value& v, HRESULT hr) {
        const bool push = When == TextWhen::Always ||
                          (When == TextWhen::NotEmpty && SysStringLen(v.Get()) != 0) ||
                          (When == TextWhen::Given && v.Get() != nullptr) ||
                          (When == TextWhen::Succeeded && SUCCEEDED(hr));
        if (!push) {
            return 0;
        }
        LuaPushBstr(L, v.Get());
        return 1;
    }
};

// An interface the core hands out: a new userdata of the class holding it, only when the core
// returned one; the core's reference is given back either way.
template <class I, class Holder, const char* ClassName>
struct OutObject {
    using Value = platform::com_ptr<I>;
    static Value Read(lua_State*) { return Value(); }
    static I** Pass(Value& v) { return v.put(); }
    static int Push(lua_State* L, Value& v, HRESULT) {
        if (!v) {
            return 0;
        }
        LuaPushHolder<Holder>(L, v.get(), ClassName);
        return 1;
    }
};

// A 20-byte content id: 40 upper-case hexadecimal digits when the result code is not
// negative, else the empty text.
struct OutContentId {
    struct Value {
        BYTE bytes[20] = {};
    };
    static Value Read(lua_State*) { return Value(); }
    static BYTE* Pass(Value& v) { return v.bytes; }
    static int Push(lua_State* L, Value& v, HRESULT hr) {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string text;
        if (SUCCEEDED(hr)) {
            for (BYTE byte : v.bytes) {
                text += kDigits[byte >> 4];
                text += kDigits[byte & 0x0F];
            }
        }
        lua_pushstring(L, text.c_str());
        return 1;
    }
};

// ---------------------------------------------------------------------------------------------
// A row. `Self::Get(L)` gives a counted pointer to the interface the method works on (null
// when argument 1 holds none); `Self::Missing(L)` pushes what the method answers then.
template <class Self, auto Slot, class... P>
int Row(lua_State* L) {
    const auto object = Self::Get(L);
    if (!object) {
        return Self::Missing(L);
    }
    std::tuple<typename P::Value...> values{P::Read(L)...};  // in argument order
    const HRESULT hr =
        std::apply([&](auto&... v) { return (object.get()->*Slot)(P::Pass(v)...); }, values);
    int count = LuaPushResult(L, hr);
    std::apply([&](auto&... v) { ((count += P::Push(L, v, hr)), ...); }, values);
    return count;
}

}  // namespace download::rows

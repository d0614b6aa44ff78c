// Table-driven Lua methods of the category, view, filter, record and enumerator classes: a
// method is one row naming how it finds its interface, the core slot, and for each slot
// parameter an argument reader or a result pusher. The row takes its own reference on the
// interface for the call, reads its arguments (a Lua argument error raises before the core is
// called), calls the slot, pushes the result code and then what each result pusher gives.
// Methods that pass arrays or take handlers are written out in the class files.
// User-interface thread only.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "download/lua/lua_tessary_classes.h"
#include "download/lua/lua_tessary_conventions.h"
#include "platform/com_ptr.h"
#include "utility/text.h"

namespace download::category_rows {

// The interface `I` of what a holder keeps: the held pointer itself when the holder keeps an
// `I`, else the answer of its QueryInterface. Null for a missing holder or interface.
template <class I, class Holder>
platform::com_ptr<I> HeldInterface(const Holder* holder) {
    platform::com_ptr<I> object;
    if (holder == nullptr || holder->Get() == nullptr) {
        return object;
    }
    if constexpr (std::is_same_v<typename Holder::Interface, I>) {
        object = holder->Get();
    } else {
        holder->Get()->QueryInterface(VELMORA_UUIDOF(I), object.put_void());
    }
    return object;
}

// ---------------------------------------------------------------------------------------------
// How a row finds its object: `Get(L)` gives a counted pointer (null: the method answers with
// no values).

// Argument 1 checked against the class (luaL_checkudata).
template <class I, class Holder, const char* ClassName>
struct Checked {
    using Interface = I;
    static platform::com_ptr<I> Get(lua_State* L) {
        return HeldInterface<I>(static_cast<const Holder*>(*LuaCheckSelfSlot(L, ClassName)));
    }
};

// Argument 1 of a base class: an object of the class or of its derived class, unchecked
// otherwise (any other value gives no values).
template <class I, class Holder, const char* ClassName, const char* DerivedClassName>
struct Base {
    using Interface = I;
    static platform::com_ptr<I> Get(lua_State* L) {
        void** slot = LuaSelfSlot(L, ClassName, DerivedClassName);
        return HeldInterface<I>(slot != nullptr ? static_cast<const Holder*>(*slot) : nullptr);
    }
};

// ---------------------------------------------------------------------------------------------
// Argument readers (index N of the Lua call)

// Required text: a new BSTR of the UTF-8 string.
template <int N>
struct Text {
    using Value = CScopedBstr;
    static Value Read(lua_State* L) { return LuaCheckBstr(L, N); }
    static BSTR Pass(Value& v) { return v.Get(); }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Required text handed to the core as a plain null-terminated wide string (not a BSTR).
template <int N>
struct WideText {
    using Value = std::wstring;
    static Value Read(lua_State* L) {
        std::size_t length = 0;
        const char* text = luaL_checklstring(L, N, &length);
        std::wstring wide;
        zu::text::utf8_to_utf16(text, length, wide);
        return wide;
    }
    static const wchar_t* Pass(Value& v) { return v.c_str(); }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Required integer (a non-number raises the argument error).
template <int N>
struct Int {
    using Value = LONG;
    static Value Read(lua_State* L) { return LuaCheckLong(L, N); }
    static LONG Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Plain integer: 0 for a missing or non-number argument.
template <int N>
struct PlainInt {
    using Value = LONG;
    static Value Read(lua_State* L) { return LuaToLong(L, N); }
    static LONG Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Boolean (nil and false are FALSE).
template <int N>
struct Bool {
    using Value = BOOL;
    static Value Read(lua_State* L) { return LuaToBool(L, N); }
    static BOOL Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// An object of exactly the class (luaL_checkudata); the core gets the held interface without
// a reference of its own (the row keeps one for the call).
template <int N, class I, class Holder, const char* ClassName>
struct Object {
    using Value = platform::com_ptr<I>;
    static Value Read(lua_State* L) {
        return HeldInterface<I>(*static_cast<const Holder**>(luaL_checkudata(L, N, ClassName)));
    }
    static I* Pass(Value& v) { return v.get(); }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// As Object, or null for an absent or nil argument.
template <int N, class I, class Holder, const char* ClassName>
struct OptObject : Object<N, I, Holder, ClassName> {
    static platform::com_ptr<I> Read(lua_State* L) {
        if (lua_isnoneornil(L, N)) {
            return platform::com_ptr<I>();
        }
        return Object<N, I, Holder, ClassName>::Read(L);
    }
};

// ---------------------------------------------------------------------------------------------
// Result pushers (out parameters, pushed after the result code in slot order)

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

// A text, pushed always (a null text is "").
struct OutText {
    using Value = CScopedBstr;
    static Value Read(lua_State*) { return Value(); }
    static BSTR* Pass(Value& v) { return v.Receive(); }
    static int Push(lua_State* L, Value& v, HRESULT) {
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

// ---------------------------------------------------------------------------------------------
// A row over the object that `Self` finds.
template <class Self, auto Slot, class... P>
int Row(lua_State* L) {
    const auto object = Self::Get(L);
    if (!object) {
        return 0;
    }
    std::tuple<typename P::Value...> values{P::Read(L)...};  // in argument order
    const HRESULT hr =
        std::apply([&](auto&... v) { return (object.get()->*Slot)(P::Pass(v)...); }, values);
    int count = LuaPushResult(L, hr);
    std::apply([&](auto&... v) { ((count += P::Push(L, v, hr)), ...); }, values);
    return count;
}

// ---------------------------------------------------------------------------------------------
// Arrays

// An array table of integers (argument N, required to be a table), element i read with
// lua_tointeger.
std::vector<ULONG> CheckIntegerArray(lua_State* L, int index);

// The data of an array, or null when it is empty.
template <class T>
T* DataOrNull(std::vector<T>& items) {
    return items.empty() ? nullptr : items.data();
}

// A new table of the integers at 1 to n, or nil when there are none.
void PushIntegersOrNil(lua_State* L, const std::vector<ULONG>& items);

// An object array in: argument N a table whose elements 1 to its length are each checked
// against the class, or one object of the class. The pointers carry no reference of their
// own: the Lua arguments keep the objects alive for the call.
template <class Holder>
std::vector<typename Holder::Interface*> CheckObjectArray(lua_State* L, int index,
                                                          const char* className) {
    std::vector<typename Holder::Interface*> items;
    const auto read = [&](int at) {
        const auto* holder = *static_cast<const Holder**>(luaL_checkudata(L, at, className));
        items.push_back(holder != nullptr ? holder->Get() : nullptr);
    };
    if (lua_istable(L, index)) {
        const std::size_t count = lua_objlen(L, index);
        items.reserve(count);
        for (std::size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, index, static_cast<int>(i));
            read(lua_gettop(L));
            lua_pop(L, 1);
        }
    } else {
        read(index);
    }
    return items;
}

// GetAllTask of a category or a view: r, and a table of the tasks when the core handed out
// any. The array goes back to the core through its free slot once; the tasks' references are
// the binding's to give back.
template <class I>
int LuaGetAllTask(lua_State* L, I* object) {
    ITask** array = nullptr;
    ULONG count = 0;
    const HRESULT hr = object->GetAllTask(LuaToBool(L, 2), &array, &count);
    std::vector<platform::com_ptr<ITask>> tasks;
    if (array != nullptr) {
        tasks.reserve(count);
        for (ULONG i = 0; i < count; ++i) {
            tasks.push_back(platform::com_ptr<ITask>::adopt(array[i]));
        }
        object->FreeTaskArray(array);
    }
    LuaPushResult(L, hr);
    if (tasks.empty()) {
        return 1;
    }
    lua_createtable(L, static_cast<int>(tasks.size()), 0);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        LuaPushHolder<CLuaTaskHolder>(L, tasks[i].get(), kTaskClass);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 2;
}

}  // namespace download::category_rows

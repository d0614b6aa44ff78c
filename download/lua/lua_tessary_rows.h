// Table-driven Lua methods of the download manager's classes: a method is one row naming how
// it finds the object it works on, the core slot, and for each slot parameter an argument
// reader or a result pusher. The row takes its own reference on the object for the call,
// reads its arguments (a Lua argument error raises before the core is called), calls the
// slot, pushes the result code and then what each result pusher gives. Also the array
// helpers of the methods that pass arrays and are written out in the class files.
// User-interface thread only.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "download/lua/lua_tessary_classes.h"
#include "download/lua/lua_tessary_conventions.h"
#include "platform/com_ptr.h"
#include "utility/text.h"

namespace download::rows {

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

// How a row finds its object: `Get(L)` gives a counted pointer. Without one the method
// answers what `Missing(L)` pushes when the finder has it, else no values.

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

// Argument readers (index N of the Lua call)

// Required text: a new BSTR of the UTF-8 string.
template <int N>
struct Text {
    using Value = CScopedBstr;
    static Value Read(lua_State* L) { return LuaCheckBstr(L, N); }
    static BSTR Pass(Value& v) { return v.Get(); }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Required text in the system's ANSI code page.
template <int N>
struct AnsiText : Text<N> {
    static CScopedBstr Read(lua_State* L) { return LuaCheckAnsiBstr(L, N); }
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

// An optional text the core does not use: checked when given, 0 goes to the core.
template <int N>
struct UnusedText {
    using Value = LONG;
    static Value Read(lua_State* L) {
        if (!lua_isnoneornil(L, N)) {
            luaL_checklstring(L, N, nullptr);
        }
        return 0;
    }
    static LONG Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Required 32-bit integer (a non-number raises the argument error), of which the core keeps
// the width of `T` (a port keeps 16 bits).
template <int N, class T = LONG>
struct Int {
    using Value = T;
    static Value Read(lua_State* L) { return static_cast<T>(LuaCheckLong(L, N)); }
    static T Pass(Value& v) { return v; }
    static int Push(lua_State*, Value&, HRESULT) { return 0; }
};

// Plain integer: 0 for a missing or non-number argument.
template <int N>
struct PlainInt : Int<N> {
    static LONG Read(lua_State* L) { return LuaToLong(L, N); }
};

// Required 32-bit integer widened with its sign to 64 bits.
template <int N>
struct IntAs64 : Int<N, LONGLONG> {
    static LONGLONG Read(lua_State* L) { return static_cast<LONGLONG>(LuaCheckLong(L, N)); }
};

// Boolean (nil and false are FALSE).
template <int N>
struct Bool : Int<N, BOOL> {
    static BOOL Read(lua_State* L) { return LuaToBool(L, N); }
};

// An object of the class or of a class derived from it; the core gets the held interface
// without a reference of its own (the row keeps one for the call).
template <int N, class I, class Holder, const char* ClassName>
struct Object {
    using Value = platform::com_ptr<I>;
    static Value Read(lua_State* L) {
        return HeldInterface<I>(
            static_cast<const Holder*>(*LuaCheckObjectSlot(L, N, ClassName, N)));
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

// Result pushers (out parameters of the slot, pushed after the result code in slot order)

// An out value of type T (0 before the call), pushed by `PushValue` always.
template <class T, void (*PushValue)(lua_State*, T)>
struct OutValue {
    using Value = T;
    static Value Read(lua_State*) { return 0; }
    static T* Pass(Value& v) { return &v; }
    static int Push(lua_State* L, Value& v, HRESULT) {
        PushValue(L, v);
        return 1;
    }
};

template <class T>
void PushAsInteger(lua_State* L, T v) {
    lua_pushinteger(L, static_cast<lua_Integer>(v));
}
template <class T>
void PushAsUInt64(lua_State* L, T v) {
    LuaPushUInt64(L, static_cast<std::uint64_t>(v));
}
template <class T>
void PushAsBoolean(lua_State* L, T v) {
    lua_pushboolean(L, v != 0 ? 1 : 0);
}

// A 32-bit or 16-bit value, pushed as an integer always (0 when the core left it unset).
template <class T>
using OutInt = OutValue<T, &PushAsInteger<T>>;
// A 64-bit value (signed or not), pushed as the number of its unsigned value always.
template <class T>
using OutU64 = OutValue<T, &PushAsUInt64<T>>;
// A BOOL-like value, pushed as a boolean always.
template <class T>
using OutBool = OutValue<T, &PushAsBoolean<T>>;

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

// A row over the object that `Self` finds.
template <class Self, auto Slot, class... P>
int Row(lua_State* L) {
    const auto object = Self::Get(L);
    if (!object) {
        if constexpr (requires { Self::Missing(L); }) {
            return Self::Missing(L);
        } else {
            return 0;
        }
    }
    std::tuple<typename P::Value...> values{P::Read(L)...};  // in argument order
    const HRESULT hr =
        std::apply([&](auto&... v) { return (object.get()->*Slot)(P::Pass(v)...); }, values);
    int count = LuaPushResult(L, hr);
    std::apply([&](auto&... v) { ((count += P::Push(L, v, hr)), ...); }, values);
    return count;
}

// Arrays

// An array table of integers (argument `index`, required to be a table), element i read with
// lua_tointeger.
std::vector<ULONG> CheckIntegerArray(lua_State* L, int index);

// The data of an array, or null when it is empty.
template <class T>
T* DataOrNull(std::vector<T>& items) {
    return items.empty() ? nullptr : items.data();
}

// A new table of the integers at 1 to n, or nil when there are none.
void PushIntegersOrNil(lua_State* L, const std::vector<ULONG>& items);

// An object array in: argument `index` a table whose elements 1 to its length are each
// checked against the class (or a class derived from it), or one such object. The pointers
// carry no reference of their own: the Lua arguments keep the objects alive for the call.
template <class Holder>
std::vector<typename Holder::Interface*> CheckObjectArray(lua_State* L, int index,
                                                          const char* className) {
    std::vector<typename Holder::Interface*> items;
    const auto read = [&](int at) {
        const auto* holder =
            static_cast<const Holder*>(*LuaCheckObjectSlot(L, at, className, index));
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
    LuaPushArray(L, tasks.data(), tasks.size(),
                 [](lua_State* state, const platform::com_ptr<ITask>& task) {
                     LuaPushHolder<CLuaTaskHolder>(state, task.get(), kTaskClass);
                 });
    return 2;
}

// <Derived>:GetBasedObject(): a new object of the base class holding the same pointer as
// argument 1, which is checked against the derived class; nothing for an ended object.
template <class Holder, const char* DerivedClass, const char* BaseClass>
int GetBasedObject(lua_State* L) {
    const auto* holder = static_cast<const Holder*>(*LuaCheckSelfSlot(L, DerivedClass));
    if (holder == nullptr || holder->Get() == nullptr) {
        return 0;
    }
    LuaPushHolder<Holder>(L, holder->Get(), BaseClass);
    return 1;
}

}  // namespace download::rows

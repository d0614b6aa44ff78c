// How every Lua method of the download manager's classes hands values between Lua and the
// core: result codes, texts, 64-bit values, arrays, the two holder kinds and object results,
// and the self checks. User-interface thread only.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "download/core/base/event_queue.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "zulrt.h"

namespace download {

// A BSTR owned for the length of one call.
class CScopedBstr {
  public:
    CScopedBstr() = default;
    explicit CScopedBstr(BSTR adopted) : text_(adopted) {}
    CScopedBstr(CScopedBstr&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
    CScopedBstr& operator=(CScopedBstr&&) = delete;
    CScopedBstr(const CScopedBstr&) = delete;
    CScopedBstr& operator=(const CScopedBstr&) = delete;
    ~CScopedBstr() { SysFreeString(text_); }

    BSTR Get() const { return text_; }
    // Frees what is held and gives the address for an out parameter (null before the call).
    BSTR* Receive() {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }

  private:
    BSTR text_ = nullptr;
};

// The event queue of the manager the Lua calls enter: the process's manager's, or null before
// the kernel object is made or over a core of another kind.
EventQueue* LuaCallQueue();

// Every method of the classes enters the manager here: the events the call raises wait until
// it is done (a call whose answer depends on its handlers has them told before it answers), so
// a handler finds the call's work whole and may call anything.
template <lua_CFunction Method>
int LuaDoor(lua_State* L) {
    const EventQueue::Door door(LuaCallQueue());
    return Method(L);
}

// Pushes a result code as a signed 32-bit integer (E_FAIL is -2147467259). Returns 1.
int LuaPushResult(lua_State* L, HRESULT hr);

// A Lua string argument (luaL_checklstring) as a new BSTR: from UTF-8, or from the system's
// ANSI code page.
CScopedBstr LuaCheckBstr(lua_State* L, int index);
CScopedBstr LuaCheckAnsiBstr(lua_State* L, int index);
// Pushes a text result as UTF-8; null is the empty string.
void LuaPushBstr(lua_State* L, BSTR text);

// Integers and booleans in: required (a Lua argument error for a non-number), plain (0 for a
// missing or non-number value) and with a default for an absent or nil argument. A number
// outside the 32-bit range (below -2^31 or from 2^32 on) is a Lua argument error for all of
// them: the core would see it truncated.
LONG LuaCheckLong(lua_State* L, int index);
LONG LuaToLong(lua_State* L, int index);
LONG LuaOptLong(lua_State* L, int index, LONG fallback);
BOOL LuaToBool(lua_State* L, int index);
// Raises the Lua argument error when the value at `index` is a number outside the 32-bit range.
void LuaCheckInt32Range(lua_State* L, int index);

// 64-bit values: out as a Lua number; in as a required number truncated towards zero.
void LuaPushUInt64(lua_State* L, std::uint64_t value);
std::int64_t LuaCheckInt64(lua_State* L, int index);

// A Lua array table (indexes 1 to its length) converted element by element.
template <class T, class Convert>
std::vector<T> LuaReadArray(lua_State* L, int index, Convert convert) {
    std::vector<T> items;
    const std::size_t count = lua_objlen(L, index);
    items.reserve(count);
    for (std::size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, static_cast<int>(i));
        items.push_back(convert(L, -1));
        lua_pop(L, 1);
    }
    return items;
}

// A new Lua table with the values at 1 to n, in the given order.
template <class T, class Push>
void LuaPushArray(lua_State* L, const T* items, std::size_t count, Push push) {
    lua_createtable(L, static_cast<int>(count), 0);
    for (std::size_t i = 0; i < count; ++i) {
        push(L, items[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

// Holder of the first kind: its virtual destructor gives the reference back; the class's
// "__gc" deletes it.
class CLuaObjectHolder {
  public:
    CLuaObjectHolder() = default;
    CLuaObjectHolder(const CLuaObjectHolder&) = delete;
    CLuaObjectHolder& operator=(const CLuaObjectHolder&) = delete;
    virtual ~CLuaObjectHolder() = default;
};

template <class I>
class CLuaObjectHolderT final : public CLuaObjectHolder {
  public:
    using Interface = I;
    explicit CLuaObjectHolderT(I* object) : object_(object) {}
    I* Get() const { return object_.get(); }

  private:
    platform::com_ptr<I> object_;
};

// Holder of the second kind: one smart pointer, released by the class's "__gc" before the
// holder is freed.
template <class I>
struct CLuaPlainHolder {
    using Interface = I;
    explicit CLuaPlainHolder(I* held) : object(held) {}
    I* Get() const { return object.get(); }
    platform::com_ptr<I> object;
};

// Pushes a new userdata of the class holding a new holder of `object` (the holder takes its
// own reference); nil for a null object or a class Lua does not know.
template <class Holder>
void LuaPushHolder(lua_State* L, typename Holder::Interface* object, const char* className) {
    if (object == nullptr) {
        lua_pushnil(L);
        return;
    }
    auto holder = std::make_unique<Holder>(object);
    if (ZULRT_PushZUObject(L, className, holder.get()) == 0 && lua_isuserdata(L, -1)) {
        holder.release();  // the userdata owns it now
    }
}

// Object result: the result code, then, when the core handed out an object, a new userdata
// of the class. `handed` is the core's reference, which this call gives back. 1 or 2.
template <class Holder, class I>
int LuaPushObjectResult(lua_State* L, HRESULT hr, I* handed, const char* className) {
    const auto owned = platform::com_ptr<I>::adopt(handed);
    LuaPushResult(L, hr);
    if (!owned) {
        return 1;
    }
    LuaPushHolder<Holder>(L, owned.get(), className);
    return 2;
}

// Object result of a core call: `call(I** out)` gets a null out pointer (the core refuses
// any other); then as LuaPushObjectResult.
template <class Holder, class I, class Call>
int LuaObjectCall(lua_State* L, const char* className, Call call) {
    I* out = nullptr;
    const HRESULT hr = call(&out);
    return LuaPushObjectResult<Holder, I>(L, hr, out, className);
}

// The pointer slot of argument 1 when it is a userdata of the class or of `derivedClassName`
// (may be null), else null. Raises nothing.
void** LuaSelfSlot(lua_State* L, const char* className, const char* derivedClassName);
// The pointer slot of argument 1, checked with luaL_checkudata (an argument error for a value
// of another class).
void** LuaCheckSelfSlot(lua_State* L, const char* className);

// Lua "__gc" of a holder class. With a derived class the object is taken when it is of either
// class, else nothing happens; without one it is checked with luaL_checkudata. The stored
// pointer is cleared first, so a second call (obj:__gc() from Lua, then the collector) does
// nothing.
template <class Holder, const char* ClassName, const char* DerivedClassName = nullptr>
int LuaHolderGc(lua_State* L) {
    void** slot = DerivedClassName != nullptr ? LuaSelfSlot(L, ClassName, DerivedClassName)
                                              : LuaCheckSelfSlot(L, ClassName);
    if (slot == nullptr || *slot == nullptr) {
        return 0;
    }
    std::unique_ptr<Holder> holder(static_cast<Holder*>(*slot));
    *slot = nullptr;
    if constexpr (!std::is_base_of_v<CLuaObjectHolder, Holder>) {
        holder->object.reset();
    }
    return 0;
}

}  // namespace download

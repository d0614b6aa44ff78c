/*
 * Keeps any number of reference-counted Lua callbacks per event in the entry's list, and a cookie
 * table that maps each cookie to its entry and list position, so Detach can erase the callback
 * directly. Attach adds the callback and then allocates the cookie, undoing the add when
 * allocation fails. A callback whose Lua state closes detaches itself through its cookie, and
 * destroying an entry releases the callbacks still listed.
 */
#include "luabridge/lua_event_table.h"

#include <cstdint>
#include <memory>
#include <string>

#include "luabridge/lua_registration.h"
#include "platform/utf.h"

void CLuaEventCallback::StateClosed() {
    // A released callback is no longer in its table (which may be gone).
    if (table_ != nullptr && !IsReleased()) {
        // Copied and cleared first because Detach may delete this object, after which table_
        // cannot be read.
        CLuaEventTable* table = table_;
        table_ = nullptr;
        table->Detach(cookie_);  // may delete this callback
    }
}

CLuaEventEntry::~CLuaEventEntry() {
    for (CLuaEventCallback* callback : callbacks_) {
        // The released flag makes a firing that still holds a reference skip the callback; it is
        // deleted only when its count reaches zero.
        callback->Release(true);
    }
}

CLuaEventEntry::List::iterator CLuaEventEntry::AddCallback(lua_State* L, int reference) {
    auto* callback = new CLuaEventCallback;
    callback->Set(L, reference);
    // The newest callback goes to the front, so it runs before the ones attached earlier.
    if (order_ == LuaEventOrder::NewestFirst) {
        return callbacks_.insert(callbacks_.begin(), callback);
    }
    return callbacks_.insert(callbacks_.end(), callback);
}

void CLuaEventEntry::RemoveCallback(List::iterator position) {
    CLuaEventCallback* callback = *position;
    callbacks_.erase(position);
    callback->Release(true);
}

CLuaEventTable::CLuaEventTable(const LuaEventDescriptor* table, LuaEventOrder order,
                               std::uint32_t maxCookies)
    : map_(table,
           [order](const LuaEventDescriptor* d) {
               return std::make_unique<CLuaEventEntry>(d, order);
           }),
      cookies_(maxCookies) {}

std::uint32_t CLuaEventTable::AttachFromLua(lua_State* L, int k) {
    if (!lua_isfunction(L, k + 1)) {
        return 0;
    }
    CLuaEventEntry* entry = nullptr;
    if (lua_isnumber(L, k)) {
        // One beyond 32 bits is refused, never wrapped onto another event.
        const lua_Number number = lua_tonumber(L, k);
        // The negated tests also refuse NaN; 2147483648.0 is refused, while 2147483647.5 passes
        // and truncates to 2147483647. luaL_argerror raises a Lua error and does not return.
        if (!(number > -2147483649.0) || !(number < 2147483648.0)) {
            luaL_argerror(L, k, "number out of range");
        }
        entry = GetCallbacks(static_cast<int>(number));
    } else {
        std::size_t length = 0;
        const char* name = luaL_checklstring(L, k, &length);
        // The name lookup ignores case, unlike the exact-case table fields in the sink.
        entry = FindByName(platform::Utf8ToWide(std::string_view(name, length)));
    }
    if (entry == nullptr) {
        return 0;
    }
    lua_pushvalue(L, k + 1);
    // kNoReference makes the callback take the copy just pushed from the top of the stack.
    return Attach(L, entry, CLuaHostCallbackBase::kNoReference);
}

std::uint32_t CLuaEventTable::AttachById(lua_State* L, int id, int reference) {
    return Attach(L, GetCallbacks(id), reference);
}

std::uint32_t CLuaEventTable::AttachByName(lua_State* L, const std::wstring& name, int reference) {
    return Attach(L, FindByName(name), reference);
}

std::uint32_t CLuaEventTable::Attach(lua_State* L, CLuaEventEntry* entry, int reference) {
    if (entry == nullptr) {
        if (L != nullptr && reference == CLuaHostCallbackBase::kNoReference) {
            lua_pop(L, 1);  // the caller's pushed copy is not kept
        }
        return 0;
    }
    auto position = entry->AddCallback(L, reference);
    std::uint32_t cookie = 0;
    // A nonzero answer means no cookie was given, for example when all slots are taken; the
    // callback is removed so that none stays attached without a cookie.
    if (cookies_.Alloc(Cookie{entry, position}, cookie) != 0) {
        entry->RemoveCallback(position);
        return 0;
    }
    (*position)->SetCookie(this, cookie);
    ++attached_;
    return cookie;
}

int CLuaEventTable::Detach(std::uint32_t cookie) {
    Cookie value;
    // Cookie 0 is the failure value of Attach and never names a callback.
    if (cookie == 0 || cookies_.Lookup(cookie, value) != 0 || value.entry == nullptr) {
        return 0;
    }
    value.entry->RemoveCallback(value.position);
    // The count drops only when the cookie was actually freed.
    if (cookies_.Free(cookie) == 0) {
        --attached_;
    }
    return 1;
}

int CLuaEventTable::DetachFromLua(lua_State* L, int k) {
    const long long cookie = LuaCookieArg(L, k, UINT32_MAX);
    return cookie < 0 ? 0 : Detach(static_cast<std::uint32_t>(cookie));
}

// Lua functions attached to the events of a native event source: any number per event, each
// with its own cookie, detached by cookie. User-interface thread only; the cookie table locks
// itself.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <list>
#include <vector>

#include "luabridge/lua_event_map.h"
#include "luabridge/lua_host_callback.h"
#include "utility/handle_table.h"

// Adds a reference count and a released flag to a class with a virtual destructor.
template <class Base>
class RefCounted : public Base {
  public:
    long AddRef() { return ++count_; }
    // Marks the object released when asked, lowers the count and deletes it at zero.
    long Release(bool markReleased) {
        if (markReleased) {
            released_ = true;
        }
        const long left = --count_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    bool IsReleased() const { return released_; }

  private:
    long count_ = 1;
    bool released_ = false;
};

class CLuaEventTable;

// One attached function: created with a count of 1; deleting it gives the reference back.
// When its Lua state closes it is detached from its table by its cookie.
class CLuaEventCallback : public RefCounted<CLuaHostCallbackBase> {
  public:
    void SetCookie(CLuaEventTable* table, std::uint32_t cookie) {
        table_ = table;
        cookie_ = cookie;
    }

  protected:
    void StateClosed() override;

  private:
    CLuaEventTable* table_ = nullptr;
    std::uint32_t cookie_ = 0;
};

// In which order the functions attached to one event are called.
enum class LuaEventOrder {
    NewestFirst,  // the main program's event sources
    AttachOrder,  // the download-manager library's event sinks
};

// One event of a table with its attached functions, in calling order.
class CLuaEventEntry {
  public:
    using List = std::list<CLuaEventCallback*>;

    CLuaEventEntry(const LuaEventDescriptor* descriptor, LuaEventOrder order)
        : descriptor_(descriptor), order_(order) {}
    virtual ~CLuaEventEntry();
    CLuaEventEntry(const CLuaEventEntry&) = delete;
    CLuaEventEntry& operator=(const CLuaEventEntry&) = delete;

    // Makes a callback set to (L, reference) and places it by the table's order.
    List::iterator AddCallback(lua_State* L, int reference);
    // Releases the callback with its released flag set and takes it off the list.
    void RemoveCallback(List::iterator position);

    const LuaEventDescriptor* Descriptor() const { return descriptor_; }
    const List& Callbacks() const { return callbacks_; }

  private:
    const LuaEventDescriptor* descriptor_;
    LuaEventOrder order_;
    List callbacks_;
};

class CLuaEventTable {
  public:
    explicit CLuaEventTable(const LuaEventDescriptor* table,
                            LuaEventOrder order = LuaEventOrder::NewestFirst,
                            std::uint32_t maxCookies = CookieTable::kMaxSlots);
    virtual ~CLuaEventTable() = default;
    CLuaEventTable(const CLuaEventTable&) = delete;
    CLuaEventTable& operator=(const CLuaEventTable&) = delete;

    // The event at index k (a number: its id; else a string raised on by luaL_checklstring:
    // its name) gets the function at k + 1. The cookie, or 0 when nothing was attached.
    std::uint32_t AttachFromLua(lua_State* L, int k);
    // Reference -1 takes the value on top of the stack (popped even when nothing is attached).
    std::uint32_t AttachById(lua_State* L, int id, int reference);
    std::uint32_t AttachByName(lua_State* L, const std::wstring& name, int reference);
    // 1 when the cookie named an attached function, which is now released; else 0. A function
    // whose Lua state closes is detached so.
    int Detach(std::uint32_t cookie);
    // Detach with the cookie read from the stack index; a number that is no 32-bit cookie
    // detaches nothing.
    int DetachFromLua(lua_State* L, int k);

    CLuaEventEntry* GetCallbacks(int id) const { return map_.FindById(id); }
    CLuaEventEntry* FindByName(const std::wstring& name) const { return map_.FindByName(name); }
    // The functions attached and not detached (a closed state's functions are detached).
    std::size_t AttachedCount() const { return attached_; }

    // Calls every function attached to the event, in the table's order, with CallInOutT.
    // A function detached during the firing is not called afterwards. 0 for an unknown event.
    template <class... Args>
    int Fire(int id, const Args&... args) {
        return FireWhile([] { return true; }, id, args...);
    }
    // Fire, stopping before each later function once `goOn()` answers false (what the first
    // function did may make the event stale for the rest).
    template <class GoOn, class... Args>
    int FireWhile(GoOn goOn, int id, const Args&... args) {
        CLuaEventEntry* entry = GetCallbacks(id);
        if (entry == nullptr) {
            return 0;
        }
        std::vector<CLuaEventCallback*> calls(entry->Callbacks().begin(), entry->Callbacks().end());
        for (CLuaEventCallback* callback : calls) {
            callback->AddRef();
        }
        bool first = true;
        for (CLuaEventCallback* callback : calls) {
            if (!first && !goOn()) {
                break;
            }
            if (!callback->IsReleased()) {
                callback->CallInOutT(args...);
                first = false;
            }
        }
        for (CLuaEventCallback* callback : calls) {
            callback->Release(false);
        }
        return 1;
    }

  private:
    struct Cookie {
        CLuaEventEntry* entry = nullptr;
        CLuaEventEntry::List::iterator position{};
    };
    using CookieTable = zu::BasicHandleTable<Cookie>;

    std::uint32_t Attach(lua_State* L, CLuaEventEntry* entry, int reference);

    CLuaEventMap<CLuaEventEntry> map_;
    CookieTable cookies_;
    std::size_t attached_ = 0;
};

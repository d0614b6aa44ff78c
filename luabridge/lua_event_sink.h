// One Lua function per event of a result or event sink, set in one go from a Lua function or
// a Lua table. User-interface thread only.
#pragma once

#include <lua.hpp>

#include "luabridge/lua_event_map.h"
#include "luabridge/lua_host_callback.h"

// What a sink holder tells about its event.
class ILuaEventInfo {
  public:
    virtual int GetId() const = 0;
    virtual const wchar_t* GetName() const = 0;

  protected:
    ~ILuaEventInfo() = default;
};

// The function of one event of a sink; none until the sink is attached.
class CLuaEventSinkHolder : public CLuaHostCallbackBase, public ILuaEventInfo {
  public:
    explicit CLuaEventSinkHolder(const LuaEventDescriptor* descriptor) : descriptor_(descriptor) {}
    int GetId() const override { return descriptor_->id; }
    const wchar_t* GetName() const override { return descriptor_->name; }

  private:
    const LuaEventDescriptor* descriptor_;
};

class CLuaEventSink {
  public:
    explicit CLuaEventSink(const LuaEventDescriptor* table);
    virtual ~CLuaEventSink() = default;
    CLuaEventSink(const CLuaEventSink&) = delete;
    CLuaEventSink& operator=(const CLuaEventSink&) = delete;

    // A function at the index answers event 0; a table gives each event the function at
    // [id + 1], else at [name] (exact case); events it does not name keep what they had.
    // False, with nothing changed, for any other value.
    bool AttachFromLua(lua_State* L, int index);
    // Sets the holder of the event (CLuaHostCallbackBase::Set); false when no holder has the id.
    bool SetById(lua_State* L, int id, int reference);
    bool SetCallback(lua_State* L, int id, int reference) { return SetById(L, id, reference); }

    CLuaEventSinkHolder* GetHolder(int id) const { return map_.FindById(id); }

    // Calls the event's function with CallInOutT; false without one or on a Lua error.
    template <class... Args>
    bool Fire(int id, const Args&... args) {
        CLuaEventSinkHolder* holder = GetHolder(id);
        return holder != nullptr && holder->CallInOutT(args...);
    }

  private:
    CLuaEventMap<CLuaEventSinkHolder> map_;
};

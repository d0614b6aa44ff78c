// A Lua function that native code keeps for one event: the main thread of the state it was
// attached in (never the coroutine that attached it, which may be suspended or gone when the
// event comes) and its registry reference. User-interface thread only.
#pragma once

#include <lua.hpp>

namespace zu::lua {

class lua_handler {
  public:
    lua_handler() = default;
    ~lua_handler() { detach(); }
    lua_handler(const lua_handler&) = delete;
    lua_handler& operator=(const lua_handler&) = delete;

    // Takes the value on top of the stack (popping it) in place of the kept function. False,
    // with the old function kept, when no reference could be made (a nil value).
    bool attach(lua_State* L);
    // Gives the reference back; false when none was held.
    bool detach();
    bool attached() const { return state_ != nullptr; }

    // Calls the function with the arguments that push(L) leaves on the stack (it returns their
    // count), asking for `results`; read(L) sees the results when the call succeeded. The
    // stack is restored to the height it had. Nothing happens without a function.
    template <class Push, class Read>
    void call(int results, Push push, Read read) const {
        lua_State* L = state_;
        if (L == nullptr) {
            return;
        }
        const int top = lua_gettop(L);
        // Events arrive from the message loop, outside any Lua call that would reserve room.
        if (!lua_checkstack(L, kStackNeed)) {
            return;
        }
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
        const int count = push(L);
        if (run(L, count, results)) {
            read(L);
        }
        lua_settop(L, top);
    }
    template <class Push>
    void call(Push push) const {
        call(0, push, [](lua_State*) {});
    }

  private:
    // The function, its arguments and the tables built for them.
    static constexpr int kStackNeed = 16;

    static bool run(lua_State* L, int count, int results);

    lua_State* state_ = nullptr;
    int ref_ = LUA_NOREF;
};

}  // namespace zu::lua

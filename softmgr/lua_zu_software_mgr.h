// "Velmora.ZuSoftwareMgr", the Lua global object of the software manager: its methods turn
// Lua calls into ISoftwareMgr calls (the queries answer later through their result sinks,
// softmgr/result_sinks.h), attach Lua functions to the manager's update events and read the
// category cache. A method called on a value of another class, or without a manager, gives
// no values. User-interface thread only.
#pragma once

#include "zulrt.h"

class CLuaZuSoftwareMgr {
  public:
    static constexpr const char kObjectName[] = "Velmora.ZuSoftwareMgr";
    // The global object; its accessor makes and starts the manager on first use.
    static void Register(ZULRT_ENV env);
};

// The Lua objects over the local-software service: the global object
// "Velmora.Software.Local.Mgr" and the class "Velmora.Software.Local.Info". User-interface
// thread only.
#pragma once

#include "zulrt.h"

class CLuaLocalSoft {
  public:
    static constexpr const char* kMgrObjectName = "Velmora.Software.Local.Mgr";
    static constexpr const char* kMgrClassName = "Velmora.Software.Local.Mgr.Class";
    static constexpr const char* kInfoClassName = "Velmora.Software.Local.Info";

    // Registers the global object and the Info class.
    static void Register(ZULRT_ENV env);
};

// "Velmora.ZuBugFixMgr", the Lua global object of the system-patch scanner: scans, reads the
// found patches, installs one and attaches Lua functions to the scanner's two events. A
// method called on a value of another class raises the Lua argument error. User-interface
// thread only.
#pragma once

#include "zulrt.h"

class CLuaZuBugFixMgr {
  public:
    static constexpr const char kObjectName[] = "Velmora.ZuBugFixMgr";
    static constexpr const char kClassName[] = "Velmora.ZuBugFixMgr.class";
    static void Register(ZULRT_ENV env);
    // The accessor: the process-wide scanner, made on first use.
    static void* GetObject(void* userData);
    // Tests: the scanner the accessor gives instead of the process-wide one (null: that one).
    static void UseScanner(class CBugFixScanner* scanner);
};

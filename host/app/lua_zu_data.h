// The Lua global object "Velmora.Software.ZUData": XML files as Lua tables, through the XML
// object of the data component that start-up loaded (one object per call). User-interface
// thread only.
#pragma once

#include "zulrt.h"

class CLuaZUData {
  public:
    // Codes of a failed read (no result reaches Lua).
    static constexpr long kCannotRead = 20100001;
    static constexpr long kNoMemory = 20100009;
    static constexpr long kShortRead = 25000005;
    static constexpr long kNoObject = 21;

    static void Register(ZULRT_ENV env);
};

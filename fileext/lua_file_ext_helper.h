// The Lua global object "Velmora.Kelvane.FileExtHelper": the file-type data store, the
// registry, INI files, the shell, process information and the clock for the opener's user
// interface. Lists and records reach Lua as tables of the data component. Main thread only.
#pragma once

#include "zulrt.h"

class CLuaKelvaneFileExtHelper {
  public:
    static constexpr const char* kObjectName = "Velmora.Kelvane.FileExtHelper";
    static constexpr const char* kClassName = "Velmora.Kelvane.FileExtHelper.Class";

    // Registers the object; 0 for a null environment.
    static long Register(ZULRT_ENV env);
};

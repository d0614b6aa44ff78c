// Internals shared by the runtime's sources.
#pragma once

#include "zulrt.h"

namespace zulrt {

// Reports a Lua error under its context name (debugger output, standard error, the installed
// handler).
void Report(lua_State* L, const wchar_t* context, const char* message);

// The Lua state behind a runtime handle, or null.
lua_State* StateOf(ZULRT_RUNTIME runtime);

}  // namespace zulrt

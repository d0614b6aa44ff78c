// The yop Lua modules: plain functions reached from scripts as yop.<dotted name> (text,
// bencoding, JSON and the local-disk store), the error table "yop.error_code" and the folder
// "yop.profiles_path". Methods are called with a dot and answer (result or nil, error
// number); they never raise. User-interface thread only.
#pragma once

#include <string>

#include "zulrt.h"

// Runs the namespace and error chunks on the runtime, then registers every yop module into the
// environment. A failing step is skipped; the rest still run.
void RegisterYopLuaObjects(ZULRT_ENV env, ZULRT_RUNTIME runtime);

namespace yop {

// The folder the local-disk store falls back to when no profiles provider exists: the
// all-users application-data folder with forward slashes, then "Velmora/YOP/"; empty when
// that folder is unknown. UTF-8.
std::string fallback_profiles_path();

// Lua source text of a string literal holding the bytes exactly.
std::string lua_quoted(const std::string& bytes);

}  // namespace yop

// %NAME% expansion from the process environment, shared by ExpandEnvironmentStringsW, registry
// values of type REG_EXPAND_SZ and COM server paths.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Windows' rule: names ignore case; an unknown or empty name stays as written, and its closing
// '%' may open the next name. Any thread (reads the environment under its lock).
std::wstring ExpandEnvironment(std::wstring_view text);

}  // namespace platform

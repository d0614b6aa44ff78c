// The process environment as Windows code sees it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Replaces each %NAME% by the environment variable of that name, compared without regard to
// case. An unknown or empty name stays as written, and its closing '%' may open the next name.
std::wstring ExpandEnvironment(std::wstring_view text);

}  // namespace platform

// The engine's call log: one line per call or setting, appended to "Strathmere.log" in the
// temporary folder. Callers never pass a password or a cookie's value; the user information of
// every URL in a line is masked here. Any thread.
#pragma once

#include <string>

namespace strathmere {

void Log(const std::string& line);

}  // namespace strathmere

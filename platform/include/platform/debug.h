// Debugger output. Traces go to an in-process sink that tests can read, and to standard error
// when VELMORA_DEBUG is set.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

extern "C" {
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
}

namespace platform {
// Every trace written since the last call, oldest first; clears the sink.
std::vector<std::wstring> TakeDebugTraces();
}  // namespace platform

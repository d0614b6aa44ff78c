// The helper's system-patch side: installs a patch through the update agent on a worker thread
// and reports each state to the main program's window as WM_COPYDATA "number;name;title".
#pragma once

#include <string>

#include "platform/win32.h"

namespace bugfix {

// "-operatetype:installbugfix -hwnd:<window> -nametitle:<base64 of name;title>"; false when
// the line is not such a command.
bool HandleCommandLine(const std::wstring& line);
// A hand-over text "<window>;<name>;<title>". A patch handed over after an end starts a new run.
bool HandleHandOver(const std::wstring& text);
// Ends the run: aborts the running patch install; each patch still queued is answered 7.
void EndRun();
// True once EndRun was called and no patch was handed over since.
bool RunEnded();
// True while no patch install runs or waits.
bool Idle();
// Waits for the worker to end (after EndRun).
void Join();

}  // namespace bugfix

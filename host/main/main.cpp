// Entry of Kelvane.exe on this platform: hands the command line without the program token to
// wWinMain, as Windows does, and ends the process with its code through ExitProcess, as the
// Windows start-up code does, so the process's exit steps run.
#include "host/app/kelvane.h"
#include "platform/process.h"
#include "product/command_line.h"

int main() {
    const wchar_t* commandLine = SkipProgramToken(GetCommandLineW());
    ExitProcess(
        static_cast<UINT>(wWinMain(GetModuleHandleW(nullptr), nullptr,
                                   const_cast<LPWSTR>(commandLine), 1 /* SW_SHOWNORMAL */)));
}

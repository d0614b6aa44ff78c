// Entry of Kelvane.exe on this platform: hands the command line without the program token to
// wWinMain, as Windows does.
#include "host/app/kelvane.h"
#include "product/command_line.h"

int main() {
    const wchar_t* commandLine = SkipProgramToken(GetCommandLineW());
    return wWinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(commandLine),
                    1 /* SW_SHOWNORMAL */);
}

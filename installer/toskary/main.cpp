// Entry of Toskary.exe on this platform: hands the wide arguments of the command line to wmain,
// as the Windows console start-up does.
#include "platform/win32.h"

int wmain(int argc, wchar_t** argv);

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const int result = wmain(argv != nullptr ? argc : 0, argv);
    LocalFree(argv);
    return result;
}

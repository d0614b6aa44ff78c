// Second process for the window tests. Usage: window_helper <class> <title> <hwnd> <message name>
// Finds the window by class and title (it must be the one given as a number), posts it
// WM_USER+7, sends it a WM_COPYDATA and posts it the registered message, then prints the
// registered number. Exit code 0 when every step worked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/utf.h"
#include "platform/win32.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        return 10;
    }
    const std::wstring className = platform::Utf8ToWide(argv[1]);
    const std::wstring title = platform::Utf8ToWide(argv[2]);
    const HWND given = reinterpret_cast<HWND>(static_cast<LONG_PTR>(std::atol(argv[3])));
    HWND found = FindWindowW(className.c_str(), title.c_str());
    if (found == nullptr || found != given) {
        return 11;
    }
    if (!PostMessageW(found, WM_USER + 7, 42, 43)) {
        return 12;
    }
    const char bytes[] = "copied\0bytes";
    COPYDATASTRUCT data{0x1234, sizeof bytes, const_cast<char*>(bytes)};
    if (SendMessageW(found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)) != 99) {
        return 13;
    }
    const UINT registered = RegisterWindowMessageW(platform::Utf8ToWide(argv[4]).c_str());
    if (registered < 0xC000 || !PostMessageW(found, registered, registered, 0)) {
        return 14;
    }
    std::printf("%u\n", registered);
    return 0;
}

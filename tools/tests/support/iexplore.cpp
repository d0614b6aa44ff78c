// Test program standing for Internet Explorer: appends its command line, as UTF-8, to
// "iexplore.log" beside itself and ends.
#include <string>

#include "platform/utf.h"
#include "platform/win32.h"

int main() {
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) {
        return 10;
    }
    std::wstring log(path);
    log = log.substr(0, log.rfind(L'\\') + 1) + L"iexplore.log";
    HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 11;
    }
    const std::string line = platform::WideToUtf8(GetCommandLineW()) + "\n";
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == line.size() ? 0 : 12;
}

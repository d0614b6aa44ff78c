// Stand-in of the system's rundll32.exe: records the command line it was started with in
// "rundll32.log" in the temporary folder and ends with 0.
#include <cstdio>
#include <string>

#include "platform/utf.h"
#include "platform/win32.h"

namespace {

// The command line without the program token (which ends at the first blank outside quotes).
std::wstring Arguments(const wchar_t* commandLine) {
    const wchar_t* p = commandLine != nullptr ? commandLine : L"";
    bool quoted = false;
    for (; *p != 0; ++p) {
        if (*p == L'"') {
            quoted = !quoted;
        } else if (!quoted && (*p == L' ' || *p == L'\t')) {
            break;
        }
    }
    while (*p == L' ' || *p == L'\t') {
        ++p;
    }
    return p;
}

}  // namespace

int main() {
    wchar_t folder[MAX_PATH] = {};
    if (GetTempPathW(MAX_PATH, folder) == 0) {
        return 0;
    }
    const std::wstring path = std::wstring(folder) + L"rundll32.log";
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        const std::string line = platform::WideToUtf8(Arguments(GetCommandLineW()));
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
    return 0;
}

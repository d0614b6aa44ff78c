// Test program: appends the command line it was started with (one UTF-8 line) to the file
// named by VELMORA_RECORDER_OUT; with VELMORA_RECORDER_WAIT set it then waits until it is
// ended from outside.
#include <cstdio>
#include <cstdlib>

#include "platform/utf.h"
#include "platform/win32.h"

int main() {
    if (const char* out = std::getenv("VELMORA_RECORDER_OUT")) {
        if (std::FILE* file = std::fopen(out, "a")) {
            std::fprintf(file, "%s\n", platform::WideToUtf8(GetCommandLineW()).c_str());
            std::fclose(file);
        }
    }
    if (std::getenv("VELMORA_RECORDER_WAIT") != nullptr) {
        Sleep(INFINITE);
    }
    return 0;
}

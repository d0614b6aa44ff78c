// Stand-in of the protocol library: records each call as a line of "Plovian.log" in the
// temporary folder; it registers nothing and sends nothing.
#include "plovian.h"

#include <cstdio>
#include <string>

#include "platform/win32.h"

namespace {

void Record(const char* line) {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"Plovian.log";
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
}

}  // namespace

PLOVIAN_API long InitProtocolAsynManager() {
    Record("InitProtocolAsynManager");
    return 0;
}

PLOVIAN_API long RegisterAllProtocoAsynManager(ZULRT_ENV env) {
    Record(env != nullptr ? "RegisterAllProtocoAsynManager" : "RegisterAllProtocoAsynManager null");
    return 0;
}

PLOVIAN_API long UninitProtocoAsynManager() {
    Record("UninitProtocoAsynManager");
    return 0;
}

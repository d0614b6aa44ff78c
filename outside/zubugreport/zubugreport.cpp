// Stand-in of the crash reporter: records the settings it is given as lines of
// "ZUBugReport.log" in the temporary folder; it catches nothing and sends nothing.
#include "zubugreport.h"

#include <cstdio>
#include <string>

#include "platform/utf.h"
#include "platform/win32.h"

namespace {

// Null pointers become the literal "(null)", so every argument still shows in its line; other text
// is converted from UTF-16 to UTF-8 for the narrow log.
std::string Text(const wchar_t* text) {
    return text ? platform::WideToUtf8(text) : "(null)";
}

// Each call opens the log in append mode, writes one line and closes it again, so each line is on
// disk before the call returns. When the file cannot be opened, the line is dropped without a
// report.
void Record(const std::string& line) {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"ZUBugReport.log";
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

}  // namespace

// Like each entry point below, this only records its arguments and returns 0 for any input, null
// pointers included.
ZUBUG_API long _ZU_SetBugReportRootDir(const wchar_t* folder) {
    Record("SetBugReportRootDir " + Text(folder));
    return 0;
}

ZUBUG_API long _ZU_EnableZUDoctor(long enable, const wchar_t* text1, const wchar_t* text2,
                                  long flags) {
    // Text arguments are bracketed so that a path with spaces stays one field: enable 1, texts a
    // and b, and flags 2 give "EnableZUDoctor 1 [a] [b] 2".
    Record("EnableZUDoctor " + std::to_string(enable) + " [" + Text(text1) + "] [" + Text(text2) +
           "] " + std::to_string(flags));
    return 0;
}

ZUBUG_API long _ZU_InitBugHandler(const wchar_t* product, const wchar_t* programPath,
                                  const wchar_t* extra, const wchar_t* kind,
                                  const wchar_t* version) {
    Record("InitBugHandler " + Text(product) + " [" + Text(programPath) + "] [" + Text(extra) +
           "] " + Text(kind) + " " + Text(version));
    return 0;
}

ZUBUG_API long _ZU_SetReportShowMode(long mode) {
    Record("SetReportShowMode " + std::to_string(mode));
    return 0;
}

ZUBUG_API long _ZU_SetAlwaysSendReport(long always) {
    Record("SetAlwaysSendReport " + std::to_string(always));
    return 0;
}

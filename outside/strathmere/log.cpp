/*
 * Appends one line to "Strathmere.log" in the temporary folder, stamped with local time to the
 * millisecond and with every URL's user information masked. A static mutex makes concurrent
 * callers write one at a time. The file is opened and closed on each call, and any failure drops
 * the line without reporting it.
 */
#include "log.h"

#include <cstdio>
#include <mutex>

#include "ferrowin_rules.h"
#include "platform/win32.h"

namespace strathmere {

void Log(const std::string& line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    wchar_t folder[MAX_PATH + 1] = {};
    // A length of 0 means the call failed, and one above MAX_PATH means the buffer was too small.
    // Either way, nothing is logged.
    const DWORD length = GetTempPathW(MAX_PATH, folder);
    if (length == 0 || length > MAX_PATH)
        return;
    const std::wstring path = std::wstring(folder, length) + L"Strathmere.log";
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // The temporary folder may not exist yet, so it is created and the open is retried once.
        SHCreateDirectoryExW(nullptr, folder, nullptr);
        file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return;
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    // No URL of any line keeps its user information, whoever wrote the line.
    const std::string text = stamp + ferrowin::MaskUserInfo(line) + "\n";
    LARGE_INTEGER end{};
    SetFilePointerEx(file, end, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace strathmere

#include "platform/format_message.h"

#include <cstdlib>
#include <cwchar>

#include "platform/errors.h"
#include "platform/text.h"

#include <string>

namespace {
struct SystemMessage {
    DWORD code;
    const wchar_t* text;
};

// English texts of the system messages the programs show or log.
const SystemMessage kMessages[] = {
    {0, L"The operation completed successfully."},
    {1, L"Incorrect function."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {4, L"The system cannot open the file."},
    {5, L"Access is denied."},
    {6, L"The handle is invalid."},
    {8, L"Not enough memory resources are available to process this command."},
    {13, L"The data is invalid."},
    {14, L"Not enough memory resources are available to complete this operation."},
    {15, L"The system cannot find the drive specified."},
    {18, L"There are no more files."},
    {32, L"The process cannot access the file because it is being used by another process."},
    {38, L"Reached the end of the file."},
    {39, L"The disk is full."},
    {50, L"The request is not supported."},
    {53, L"The network path was not found."},
    {80, L"The file exists."},
    {87, L"The parameter is incorrect."},
    {109, L"The pipe has been ended."},
    {112, L"There is not enough space on the disk."},
    {122, L"The data area passed to a system call is too small."},
    {123, L"The filename, directory name, or volume label syntax is incorrect."},
    {126, L"The specified module could not be found."},
    {127, L"The specified procedure could not be found."},
    {145, L"The directory is not empty."},
    {183, L"Cannot create a file when that file already exists."},
    {193, L"%1 is not a valid Win32 application."},
    {234, L"More data is available."},
    {258, L"The wait operation timed out."},
    {259, L"No more data is available."},
    {267, L"The directory name is invalid."},
    {995,
     L"The I/O operation has been aborted because of either a thread exit or an application "
     L"request."},
    {1015, L"The registry is corrupted."},
    {1223, L"The operation was canceled by the user."},
    {1400, L"Invalid window handle."},
    {1460, L"This operation returned because the timeout period expired."},
    {10035, L"A non-blocking socket operation could not be completed immediately."},
    {10054, L"An existing connection was forcibly closed by the remote host."},
    {10060,
     L"A connection attempt failed because the connected party did not properly respond "
     L"after a period of time, or established connection failed because connected host "
     L"has failed to respond."},
    {10061, L"No connection could be made because the target machine actively refused it."},
    {11001, L"No such host is known."},
};
constexpr DWORD kMessageNotFound = ERROR_MR_MID_NOT_FOUND;
}  // namespace

extern "C" DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD,
                                       LPWSTR lpBuffer, DWORD nSize, va_list*) {
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const wchar_t* text = nullptr;
    for (const auto& m : kMessages) {
        if (m.code == dwMessageId) {
            text = m.text;
            break;
        }
    }
    if (text == nullptr) {
        SetLastError(kMessageNotFound);
        return 0;
    }
    std::wstring message = std::wstring(text) + L"\r\n";
    const DWORD length = static_cast<DWORD>(message.size());
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* out = static_cast<wchar_t*>(LocalAlloc(0, (length + 1) * sizeof(wchar_t)));
        if (out == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::wmemcpy(out, message.c_str(), length + 1);
        *reinterpret_cast<wchar_t**>(lpBuffer) = out;
        return length;
    }
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(lpBuffer, message.c_str(), length + 1);
    return length;
}

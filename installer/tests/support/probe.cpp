// Test program of the installer companions: writes its command line and its token's integrity
// label to "<its own path>.out", then waits until the named event "InstallerProbeRelease" is
// set (or it is ended).
#include <string>

#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace {

std::wstring IntegrityLabel() {
    platform::unique_handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
        return L"none";
    }
    BYTE buffer[64] = {};
    DWORD length = 0;
    if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer, sizeof(buffer), &length)) {
        return L"none";
    }
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid,
                                &text)) {
        return L"none";
    }
    std::wstring label = text;
    LocalFree(text);
    return label;
}

}  // namespace

int main() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring out = std::wstring(self) + L".out";
    // Two copies of one program may start at once: each writes its own partial file.
    const std::wstring partial = out + L"." + std::to_wstring(GetCurrentProcessId()) + L".part";
    const std::string text = platform::WideToUtf8(GetCommandLineW()) + "\n" +
                             platform::WideToUtf8(IntegrityLabel()) + "\n";
    {
        platform::unique_file file(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!file ||
            !WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                       nullptr) ||
            written != text.size()) {
            return 1;
        }
    }
    if (!MoveFileExW(partial.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return 1;
    }
    platform::unique_handle release(CreateEventW(nullptr, TRUE, FALSE, L"InstallerProbeRelease"));
    if (release) {
        WaitForSingleObject(release.get(), INFINITE);
    }
    return 0;
}

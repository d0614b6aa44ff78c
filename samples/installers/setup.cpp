// A sample setup program: installs itself as the program file of one catalogue version and
// registers its uninstall entry, or removes both.
#include <cstdlib>
#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace {

const std::wstring kUninstallKey =
    std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + SETUP_NAME;

std::wstring Folder(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L'\\'));
}

bool SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

// The uninstall entry is written first and the program file appears whole and last, so that
// whoever sees the program file sees a complete install.
int Install() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring target = SETUP_FILE;
    platform::unique_hkey key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        return 3;
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    wchar_t date[16] = {};
    wsprintfW(date, L"%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
    const bool written =
        SetText(key.get(), L"DisplayName", SETUP_NAME) &&
        SetText(key.get(), L"DisplayVersion", SETUP_VERSION) &&
        SetText(key.get(), L"UninstallString", L"\"" + target + L"\" /uninstall") &&
        SetText(key.get(), L"InstallLocation", Folder(target)) &&
        SetText(key.get(), L"InstallDate", date);
    if (!written) {
        return 3;
    }
    SHCreateDirectoryExW(nullptr, Folder(target).c_str(), nullptr);
    const std::wstring part = target + L".part";
    if (!CopyFileW(self, part.c_str(), FALSE)) {
        return 2;
    }
    if (!MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(part.c_str());
        return 2;
    }
    return 0;
}

int Remove() {
    DeleteFileW(SETUP_FILE);
    const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUninstallKey.c_str());
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? 0 : 3;
}

// A setup that never gets anywhere: installs nothing and ends only once a file named "release"
// appears beside it (or after a minute), with exit code 1.
int Hang() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring release = Folder(self) + L"\\release";
    for (int waited = 0; waited < 60000 && !PathFileExistsW(release.c_str()); waited += 20) {
        Sleep(20);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string switches;
    for (int i = 1; i < argc; ++i) {
        switches += std::string(" ") + argv[i];
    }
    if (switches.find("/hang") != std::string::npos) {
        return Hang();
    }
    if (switches.find("/uninstall") == std::string::npos) {
        return Install();
    }
    if (switches.find("/removing") != std::string::npos) {
        const char* late = std::getenv("VELMORA_SETUP_LATE_MS");
        Sleep(late != nullptr ? static_cast<DWORD>(std::strtoul(late, nullptr, 10)) : 1000);
        return Remove();
    }
    if (switches.find("/late") != std::string::npos) {
        // The removal is left to a child, which does it after this program ended.
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" /uninstall /removing";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info)) {
            return 4;
        }
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return 0;
    }
    return Remove();
}

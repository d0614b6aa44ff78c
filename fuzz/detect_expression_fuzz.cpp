// Fuzz target: detection expressions with arbitrary text fields (patterns, formats, piece
// selectors, verbs, operations, paths) on a fixed small machine. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "detect/expression.h"
#include "platform/testing/pe_builder.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace {

// Both hives get an entry under this key, one on the local machine and one for the current user.
const wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Creates the key when needed and writes a REG_SZ whose size counts the terminating null: "Bar"
// gives (3 + 1) * 2 = 8 bytes. A key that cannot be opened gets no value.
void SetString(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
}

// The machine lives for the whole run. Drive Z: points into it, so that no path reaches the
// host's own files.
struct Machine {
    // Builds the fixture that every input is checked against.
    Machine() {
        const std::filesystem::path folder = machine.Folder();
        const std::filesystem::path c = machine.DriveC();
        std::filesystem::create_directories(folder / "dosdevices");
        std::filesystem::create_directories(folder / "drive_z");
        std::filesystem::create_directories(c / "Apps/Foo");
        // Removes the link left from an earlier run first, since create_directory_symlink throws
        // when the name already exists.
        std::filesystem::remove(folder / "dosdevices/z:");
        std::filesystem::create_directory_symlink(folder / "drive_z", folder / "dosdevices/z:");
        // An executable with a version resource and strings, whose file version matches the
        // DisplayVersion written below.
        platform::testing::PeVersionInfo app;
        app.fileVersion = "3.4.5.6";
        app.strings = {{"CompanyName", "Foo Corp"}, {"ProductName", "Foo Player"}};
        platform::testing::BuildPeWithVersion((c / "Apps/Foo/app.exe").string(), app);
        // A larger binary file and a small text file beside the executable, for expressions that
        // read files.
        std::ofstream((c / "Apps/Foo/data.bin"), std::ios::binary) << std::string(70000, 'x');
        std::ofstream((c / "Apps/Foo/readme.txt")) << "hello";
        const std::wstring entry = std::wstring(kUninstall) + L"\\Foo";
        SetString(HKEY_LOCAL_MACHINE, entry, L"DisplayName", L"Foo Player 3.4");
        // A quoted executable followed by a quoted argument, giving path-taking expressions a
        // command line to cut apart.
        SetString(HKEY_LOCAL_MACHINE, entry, L"UninstallString",
                  L"\"C:\\Apps\\Foo\\app.exe\" /U:\"C:\\Apps\\Foo\\data.bin\"");
        SetString(HKEY_LOCAL_MACHINE, entry, L"DisplayVersion", L"3.4.5.6");
        SetString(HKEY_CURRENT_USER, std::wstring(kUninstall) + L"\\Bar", L"DisplayName", L"Bar");
        SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Foo", L"Path", L"C:\\Apps\\Foo");
        // The key's default value, written under an empty name, holds colons and quotes for
        // splitting expressions to cut.
        SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Foo", L"", L"C:1:2:3\"a\"b\"c\"");
        // COM is initialized on this thread for the shell-link object below.
        CoInitialize(nullptr);
        WCHAR desktop[MAX_PATH] = {};
        IShellLinkW* link = nullptr;
        // A shortcut on the common desktop pointing at app.exe; when the folder or the link object
        // cannot be had, no shortcut is made.
        if (SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_COMMON_DESKTOPDIRECTORY, TRUE) &&
            SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IShellLinkW, reinterpret_cast<void**>(&link)))) {
            link->SetPath(L"C:\\Apps\\Foo\\app.exe");
            IPersistFile* persist = nullptr;
            if (SUCCEEDED(
                    link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
                persist->Save((std::wstring(desktop) + L"\\Foo.lnk").c_str(), TRUE);
                persist->Release();
            }
            link->Release();
        }
    }
    platform::testing::ScopedMachine machine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the fixture is built once, on the first input.
    static Machine machine;
    // Eight fields separated by 0x01: type, path, key, extract, format, verb, operation, value.
    std::vector<std::wstring> fields(1);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    // Reaching the end of the text closes the last field. Once eight fields are filled, the loop
    // stops, and any text after the eighth field is ignored.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\x01') {
            fields.back() = platform::Utf8ToWide(std::string_view(text).substr(start, i - start));
            if (fields.size() == 8) {
                break;
            }
            fields.emplace_back();
            start = i + 1;
        }
    }
    // Pads an input with fewer than eight fields with empty strings.
    fields.resize(8);
    // A copy, so fields[1] reaches CheckUnInstallReg as it was read from the input, whatever
    // DetermineExpression does with its path argument.
    std::wstring path = fields[1];
    std::wstring matched;
    DetermineExpression(fields[0], path, fields[2], fields[3], fields[4], fields[5], fields[6],
                        fields[7], matched);
    std::wstring uninstall, date, keyPath, name;
    CheckUnInstallReg(fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7],
                      uninstall, date, keyPath, name, 1, 0);
    // The results of the three calls are discarded: only a crash or a hang counts.
    GetSoftwareDefaultVersion(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                              fields[6]);
    return 0;
}

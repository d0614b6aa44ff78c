// Kelvane.exe with its console package on a machine where two sample catalogue programs and one
// program the catalogue does not know are installed: the console lists them after the catalogue,
// the older catalogue program with the newer version the catalogue offers.
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/pe_builder.h"
#include "platform/win32.h"
#include "support/sample_catalogue.h"
#include "tests/support/kelvane_install.h"

namespace {

using kelvane_test::KelvaneInstall;

// An uninstall entry named as the program, with its version.
void AddUninstallEntry(const std::wstring& name, const std::wstring& version) {
    const std::wstring path = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [value, text] :
         {std::pair<std::wstring, std::wstring>{L"DisplayName", name},
          {L"DisplayVersion", version},
          {L"UninstallString", L"C:\\Program Files\\" + name + L"\\uninstall.exe"}}) {
        RegSetValueExW(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

TEST(KelvaneInstalled, ConsolePackageListsInstalledPrograms) {
    platform::testing::ScopedMachine machine;
    kelvane_test::SuppressCipherLeaks(machine);
    KelvaneInstall install(machine, kelvane_test::ConsolePackage());
    ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));

    // Two sample programs, their files carrying the catalogue's versions, and one unknown.
    AddUninstallEntry(L"Ambervale Browser", L"3.2.4");
    AddUninstallEntry(L"Orchard PDF", L"11.2.0");
    AddUninstallEntry(L"Bramblewood Notes", L"0.9");
    platform::testing::PeVersionInfo info;
    info.fileVersion = "3.2.4.0";
    platform::testing::BuildPeWithVersion(
        machine.DriveC() + "/Program Files/Ambervale Browser/ambervale.exe", info);
    info.fileVersion = "11.2.0.0";
    platform::testing::BuildPeWithVersion(
        machine.DriveC() + "/Program Files/Orchard PDF/orchardpdf.exe", info);

    ASSERT_EQ(install.Run(L""), 0);
    const std::string output = install.Output();
    EXPECT_NE(output.find("Installed catalogue programs: 2\n"
                          "  Ambervale Browser 3.2.4 (catalogue version)\n"
                          "  Orchard PDF 11.2.0 (catalogue version; the catalogue offers 11.3.1)\n"
                          "Other installed programs: 1\n"
                          "  Bramblewood Notes 0.9\n"),
              std::string::npos)
        << output;
}

}  // namespace

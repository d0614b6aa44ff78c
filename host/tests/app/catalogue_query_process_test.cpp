// Kelvane.exe's console package meeting a catalogue it cannot fully use: every query answers,
// the console says what it knows and why, and ends. Read-only cases go through the storage
// layer's fault seam (VELMORA_STORAGE_FAULT), since the tests may run as a user whom file
// permissions do not stop.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "support/catalogue_damage.h"
#include "support/sample_catalogue.h"
#include "tests/support/kelvane_install.h"

namespace {

using kelvane_test::CatalogueConnection;
using kelvane_test::CataloguePath;
using kelvane_test::KelvaneInstall;
using kelvane_test::kSettings;
using kelvane_test::ScopedEnv;
using kelvane_test::SetStoredDataVersion;
using kelvane_test::StoredDataVersion;
using kelvane_test::ZeroPages;

// Software 101 of the sample catalogue installed, as its uninstall entry shows it.
void InstallAmbervale() {
    const std::wstring path =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ambervale Browser";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [value, text] :
         {std::pair<std::wstring, std::wstring>{L"DisplayName", L"Ambervale Browser"},
          {L"DisplayVersion", L"3.2.4"},
          {L"UninstallString", L"C:\\Program Files\\Ambervale Browser\\uninstall.exe"}}) {
        RegSetValueExW(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

// Damage that only the detection meets: software 101 is installed, and a version rule of its
// version 1012 runs over pages that are then zeroed. Only the version rules of a software
// found installed read that row; the open reads the file whole only up to CheckMaxMB.
void DamageOnlyTheVersionRules(const std::string& catalogue) {
    WritePrivateProfileStringW(L"Catalogue", L"CheckMaxMB", L"0", kSettings);
    InstallAmbervale();
    {
        CatalogueConnection db(catalogue);
        ASSERT_EQ(db.Exec("INSERT INTO softver_expression (softverexp_id, softverexp_softverid, "
                          "softverexp_type, softverexp_value, softverexp_flag) VALUES (900001, "
                          "1012, 'file', hex(randomblob(100000)), 0)"),
                  SQLITE_OK);
    }
    // The value's overflow pages are the last 200 KiB of the file, but for a split page or two.
    ZeroPages(catalogue, -100, 4);
}

// Who else holds the catalogue's lock while the console runs.
enum class OtherLock {
    kNone,
    kWhole,            // another program reads and writes it during the whole run
    kWriteUntilListed  // another program writes it until the console has listed the catalogue
};

struct QueryCase {
    const char* name;
    std::function<void(const std::string& catalogue)> damage;
    std::string fault;             // VELMORA_STORAGE_FAULT for the run
    OtherLock lock;                // another program holds the catalogue's lock
    std::string expected;          // in the console's output
    bool versionReset;             // config.ini's stored data version is 0 afterwards
    const char* absent = nullptr;  // not in the console's output
};

// Whatever the catalogue file meets, the console package hears an answer to every query, says
// what it knows and ends.
TEST(CatalogueQueryProcess, EveryQueryAnswersAndTheConsoleEndsSayingWhy) {
    const std::vector<QueryCase> cases = {
        {"zeroed pages in the middle, found at open",
         [](const std::string& c) { ZeroPages(c, 20, 4); }, "", OtherLock::kNone,
         "Catalogue: not available: the catalogue file is damaged (code 0x80070570)", true},
        {"zeroed last three pages, found at open",
         [](const std::string& c) { ZeroPages(c, -3, 3); }, "", OtherLock::kNone,
         "Catalogue: not available: the catalogue file is damaged (code 0x80070570)", true},
        {"zeroed pages met in the middle of the reads",
         [](const std::string& c) {
             WritePrivateProfileStringW(L"Catalogue", L"CheckMaxMB", L"0", kSettings);
             ZeroPages(c, 20, 4);
         },
         "", OtherLock::kNone, "the catalogue file is damaged (code 0x80070570)", true},
        {"locked by another program", [](const std::string&) {}, "", OtherLock::kWhole,
         "Catalogue: not available: the catalogue file is locked by another program (code "
         "0x80070021)\n",
         false},
        // The first query's open cannot write the catalogue's own records; each later query
        // opens it again, and the detection runs once the lock is gone.
        {"write-locked at the open, then released", [](const std::string&) {}, "",
         OtherLock::kWriteUntilListed, "Installed catalogue programs: 0\n", false, "not available"},
        {"damage met by a query of the installed-programs check", DamageOnlyTheVersionRules, "",
         OtherLock::kNone,
         "Installed catalogue programs: not detected: the catalogue file is damaged (code "
         "0x80070570)",
         true},
        {"read-only file", [](const std::string&) {}, "readonly:Software.dat", OtherLock::kNone,
         "Catalogue: 6 categories\n", false},
        {"read-only data folder", [](const std::string&) {}, "nojournal:Software.dat",
         OtherLock::kNone, "Catalogue: 6 categories\n", false},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::ScopedMachine machine;
        kelvane_test::SuppressCipherLeaks(machine);
        KelvaneInstall install(machine, kelvane_test::ConsolePackage());
        ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
        WritePrivateProfileStringW(L"Catalogue", L"BusyWaitMs", L"300", kSettings);
        SetStoredDataVersion(1);
        const std::string catalogue = CataloguePath(machine);
        ASSERT_NO_FATAL_FAILURE(c.damage(catalogue));
        CatalogueConnection other(catalogue);
        if (c.lock == OtherLock::kWhole) {
            ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
        } else if (c.lock == OtherLock::kWriteUntilListed) {
            ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
        }
        ScopedEnv fault("VELMORA_STORAGE_FAULT", c.fault);
        kelvane_test::Process run = install.Start(L"");
        if (c.lock == OtherLock::kWriteUntilListed) {
            EXPECT_TRUE(install.WaitForOutput("Catalogue: ")) << install.Output();
            other.Exec("ROLLBACK");
        }
        ASSERT_EQ(run.Wait(), 0) << install.Output();
        const std::string output = install.Output();
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
        if (c.absent != nullptr) {
            EXPECT_EQ(output.find(c.absent), std::string::npos) << output;
        }
        EXPECT_EQ(StoredDataVersion() == 0, c.versionReset);
        if (c.lock == OtherLock::kWhole) {
            other.Exec("ROLLBACK");
        }
    }
}

}  // namespace

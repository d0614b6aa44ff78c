// Kelvane.exe meeting a catalogue it cannot fully use: the console package always ends and
// says why, a catalogue never built is told as such, the build mode mends whatever stands at
// the catalogue's name, and an update that fails leaves the catalogue as it was. Read-only
// and full-disk cases go through the storage layer's fault seam (VELMORA_STORAGE_FAULT),
// since the tests may run as a user whom file permissions do not stop.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "support/sample_catalogue.h"
#include "tests/support/kelvane_install.h"

namespace {

using kelvane_test::KelvaneInstall;
using kelvane_test::ReadFile;

constexpr wchar_t kSettings[] =
    L"C:\\users\\Public\\Documents\\Galdren Network\\Kelvane\\Profiles\\config.ini";

std::string CataloguePath(const platform::testing::ScopedMachine& machine) {
    return machine.DriveC() +
           "/users/Public/Documents/Galdren Network/Kelvane/Profiles/Data/Software.dat";
}

// The environment variable for the runs of one case.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (!value.empty()) {
            setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

// A keyed connection to the installed catalogue, as another program would hold it.
class CatalogueConnection {
  public:
    explicit CatalogueConnection(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        const std::string key = "{C4D19E27-5A3B-4e8d-9F06-71B2A8E3D45C}";
        sqlite3_key(db_, key.data(), static_cast<int>(key.size()));
    }
    ~CatalogueConnection() { sqlite3_close(db_); }
    CatalogueConnection(const CatalogueConnection&) = delete;
    CatalogueConnection& operator=(const CatalogueConnection&) = delete;

    int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    // The first column of the first row as a number; -1 when it cannot be read.
    long long Number(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        long long value = -1;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return value;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Overwrites `count` pages of 1024 bytes with zeros, from page `first` (0-based; negative
// counts from the end).
void ZeroPages(const std::string& path, long first, long count) {
    const auto size = static_cast<long>(std::filesystem::file_size(path));
    const long pageSize = 1024;
    const long pages = size / pageSize;
    const long from = first >= 0 ? first : pages + first;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(from * pageSize);
    const std::string zeros(static_cast<std::size_t>(count * pageSize), '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

int StoredDataVersion() {
    return static_cast<int>(GetPrivateProfileIntW(L"DBDataVersion", L"Version", -1, kSettings));
}

void SetStoredDataVersion(int version) {
    WritePrivateProfileStringW(L"DBDataVersion", L"Version", std::to_wstring(version).c_str(),
                               kSettings);
}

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
TEST(CatalogueDamageProcess, EveryQueryAnswersAndTheConsoleEndsSayingWhy) {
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

// A damaged file found at open is moved aside, so the next start finds no catalogue.
TEST(CatalogueDamageProcess, DamageFoundAtOpenIsKeptAside) {
    platform::testing::ScopedMachine machine;
    kelvane_test::SuppressCipherLeaks(machine);
    KelvaneInstall install(machine, kelvane_test::ConsolePackage());
    ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
    const std::string catalogue = CataloguePath(machine);
    ZeroPages(catalogue, 20, 4);
    const std::string damaged = ReadFile(catalogue);
    ASSERT_EQ(install.Run(L""), 0);
    EXPECT_EQ(ReadFile(catalogue + ".damaged"), damaged);
    ASSERT_EQ(install.Run(L""), 0);
    EXPECT_NE(install.Output().find("Catalogue: not available: the catalogue is not built"),
              std::string::npos)
        << install.Output();
}

// Replaces the catalogue with a file holding only its version table, saying `version`.
void OnlyVersionTable(const std::string& path, int version) {
    std::filesystem::remove(path);
    CatalogueConnection fresh(path);
    fresh.Exec(
        "CREATE TABLE db_version(db_index INT PRIMARY KEY, db_version INT, "
        "dbdata_version INT)");
    fresh.Exec(("INSERT INTO db_version VALUES (1, 0, " + std::to_string(version) + ")").c_str());
}

// A file that holds no catalogue table is "not built", as a missing one: the console hears it
// and the stored data version is reset, so the next update imports everything.
TEST(CatalogueDamageProcess, EmptyOrTablelessFileIsNotBuilt) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
        {"missing", [](const std::string& c) { std::filesystem::remove(c); }},
        {"0 bytes", [](const std::string& c) { std::ofstream(c, std::ios::trunc); }},
        {"no table",
         [](const std::string& c) {
             std::filesystem::remove(c);
             CatalogueConnection fresh(c);
             fresh.Exec("CREATE TABLE scratch(x INT)");
             fresh.Exec("DROP TABLE scratch");
         }},
        {"only a table of another program",
         [](const std::string& c) {
             std::filesystem::remove(c);
             CatalogueConnection fresh(c);
             fresh.Exec("CREATE TABLE scratch(x INT); INSERT INTO scratch VALUES (1)");
         }},
        {"only the version table", [](const std::string& c) { OnlyVersionTable(c, 3); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        platform::testing::ScopedMachine machine;
        kelvane_test::SuppressCipherLeaks(machine);
        KelvaneInstall install(machine, kelvane_test::ConsolePackage());
        ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
        SetStoredDataVersion(3);
        make(CataloguePath(machine));
        ASSERT_EQ(install.Run(L""), 0);
        EXPECT_NE(install.Output().find("Catalogue: not available: the catalogue is not built "
                                        "(code 0x80070490)"),
                  std::string::npos)
            << install.Output();
        EXPECT_EQ(StoredDataVersion(), 0);
    }
}

// Leaves beside the catalogue the journal of a transaction cut short by a crash: opening the
// file replays it.
void LeaveHotJournal(const std::string& path) {
    const std::string journal = path + "-journal";
    {
        CatalogueConnection db(path);
        db.Exec("PRAGMA cache_size = 2");
        db.Exec("BEGIN");
        db.Exec("UPDATE software SET software_summary = hex(randomblob(600))");
        db.Exec("DELETE FROM software_versions");
        std::filesystem::copy_file(journal, path + ".cut");
        db.Exec("ROLLBACK");
    }
    std::filesystem::rename(path + ".cut", journal);
}

struct BuildCase {
    const char* name;
    std::function<void(const std::string& catalogue)> make;
    bool holdLock;
    int exitCode;
    bool keptAsDamaged;  // what stood there is Software.dat.damaged afterwards
};

// The build mode mends whatever stands at the catalogue's name, whatever its version says.
TEST(CatalogueDamageProcess, BuildModeMendsWhateverStandsThere) {
    const std::vector<BuildCase> cases = {
        {"damage in inner pages", [](const std::string& c) { ZeroPages(c, 20, 4); }, false, 0,
         true},
        {"a folder in its place",
         [](const std::string& c) {
             std::filesystem::remove(c);
             std::filesystem::create_directories(c + "/inner");
         },
         false, 0, true},
        {"a pipe in its place",
         [](const std::string& c) {
             std::filesystem::remove(c);
             ASSERT_EQ(mkfifo(c.c_str(), 0600), 0);
         },
         false, 0, true},
        {"a hot journal beside a missing catalogue",
         [](const std::string& c) {
             LeaveHotJournal(c);
             std::filesystem::remove(c);
         },
         false, 0, false},
        {"a hot journal beside a folder in its place",
         [](const std::string& c) {
             LeaveHotJournal(c);
             std::filesystem::remove(c);
             std::filesystem::create_directories(c);
         },
         false, 0, true},
        {"only the version table, saying the same version",
         [](const std::string& c) { OnlyVersionTable(c, 1); }, false, 0, false},
        {"locked by another program", [](const std::string&) {}, true, 1, false},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::ScopedMachine machine;
        kelvane_test::SuppressCipherLeaks(machine);
        KelvaneInstall install(machine, kelvane_test::ConsolePackage());
        ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
        WritePrivateProfileStringW(L"Catalogue", L"BusyWaitMs", L"300", kSettings);
        const std::string catalogue = CataloguePath(machine);
        c.make(catalogue);
        std::optional<CatalogueConnection> other;
        if (c.holdLock) {
            other.emplace(catalogue);
            ASSERT_EQ(other->Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
        }
        EXPECT_EQ(install.Run(L"-starttype:InitDB -filepath:C:\\catalogue.zip -dbversion:1"),
                  c.exitCode);
        other.reset();
        EXPECT_EQ(std::filesystem::exists(catalogue + ".damaged"), c.keptAsDamaged);
        if (c.exitCode == 0) {
            EXPECT_TRUE(std::filesystem::is_regular_file(catalogue));
            ASSERT_EQ(install.Run(L""), 0);
            EXPECT_NE(install.Output().find("Catalogue: 6 categories\n"), std::string::npos)
                << install.Output();
        }
    }
}

// `count` new programs (ids from 5001) in the incremental export form.
std::string ManyPrograms(int count) {
    std::string rows;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(5001 + i);
        rows += std::to_string(i + 1) + "\t" + id + "\tProgram " + id +
                "\t1033\t0\t1\tMaker\t0\treguninst\tHKLM\\SOFTWARE\\Program " + id +
                "\tDisplayVersion\t\t\t\t\tA program of many\tHelp\t\t"
                "http://catalogue.example.invalid/icons/" +
                id + ".png\t\t1\t1$$$";
    }
    return rows;
}

std::string RandomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(11);
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

struct UpdateCase {
    const char* name;
    std::string content;
    std::string fault;
    std::string event;  // the update's end event: code, value, file name, rows
    long long added;    // programs the catalogue gained
};

// An update applies whole or not at all, and its end event says which and why.
TEST(CatalogueDamageProcess, UpdateAppliesWholeOrNotAtAll) {
    const char kUpdatePackage[] = R"(
local softmgr = ZUGetObject("Velmora.ZuSoftwareMgr")
softmgr:AttachDBUpdateCallBack("DBUpdateEndCallback", function(first, value, name, rows)
  out(string.format("end: 0x%08X %d %s %d", first % 4294967296, value, name, rows))
  ZUQuit(0)
end)
softmgr:UpdateDB("C:\\insert_software.txt", 7)
)";
    const std::string many = ManyPrograms(1500);
    const std::vector<UpdateCase> cases = {
        {"written whole", many, "", "end: 0x00000000 7 insert_software.txt 1500", 1500},
        {"random bytes", RandomBytes(64 * 1024), "", "end: 0x8007000B 7 insert_software.txt 0", 0},
        {"disk full in the middle", many, "full:Software.dat:200000",
         "end: 0x80070070 7 insert_software.txt 0", 0},
        {"write error in the middle", many, "ioerr:Software.dat:200000",
         "end: 0x8007001D 7 insert_software.txt 0", 0},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::ScopedMachine machine;
        kelvane_test::SuppressCipherLeaks(machine);
        KelvaneInstall console(machine, kelvane_test::ConsolePackage());
        ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(console));
        // One normal run first: the program's own schema check has written what it writes.
        ASSERT_EQ(console.Run(L""), 0);
        const std::string catalogue = CataloguePath(machine);
        long long before = 0;
        {
            CatalogueConnection db(catalogue);
            before = db.Number("SELECT count(*) FROM software");
        }
        ASSERT_GT(before, 0);
        std::ofstream(machine.DriveC() + "/insert_software.txt", std::ios::binary) << c.content;
        KelvaneInstall install(machine, kelvane_test::Package(kUpdatePackage));
        {
            ScopedEnv fault("VELMORA_STORAGE_FAULT", c.fault);
            ASSERT_EQ(install.Run(L""), 0) << install.Output();
        }
        EXPECT_NE(install.Output().find(c.event + "\n"), std::string::npos) << install.Output();
        CatalogueConnection db(catalogue);
        EXPECT_EQ(db.Number("SELECT count(*) FROM software"), before + c.added);
    }
}

// A search text reaches the statement whole: a zero inside does not cut it short.
TEST(CatalogueDamageProcess, SearchTextKeepsItsEmbeddedZero) {
    const char kSearchPackage[] = R"(
local softmgr = ZUGetObject("Velmora.ZuSoftwareMgr")
local texts = {"Browser", "Browser\0zzz"}
local left = #texts
for index, text in ipairs(texts) do
  softmgr:SearchSoftware(text, 1, function(_, cookie, count)
    out(string.format("search %d: %d", cookie, count))
    left = left - 1
    if left == 0 then ZUQuit(0) end
  end, index)
end
)";
    platform::testing::ScopedMachine machine;
    kelvane_test::SuppressCipherLeaks(machine);
    KelvaneInstall install(machine, kelvane_test::Package(kSearchPackage));
    ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
    ASSERT_EQ(install.Run(L""), 0) << install.Output();
    const std::string output = install.Output();
    EXPECT_EQ(output.find("search 1: 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("search 2: 0\n"), std::string::npos) << output;
}

}  // namespace

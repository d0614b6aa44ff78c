// Kelvane.exe meeting a catalogue it cannot fully use: a catalogue never built is told as such,
// the build mode mends whatever stands at the catalogue's name, and an update that fails leaves
// the catalogue as it was (the console's answer to every query: catalogue_query_process_test).
// Full-disk cases go through the storage layer's fault seam (VELMORA_STORAGE_FAULT).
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
#include "support/catalogue_damage.h"
#include "support/sample_catalogue.h"
#include "tests/support/kelvane_install.h"

namespace {

using kelvane_test::CatalogueConnection;
using kelvane_test::CataloguePath;
using kelvane_test::KelvaneInstall;
using kelvane_test::kSettings;
using kelvane_test::ReadFile;
using kelvane_test::ScopedEnv;
using kelvane_test::SetStoredDataVersion;
using kelvane_test::StoredDataVersion;
using kelvane_test::ZeroPages;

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
    int buildExit;      // of the build mode from a zip of the file; -1: not tried there
};

// An update applies whole or not at all, and its end event says which and why: the same file
// as an update from Lua and as the file of a build.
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
    const std::size_t middle = many.find("$$$", many.size() / 2);
    std::string garbage = many;
    garbage.insert(middle + 3, "\nno fields at all$$$");
    const std::vector<UpdateCase> cases = {
        {"written whole", many, "", "end: 0x00000000 7 insert_software.txt 1500", 1500, 0},
        {"blanks after the last record", many + "\r\n\r\n \t", "",
         "end: 0x00000000 7 insert_software.txt 1500", 1500, 0},
        {"empty", "", "", "end: 0x00000000 7 insert_software.txt 0", 0, 0},
        {"cut inside its first record", many.substr(0, 40), "",
         "end: 0x8007000B 7 insert_software.txt 0", 0, 1},
        {"cut in the middle", many.substr(0, middle - 30), "",
         "end: 0x80070026 7 insert_software.txt 0", 0, 1},
        {"cut inside the last end mark", many.substr(0, many.size() - 1), "",
         "end: 0x80070026 7 insert_software.txt 0", 0, 1},
        {"a garbage record in the middle", garbage, "", "end: 0x8007000D 7 insert_software.txt 0",
         0, 1},
        {"random bytes", RandomBytes(64 * 1024), "", "end: 0x8007000B 7 insert_software.txt 0", 0,
         1},
        {"disk full in the middle", many, "full:Software.dat:200000",
         "end: 0x80070070 7 insert_software.txt 0", 0, -1},
        {"write error in the middle", many, "ioerr:Software.dat:200000",
         "end: 0x8007001D 7 insert_software.txt 0", 0, -1},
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
        {
            CatalogueConnection db(catalogue);
            EXPECT_EQ(db.Number("SELECT count(*) FROM software"), before + c.added);
        }
        if (c.buildExit < 0) {
            continue;
        }
        // The build mode, from a zip of the same file: a failed build keeps the catalogue and
        // its data version as they were.
        SCOPED_TRACE("build mode");
        CatalogueConnection(catalogue).Exec("DELETE FROM software WHERE software_id > 5000");
        ASSERT_TRUE(
            storage::testing::WriteZip(L"C:\\update.zip", {{"insert_software.txt", c.content}}));
        EXPECT_EQ(install.Run(L"-starttype:InitDB -filepath:C:\\update.zip -dbversion:2"),
                  c.buildExit);
        CatalogueConnection db(catalogue);
        EXPECT_EQ(db.Number("SELECT dbdata_version FROM db_version"), c.buildExit == 0 ? 2 : 1);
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

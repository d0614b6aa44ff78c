// Kelvane.exe meeting a catalogue it cannot fully use: a catalogue never built is told as such,
// the build mode mends whatever stands at the catalogue's name (an update that fails:
// catalogue_update_process_test; the console's answer to every query:
// catalogue_query_process_test).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// A damaged file found at open is told as damaged and stays where it is (it is kept aside only
// when found so again, unchanged, a while later); the build mode keeps it aside and builds anew.
TEST(CatalogueDamageProcess, DamageFoundAtOpenIsToldAndLeftInPlace) {
    platform::testing::ScopedMachine machine;
    kelvane_test::SuppressCipherLeaks(machine);
    KelvaneInstall install(machine, kelvane_test::ConsolePackage());
    ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
    const std::string catalogue = CataloguePath(machine);
    ZeroPages(catalogue, 20, 4);
    std::filesystem::last_write_time(
        catalogue, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const std::string damaged = ReadFile(catalogue);
    for (int start = 0; start < 2; ++start) {
        ASSERT_EQ(install.Run(L""), 0);
        EXPECT_NE(install.Output().find("Catalogue: not available: the catalogue file is damaged"),
                  std::string::npos)
            << install.Output();
        EXPECT_EQ(ReadFile(catalogue), damaged);
        EXPECT_FALSE(std::filesystem::exists(catalogue + ".damaged"));
    }
    ASSERT_EQ(install.Run(L"-starttype:InitDB -filepath:C:\\catalogue.zip -dbversion:1"), 0);
    EXPECT_EQ(ReadFile(catalogue + ".damaged"), damaged);
    ASSERT_EQ(install.Run(L""), 0);
    EXPECT_NE(install.Output().find("Catalogue: 6 categories\n"), std::string::npos)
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

// The category table made anew as `create` says, with the columns `kept` of its rows copied.
std::string RemakeCategories(const std::string& create, const std::string& kept) {
    return "ALTER TABLE softall_category RENAME TO old_category;" + create +
           ";INSERT INTO softall_category(" + kept + ") SELECT " + kept +
           " FROM old_category;DROP TABLE old_category;";
}

// A catalogue the program has used whose table is then of another shape, through the console
// run (its Lua queries) and then the build mode: a table whose columns store as defined is read as
// it stands; one the open must make anew without its rows leaves the catalogue not built (told, its
// stored version cleared), and the build mode builds it again at the same version.
TEST(CatalogueDamageProcess, TableOfAnotherShapeIsReadOrRebuilt) {
    const std::string columns =
        "softall_category_id,softall_category_name,softall_category_parent,"
        "softall_category_order";
    struct Shape {
        const char* name;
        std::string sql;
        bool kept;
    };
    const std::vector<Shape> shapes = {
        {"types spelled otherwise",
         RemakeCategories("CREATE TABLE softall_category(softall_category_id integer PRIMARY KEY,"
                          "softall_category_name nvarchar(80),softall_category_parent Int,"
                          "softall_category_order INTEGER,softall_software_num int)",
                          columns + ",softall_software_num"),
         true},
        {"an extra column", "ALTER TABLE softall_category ADD note TEXT", true},
        {"a missing column",
         RemakeCategories("CREATE TABLE softall_category(softall_category_id INT PRIMARY KEY,"
                          "softall_category_name NVARCHAR,softall_category_parent INT,"
                          "softall_category_order INT)",
                          columns),
         false},
        {"another table's schema",
         "DROP TABLE softall_category;CREATE TABLE softall_category(db_index INT PRIMARY KEY,"
         "db_version INT,dbdata_version INT);INSERT INTO softall_category VALUES(1,0,1)",
         false},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        platform::testing::ScopedMachine machine;
        kelvane_test::SuppressCipherLeaks(machine);
        KelvaneInstall install(machine, kelvane_test::ConsolePackage());
        ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
        // A catalogue the program has used: its tables' versions are stored.
        ASSERT_EQ(install.Run(L""), 0);
        SetStoredDataVersion(1);
        {
            CatalogueConnection db(CataloguePath(machine));
            ASSERT_EQ(db.Exec(shape.sql.c_str()), SQLITE_OK);
        }
        ASSERT_EQ(install.Run(L""), 0);
        const std::string console = install.Output();
        if (shape.kept) {
            EXPECT_NE(console.find("Catalogue: 6 categories\n"), std::string::npos) << console;
            EXPECT_EQ(StoredDataVersion(), 1);
            continue;
        }
        EXPECT_NE(console.find("Catalogue: not available: the catalogue is not built "
                               "(code 0x80070490)"),
                  std::string::npos)
            << console;
        EXPECT_EQ(StoredDataVersion(), 0);
        EXPECT_EQ(install.Run(L"-starttype:InitDB -filepath:C:\\catalogue.zip -dbversion:1"), 0);
        ASSERT_EQ(install.Run(L""), 0);
        const std::string rebuilt = install.Output();
        EXPECT_NE(rebuilt.rfind("Catalogue: 6 categories\n"), std::string::npos) << rebuilt;
    }
}

}  // namespace

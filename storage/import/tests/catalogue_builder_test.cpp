#include "storage/import/catalogue_builder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "complete_files.h"
#include "platform/machine.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "storage/catalogue_database.h"
#include "storage/database.h"
#include "storage/fault_vfs.h"
#include "storage/record_set.h"
#include "storage/sqlite_text.h"
#include "zip_writer.h"

using storage::testing::ZipEntries;

namespace {

const std::string kKey = "{C4D19E27-5A3B-4e8d-9F06-71B2A8E3D45C}";

// Software rows in the build layout: row number, the 16 columns, ratings, logo, priority, flag.
std::string SoftwareRow(int id, const std::string& name, const std::string& flag = "1") {
    return "1\t" + std::to_string(id) + "\t" + name +
           "\t1033\t0\t1\tpanel\t0\treg\tpath\tkey\t\t\t\t\tsummary\thelp\turl" +
           std::to_string(id) + "\t50\t" + flag + "$$$\n";
}

class BuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dataDir_ = platform::FromHostPath(machine_.DriveC() + "/ProgramData/Velmora/Data");
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, dataDir_.c_str(), nullptr), ERROR_SUCCESS);
        zipDir_ = platform::FromHostPath(machine_.DriveC() + "/incoming");
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, zipDir_.c_str(), nullptr), ERROR_SUCCESS);
        catalogue_ = dataDir_ + L"\\Software.dat";
    }

    // Builds from a zip of `entries`; returns the exit code of the build.
    int Build(const ZipEntries& entries, int version) {
        const std::wstring zip = zipDir_ + L"\\catalogue" + std::to_wstring(++zips_) + L".zip";
        EXPECT_TRUE(storage::testing::WriteZip(zip, entries));
        return storage::RunCatalogueBuild(dataDir_, kKey, zip, version, message_);
    }

    // First column of every row of `sql` on the keyed catalogue, as text.
    std::vector<std::string> Query(const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(storage::OpenDatabaseFile(catalogue_.c_str(), &db), SQLITE_OK);
        sqlite3_key(db, kKey.data(), static_cast<int>(kKey.size()));
        std::vector<std::string> rows;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                // Text keeps its stored terminator out of the comparison, as the readers do.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                rows.emplace_back(text != nullptr ? text : "<null>");
            }
        } else {
            rows.push_back("<error>");
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }

    platform::testing::ScopedMachine machine_;
    std::wstring dataDir_;
    std::wstring zipDir_;
    std::wstring catalogue_;
    std::wstring message_;
    int zips_ = 0;
};

std::string ReadSample(const std::string& name) {
    std::ifstream in(std::string(VELMORA_SAMPLES_DIR) + "/catalogue/build/" + name,
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(BuilderTest, BuildsTheSampleCatalogue) {
    ZipEntries entries;
    for (const char* name : storage::testing::kCompleteCatalogueFiles) {
        entries.emplace_back(name, ReadSample(name));
        ASSERT_FALSE(entries.back().second.empty()) << name;
    }
    ASSERT_EQ(Build(entries, 3), 0) << platform::WideToUtf8(message_);
    EXPECT_EQ(platform::WideToUtf8(message_),
              "Catalogue built: 6 categories, 33 programs, 52 versions (data version 3).");

    EXPECT_EQ(Query("select count(*) from software_expression")[0], "33");
    EXPECT_EQ(Query("select count(*) from softver_expression")[0], "52");
    EXPECT_EQ(Query("select count(*) from mustinstall_category_software")[0], "8");
    // Apostrophes and text beyond ASCII are stored as they stand.
    EXPECT_EQ(Query("select software_name from software where software_id = 205")[0],
              "Miller's Ledger");
    EXPECT_EQ(Query("select software_summary from software where software_id = 206")[0],
              "离线词典 (offline dictionary)");
    // Scores: from the complete file's counts (401: 410/40/12 -> 9.3), and for the first ten
    // programs from the ratings file that follows it (101: 121/30/8 -> 8.5).
    EXPECT_EQ(Query("select software_score from software where software_id = 401")[0], "9.3");
    EXPECT_EQ(Query("select software_praise || '/' || software_score from software where "
                    "software_id = 101")[0],
              "121/8.5");
    EXPECT_EQ(Query("select softver_filesize from software_versions where softver_id = 1011")[0],
              "14680064");
    EXPECT_EQ(Query("select typeof(softver_filesize) from software_versions limit 1")[0],
              "integer");
    EXPECT_EQ(Query("select softall_software_num from softall_category where "
                    "softall_category_id = 3")[0],
              "6");

    // The unpacked files and the work folder are gone; a first build has no old file to copy.
    std::string folder;
    ASSERT_TRUE(platform::ToHostPath(zipDir_.c_str(), folder));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_FALSE(entry.is_directory()) << entry.path();
    }
    EXPECT_EQ(GetFileAttributesW((catalogue_ + L"_bak").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((catalogue_ + L"_new").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The sample catalogue as other zip tools pack it builds the same: with zip64 sizes in the
// central directory (as "zip -fz" writes), and a file packed with a method that cannot be
// unpacked fails the build with that reason.
TEST_F(BuilderTest, BuildsTheSampleCatalogueAsZipToolsPackIt) {
    std::string incoming;
    ASSERT_TRUE(platform::ToHostPath(zipDir_.c_str(), incoming));
    const std::string samples = std::string(VELMORA_SAMPLES_DIR) + "/catalogue/build";
    struct Case {
        const char* what;
        const char* options;
        const char* message;  // the start of the build's message
    };
    for (const Case& c :
         {Case{"zip64 directory", "-fz", "Catalogue built: 6 categories"},
          Case{"zip64 directory, stored", "-fz -0", "Catalogue built: 6 categories"},
          Case{"bzip2", "-Z bzip2", nullptr}}) {
        SCOPED_TRACE(c.what);
        const std::string zip = incoming + "/tool" + std::to_string(++zips_) + ".zip";
        ASSERT_EQ(
            std::system(("cd '" + samples + "' && zip -q -X " + c.options + " '" + zip + "' *.txt")
                            .c_str()),
            0);
        const int code = storage::RunCatalogueBuild(dataDir_, kKey, platform::FromHostPath(zip),
                                                    zips_ + 10, message_);
        const std::string message = platform::WideToUtf8(message_);
        if (c.message != nullptr) {
            EXPECT_EQ(code, 0) << message;
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_EQ(Query("select count(*) from software_expression")[0], "33");
        } else {
            EXPECT_NE(code, 0);
            EXPECT_NE(message.find("the method is not supported"), std::string::npos) << message;
        }
    }
}

TEST_F(BuilderTest, RecordsOfEachLayout) {
    const ZipEntries entries = {
        {"insert_software.txt",
         // Blanks between records and after the last one are no record.
         SoftwareRow(1, "Plain") + "\r\n$$$\n" + SoftwareRow(2, "It's quoted") +
             SoftwareRow(3, "Withdrawn", "0") + "\r\n \t\n"},
        {"insert_all_softall_category.txt",
         // Six fields: the count is 0. Seven: the seventh is the count. Flag 0: left out.
         "1\t10\tSix\t0\t1\t1$$$\n1\t11\tSeven\t0\t2\t1\t42$$$\n1\t12\tGone\t0\t3\t0\t5$$$\n"},
        // A line end before the "$$$" is no part of the last field.
        {"insert_mustinstall.txt", "1\t1\t1\t2\t3\t1\r\n$$$\n"},
        {"insert_software_version_expression.txt",
         "1\t7\t70\tfile\tp\tk\te\tf\tv\t>=\t1.0\t1\t4\t1$$$\n"},
        {"update_frequecny_software.txt", "1\t1\t10\t0\t0\t0.0\t\t\tx$$$\n"},
    };
    ASSERT_EQ(Build(entries, 1), 0) << platform::WideToUtf8(message_);
    EXPECT_EQ(Query("select software_id from software order by 1"),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Query("select software_name from software where software_id = 2")[0], "It's quoted");
    // Text is stored with its terminator, so it is read on its own, not concatenated.
    EXPECT_EQ(Query("select software_logourl from software where software_id = 1")[0], "url1");
    EXPECT_EQ(Query("select software_priority from software where software_id = 1")[0], "50");
    EXPECT_EQ(Query("select softall_category_id || ':' || softall_software_num from "
                    "softall_category order by 1"),
              (std::vector<std::string>{"10:0", "11:42"}));
    EXPECT_EQ(Query("select softcateg_id from mustinstall_category_software"),
              (std::vector<std::string>{"1"}));
    // The version-rule file has the version id second and the rule's own flag last.
    EXPECT_EQ(Query("select softverexp_softverid || ',' || softverexp_flag from "
                    "softver_expression")[0],
              "70,4");
    // p = 10, m = 0, c = 0: x = (50 / 11 + 5) * 10 = 95.45, score 9.5; a program without
    // ratings keeps score 0.
    EXPECT_EQ(Query("select software_score || ',' || software_praise from software where "
                    "software_id = 1")[0],
              "9.5,10");
    EXPECT_EQ(Query("select software_score from software where software_id = 2")[0], "0.0");
}

// A file cut short or holding a record that cannot be read fails the build: nothing of the
// build is kept, and the message names the file and why.
TEST_F(BuilderTest, UnreadableRecordOrFileCutShortFailsTheBuild) {
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        const char* why;
    };
    const std::string two = SoftwareRow(2, "Two") + SoftwareRow(3, "Three");
    const std::vector<Case> cases = {
        {"an empty number", "insert_software.txt",
         two + "1\t4\tEmpty language\t\t0\t1\tp\t0\t\t\t\t\t\t\t\t\t\tu\t1\t1$$$\n",
         "its record 3 cannot be read"},
        {"the last record without its end", "insert_software.txt",
         two + "1\t5\tUnclosed\t1033\t0\t1\tp\t0\t\t\t\t\t\t\t\t\t\tu\t1\t1",
         "the file is cut short"},
        {"a short record of a category", "insert_all_softall_category.txt",
         "1\t10\tSix\t0\t1\t1$$$\n1\t11\tShort\t0$$$\n", "its record 2 cannot be read"},
        {"a short must-install record", "insert_mustinstall.txt", "1\t2\t1\t2$$$\n",
         "its record 1 cannot be read"},
        {"a rating without a count", "update_frequecny_software.txt",
         "1\t1\t10\t0\t0\t0.0$$$\n1\t2\t\t1\t1\t0$$$\n", "its record 2 cannot be read"},
        {"no record end at all", "insert_software_version_expression.txt", "garbage",
         "the file is cut short"},
        {"text in a number field", "insert_mustinstall.txt", "1\t1\tabc\t1\t101\t1$$$\n",
         "its record 1 cannot be read"},
        {"a number with text after it", "insert_mustinstall.txt", "1\t1\t1\t101x\t1\t1$$$\n",
         "its record 1 cannot be read"},
        {"a number too large for its column", "insert_mustinstall.txt",
         "1\t99999999999\t1\t101\t1\t1$$$\n", "its record 1 cannot be read"},
        {"a NUL inside a number", "insert_mustinstall.txt",
         std::string("1\t9\0"
                     "12\t1\t101\t1\t1$$$\n",
                     19),
         "its record 1 cannot be read"},
        {"a NUL inside a text field", "insert_all_softall_category.txt",
         std::string("1\t10\tSi\0x\t0\t1\t1$$$\n", 19), "its record 1 cannot be read"},
        {"a flag holding text", "insert_mustinstall.txt", "1\t1\t1\t101\t1\tyes$$$\n",
         "its record 1 cannot be read"},
        {"a field after the flag", "insert_mustinstall.txt", "1\t1\t1\t101\t1\t1\tEXTRA$$$\n",
         "its record 1 cannot be read"},
        {"a field after a category's count", "insert_all_softall_category.txt",
         "1\t10\tSix\t0\t1\t1\t6\t7$$$\n", "its record 1 cannot be read"},
        {"text in a category's count", "insert_all_softall_category.txt",
         "1\t10\tSix\t0\t1\t1\tsix$$$\n", "its record 1 cannot be read"},
        {"text in a rating count", "update_frequecny_software.txt", "1\t1\t10\tmany\t0\t0.0$$$\n",
         "its record 1 cannot be read"},
        {"version records under a must-install name", "insert_mustinstall.txt",
         "1\t1011\t101\tAmbervale Browser 3.1.0\tRelease 3.1.0\t0\t3.1.0\t0\t1\t255\tcid\t14\t27"
         "\turl\t2026-10-04\tsetup.exe\tsetup.exe /S\t1$$$\n",
         "its record 1 cannot be read"},
    };
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(1, "One")}}, 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One entry per name: an archive naming a file twice is refused before any import.
        ZipEntries entries = {{c.file, c.content}};
        if (std::string(c.file) != "insert_software.txt") {
            entries.insert(entries.begin(), {"insert_software.txt", two});
        }
        EXPECT_EQ(Build(entries, 2), 1);
        const std::string message = platform::WideToUtf8(message_);
        EXPECT_NE(message.find(std::string("cannot import ") + c.file + ": " + c.why),
                  std::string::npos)
            << message;
        EXPECT_EQ(Query("select software_id from software order by 1"),
                  (std::vector<std::string>{"1"}));
        EXPECT_EQ(Query("select dbdata_version from db_version")[0], "1");
    }
}

TEST_F(BuilderTest, ScoreRounding) {
    struct Case {
        int praise, medium, criticize;
        double score;
    };
    for (const Case& c :
         {Case{0, 0, 0, 5.0}, Case{1, 0, 0, 7.5}, Case{0, 0, 1, 2.5}, Case{3, 0, 1, 7.0},
          Case{1, 1, 0, 6.7}, Case{10, 0, 0, 9.5},
          // A sum that is not positive gives no score (and no NaN).
          Case{-1, 0, 0, 0.0}, Case{0, -5, 1, 0.0}, Case{INT_MIN, INT_MIN, INT_MIN, 0.0}}) {
        EXPECT_NEAR(storage::CatalogueScore(c.praise, c.medium, c.criticize), c.score, 1e-9)
            << c.praise << "/" << c.medium << "/" << c.criticize;
    }
}

TEST_F(BuilderTest, VersionDecidesWhetherToImport) {
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(1, "One")}}, 5), 0);
    // Not older: nothing is imported, and that is no failure.
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(2, "Two")}}, 5), 0);
    EXPECT_NE(message_.find(L"not older"), std::wstring::npos);
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(3, "Three")}}, 4), 0);
    EXPECT_EQ(Query("select software_id from software order by 1"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(Query("select dbdata_version from db_version")[0], "5");
    // Newer: imported, and the stored version follows.
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(4, "Four")}}, 6), 0);
    EXPECT_EQ(Query("select software_id from software order by 1"),
              (std::vector<std::string>{"1", "4"}));
    EXPECT_EQ(Query("select dbdata_version from db_version")[0], "6");
}

TEST_F(BuilderTest, FailedBuildKeepsThePreviousCatalogue) {
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(1, "One")}}, 1), 0);

    // A versions table from another program lacks the columns: the catalogue is of another
    // shape, so it is built anew from nothing rather than filled as it stands.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(storage::OpenDatabaseFile(catalogue_.c_str(), &db), SQLITE_OK);
        sqlite3_key(db, kKey.data(), static_cast<int>(kKey.size()));
        ASSERT_EQ(
            sqlite3_exec(
                db, "drop table software_versions; create table software_versions(softver_id INT)",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_EQ(Build({{"insert_software.txt", SoftwareRow(2, "Two")},
                     {"insert_software_version.txt",
                      "1\t1\t1\tn\ti\tr\tv\t0\t0\t0\tc\t1\t1\tu\tt\tn\ts\t1$$$\n"}},
                    2),
              0)
        << platform::WideToUtf8(message_);
    EXPECT_EQ(Query("select software_id from software order by 1"),
              (std::vector<std::string>{"2"}));
    EXPECT_EQ(Query("select softver_id from software_versions"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(Query("select dbdata_version from db_version")[0], "2");

    // A file that is no zip: the version is not moved on either.
    const std::wstring notZip = zipDir_ + L"\\broken.zip";
    {
        std::string host;
        ASSERT_TRUE(platform::ToHostPath(notZip.c_str(), host));
        std::ofstream(host) << "not a zip";
    }
    EXPECT_EQ(storage::RunCatalogueBuild(dataDir_, kKey, notZip, 3, message_), 1);
    EXPECT_EQ(Query("select dbdata_version from db_version")[0], "2");
}

// Tables whose columns all store as defined but that cannot take the build's writes as the
// program makes them: the build starts from nothing and copies none of them.
TEST_F(BuilderTest, TablesThatCannotTakeTheWritesAreBuiltAnew) {
    const char* const changes[] = {
        // no primary key
        "create table kept as select * from software; drop table software;"
        "create table software as select * from kept; drop table kept",
        // a view at the table's name
        "create table kept as select * from software; drop table software;"
        "create view software as select * from kept",
        // an extra column NOT NULL without a default
        "create table kept as select * from software; drop table software;"
        "{software} ; insert into software select *, '' from kept; drop table kept",
    };
    int version = 0;
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(1, "One")}}, ++version), 0)
            << platform::WideToUtf8(message_);
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(storage::OpenDatabaseFile(catalogue_.c_str(), &db), SQLITE_OK);
            sqlite3_key(db, kKey.data(), static_cast<int>(kKey.size()));
            sqlite3_stmt* read = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, "select sql from sqlite_master where name='software'",
                                         -1, &read, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
            std::string create = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
            sqlite3_finalize(read);
            create.insert(create.rfind(')'), ", note TEXT NOT NULL");
            std::string sql = change;
            const std::size_t at = sql.find("{software}");
            if (at != std::string::npos) {
                sql.replace(at, 10, create);
            }
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        EXPECT_EQ(Build({{"insert_software.txt", SoftwareRow(2, "Two")}}, ++version), 0)
            << platform::WideToUtf8(message_);
        EXPECT_EQ(Query("select software_id from software order by 1"),
                  (std::vector<std::string>{"2"}));
        EXPECT_EQ(Query("select dbdata_version from db_version")[0], std::to_string(version));
    }
}

std::string HostBytes(const std::wstring& path) {
    std::string host;
    EXPECT_TRUE(platform::ToHostPath(path.c_str(), host));
    std::ifstream in(host, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return in ? bytes.str() : "<missing>";
}

TEST_F(BuilderTest, DamagedZipsFailAndLeaveTheOldFileAsItWas) {
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(1, "One")}}, 1), 0);
    const std::string old = HostBytes(catalogue_);

    const std::wstring zip = zipDir_ + L"\\catalogue.zip";
    ASSERT_TRUE(storage::testing::WriteZip(
        zip, {{"insert_software.txt", SoftwareRow(2, "Two") + SoftwareRow(3, "Three")}}, true));
    const std::string good = HostBytes(zip);
    std::string badCrc = good;
    badCrc[badCrc.find("Three")] = 't';
    ASSERT_TRUE(storage::testing::WriteZip(zip, {{"readme.md", "no catalogue here"}}));
    const std::string noCatalogue = HostBytes(zip);
    ASSERT_TRUE(storage::testing::WriteZip(zip, {{".../.../Software.dat", "overwritten"}}));
    const std::string hostile = HostBytes(zip);
    const std::string empty = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    // Each entry within the cap of 100 below, the two together beyond it.
    ASSERT_TRUE(
        storage::testing::WriteZip(zip, {{"insert_software.txt", std::string(60, ' ')},
                                         {"insert_all_software.txt", std::string(60, ' ')}}));
    const std::string largeInAll = HostBytes(zip);

    storage::CatalogueBuildOptions smallEntries;
    smallEntries.maxEntryBytes = 100;
    storage::CatalogueBuildOptions smallRecords;
    smallRecords.maxRecordBytes = 50;
    struct Case {
        const char* what;
        std::string bytes;
        storage::CatalogueBuildOptions options;
    };
    const Case cases[] = {
        {"last 10 bytes missing", good.substr(0, good.size() - 10), {}},
        {"bad CRC", badCrc, {}},
        {"empty zip", empty, {}},
        {"no catalogue file", noCatalogue, {}},
        {"name leaving the folder", hostile, {}},
        {"entry above the cap", good, smallEntries},
        {"entries above the cap in all", largeInAll, smallEntries},
        {"record above the cap", good, smallRecords},
    };
    std::string host;
    ASSERT_TRUE(platform::ToHostPath(zip.c_str(), host));
    for (const Case& c : cases) {
        std::ofstream(host, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(storage::RunCatalogueBuild(dataDir_, kKey, zip, 2, message_, c.options), 1)
            << c.what;
        EXPECT_NE(message_.find(L"the previous catalogue is kept unchanged"), std::wstring::npos)
            << c.what << ": " << platform::WideToUtf8(message_);
        EXPECT_TRUE(HostBytes(catalogue_) == old) << c.what;
        EXPECT_EQ(GetFileAttributesW((catalogue_ + L"_new").c_str()), INVALID_FILE_ATTRIBUTES);
    }
    // Nothing of the failed builds stayed beside the zip.
    std::string folder;
    ASSERT_TRUE(platform::ToHostPath(zipDir_.c_str(), folder));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_FALSE(entry.is_directory()) << entry.path();
    }

    // The failures stamped no version: the intact zip builds, and the old file is the copy.
    std::ofstream(host, std::ios::binary | std::ios::trunc) << good;
    ASSERT_EQ(storage::RunCatalogueBuild(dataDir_, kKey, zip, 2, message_), 0)
        << platform::WideToUtf8(message_);
    EXPECT_EQ(Query("select software_id from software order by 1"),
              (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(HostBytes(catalogue_ + L"_bak") == old);
}

// The new file's flush or its move over the old one fails: the build says so, the old
// catalogue stays as it was and no new file is left behind; the next build goes through.
TEST_F(BuilderTest, FailedFlushOrRenameKeepsTheOldCatalogue) {
    using platform::testing::FileOperation;
    using platform::testing::ScopedFileFaults;
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(1, "One")}}, 1), 0);
    const std::string old = HostBytes(catalogue_);
    const struct {
        FileOperation operation;
        DWORD error;
    } cases[] = {
        {FileOperation::Flush, ERROR_ACCESS_DENIED},
        {FileOperation::Move, ERROR_DISK_FULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        {
            ScopedFileFaults faults(dataDir_, c.operation, 1, c.error);
            EXPECT_EQ(Build({{"insert_software.txt", SoftwareRow(2, "Two")}}, 2), 1);
            EXPECT_EQ(faults.Left(), 0);
        }
        EXPECT_NE(message_.find(L"(error " + std::to_wstring(c.error) + L")"), std::wstring::npos)
            << platform::WideToUtf8(message_);
        EXPECT_NE(message_.find(L"the previous catalogue is kept unchanged"), std::wstring::npos);
        EXPECT_TRUE(HostBytes(catalogue_) == old);
        EXPECT_EQ(GetFileAttributesW((catalogue_ + L"_new").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(Query("select software_id from software order by 1"),
                  (std::vector<std::string>{"1"}));
    }
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(2, "Two")}}, 2), 0)
        << platform::WideToUtf8(message_);
    EXPECT_EQ(Query("select software_id from software order by 1"),
              (std::vector<std::string>{"1", "2"}));
}

// A build that cannot write (a full disk, a file or folder that takes no write) names the write
// that failed, never the reading of the old catalogue, and keeps the old catalogue as it was.
TEST_F(BuilderTest, WriteThatFailsIsNamed) {
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(1, "One")}}, 1), 0);
    const std::string old = HostBytes(catalogue_);
    const struct {
        const char* fault;
        const wchar_t* named;  // what the message must say
    } cases[] = {
        // The copy of the old catalogue into the new file meets a full disk at once.
        {"full:Software.dat_new", L"cannot write the new catalogue "},
        {"ioerr:Software.dat_new", L"cannot write the new catalogue "},
        // The new file opens read-only, as in a folder that cannot be written.
        {"readonly:Software.dat_new", L"cannot write the new catalogue "},
        // The disk fills during the import.
        {"full:Software.dat_new:40000", L"import of insert_software.txt failed: "},
    };
    std::string rows;
    for (int id = 2; id < 2000; ++id) {
        rows += SoftwareRow(id, "Program " + std::to_string(id));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(storage::SetStorageFault(c.fault));
        EXPECT_EQ(Build({{"insert_software.txt", rows}}, 2), 1);
        storage::SetStorageFault("");
        EXPECT_NE(message_.find(c.named), std::wstring::npos) << platform::WideToUtf8(message_);
        EXPECT_EQ(message_.find(L"cannot read"), std::wstring::npos)
            << platform::WideToUtf8(message_);
        EXPECT_TRUE(HostBytes(catalogue_) == old);
        EXPECT_EQ(GetFileAttributesW((catalogue_ + L"_new").c_str()), INVALID_FILE_ATTRIBUTES);
    }
    // A lock file that cannot be made is named too.
    std::string host;
    ASSERT_TRUE(platform::ToHostPath((dataDir_ + L"\\Software.dat.lock").c_str(), host));
    std::filesystem::remove(host);
    std::filesystem::create_directory(host);
    EXPECT_EQ(Build({{"insert_software.txt", rows}}, 2), 1);
    EXPECT_NE(message_.find(L"cannot write the catalogue build lock " + dataDir_ +
                            L"\\Software.dat.lock"),
              std::wstring::npos)
        << platform::WideToUtf8(message_);
    std::filesystem::remove(host);
}

TEST_F(BuilderTest, LeftoversOfAKilledBuildDoNotCount) {
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(1, "One")}}, 1), 0);
    // A killed build left its half-written new file; the next build starts afresh.
    std::string host;
    ASSERT_TRUE(platform::ToHostPath((catalogue_ + L"_new").c_str(), host));
    std::ofstream(host, std::ios::binary) << "half a catalogue";
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(2, "Two")}}, 2), 0)
        << platform::WideToUtf8(message_);
    EXPECT_EQ(Query("select software_id from software order by 1"),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Query("pragma integrity_check")[0], "ok");
}

TEST_F(BuilderTest, FailedFirstBuildLeavesNoCatalogue) {
    EXPECT_EQ(storage::RunCatalogueBuild(dataDir_, kKey, zipDir_ + L"\\missing.zip", 1, message_),
              1);
    EXPECT_EQ(GetFileAttributesW(catalogue_.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(BuilderTest, CatalogueStatementsFindBuiltText) {
    ASSERT_EQ(Build({{"insert_software.txt", SoftwareRow(7, "Seven")},
                     {"insert_softall_category.txt", "1\t3\tTools\t0\t1\t1\t9$$$"}},
                    1),
              0);

    // The catalogue's own statement objects: bound text "=" stored text, and the real
    // statement table reading the built row.
    static const storage::StatementEntry kLookup[] = {
        {0, L"SELECT software_id FROM software WHERE software_name = ?1", 1},
        {1, L"SELECT software_id FROM software WHERE software_logourl = ?1", 1},
        {-1, nullptr, 0},
    };
    sqlite3* handle = nullptr;
    ASSERT_EQ(storage::OpenDatabaseFile(catalogue_.c_str(), &handle), SQLITE_OK);
    sqlite3_key(handle, kKey.data(), static_cast<int>(kKey.size()));
    storage::Database db;
    ASSERT_TRUE(db.Open(handle, true, kLookup, storage::kCatalogueTemplateVariables));
    for (const auto& [id, text] : {std::pair<int, const wchar_t*>{0, L"Seven"}, {1, L"url7"}}) {
        storage::RecordSet lookup(static_cast<std::uint32_t>(id));
        lookup.Parameters().Set(0, std::make_unique<storage::Variant>(std::wstring(text)));
        ASSERT_NE(db.ExecuteStatement(&lookup), 0);
        ASSERT_EQ(lookup.RowCount(), 1u) << id;
        EXPECT_EQ(lookup.GetRow(0)->At(0)->GetInt64(), 7);
    }
    db.Close();

    storage::CCatalogueDatabase catalogue;
    const std::wstring profiles =
        platform::FromHostPath(machine_.DriveC() + "/ProgramData/Velmora/Profiles");
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, profiles.c_str(), nullptr), ERROR_SUCCESS);
    ASSERT_TRUE(storage::OpenCatalogue(dataDir_, profiles, catalogue, nullptr).opened);
    storage::RecordSet mark(40);
    mark.Parameters().Set(0, std::make_unique<storage::Variant>(7));
    ASSERT_NE(catalogue.ExecuteStatement(&mark), 0);
    ASSERT_EQ(mark.RowCount(), 1u);
    // The categories, whose table has schema version 1, are read too.
    storage::RecordSet categories(1);
    ASSERT_NE(catalogue.ExecuteStatement(&categories), 0);
    EXPECT_EQ(categories.RowCount(), 1u);
}

}  // namespace

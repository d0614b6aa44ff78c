/*
 * Tests for opening the encrypted SQLite software catalogue and for its table of statements, run
 * inside a scoped Windows machine with a data folder, a profiles folder and a settings file. Each
 * fixture test opens a CCatalogueDatabase through storage::OpenCatalogue, then drives it through
 * the open hook and numbered statements run as RecordSets. Some tests first alter the file through
 * a second raw connection, keyed with the key read from the settings. The tests check what the
 * open and later batches report, and what is left in the file and in the stored version setting.
 */
#include "storage/catalogue_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "storage/record_set.h"
#include "storage/sqlite_text.h"
#include "storage/statement_objects.h"

using storage::CatalogueOpenResult;
using storage::CCatalogueDatabase;
using storage::ConfigurationStore;
using storage::Database;
using storage::RecordSet;

namespace {

// Each test gets a fresh ScopedMachine, so the folders and the settings file below start out empty
// for every test.
class CatalogueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // FromHostPath turns the host path of the machine's drive C into the Windows path the
        // catalogue code expects; ReadBytes and the tests use ToHostPath for the reverse.
        dataDir_ = platform::FromHostPath(machine_.DriveC() + "/ProgramData/Velmora/Data");
        profilesDir_ = platform::FromHostPath(machine_.DriveC() + "/ProgramData/Velmora/Profiles");
        // Both folders must exist before OpenCatalogue runs, since a missing data folder makes the
        // open fail (see UnopenableFileResetsTheStoredVersion).
        ASSERT_TRUE(SHCreateDirectoryExW(nullptr, dataDir_.c_str(), nullptr) == ERROR_SUCCESS);
        ASSERT_TRUE(SHCreateDirectoryExW(nullptr, profilesDir_.c_str(), nullptr) == ERROR_SUCCESS);
        // SetSetting and Setting read and write this file, where the tests place the catalogue
        // key, BusyWaitMs and the stored DBDataVersion.
        settings_ = profilesDir_ + L"\\config.ini";
    }

    // The bytes of a file by its Windows path.
    static std::string ReadBytes(const std::wstring& path) {
        std::string host;
        platform::ToHostPath(path.c_str(), host);
        std::ifstream in(host, std::ios::binary);
        std::stringstream bytes;
        // A file that cannot be opened yields an empty string, which the byte comparisons would
        // then see as a difference.
        bytes << in.rdbuf();
        return bytes.str();
    }
    CatalogueOpenResult Open(CCatalogueDatabase& db, ConfigurationStore* store = nullptr) {
        // When a store is passed, the open binds it to statements 52, 53 and 54 of this database
        // (see MissingFileIsCreatedAndStoredVersionReset).
        return storage::OpenCatalogue(dataDir_, profilesDir_, db, store);
    }
    void SetSetting(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
        WritePrivateProfileStringW(section, key, value, settings_.c_str());
    }
    std::wstring Setting(const wchar_t* section, const wchar_t* key) {
        wchar_t buffer[256] = {};
        GetPrivateProfileStringW(section, key, L"<none>", buffer, 256, settings_.c_str());
        return buffer;
    }

    platform::testing::ScopedMachine machine_;
    std::wstring dataDir_;
    std::wstring profilesDir_;
    std::wstring settings_;
};

// Walks kCatalogueStatements up to its terminating entry, checking the count, that no id repeats,
// and the lowest and highest id.
TEST(CatalogueStatements, TableHoldsEveryIdOnce) {
    std::set<std::int64_t> ids;
    std::size_t count = 0;
    const storage::CatalogueStatementEntry* entry = storage::kCatalogueStatements;
    // The table ends at the first entry whose sql is null, and that entry carries id 0xFFFFFFFF.
    for (; entry->sql != nullptr; ++entry, ++count) {
        ids.insert(entry->id);
    }
    EXPECT_EQ(entry->id, 0xFFFFFFFF);
    EXPECT_EQ(count, storage::kCatalogueStatementCount);
    // The set matching the count means no id appears twice; together with a lowest id of 0 and a
    // highest of 54, this bounds the ids in use.
    ASSERT_EQ(ids.size(), storage::kCatalogueStatementCount);
    EXPECT_EQ(*ids.begin(), 0);
    EXPECT_EQ(*ids.rbegin(), 54);
    // Stored out of id order: 0-3, then 7-9 before 4-6.
    EXPECT_EQ(storage::kCatalogueStatements[4].id, 7);
    // Because index 4 holds id 7 and index 7 holds id 4, an id cannot be used directly as an index
    // into the array.
    EXPECT_EQ(storage::kCatalogueStatements[7].id, 4);
}

TEST_F(CatalogueTest, MissingFileIsCreatedAndStoredVersionReset) {
    // A stale version is stored before any file exists, so the test can show that the open resets
    // it.
    SetSetting(L"DBDataVersion", L"Version", L"17");
    CCatalogueDatabase db;
    ConfigurationStore store;
    const CatalogueOpenResult result = Open(db, &store);
    ASSERT_TRUE(result.opened);
    EXPECT_TRUE(result.notBuilt);
    EXPECT_EQ(result.path, dataDir_ + L"\\Software.dat");
    EXPECT_TRUE(PathFileExistsW(result.path.c_str()));
    // The new, empty file makes the open write "0" over the stale 17.
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"0");
    EXPECT_EQ(db.StatementCount(), storage::kCatalogueStatementCount);
    EXPECT_TRUE(store.IsBound());
    EXPECT_EQ(store.GetDatabase(), &db);
    EXPECT_EQ(store.SelectAllId(), 52u);
    EXPECT_EQ(store.InsertId(), 53u);
    EXPECT_EQ(store.UpdateId(), 54u);
    // Bound once only; a null database never binds.
    EXPECT_FALSE(store.SetParams(&db, 1, 2, 3));
    EXPECT_EQ(store.SelectAllId(), 52u);
    ConfigurationStore other;
    EXPECT_FALSE(other.SetParams(nullptr, 52, 53, 54));
    EXPECT_FALSE(other.IsBound());

    // An existing catalogue (its tables made by the open hook) keeps the stored version.
    db.RunOpenHook();
    // The file must be closed before the second open of the same path.
    db.Close();
    SetSetting(L"DBDataVersion", L"Version", L"17");
    CCatalogueDatabase again;
    const CatalogueOpenResult reopened = Open(again);
    ASSERT_TRUE(reopened.opened);
    EXPECT_FALSE(reopened.notBuilt);
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"17");
}

// Expands each statement's template against the actual table names, prepares it directly with
// SQLite, and compares the number of result columns with the table's resultColumns.
TEST_F(CatalogueTest, EveryStatementPreparesWithItsColumnCount) {
    CCatalogueDatabase db;
    ASSERT_TRUE(Open(db).opened);
    db.RunOpenHook();
    ASSERT_EQ(db.GetOpenState(), Database::kHookSucceeded);
    // TableNames maps each logical table name to the name actually used; on a fresh catalogue the
    // two are the same.
    EXPECT_EQ(db.TableNames().size(), 8u);
    EXPECT_EQ(db.TableNames().at(L"softall_category"), L"softall_category");

    for (const auto* entry = storage::kCatalogueStatements; entry->sql != nullptr; ++entry) {
        if (entry->id > 51) {
            continue;  // the Configuration table is created by nobody here
        }
        SCOPED_TRACE("statement " + std::to_string(entry->id));
        std::wstring text;
        storage::StatementTemplate::Expand(db, entry->sql, text, nullptr);
        // A '$' left after expansion would be a placeholder that Expand did not resolve.
        EXPECT_EQ(text.find(L'$'), std::wstring::npos);
        const std::u16string utf16 = storage::ToUtf16(text);
        sqlite3_stmt* stmt = nullptr;
        // sqlite3_prepare16_v2 needs UTF-16 text; a length of -1 makes it read up to the
        // terminator.
        ASSERT_EQ(sqlite3_prepare16_v2(db.Handle(), utf16.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db.Handle());
        // Statements that return no rows, such as inserts, prepare with a column count of 0, so
        // their resultColumns must be 0 as well.
        EXPECT_EQ(sqlite3_column_count(stmt), entry->resultColumns);
        sqlite3_finalize(stmt);
    }
}

TEST_F(CatalogueTest, StatementsRunAgainstTheFreshCatalogue) {
    CCatalogueDatabase db;
    ASSERT_TRUE(Open(db).opened);

    // The first statement runs the open hook itself.
    RecordSet insert(24);
    insert.Parameters().Set(0, std::make_unique<storage::Variant>(1));
    insert.Parameters().Set(1, std::make_unique<storage::Variant>(3));
    insert.Parameters().Set(2, std::make_unique<storage::Variant>(42));

    // Statement 14 reads, for the key in parameter 0, the two values that statement 24 writes; on
    // a fresh catalogue, key 1 has no row.
    RecordSet empty(14);
    empty.Parameters().Set(0, std::make_unique<storage::Variant>(1));
    ASSERT_NE(db.ExecuteStatement(&empty), 0);
    EXPECT_EQ(db.GetOpenState(), Database::kHookSucceeded);
    EXPECT_EQ(empty.RowCount(), 0u);

    // Writing (1, 3, 42) and reading key 1 back returns 3 in column 0 and 42 in column 1.
    ASSERT_NE(db.ExecuteStatement(&insert), 0);
    RecordSet version(14);
    version.Parameters().Set(0, std::make_unique<storage::Variant>(1));
    ASSERT_NE(db.ExecuteStatement(&version), 0);
    ASSERT_EQ(version.RowCount(), 1u);
    EXPECT_EQ(version.GetRow(0)->At(0)->GetInt64(), 3);
    EXPECT_EQ(version.GetRow(0)->At(1)->GetInt64(), 42);
}

// Before the first open, a raw connection creates the file with a Module row giving
// softall_category version 5, compatible down to 3, plus a table of that name in another shape.
TEST_F(CatalogueTest, TableMovedAsideResolvesToItsVersionedName) {
    {
        // A newer program declared softall_category incompatible with version 1.
        sqlite3* raw = nullptr;
        const std::wstring path = dataDir_ + L"\\Software.dat";
        ASSERT_EQ(storage::OpenDatabaseFile(path.c_str(), &raw), SQLITE_OK);
        const std::string key = storage::ReadCatalogueKey(profilesDir_);
        // The key is set before any statement, so the tables this connection creates are written
        // in the keyed form the program reads.
        sqlite3_key(raw, key.data(), static_cast<int>(key.size()));
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE Module (Name TEXT,Version INTEGER,CompatibleVersion "
                               "INTEGER);INSERT INTO Module VALUES('softall_category',5,3);"
                               "CREATE TABLE softall_category (id INT, extra TEXT);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    CCatalogueDatabase db;
    ASSERT_TRUE(Open(db).opened);
    RecordSet categories(1);
    ASSERT_NE(db.ExecuteStatement(&categories), 0);
    EXPECT_EQ(db.GetOpenState(), Database::kHookSucceeded);
    // The open hook leaves the foreign softall_category in place and maps the logical name to
    // softall_category1, while software keeps its own name.
    EXPECT_EQ(db.TableNames().at(L"softall_category"), L"softall_category1");
    EXPECT_EQ(db.TableNames().at(L"software"), L"software");
}

TEST_F(CatalogueTest, KeyComesFromTheSettings) {
    // With nothing written to the settings by the test, this is the key ReadCatalogueKey returns
    // for the profiles folder.
    EXPECT_EQ(storage::ReadCatalogueKey(profilesDir_), "{C4D19E27-5A3B-4e8d-9F06-71B2A8E3D45C}");
    {
        CCatalogueDatabase db;
        ASSERT_TRUE(Open(db).opened);
        RecordSet insert(24);
        for (int i = 0; i < 3; ++i) {
            // Writes (1, 2, 3) through statement 24, so the file holds keyed content.
            insert.Parameters().Set(i, std::make_unique<storage::Variant>(i + 1));
        }
        ASSERT_NE(db.ExecuteStatement(&insert), 0);
    }
    // The file is keyed: plain SQLite reads nothing from it.
    {
        sqlite3* raw = nullptr;
        const std::wstring path = dataDir_ + L"\\Software.dat";
        ASSERT_EQ(storage::OpenDatabaseFile(path.c_str(), &raw), SQLITE_OK);
        // Without sqlite3_key the first read of the schema fails, which shows the pages are stored
        // keyed.
        EXPECT_NE(
            sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(raw);
    }

    // Another key in the settings: the file reads as no catalogue, the open says so, leaves the
    // file as it is and marks the catalogue for a full import.
    const std::string before = ReadBytes(dataDir_ + L"\\Software.dat");
    SetSetting(L"Catalogue", L"Key", L"another key");
    SetSetting(L"DBDataVersion", L"Version", L"9");
    EXPECT_EQ(storage::ReadCatalogueKey(profilesDir_), "another key");
    CCatalogueDatabase db;
    const CatalogueOpenResult result = Open(db);
    EXPECT_FALSE(result.opened);
    // A wrong key makes the header unreadable, which SQLite reports as SQLITE_NOTADB.
    EXPECT_EQ(result.sqliteResult, SQLITE_NOTADB);
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"0");
    EXPECT_TRUE(ReadBytes(dataDir_ + L"\\Software.dat") == before);
}

TEST_F(CatalogueTest, UnopenableFileResetsTheStoredVersion) {
    SetSetting(L"DBDataVersion", L"Version", L"9");
    CCatalogueDatabase db;
    const CatalogueOpenResult result =
        storage::OpenCatalogue(dataDir_ + L"\\missing\\folder", profilesDir_, db, nullptr);
    EXPECT_FALSE(result.opened);
    EXPECT_NE(result.sqliteResult, SQLITE_OK);
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"0");
    // After a failed open no connection handle is kept.
    EXPECT_EQ(db.Handle(), nullptr);
}

// Another connection to the catalogue, keyed as the program keys it.
class OtherConnection {
  public:
    OtherConnection(const std::wstring& path, const std::wstring& profilesDir) {
        // Open and key errors are ignored here; any failure shows up as a failing Exec result in
        // the test.
        storage::OpenDatabaseFile(path.c_str(), &db_);
        const std::string key = storage::ReadCatalogueKey(profilesDir);
        sqlite3_key(db_, key.data(), static_cast<int>(key.size()));
    }
    ~OtherConnection() { sqlite3_close(db_); }
    // Copying is deleted because each copy would close the same handle in its destructor.
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;
    int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  private:
    sqlite3* db_ = nullptr;
};

// A lock that another program holds while the open hook runs fails the hook with that reason,
// whether it stops the hook's writes or its reads too; the next use runs the hook again.
TEST_F(CatalogueTest, OpenHookThatMetALockIsToldSoAndRunsAgain) {
    // A 100 ms busy wait setting keeps each locked attempt short.
    SetSetting(L"Catalogue", L"BusyWaitMs", L"100");
    const std::wstring path = dataDir_ + L"\\Software.dat";
    // BEGIN IMMEDIATE takes a lock that blocks other writers, and BEGIN EXCLUSIVE one that also
    // blocks readers, so both ways a lock can stop the hook are covered.
    for (const char* lock : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
        SCOPED_TRACE(lock);
        {
            CCatalogueDatabase db;
            ASSERT_TRUE(Open(db).opened);
            db.RunOpenHook();
            ASSERT_EQ(db.GetOpenState(), Database::kHookSucceeded);
        }
        OtherConnection other(path, profilesDir_);
        // The version records are gone: the hook writes them again.
        ASSERT_EQ(other.Exec("DROP TABLE Module"), SQLITE_OK);
        CCatalogueDatabase db;
        ASSERT_TRUE(Open(db).opened);
        // The lock is taken after the open but before the hook runs, so it is the hook that meets
        // it.
        ASSERT_EQ(other.Exec(lock), SQLITE_OK);
        EXPECT_TRUE(db.OpenHookDue());
        // A failed hook records kStorageLocked and stays due, so the next EnsureOpenHook tries it
        // again rather than using a half-built catalogue.
        EXPECT_EQ(db.EnsureOpenHook(), Database::kHookFailed);
        EXPECT_EQ(db.HookFailure(), storage::kStorageLocked);
        EXPECT_TRUE(db.OpenHookDue());
        ASSERT_EQ(other.Exec("ROLLBACK"), SQLITE_OK);
        // Once the rollback releases the lock, the retry writes the Module records and the hook is
        // no longer due.
        EXPECT_EQ(db.EnsureOpenHook(), Database::kHookSucceeded);
        EXPECT_FALSE(db.OpenHookDue());
    }
}

}  // namespace

namespace {

// Runs `sql` on the catalogue file, keyed as the program keys it.
void Alter(const std::wstring& dataDir, const std::wstring& profilesDir, const std::string& sql) {
    sqlite3* raw = nullptr;
    const std::wstring path = dataDir + L"\\Software.dat";
    ASSERT_EQ(storage::OpenDatabaseFile(path.c_str(), &raw), SQLITE_OK);
    const std::string key = storage::ReadCatalogueKey(profilesDir);
    sqlite3_key(raw, key.data(), static_cast<int>(key.size()));
    char* error = nullptr;
    // On failure the SQLite error message is added to the assertion output.
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    // sqlite3_free accepts a null pointer, so this is correct whether or not an error was
    // reported.
    sqlite3_free(error);
    sqlite3_close(raw);
}

// The table `name` made anew as `create` says, with the columns `kept` of its rows copied.
std::string Remake(const std::string& name, const std::string& create, const std::string& kept) {
    return "ALTER TABLE " + name + " RENAME TO old_" + name + ";" + create + ";INSERT INTO " +
           name + "(" + kept + ") SELECT " + kept + " FROM old_" + name + ";DROP TABLE old_" +
           name + ";";
}

}  // namespace

// A catalogue whose tables hold rows, altered into another shape: a table whose columns store
// as defined keeps its rows; one the check must make anew leaves the catalogue not built (its
// stored versions cleared, so the build mode and the next update fill it again).
TEST_F(CatalogueTest, TableOfAnotherShapeKeepsItsRowsOrLeavesTheCatalogueNotBuilt) {
    // These four columns exist in every remade shape; softall_software_num is added to the copied
    // list only where the new shape has it.
    const std::string categoryColumns =
        "softall_category_id,softall_category_name,softall_category_parent,"
        "softall_category_order";
    struct Case {
        const char* name;
        std::string change;
        // keepsRows is the expected answer of CatalogueTablesFit, and also says whether the open
        // keeps the category row and version 7 or clears them.
        bool keepsRows;
    };
    const Case cases[] = {
        {"types spelled otherwise",
         Remake("softall_category",
                "CREATE TABLE softall_category(softall_category_id integer PRIMARY KEY,"
                "softall_category_name nvarchar(64),softall_category_parent Int,"
                "softall_category_order INTEGER,softall_software_num bigint)",
                categoryColumns + ",softall_software_num"),
         true},
        {"column names in another case",
         Remake("softall_category",
                "CREATE TABLE softall_category(SOFTALL_CATEGORY_ID INT PRIMARY KEY,"
                "softall_category_name NVARCHAR,softall_category_parent INT,"
                "softall_category_order INT,Softall_Software_Num INT)",
                categoryColumns + ",softall_software_num"),
         true},
        {"an extra column", "ALTER TABLE softall_category ADD note TEXT;", true},
        {"a missing column",
         Remake("softall_category",
                "CREATE TABLE softall_category(softall_category_id INT PRIMARY KEY,"
                "softall_category_name NVARCHAR,softall_category_parent INT,"
                "softall_category_order INT)",
                categoryColumns),
         false},
        {"another type",
         Remake("softall_category",
                "CREATE TABLE softall_category(softall_category_id INT PRIMARY KEY,"
                "softall_category_name BLOB,softall_category_parent INT,"
                "softall_category_order INT,softall_software_num INT)",
                categoryColumns + ",softall_software_num"),
         false},
        {"another table's schema",
         "DROP TABLE softall_category;CREATE TABLE softall_category(db_index INT PRIMARY KEY,"
         "db_version INT,dbdata_version INT);INSERT INTO softall_category VALUES(1,2,3);",
         false},
        // Shapes whose columns all store as defined but whose writes fail or do otherwise.
        {"no primary key",
         Remake("softall_category",
                "CREATE TABLE softall_category(softall_category_id INT,"
                "softall_category_name NVARCHAR,softall_category_parent INT,"
                "softall_category_order INT,softall_software_num INT)",
                categoryColumns + ",softall_software_num"),
         false},
        {"a view at the table's name",
         "CREATE TABLE kept AS SELECT * FROM softall_category;DROP TABLE softall_category;"
         "CREATE VIEW softall_category AS SELECT * FROM kept;",
         false},
        {"an extra column NOT NULL without a default",
         "CREATE TABLE kept AS SELECT * FROM softall_category;DROP TABLE softall_category;"
         "CREATE TABLE softall_category(softall_category_id INT PRIMARY KEY,"
         "softall_category_name NVARCHAR,softall_category_parent INT,"
         "softall_category_order INT,softall_software_num INT,note TEXT NOT NULL);"
         "INSERT INTO softall_category SELECT *,'' FROM kept;DROP TABLE kept;",
         false},
        {"an extra column NOT NULL with a default",
         "ALTER TABLE softall_category ADD note TEXT NOT NULL DEFAULT '';", true},
        {"a trigger",
         "CREATE TRIGGER swallow AFTER INSERT ON softall_category BEGIN "
         "DELETE FROM softall_category WHERE rowid = new.rowid; END;",
         false},
        {"a CHECK",
         Remake("softall_category",
                "CREATE TABLE softall_category(softall_category_id INT PRIMARY KEY,"
                "softall_category_name NVARCHAR CHECK(length(softall_category_name) < 9),"
                "softall_category_parent INT,softall_category_order INT,"
                "softall_software_num INT)",
                categoryColumns + ",softall_software_num"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = dataDir_ + L"\\Software.dat";
        // Each case starts from a new file, so no case sees the changes of an earlier one.
        DeleteFileW(path.c_str());
        {
            CCatalogueDatabase db;
            ASSERT_TRUE(Open(db).opened);
            RecordSet version(24);  // db_version 1: (0, 7)
            version.Parameters().Set(0, std::make_unique<storage::Variant>(1));
            version.Parameters().Set(1, std::make_unique<storage::Variant>(0));
            version.Parameters().Set(2, std::make_unique<storage::Variant>(7));
            ASSERT_NE(db.ExecuteStatement(&version), 0);
            // The category row (5, 'Tools', 0, 1, 9) is inserted through a separate keyed
            // connection, since no statement here writes categories.
            Alter(dataDir_, profilesDir_, "INSERT INTO softall_category VALUES(5,'Tools',0,1,9);");
            db.Close();
        }
        Alter(dataDir_, profilesDir_, c.change);
        // The settings are set to 7 to agree with the stored row, so any later "0" can only come
        // from the schema check.
        SetSetting(L"DBDataVersion", L"Version", L"7");

        sqlite3* raw = nullptr;
        ASSERT_EQ(storage::OpenDatabaseFile(path.c_str(), &raw), SQLITE_OK);
        const std::string key = storage::ReadCatalogueKey(profilesDir_);
        sqlite3_key(raw, key.data(), static_cast<int>(key.size()));
        // The raw check gives its verdict on the altered file before the open below acts on it.
        EXPECT_EQ(storage::CatalogueTablesFit(raw), c.keepsRows);
        sqlite3_close(raw);

        CCatalogueDatabase db;
        ASSERT_TRUE(Open(db).opened);
        // A command batch runs the open hook before its statements.
        EXPECT_EQ(db.EnsureOpenHook(), Database::kHookSucceeded);
        // EmptiedBySchemaCheck is true exactly when some table had to be made anew.
        EXPECT_EQ(db.EmptiedBySchemaCheck(), !c.keepsRows);
        RecordSet categories(1);
        ASSERT_NE(db.ExecuteStatement(&categories), 0);
        RecordSet stored(14);
        stored.Parameters().Set(0, std::make_unique<storage::Variant>(1));
        ASSERT_NE(db.ExecuteStatement(&stored), 0);
        ASSERT_EQ(stored.RowCount(), 1u);
        // Kept rows: category 5 remains, and version 7 remains both in the settings and in the
        // stored row; otherwise the category table is empty and both versions read 0.
        if (c.keepsRows) {
            ASSERT_EQ(categories.RowCount(), 1u);
            EXPECT_EQ(categories.GetRow(0)->At(0)->GetInt64(), 5);
            EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"7");
            EXPECT_EQ(stored.GetRow(0)->At(1)->GetInt64(), 7);
        } else {
            EXPECT_EQ(categories.RowCount(), 0u);
            EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"0");
            EXPECT_EQ(stored.GetRow(0)->At(1)->GetInt64(), 0);
        }
        db.Close();
    }
}

// The file at the catalogue's path replaced while the catalogue is open (as the build mode
// does), moved away, or replaced by what is no catalogue: each is noticed before the next
// batch, and the catalogue opened again, or the batch told why not.
TEST_F(CatalogueTest, FileReplacedWhileOpenIsOpenedAgain) {
    const std::wstring path = dataDir_ + L"\\Software.dat";
    // Writes (0, value) under key 1 through statement 24.
    const auto setVersion = [](CCatalogueDatabase& db, int value) {
        RecordSet write(24);
        write.Parameters().Set(0, std::make_unique<storage::Variant>(1));
        write.Parameters().Set(1, std::make_unique<storage::Variant>(0));
        write.Parameters().Set(2, std::make_unique<storage::Variant>(value));
        return db.ExecuteStatement(&write) != 0;
    };
    // Returns -1 when the statement fails or does not yield exactly one row.
    const auto storedVersion = [](CCatalogueDatabase& db) -> std::int64_t {
        RecordSet read(14);
        read.Parameters().Set(0, std::make_unique<storage::Variant>(1));
        if (db.ExecuteStatement(&read) == 0 || read.RowCount() != 1) {
            return -1;
        }
        return read.GetRow(0)->At(1)->GetInt64();
    };
    // A built catalogue holding version `value`, kept as `name` beside the catalogue.
    const auto makeCopy = [&](const wchar_t* name, int value) {
        {
            CCatalogueDatabase other;
            ASSERT_TRUE(Open(other).opened);
            other.EnsureOpenHook();
            ASSERT_TRUE(setVersion(other, value));
            other.Close();
        }
        ASSERT_TRUE(
            MoveFileExW(path.c_str(), (dataDir_ + name).c_str(), MOVEFILE_REPLACE_EXISTING));
    };
    makeCopy(L"\\built5", 5);
    makeCopy(L"\\built6", 6);
    // built5 becomes the open catalogue; built6 waits for the "another built file" step.
    ASSERT_TRUE(MoveFileExW((dataDir_ + L"\\built5").c_str(), path.c_str(), 0));

    CCatalogueDatabase db;
    ASSERT_TRUE(Open(db).opened);
    // S_OK from ReopenIfReplaced means the file at the path is still the one opened.
    ASSERT_EQ(db.ReopenIfReplaced(), S_OK);
    db.EnsureOpenHook();
    EXPECT_EQ(storedVersion(db), 5);

    struct Road {
        const char* name;
        std::function<void()> change;
        HRESULT answer;
        std::int64_t version;  // read afterwards; -1: nothing to read
        bool emptied;
    };
    // The steps run in order, each on what the previous one left: version 5 is moved away, version
    // 6 takes its place, x bytes overwrite it, those age an hour, version 5 returns, then an empty
    // file replaces it.
    const std::vector<Road> roads = {
        {"nothing changed", [] {}, S_OK, 5, false},
        {"moved away",
         [&] { ASSERT_TRUE(MoveFileExW(path.c_str(), (dataDir_ + L"\\moved").c_str(), 0)); },
         storage::kCatalogueMoved, -1, false},
        {"another built file put in its place",
         [&] { ASSERT_TRUE(MoveFileExW((dataDir_ + L"\\built6").c_str(), path.c_str(), 0)); }, S_OK,
         6, false},
        // Just written, it may be a copy still under way: not judged, and left where it is.
        {"a file that is no catalogue, just written",
         [&] {
             std::string host;
             ASSERT_TRUE(platform::ToHostPath(path.c_str(), host));
             // The temporary ofstream is destroyed, closing the file, before the move puts 4096
             // bytes of 'x' at the path in one step.
             std::ofstream(host + ".tmp", std::ios::binary) << std::string(4096, 'x');
             ASSERT_TRUE(
                 MoveFileExW((path + L".tmp").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
         },
         storage::kCatalogueChanging, -1, false},
        {"a file that is no catalogue, written long ago",
         [&] {
             std::string host;
             ASSERT_TRUE(platform::ToHostPath(path.c_str(), host));
             // Dating the x file an hour back stops it counting as just written, so it is now
             // judged and reported as no database.
             std::filesystem::last_write_time(
                 host, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
         },
         storage::kStorageNotADatabase, -1, false},
        {"the earlier file back",
         [&] {
             ASSERT_TRUE(MoveFileExW((dataDir_ + L"\\moved").c_str(), path.c_str(),
                                     MOVEFILE_REPLACE_EXISTING));
         },
         S_OK, 5, false},
        {"an empty file",
         [&] {
             std::string host;
             ASSERT_TRUE(platform::ToHostPath(path.c_str(), host));
             // SQLite opens a zero-byte file as a new database, so the reopen succeeds and the
             // schema check builds empty tables; no version is read.
             std::ofstream(host + ".tmp", std::ios::binary).flush();
             ASSERT_TRUE(
                 MoveFileExW((path + L".tmp").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
         },
         S_OK, -1, true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        road.change();
        EXPECT_EQ(db.ReopenIfReplaced(), road.answer);
        // The version is read only where a readable catalogue is expected.
        if (road.version >= 0) {
            db.EnsureOpenHook();
            EXPECT_EQ(storedVersion(db), road.version);
        }
        EXPECT_EQ(db.EmptiedBySchemaCheck(), road.emptied);
        // An update's transaction begun now fails the same way, and its commit (whose end the
        // update's event tells) carries that reason.
        HRESULT why = S_OK;
        // Transaction 77 can begin only when the reopen answer was a success; a commit after a
        // failed begin returns false and reports the reopen's answer in why.
        const bool begun = db.BeginTransaction(77);
        EXPECT_EQ(begun, SUCCEEDED(road.answer));
        EXPECT_EQ(db.CommitTransaction(77, &why), begun);
        if (!begun) {
            EXPECT_EQ(why, road.answer);
        }
    }
    db.Close();
}

// A file that reads as damaged is kept aside only when judged so again, unchanged, a while after
// the first judgement: until then it stays where it is and every open answers that it is
// damaged; a file that changed in between (a copy that went on) starts the wait anew.
TEST_F(CatalogueTest, DamageIsKeptAsideOnlyWhenJudgedAgainUnchanged) {
    const std::wstring path = dataDir_ + L"\\Software.dat";
    std::string host;
    ASSERT_TRUE(platform::ToHostPath(path.c_str(), host));
    {
        // A catalogue is built and closed first, so there are complete pages to damage.
        CCatalogueDatabase built;
        ASSERT_TRUE(Open(built).opened);
        ASSERT_EQ(built.EnsureOpenHook(), Database::kHookSucceeded);
        built.Close();
    }
    const auto age = [&](int hours) {
        std::filesystem::last_write_time(
            host, std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours));
    };
    {
        // Pages in the middle of the file zeroed: only a whole read finds it.
        std::fstream file(host, std::ios::binary | std::ios::in | std::ios::out);
        // Writing 8192 zero bytes from offset 16384 leaves the header intact, so opening alone
        // does not reveal the damage.
        file.seekp(4 * 4096);
        file << std::string(2 * 4096, '\0');
    }
    // Dating the file two hours back keeps it from counting as just written.
    age(2);
    // The damaged bytes are kept so the final check can show the file was moved aside unchanged.
    const std::string damaged = ReadBytes(path);
    struct Judgement {
        const char* name;
        std::function<void()> before;
        DWORD confirmMs;
        bool keptAside;
    };
    // The judgements share the file and its first judgement: at once within the interval nothing
    // happens; after age(1) the write time differs, so the wait starts again; unchanged with a
    // zero interval, the file is moved aside.
    const std::vector<Judgement> judgements = {
        {"the first judgement", [] {}, storage::kCatalogueDamageConfirmMs, false},
        {"judged again at once", [] {}, storage::kCatalogueDamageConfirmMs, false},
        // The interval passed, but the file is another now: judged anew, not confirmed.
        {"written again meanwhile", [&] { age(1); }, 0, false},
        {"judged again unchanged once the interval passed", [] {}, 0, true},
    };
    for (const Judgement& judgement : judgements) {
        SCOPED_TRACE(judgement.name);
        // SetCatalogueDamageConfirmMs changes a shared interval, so it is restored after the loop
        // for the tests that follow.
        storage::SetCatalogueDamageConfirmMs(judgement.confirmMs);
        judgement.before();
        CCatalogueDatabase db;
        const CatalogueOpenResult result = Open(db);
        EXPECT_FALSE(result.opened);
        EXPECT_EQ(result.failure, storage::kStorageCorrupt) << std::hex << result.failure;
        EXPECT_EQ(db.OpenFailure(), storage::kStorageCorrupt);
        EXPECT_EQ(std::filesystem::exists(host + ".damaged"), judgement.keptAside);
        EXPECT_EQ(std::filesystem::exists(host), !judgement.keptAside);
        // Due again on the worker only once the confirming judgement may be made; once the
        // file is kept aside, at once (a new one is made).
        EXPECT_EQ(db.OpenRetryDue(storage::StampCatalogueFile(path)),
                  judgement.confirmMs == 0 || judgement.keptAside);
    }
    EXPECT_EQ(ReadBytes(path + L".damaged"), damaged);
    storage::SetCatalogueDamageConfirmMs(storage::kCatalogueDamageConfirmMs);
    // With the damaged file aside, the next open finds no catalogue.
    CCatalogueDatabase db;
    const CatalogueOpenResult result = Open(db);
    EXPECT_TRUE(result.opened);
    EXPECT_TRUE(result.notBuilt);
    db.Close();
}

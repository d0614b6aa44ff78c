/*
 * Tests how SchemaManager brings a SQLite file's tables, indexes and per-table rows in a "Module"
 * version table into line with a descriptor list ending in a null entry. Each test seeds the raw
 * file through Exec, runs Check to perform one upgrade, then reads back the stored CREATE text
 * from sqlite_master and the Module rows. The cases cover a new file, a missing column, a column
 * of another affinity, a newer incompatible table, a damaged version table, descriptor flags with
 * caller-supplied factories, and a SchemaVersionTable that opens its file from a path.
 */
#include "storage/schema_helper.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/errors.h"
#include "storage/schema_version_table.h"
#include "storage/tests/support/temp_database.h"

using storage::CatalogueColumnDef;
using storage::SchemaHelper;
using storage::SchemaManager;
using storage::TableDescriptor;
using storage::TableSchemaHolder;
using storage::testing::Exec;
using storage::testing::QueryText;
using storage::testing::TempDatabase;

namespace {

// The first test's expected SQL shows the two numbers: a 1 in the third field makes the column the
// primary key, and a 1 in the fourth puts it in the table's "<name>Index". The entry with null
// text ends the list.
const CatalogueColumnDef kCategoryColumns[] = {
    {L"category_id", L"INT", 1, 1},
    {L"category_name", L"NVARCHAR", 0, 0},
    {L"category_parent", L"INT", 0, 1},
    {nullptr, nullptr, 0, 0},
};
// No column here has the index flag, so no versionsIndex is created for this table.
const CatalogueColumnDef kVersionColumns[] = {
    {L"ver_id", L"INT", 1, 0},
    {L"ver_label", L"NVARCHAR", 0, 0},
    {nullptr, nullptr, 0, 0},
};
// Each holder pairs the stock factory with a column list; FlagsAndCallerFactories swaps in
// factories of its own.
const TableSchemaHolder kCategoryHolder = {&SchemaHelper::Create, kCategoryColumns};
const TableSchemaHolder kVersionHolder = {&SchemaHelper::Create, kVersionColumns};

// The numbers after each name are the version and compatible version that Module ends up storing
// ("category:1:0"), followed by flags; the entry with a null name closes the list.
const TableDescriptor kTables[] = {
    {L"category", 1, 0, 0, &kCategoryHolder},
    {L"versions", 0, 0, 0, &kVersionHolder},
    {nullptr, -1, -1, 0, nullptr},
};

class SchemaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = temp_.OpenHandle();
        ASSERT_NE(db_, nullptr);
    }
    void TearDown() override { sqlite3_close(db_); }

    // A fresh manager on each call lets repeated calls act as separate program starts. Names()
    // reports the tables that were side-stepped under a versioned name, and RowsLost() reports the
    // tables that were rebuilt.
    bool Check(const TableDescriptor* tables = kTables) {
        SchemaManager manager(tables, db_, false, L"Module");
        const bool ok = manager.UpgradeAll();
        versioned_ = manager.Names();
        rowsLost_ = manager.RowsLost();
        return ok;
    }
    // QueryText gives "<null>" when Module holds no rows, because group_concat over nothing is
    // NULL; FlagsAndCallerFactories relies on this.
    std::string Rows() {
        return QueryText(db_,
                         "SELECT group_concat(Name || ':' || Version || ':' || CompatibleVersion, "
                         "' ') FROM (SELECT * FROM Module ORDER BY Name)");
    }
    std::string Sql(const char* name) {
        return QueryText(
            db_, ("SELECT sql FROM sqlite_master WHERE name='" + std::string(name) + "'").c_str());
    }

    TempDatabase temp_;
    sqlite3* db_ = nullptr;
    std::vector<std::wstring> versioned_;
    std::set<std::wstring> rowsLost_;
};

}  // namespace

TEST_F(SchemaTest, NewFileGetsTablesIndexesAndVersionRows) {
    ASSERT_TRUE(Check());
    EXPECT_EQ(Sql("category"),
              "CREATE TABLE category(category_id INT PRIMARY KEY,category_name NVARCHAR,"
              "category_parent INT)");
    EXPECT_EQ(Sql("categoryIndex"),
              "CREATE INDEX categoryIndex ON category(category_id, category_parent)");
    EXPECT_EQ(Sql("versionsIndex"), "<none>");
    EXPECT_EQ(Rows(), "category:1:0 versions:0:0");
    // A fresh file has nothing to side-step.
    EXPECT_TRUE(versioned_.empty());
    // A second check finds everything in place and writes nothing more.
    ASSERT_EQ(Exec(db_, "INSERT INTO category VALUES(1, 'a', 0)"), SQLITE_OK);
    ASSERT_TRUE(Check());
    EXPECT_EQ(Rows(), "category:1:0 versions:0:0");
    EXPECT_EQ(QueryText(db_, "SELECT COUNT(*) FROM category"), "1");
    // The version rows are stored without a terminator, so "=" finds them.
    EXPECT_EQ(QueryText(db_, "SELECT Version FROM Module WHERE Name = 'category'"), "1");
}

TEST_F(SchemaTest, OlderTableGetsItsMissingColumnAndKeepsItsRows) {
    ASSERT_EQ(Exec(db_,
                   "CREATE TABLE category(category_id INT PRIMARY KEY, category_name NVARCHAR);"
                   "INSERT INTO category VALUES(7, 'kept');"
                   "CREATE TABLE Module (Name TEXT,Version INTEGER,CompatibleVersion INTEGER);"
                   "INSERT INTO Module VALUES('category', 0, 0);"),
              SQLITE_OK);
    // Module records category at version 0, below the descriptor's 1, so the table is upgraded in
    // place rather than rebuilt.
    ASSERT_TRUE(Check());
    EXPECT_EQ(QueryText(db_,
                        "SELECT category_name || ',' || ifnull(category_parent, 'null') "
                        "FROM category WHERE category_id = 7"),
              "kept,null");
    EXPECT_EQ(Rows(), "category:1:0 versions:0:0");
}

// Declared types compare as SQLite stores them (by affinity, whatever the case): a column of
// another affinity rebuilds the table, which tells that its rows are lost.
TEST_F(SchemaTest, ColumnOfAnotherTypeRebuildsTheTable) {
    struct Case {
        const char* label;  // ver_label's declared type
        bool kept;
    };
    // TEXT, nvarchar(40) and CLOB all get text affinity, as NVARCHAR does, so the table survives.
    // BLOB, INTEGER and REAL do not. ver_id is INTEGER here against INT in the descriptor, but
    // both have integer affinity, so the key column never triggers a rebuild.
    for (const Case& c : {Case{"TEXT", true}, Case{"nvarchar(40)", true}, Case{"CLOB", true},
                          Case{"BLOB", false}, Case{"INTEGER", false}, Case{"REAL", false}}) {
        SCOPED_TRACE(c.label);
        // Both tables are dropped on each pass so that a rebuild or version row from the previous
        // case cannot carry over.
        const std::string sql =
            "DROP TABLE IF EXISTS versions;DROP TABLE IF EXISTS Module;"
            "CREATE TABLE versions(ver_id INTEGER PRIMARY KEY, ver_label " +
            std::string(c.label) +
            ");INSERT INTO versions VALUES(1, 'row');"
            "CREATE TABLE Module (Name TEXT,Version INTEGER,CompatibleVersion INTEGER);"
            "INSERT INTO Module VALUES('versions', 0, 0);";
        ASSERT_EQ(Exec(db_, sql.c_str()), SQLITE_OK);
        ASSERT_TRUE(Check());
        EXPECT_EQ(QueryText(db_, "SELECT COUNT(*) FROM versions"), c.kept ? "1" : "0");
        EXPECT_EQ(rowsLost_.count(L"versions"), c.kept ? 0u : 1u);
        if (!c.kept) {
            EXPECT_EQ(Sql("versions"),
                      "CREATE TABLE versions(ver_id INT PRIMARY KEY,ver_label NVARCHAR)");
        }
        EXPECT_EQ(Rows(), "category:1:0 versions:0:0");
    }
}

// The stored row claims version 5 and requires at least 3, both above the program's version 0. The
// manager therefore leaves the foreign table and its row alone and builds its own layout as
// "versions0".
TEST_F(SchemaTest, NewerIncompatibleVersionIsSideSteppedUnderAVersionedName) {
    ASSERT_EQ(Exec(db_,
                   "CREATE TABLE versions(other_layout BLOB);"
                   "INSERT INTO versions VALUES(x'01');"
                   "CREATE TABLE Module (Name TEXT,Version INTEGER,CompatibleVersion INTEGER);"
                   "INSERT INTO Module VALUES('versions', 5, 3);"),
              SQLITE_OK);
    ASSERT_TRUE(Check());
    EXPECT_EQ(versioned_, std::vector<std::wstring>{L"versions"});
    EXPECT_EQ(Sql("versions0"),
              "CREATE TABLE versions0(ver_id INT PRIMARY KEY,ver_label NVARCHAR)");
    EXPECT_EQ(Sql("versions"), "CREATE TABLE versions(other_layout BLOB)");
    EXPECT_EQ(QueryText(db_, "SELECT COUNT(*) FROM versions"), "1");
    EXPECT_EQ(Rows(), "category:1:0 versions:5:3") << "the newer program's row stays";

    // The next start takes the same decision and keeps the versioned copy's rows.
    ASSERT_EQ(Exec(db_, "INSERT INTO versions0 VALUES(1, 'mine')"), SQLITE_OK);
    // The second run must find versions0 already in place instead of recreating it, which is what
    // keeps the "mine" row.
    ASSERT_TRUE(Check());
    EXPECT_EQ(versioned_, std::vector<std::wstring>{L"versions"});
    EXPECT_EQ(QueryText(db_, "SELECT ver_label FROM versions0"), "mine");
}

// A Module table without the Version columns cannot be read, so it is replaced and both descriptor
// rows are written fresh.
TEST_F(SchemaTest, DamagedVersionTableIsDroppedAndWrittenAnew) {
    ASSERT_EQ(Exec(db_,
                   "CREATE TABLE Module (Name TEXT);"
                   "INSERT INTO Module VALUES('category');"),
              SQLITE_OK);
    ASSERT_TRUE(Check());
    EXPECT_EQ(Rows(), "category:1:0 versions:0:0");
}

TEST_F(SchemaTest, FlagsAndCallerFactories) {
    // The factories are capture-less lambdas so they can convert to function pointers, which is
    // why the counter is static rather than captured.
    static int madeByCaller = 0;
    const TableSchemaHolder failing = {
        [](const TableDescriptor*, SchemaManager*, SchemaHelper** helper) -> HRESULT {
            *helper = nullptr;
            return E_FAIL;
        },
        kVersionColumns};
    const TableSchemaHolder counting = {
        [](const TableDescriptor* d, SchemaManager* m, SchemaHelper** helper) -> HRESULT {
            ++madeByCaller;
            return SchemaHelper::Create(d, m, helper);
        },
        kCategoryColumns};
    const TableDescriptor tables[] = {
        {L"skipped", 0, 0, 0, &failing},
        {L"unsaved", 2, 0, storage::kTableNotSaved, &counting},
        {L"removed", 0, 0, storage::kTableDeleteRow, &kVersionHolder},
        {L"last", 0, 0, 0, nullptr},  // the list stops at the first entry without a holder
        {L"never", 0, 0, 0, &kVersionHolder},
        {nullptr, -1, -1, 0, nullptr},
    };
    ASSERT_EQ(Exec(db_,
                   "CREATE TABLE Module (Name TEXT,Version INTEGER,CompatibleVersion INTEGER);"
                   "INSERT INTO Module VALUES('removed', 0, 0);"),
              SQLITE_OK);
    // UpgradeAll still succeeds when a factory fails; that table is simply left uncreated.
    ASSERT_TRUE(Check(tables));
    // Only "unsaved" uses the counting factory, and it is built once.
    EXPECT_EQ(madeByCaller, 1);
    EXPECT_EQ(Sql("skipped"), "<none>");
    EXPECT_EQ(Sql("never"), "<none>");
    EXPECT_NE(Sql("unsaved"), "<none>");
    EXPECT_NE(Sql("removed"), "<none>");
    // "unsaved" is created but never recorded, and the existing row for "removed" is deleted while
    // the table itself stays.
    EXPECT_EQ(Rows(), "<null>") << "no row for either table";
}

// The first instance goes out of scope before the second opens the same file, so the second reads
// what the first wrote.
TEST(SchemaVersionTable, PathFormOpensTheFileItself) {
    TempDatabase temp;
    {
        storage::SchemaVersionTable versions(kTables, temp.Path(), L"Module");
        ASSERT_TRUE(versions.Load());
        // Before SetVersion the file holds no row for category, which reads back as -1.
        EXPECT_EQ(versions.GetVersion(L"category"), -1);
        ASSERT_TRUE(versions.SetVersion(L"category"));
        // Only names present in the descriptor list can be recorded.
        EXPECT_FALSE(versions.SetVersion(L"unknown"));
    }
    storage::SchemaVersionTable versions(kTables, temp.Path(), L"Module");
    ASSERT_TRUE(versions.Load());
    int required = 0;
    EXPECT_EQ(versions.GetVersion(L"category", &required), 1);
    EXPECT_EQ(required, 1);
    EXPECT_EQ(versions.GetCompatibleVersion(L"category", &required), 0);
    EXPECT_EQ(versions.GetVersion(L"versions", &required), -1);

    // A path that cannot be opened makes both Load and SetVersion report failure rather than
    // throw.
    storage::SchemaVersionTable nowhere(kTables, L"\\\\server\\x.db", L"Module");
    EXPECT_FALSE(nowhere.Load());
    EXPECT_FALSE(nowhere.SetVersion(L"category"));
}

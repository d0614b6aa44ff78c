/*
 * Checks what opening the task database does to the file in the test folder: a new file gets its
 * tables, index and Module version rows; an older table gains its missing column and keeps its
 * rows; a newer, incompatible table is left alone and a versioned table used instead; a damaged
 * file is kept aside and a new one started. Each test prepares the file directly through
 * BoundFile, opens it through the fixture's Open, then inspects the file with plain SQL. The last
 * test covers damage met after opening, in a load or a write.
 */
#include "download/core/taskdb/task_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/utf.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using testing::BoundFile;
using testing::CreateText;
using testing::MakeCommand;
using testing::P2spRow;
using testing::TaskRow;
using Rows = std::vector<std::vector<std::wstring>>;

// Module holds one row per table with its version and compatible version; ordering by name keeps
// the comparison stable.
Rows ModuleRows(BoundFile& file) {
    return file.Rows(L"SELECT Name,Version,CompatibleVersion FROM Module ORDER BY Name");
}

// Declared type of a stored column, "<none>" when the table lacks it.
std::wstring ColumnType(BoundFile& file, const std::wstring& table, const std::wstring& column) {
    for (const auto& row : file.Rows(L"PRAGMA table_info(" + table + L")")) {
        if (row.size() > 2 && row[1] == column) {
            return row[2];
        }
    }
    return L"<none>";
}

class TaskDatabaseTest : public testing::TaskDbTest {};

TEST_F(TaskDatabaseTest, NewFolderGetsTablesIndexAndVersionRows) {
    TaskDatabase db;
    ASSERT_EQ(Open(db), S_OK);
    // An empty TableNames means no versioned table replaced a logical one.
    EXPECT_EQ(db.StatementCount(), kTaskDbStatementCount);
    EXPECT_TRUE(db.TableNames().empty());
    BoundFile file(HostFile());
    EXPECT_EQ(file.Rows(L"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (Rows{{L"Category"}, {L"CategoryView"}, {L"Module"}, {L"P2spTask"}, {L"TaskBase"}}));
    EXPECT_EQ(file.Rows(L"SELECT name,tbl_name FROM sqlite_master WHERE type='index' AND sql "
                        L"IS NOT NULL"),
              (Rows{{L"TaskBaseIndex", L"TaskBase"}}));
    EXPECT_EQ(file.Scalar(L"SELECT sql FROM sqlite_master WHERE name='TaskBaseIndex'"),
              L"CREATE INDEX TaskBaseIndex ON TaskBase(TaskId, Type, Status, CategoryId)");
    // CategoryViewTaskOrderData has a Module row but no table of its own in the list of tables
    // checked above.
    EXPECT_EQ(ModuleRows(file), (Rows{{L"Category", L"2", L"0"},
                                      {L"CategoryView", L"0", L"0"},
                                      {L"CategoryViewTaskOrderData", L"0", L"0"},
                                      {L"P2spTask", L"1", L"0"},
                                      {L"TaskBase", L"4", L"0"}}));
    // A second open finds everything current and adds no row.
    db.Close();
    TaskDatabase again;
    ASSERT_EQ(Open(again), S_OK);
    // Still five rows: an open that finds every version current inserts no duplicate rows.
    EXPECT_EQ(ModuleRows(file).size(), 5u);
}

TEST_F(TaskDatabaseTest, OlderTaskTableGetsMissingColumnAndKeepsRows) {
    {
        BoundFile file(HostFile());
        // A TaskBase at version 3, built without SpecialType, holding one row.
        ASSERT_TRUE(file.Exec(CreateText(L"TaskBase", L"TaskBase", L"SpecialType")));
        ASSERT_TRUE(
            file.Exec("CREATE TABLE Module (Name TEXT,Version INTEGER,CompatibleVersion "
                      "INTEGER)"));
        ASSERT_TRUE(file.Exec("INSERT INTO Module VALUES('TaskBase',3,0)"));
        ASSERT_TRUE(file.ExecWithText(L"INSERT INTO TaskBase(Name,TaskId) VALUES(?1,?2)",
                                      L"old task", {7}));
    }
    TaskDatabase db;
    ASSERT_EQ(Open(db), S_OK);
    BoundFile file(HostFile());
    // The old row keeps its values and gets NULL in the added column; its version row moves from 3
    // to 4.
    EXPECT_EQ(file.Rows(L"SELECT TaskId,Name,SpecialType FROM TaskBase"),
              (Rows{{L"7", L"old task", L"<null>"}}));
    EXPECT_EQ(file.Scalar(L"SELECT Version FROM Module WHERE Name='TaskBase'"), L"4");
    EXPECT_EQ(ColumnType(file, L"TaskBase", L"SpecialType"), L"INT");
}

TEST_F(TaskDatabaseTest, NewerIncompatibleTaskTableIsLeftAloneAndVersionedTableUsed) {
    {
        BoundFile file(HostFile());
        ASSERT_TRUE(file.Exec("CREATE TABLE TaskBase(TaskId BIGINT, Future TEXT)"));
        ASSERT_TRUE(file.Exec("INSERT INTO TaskBase VALUES(1, 'newer program')"));
        ASSERT_TRUE(
            file.Exec("CREATE TABLE Module (Name TEXT,Version INTEGER,CompatibleVersion "
                      "INTEGER)"));
        // Version 5 with compatible version 5 is newer than this code's 4 and does not accept it,
        // so the open must not change the table.
        ASSERT_TRUE(file.Exec("INSERT INTO Module VALUES('TaskBase',5,5)"));
    }
    TaskDatabase db;
    ASSERT_EQ(Open(db), S_OK);
    // TableNames maps a logical table to the table really used: statements on TaskBase go to
    // TaskBase4.
    EXPECT_EQ(db.TableNames(), (std::map<std::wstring, std::wstring>{{L"TaskBase", L"TaskBase4"}}));
    // Statement 0 inserts a task row and statement 4 deletes one by id; both land in TaskBase4.
    auto insert = MakeCommand(0, TaskRow(9, L"mine", L"http://a"));
    ASSERT_EQ(db.ExecuteCommand(insert.get()), 1);
    auto remove = MakeCommand(4, {storage::Variant(std::int64_t{9})});
    ASSERT_EQ(db.ExecuteCommand(remove.get()), 1);
    EXPECT_EQ(remove->Changes(), 1);

    BoundFile file(HostFile());
    EXPECT_EQ(file.Rows(L"SELECT * FROM TaskBase"), (Rows{{L"1", L"newer program"}}));
    EXPECT_EQ(file.Scalar(L"SELECT COUNT(*) FROM TaskBase4"), L"0");
    // The versioned table has its own index, on itself.
    EXPECT_EQ(file.Rows(L"SELECT name,tbl_name FROM sqlite_master WHERE type='index' AND sql "
                        L"IS NOT NULL"),
              (Rows{{L"TaskBase4Index", L"TaskBase4"}}));
    // The newer program's Module row stays as it was.
    EXPECT_EQ(file.Rows(L"SELECT Version,CompatibleVersion FROM Module WHERE Name='TaskBase'"),
              (Rows{{L"5", L"5"}}));
    // The same decision at the next start, with the rows kept.
    ASSERT_EQ(db.ExecuteCommand(MakeCommand(0, TaskRow(10, L"kept", L"http://b")).get()), 1);
    db.Close();
    TaskDatabase again;
    ASSERT_EQ(Open(again), S_OK);
    // Reopening makes the same choice and finds the row written before the close.
    EXPECT_EQ(file.Scalar(L"SELECT Name FROM TaskBase4"), L"kept");
}

TEST_F(TaskDatabaseTest, TableWithoutVersionRowKeepsRowsAndMismatchedTypeIsRecreated) {
    {
        BoundFile file(HostFile());
        // Category has no Module row; its rows survive and a version row of 2 is added.
        ASSERT_TRUE(file.Exec(CreateText(L"Category", L"Category", nullptr)));
        ASSERT_TRUE(file.ExecWithText(L"INSERT INTO Category(Name,CategoryId) VALUES(?1,?2)",
                                      L"Music", {3}));
        // A type of another affinity (INT and BIGINT would be the same column).
        ASSERT_TRUE(file.Exec(CreateText(L"TaskBase", L"TaskBase", nullptr, L"Status", L"TEXT")));
        ASSERT_TRUE(
            file.ExecWithText(L"INSERT INTO TaskBase(Name,TaskId) VALUES(?1,?2)", L"lost", {1}));
    }
    TaskDatabase db;
    ASSERT_EQ(Open(db), S_OK);
    BoundFile file(HostFile());
    EXPECT_EQ(file.Rows(L"SELECT CategoryId,Name FROM Category"), (Rows{{L"3", L"Music"}}));
    EXPECT_EQ(file.Scalar(L"SELECT Version FROM Module WHERE Name='Category'"), L"2");
    // The TaskBase whose Status was declared TEXT is dropped and recreated, so its row is gone and
    // Status is INT.
    EXPECT_EQ(file.Scalar(L"SELECT COUNT(*) FROM TaskBase"), L"0");
    EXPECT_EQ(ColumnType(file, L"TaskBase", L"Status"), L"INT");
}

// A damaged file is kept beside it, byte for byte, and a new one started; the next start
// opens the new file as usual, and a further damaged file takes the next free name.
TEST_F(TaskDatabaseTest, DamagedFileIsKeptAsideAndANewOneStarted) {
    {
        TaskDatabase db;
        ASSERT_EQ(Open(db), S_OK);
    }
    {
        BoundFile file(HostFile());
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(file.ExecWithText(L"INSERT INTO TaskBase(Name,TaskId) VALUES(?1,?2)",
                                          std::wstring(100, L'n'), {i}));
        }
    }
    // The bytes of a healthy file with 200 rows; being over 16000 bytes, cutting it in half leaves
    // a real partial file.
    const std::string sound = ReadFileBytes();
    ASSERT_GT(sound.size(), 16000u);
    // Filled by an arithmetic pattern, so it carries no valid database header.
    std::string garbage(4096, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>(i * 31 + 7);
    }
    const struct {
        const char* form;
        std::string bytes;
    } cases[] = {
        {"cut to half", sound.substr(0, sound.size() / 2)},
        {"cut to 1,000 bytes", sound.substr(0, 1000)},
        {"garbage", garbage},
    };
    std::string taken;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // Each case overwrites the file with that case's damaged bytes.
        std::ofstream(HostFile(), std::ios::binary | std::ios::trunc) << c.bytes;
        {
            TaskDatabase db;
            // kTaskDbRenewed, not S_OK, is what tells the caller the file was replaced; the handle
            // is open on the new file.
            EXPECT_EQ(Open(db), kTaskDbRenewed);
            EXPECT_NE(db.Handle(), nullptr);
        }
        // The kept copy is named ".damaged" first, then ".damaged-2" and ".damaged-3", since
        // earlier copies still hold their names.
        const std::string aside = HostFile() + ".damaged" + taken;
        std::ifstream kept(aside, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.bytes);
        {
            TaskDatabase db;
            // The renewed file opens with S_OK like any sound file.
            EXPECT_EQ(Open(db), S_OK);
        }
        BoundFile file(HostFile());
        EXPECT_EQ(file.Scalar(L"SELECT COUNT(*) FROM TaskBase"), L"0");
        EXPECT_EQ(ModuleRows(file).size(), 5u);
        taken = taken.empty() ? "-2" : "-3";
    }
}

// A load or a write that meets damage the opening did not see (the file was damaged while
// open): the file is kept aside, a new one takes the rows still readable, and the command
// runs again on it.
TEST_F(TaskDatabaseTest, DamageMetByALoadOrAWriteRenewsTheFile) {
    // 300 rows with 200-character names give more than ten 4096-byte pages, enough that one middle
    // page can be zeroed.
    constexpr int kRows = 300;
    const struct {
        const char* road;
        std::uint32_t statement;  // 6: the task load; 1: the import's insert, which reads the rows
    } cases[] = {{"load", 6}, {"write", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        // Files from the previous case are removed so the kept copy takes the plain ".damaged"
        // name again.
        std::remove(HostFile().c_str());
        std::remove((HostFile() + ".damaged").c_str());
        std::remove((HostFile() + ".damaged-journal").c_str());
        std::remove((HostFile() + "-journal").c_str());
        TaskDatabase db;
        ASSERT_EQ(Open(db), S_OK);
        // Savepoint and Release wrap all 600 inserts in one transaction.
        ASSERT_TRUE(db.Savepoint(0));
        for (int i = 0; i < kRows; ++i) {
            ASSERT_EQ(db.ExecuteCommand(
                          MakeCommand(0, TaskRow(i, std::wstring(200, L'n'), L"http://h")).get()),
                      1);
            ASSERT_EQ(db.ExecuteCommand(MakeCommand(2, P2spRow(i)).get()), 1);
        }
        ASSERT_TRUE(db.Release(0));
        // Damaged under the open connection: a page of rows zeroed, and the change counter
        // moved so that the connection reads the file again.
        std::string bytes;
        {
            std::ifstream in(HostFile(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // The page zeroed is the middle one: with 40 pages, page 20, starting at byte 81920.
        const std::size_t pages = bytes.size() / 4096;
        ASSERT_GT(pages, 10u);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(pages / 2 * 4096), 4096, '\0');
        // Bytes 24 to 27 of an SQLite file header hold the change counter; bumping byte 27 makes
        // the open connection drop its cache and read the damaged pages.
        bytes[27] = static_cast<char>(bytes[27] + 1);
        std::ofstream(HostFile(), std::ios::binary | std::ios::trunc) << bytes;

        // The import's insert takes one parameter more than the plain task row: the url again.
        std::vector<storage::Variant> row = TaskRow(kRows, L"after", L"http://after", -1);
        row.emplace_back(std::wstring(L"http://after"));
        auto command = c.statement == 6 ? MakeCommand(6) : MakeCommand(1, row);
        // The command still returns 1: the file is renewed under it and the command runs again on
        // the new file.
        EXPECT_EQ(db.ExecuteCommand(command.get()), 1);
        EXPECT_TRUE(db.Renewed());
        std::ifstream kept(HostFile() + ".damaged", std::ios::binary);
        EXPECT_TRUE(kept.good());
        if (c.statement == 6) {
            // A load on the renewed file sees more than half the rows but no more than all of
            // them: the zeroed page's rows are lost, the rest copied.
            EXPECT_GT(command->RowCount(), static_cast<std::size_t>(kRows / 2));
            EXPECT_LE(command->RowCount(), static_cast<std::size_t>(kRows));
        }
        // Writes after the renewal go to the new file, and a reopen finds that row.
        ASSERT_EQ(
            db.ExecuteCommand(MakeCommand(0, TaskRow(kRows + 1, L"later", L"http://l")).get()), 1);
        db.Close();
        TaskDatabase again;
        ASSERT_EQ(Open(again), S_OK);
        BoundFile file(HostFile());
        EXPECT_EQ(file.Scalar(L"SELECT COUNT(*) FROM TaskBase WHERE TaskId=" +
                              std::to_wstring(kRows + 1)),
                  L"1");
        EXPECT_GT(std::stoi(file.Scalar(L"SELECT COUNT(*) FROM TaskBase")), kRows / 2);
    }
}

TEST_F(TaskDatabaseTest, MissingFolderFails) {
    TaskDatabase db;
    // A folder that does not exist yields E_FAIL, not a renewal.
    EXPECT_EQ(OpenTaskDatabase(L"C:\\no\\such\\folder", db), E_FAIL);
}

}  // namespace
}  // namespace download

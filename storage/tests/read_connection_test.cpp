/*
 * Tests ReadConnection, a connection of its own on the database's file. It runs a query over a
 * rowid range and hands each row to a RecordSet's ReadRow. The tests also cover the
 * ScansInRowIdOrder and RowIdSpan helpers, and show that a scan split into rowid ranges, read one
 * range after another, gives the rows of the whole scan. Such a connection sees only committed
 * rows, is reached by Database::Interrupt, and cannot open for an in-memory database.
 */
#include "storage/read_connection.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/record_set.h"
#include "storage/row_run.h"
#include "storage/tests/support/temp_database.h"

using storage::Database;
using storage::ReadConnection;
using storage::testing::Exec;
using storage::testing::TempDatabase;

namespace {

// Only the end entry, so Database holds no statements.
const storage::StatementEntry kNoStatements[] = {{0xFFFFFFFF, nullptr, 0}};

// Keeps column 0 of every row it is handed.
class Ids final : public storage::RecordSet {
  public:
    Ids() : RecordSet(0) {}
    // Called for each row the range query returns; ids keeps them in arrival order.
    void ReadRow(const storage::StatementRow& row) override { ids.push_back(row.Int64At(0)); }
    std::vector<std::int64_t> ids;
};

class ReadConnectionTest : public ::testing::Test {
  protected:
    // Table a gets ids 100 down to 1 at rowids 1 to 100. Rowids 40 to 49, holding ids 61 down to
    // 52, are then deleted, leaving 90 rows. b keeps all 100 ids, and the table named odd"name
    // starts empty.
    ReadConnectionTest() {
        sqlite3* handle = file_.OpenHandle();
        database_.Open(handle, true, kNoStatements, nullptr);
        EXPECT_EQ(Exec(handle,
                       "CREATE TABLE a(id BIGINT PRIMARY KEY, x TEXT);"
                       "CREATE TABLE b(id BIGINT PRIMARY KEY, y TEXT);"
                       "CREATE TABLE \"odd\"\"name\"(v);"
                       "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                       "WHERE n < 100) INSERT INTO a SELECT 101 - n, 'x' FROM c;"
                       "INSERT INTO b SELECT id, 'y' FROM a;"
                       "DELETE FROM a WHERE rowid BETWEEN 40 AND 49;"),
                  SQLITE_OK);
    }

    TempDatabase file_;
    Database database_;
};

// ScansInRowIdOrder reports whether the plan walks the aliased table by rowid. A as the outer
// table of a join does, and CROSS JOIN fixes that order in SQLite. B as the inner table, lookups
// through the id index, ORDER BY id, an equality on id, and SQL that does not prepare all give
// false.
TEST_F(ReadConnectionTest, PlansThatScanATableInRowIdOrder) {
    struct Case {
        const wchar_t* sql;
        const wchar_t* alias;
        bool scans;
    };
    const Case cases[] = {
        {L"SELECT * FROM a A INNER JOIN b B ON A.id = B.id", L"A", true},
        {L"SELECT * FROM a A INNER JOIN b B ON A.id = B.id", L"B", false},
        {L"SELECT * FROM a A CROSS JOIN b B ON A.id = B.id", L"A", true},
        {L"SELECT * FROM b B CROSS JOIN a A ON A.id = B.id", L"A", false},
        // Through the id's index, not in row-id order.
        {L"SELECT id FROM a A", L"A", false},
        {L"SELECT * FROM a A ORDER BY id", L"A", false},
        {L"SELECT * FROM a A WHERE id = 5", L"A", false},
        {L"not a query", L"A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sql, c.sql + wcslen(c.sql)));
        EXPECT_EQ(storage::ScansInRowIdOrder(database_.Handle(), c.sql, c.alias), c.scans);
    }
}

TEST_F(ReadConnectionTest, RowIdSpans) {
    // Deleting rowids 40 to 49 leaves the span at 1 and 100, the lowest and highest rowid, not a
    // count.
    const auto span = storage::RowIdSpan(database_.Handle(), L"a");
    ASSERT_TRUE(span);
    EXPECT_EQ(span->first, 1);
    EXPECT_EQ(span->second, 100);
    // An empty table and a missing one give no span; after one row at rowid -7, the quoted name
    // gives -7 to -7.
    EXPECT_FALSE(storage::RowIdSpan(database_.Handle(), L"odd\"name"));
    EXPECT_FALSE(storage::RowIdSpan(database_.Handle(), L"missing"));
    ASSERT_EQ(Exec(database_.Handle(), "INSERT INTO \"odd\"\"name\"(rowid, v) VALUES(-7, 1)"),
              SQLITE_OK);
    EXPECT_EQ(storage::RowIdSpan(database_.Handle(), L"odd\"name"),
              std::make_pair(std::int64_t{-7}, std::int64_t{-7}));
}

// Ranges read one after the other give the rows of the whole scan in its order.
TEST_F(ReadConnectionTest, RangesReadOneAfterTheOtherAreTheWholeScan) {
    constexpr wchar_t kRange[] =
        L"SELECT A.id FROM a A CROSS JOIN b B ON A.id = B.id WHERE A.rowid BETWEEN ?1 AND ?2";
    Ids whole;
    ReadConnection connection(database_);
    ASSERT_TRUE(connection.IsOpen());
    // Rowids 1 to 100 hold 90 rows after the deletes, and rowid 1 holds id 100, so the CROSS JOIN
    // keeps A's rowid order.
    ASSERT_TRUE(connection.ReadRange(kRange, 1, 100, whole));
    ASSERT_EQ(whole.ids.size(), 90u);
    EXPECT_EQ(whole.ids.front(), 100);
    Ids parts;
    // The four ranges cover 1 to 100 without gaps or overlap, each on a new connection appending
    // to the same Ids; 40 to 49 adds nothing.
    for (const auto& [first, last] : {std::pair{1, 39}, {40, 49}, {50, 77}, {78, 100}}) {
        ReadConnection part(database_);
        ASSERT_TRUE(part.ReadRange(kRange, first, last, parts));
    }
    EXPECT_EQ(parts.ids, whole.ids);
    EXPECT_FALSE(connection.ReadRange(L"SELECT nothing FROM nowhere", 1, 2, parts));
    EXPECT_NE(connection.ResultCode(), SQLITE_OK);
}

// A read connection sees only what is committed, which is why a database inside a
// transaction must not be read through one.
TEST_F(ReadConnectionTest, SeesOnlyCommittedRows) {
    constexpr wchar_t kAll[] = L"SELECT id FROM a WHERE rowid BETWEEN ?1 AND ?2";
    EXPECT_FALSE(database_.InTransaction());
    // The insert is open on the database's own connection, so the read connection still counts 90
    // rows.
    ASSERT_EQ(Exec(database_.Handle(), "BEGIN; INSERT INTO a VALUES(1000, 'new');"), SQLITE_OK);
    EXPECT_TRUE(database_.InTransaction());
    Ids seen;
    ReadConnection connection(database_);
    ASSERT_TRUE(connection.ReadRange(kAll, 1, 1000, seen));
    EXPECT_EQ(seen.ids.size(), 90u);
    ASSERT_EQ(Exec(database_.Handle(), "COMMIT"), SQLITE_OK);
    EXPECT_FALSE(database_.InTransaction());
    // Savepoint alone opens a transaction, as InTransaction shows. After Release(3), the committed
    // row 1000 at rowid 101 is in range, and the count is 91.
    ASSERT_TRUE(database_.Savepoint(3));
    EXPECT_TRUE(database_.InTransaction());
    ASSERT_TRUE(database_.Release(3));
    seen.ids.clear();
    ASSERT_TRUE(connection.ReadRange(kAll, 1, 1000, seen));
    EXPECT_EQ(seen.ids.size(), 91u);
}

// The database's interrupt reaches its read connections, also one whose read has not
// started yet; a connection opened later is not touched.
TEST_F(ReadConnectionTest, InterruptReachesReadConnections) {
    ReadConnection before(database_);
    database_.Interrupt();
    Ids seen;
    EXPECT_FALSE(before.ReadRange(L"SELECT id FROM a WHERE rowid BETWEEN ?1 AND ?2", 1, 100, seen));
    EXPECT_TRUE(before.WasInterrupted());
    EXPECT_EQ(before.ResultCode(), SQLITE_INTERRUPT);
    EXPECT_TRUE(seen.ids.empty());
    ReadConnection after(database_);
    EXPECT_TRUE(after.ReadRange(L"SELECT id FROM a WHERE rowid BETWEEN ?1 AND ?2", 1, 100, seen));
    EXPECT_FALSE(after.WasInterrupted());
}

// An in-memory database gives its read connection nothing to open, so IsOpen is false and
// ReadRange fails.
TEST(ReadConnection, ADatabaseWithoutAFileHasNone) {
    Database memory;
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK);
    memory.Open(handle, true, kNoStatements, nullptr);
    ReadConnection connection(memory);
    EXPECT_FALSE(connection.IsOpen());
    Ids seen;
    EXPECT_FALSE(connection.ReadRange(L"SELECT 1", 1, 2, seen));
}

}  // namespace

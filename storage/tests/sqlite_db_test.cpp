/*
 * Tests the SQLiteDB wrapper and its SQLiteQuery and SQLiteStatement objects against a temporary
 * file. Errors the wrapper raises on its own carry code 1000, while errors from SQLite carry
 * SQLite's result code, and both arrive as CppSQLite3Exception, whose code ThrownCode extracts.
 * The cases cover field access with defaults for NULL, compiled statements reused and moved, a
 * query that does not own its statement, keyed files, and a path that cannot be opened.
 */
#include "storage/sqlite_db.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "storage/tests/support/temp_database.h"

using storage::CppSQLite3Exception;
using storage::SQLiteDB;
using storage::SQLiteQuery;
using storage::SQLiteStatement;
using storage::testing::TempDatabase;

namespace {

// Code of the exception that `body` throws, or -1 when it throws none.
template <typename Body>
int ThrownCode(Body body) {
    // -1 cannot collide with a real code because 1000 and SQLite result codes are non-negative.
    // Exceptions of other types pass through and fail the test.
    try {
        body();
    } catch (const CppSQLite3Exception& e) {
        return e.ErrorCode();
    }
    return -1;
}

class SQLiteDBTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_.Open(temp_.Path().c_str());
        db_.ExecDML(L"CREATE TABLE t(id INTEGER, name TEXT, score DOUBLE, data BLOB)");
        db_.ExecDML(L"INSERT INTO t VALUES(1, 'one', 1.5, NULL)");
        // The second row is built for the default and conversion checks: a NULL id and score, text
        // that starts with digits, and a two-byte blob.
        db_.ExecDML(L"INSERT INTO t VALUES(NULL, '42abc', NULL, x'0102')");
    }

    TempDatabase temp_;
    SQLiteDB db_;
};

}  // namespace

TEST_F(SQLiteDBTest, QueryReadsFieldsByIndexAndName) {
    SQLiteQuery q = db_.ExecQuery(L"SELECT id, name, score, data FROM t ORDER BY rowid");
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.NumFields(), 4);
    EXPECT_EQ(q.FieldIndex(L"name"), 1);
    EXPECT_EQ(q.FieldName(2), L"score");
    EXPECT_EQ(q.FieldDeclType(2), L"DOUBLE");
    EXPECT_EQ(q.GetIntField(L"id"), 1);
    EXPECT_EQ(q.GetStringField(1), L"one");
    EXPECT_DOUBLE_EQ(q.GetFloatField(L"score"), 1.5);
    EXPECT_TRUE(q.FieldIsNull(3));
    q.NextRow();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.GetIntField(0, -7), -7) << "NULL gives the default";
    // SQLite reads the leading digits of '42abc' as 42; the default is used only for NULL.
    EXPECT_EQ(q.GetIntField(1, -7), 42) << "text converts as SQLite converts it";
    EXPECT_DOUBLE_EQ(q.GetFloatField(2, 9.0), 9.0);
    EXPECT_EQ(q.GetStringField(2, L"none"), L"none");
    int length = 0;
    const unsigned char* blob = q.GetBlobField(L"data", length);
    ASSERT_EQ(length, 2);
    EXPECT_EQ(blob[0], 1);
    EXPECT_EQ(blob[1], 2);
    q.NextRow();
    EXPECT_TRUE(q.Eof());
}

TEST_F(SQLiteDBTest, OwnErrorsCarryCode1000) {
    SQLiteQuery empty = db_.ExecQuery(L"SELECT id, name FROM t WHERE id = 99");
    EXPECT_TRUE(empty.Eof());
    EXPECT_EQ(empty.NumFields(), 2) << "column count comes from the statement";
    // An empty result makes ExecScalar throw instead of returning some value.
    EXPECT_EQ(ThrownCode([&] { db_.ExecScalar(L"SELECT id FROM t WHERE id = 99"); }), 1000);
    EXPECT_EQ(db_.ExecScalar(L"SELECT COUNT(*) FROM t"), 2);

    SQLiteQuery q = db_.ExecQuery(L"SELECT id, name FROM t");
    // "name" is stored in lower case, so the upper-case lookup fails. Index 2 is one past the two
    // columns, and -1 falls below them.
    EXPECT_EQ(ThrownCode([&] { q.FieldIndex(L"NAME"); }), 1000) << "names compare by case";
    EXPECT_EQ(ThrownCode([&] { q.FieldIndex(nullptr); }), 1000);
    EXPECT_EQ(ThrownCode([&] { q.FieldValue(2); }), 1000);
    EXPECT_EQ(ThrownCode([&] { q.GetIntField(-1); }), 1000);

    // A SQLiteDB that was never opened throws its own error before SQLite is reached.
    SQLiteDB closed;
    EXPECT_EQ(ThrownCode([&] { closed.ExecDML(L"SELECT 1"); }), 1000);
    EXPECT_EQ(ThrownCode([&] { closed.ExecQuery(L"SELECT 1"); }), 1000);
}

TEST_F(SQLiteDBTest, SqlErrorsThrowWithMessage) {
    // A text that does not prepare is an error, not zero changed rows.
    try {
        db_.ExecDML(L"INSERT INTO missing VALUES(1)");
        FAIL() << "no exception";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(e.ErrorCode(), SQLITE_ERROR);
        ASSERT_NE(e.ErrorMessage(), nullptr);
        // SQLite's message names the table it could not find.
        EXPECT_NE(std::wstring(e.ErrorMessage()).find(L"missing"), std::wstring::npos);
    }
    EXPECT_NE(ThrownCode([&] { db_.ExecQuery(L"SELECT nope FROM t"); }), -1);
    // A copied exception keeps its own copy of the message.
    CppSQLite3Exception original(5, L"busy");
    CppSQLite3Exception copy(original);
    // Overwriting the original after the copy proves the copy owns a separate buffer. A null
    // message stays null.
    original = CppSQLite3Exception(1000, nullptr);
    EXPECT_EQ(copy.ErrorCode(), 5);
    EXPECT_STREQ(copy.ErrorMessage(), L"busy");
    EXPECT_EQ(original.ErrorMessage(), nullptr);
}

TEST_F(SQLiteDBTest, CompiledStatementRunsAgainAndMovesItsHandle) {
    SQLiteStatement insert =
        db_.CompileStatement(L"INSERT INTO t(id, name, score) VALUES(?, ?, ?)");
    ASSERT_TRUE(insert.HasStatement());
    for (int i = 10; i < 13; ++i) {
        insert.Bind(1, i);
        insert.Bind(2, L"row");
        insert.Bind(3, 0.25 * i);
        EXPECT_EQ(insert.ExecDML(), 1);
    }
    // Parameter 1 keeps 12 from the last loop pass, so this fourth insert differs only in its NULL
    // name and blob score.
    insert.BindNull(2);
    insert.BindBlob(3, "\x07", 1);
    EXPECT_EQ(insert.ExecDML(), 1);
    // The fourth row's name is NULL, so the count stays 3.
    EXPECT_EQ(db_.ExecScalar(L"SELECT COUNT(*) FROM t WHERE name = 'row'"), 3);
    // There are 2 setup rows plus 4 inserts, giving rowids 1 to 6.
    EXPECT_EQ(db_.LastRowId(), 6);

    SQLiteStatement moved(std::move(insert));
    EXPECT_FALSE(insert.HasStatement());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.HasStatement());
    EXPECT_EQ(ThrownCode([&] { insert.ExecDML(); }), 1000);
    EXPECT_EQ(ThrownCode([&] { insert.Bind(1, 1); }), 1000);
    // The moved-from statement fails inside the wrapper with code 1000, while index 9 on a
    // three-parameter statement fails in SQLite with SQLITE_RANGE.
    EXPECT_EQ(ThrownCode([&] { moved.Bind(9, 1); }), SQLITE_RANGE);

    // Text that does not prepare gives an empty statement rather than an exception here.
    SQLiteStatement bad = db_.CompileStatement(L"INSERT INTO nowhere VALUES(1)");
    EXPECT_FALSE(bad.HasStatement());
}

TEST_F(SQLiteDBTest, QueryThatDoesNotOwnItsStatementLeavesItAlone) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.Handle(), "SELECT id FROM t", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    { SQLiteQuery borrowed(db_.Handle(), stmt, false, false); }
    EXPECT_EQ(sqlite3_finalize(stmt), SQLITE_OK) << "still ours to finalize";
}

TEST(SQLiteDBKey, KeyedFileIsUnreadableWithAnotherKey) {
    TempDatabase temp;
    {
        SQLiteDB db;
        db.Open(temp.Path().c_str());
        // 9 is the length of "right key", and also of "wrong key".
        ASSERT_EQ(db.SetKey("right key", 9), SQLITE_OK);
        db.ExecDML(L"CREATE TABLE secret(v TEXT)");
        db.ExecDML(L"INSERT INTO secret VALUES('hidden')");
    }
    // The null entry stands for opening the keyed file with no key at all.
    for (const char* key : {"wrong key", static_cast<const char*>(nullptr)}) {
        SQLiteDB db;
        db.Open(temp.Path().c_str());
        if (key != nullptr) {
            db.SetKey(key, 9);
        }
        EXPECT_EQ(ThrownCode([&] { db.ExecQuery(L"SELECT v FROM secret"); }), SQLITE_NOTADB)
            << (key != nullptr ? key : "no key");
    }
    SQLiteDB db;
    db.Open(temp.Path().c_str());
    db.SetKey("right key", 9);
    EXPECT_EQ(db.ExecQuery(L"SELECT v FROM secret").GetStringField(0), L"hidden");
}

TEST(SQLiteDBOpen, UnmappablePathThrows) {
    platform::testing::ScopedMachine machine;
    SQLiteDB db;
    EXPECT_EQ(ThrownCode([&] { db.Open(L"\\\\server\\share\\x.db"); }), SQLITE_CANTOPEN);
    EXPECT_EQ(db.Handle(), nullptr);
    // After the failed open no handle exists, so SetKey reports misuse instead of throwing.
    EXPECT_EQ(db.SetKey("k", 1), SQLITE_MISUSE);
}

/*
 * Tests Database on a temporary SQLite file. A RecordSet names a statement by its id in
 * kStatements, carries parameters in, and gets back changes, run status and rows. The $:items$
 * marker in the SQL becomes the table name, as ExpandedText shows. The fixture creates items
 * before Open, so only kInsertMissingTable depends on HookedDatabase::OnOpen, which creates table
 * later; this shows when a failed run calls the hook and that it is not called again. Other tests
 * cover Variant conversions, UTF-16 conversion, savepoints, id allocation, Close and the
 * Connection and Statement helpers.
 */
#include "storage/database.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>

#include "storage/connection.h"
#include "storage/record_set.h"
#include "storage/sqlite_text.h"
#include "storage/statement_objects.h"
#include "storage/tests/support/temp_database.h"

using storage::Connection;
using storage::Database;
using storage::RecordSet;
using storage::StatementEntry;
using storage::TemplateVariable;
using storage::Variant;
using storage::testing::Exec;
using storage::testing::QueryText;
using storage::testing::TempDatabase;

namespace {

// Statement ids, used as RecordSet ids. Id 4 has no entry, so RunFailures can check that an id in
// a gap fails like one past the end.
enum : std::uint32_t {
    kInsert = 0,
    kSelectAll = 1,
    kSelectTooMany = 2,
    kUpdate = 3,
    kSelectTyped = 5,  // id 4 is a gap
    kInsertMissingTable = 6,
    kSelectByMarker = 7,
};

// Each entry gives the id, the SQL and the number of result columns read. Statements without
// results give 0 and kSelectTyped gives its 4; kSelectTooMany asks for 3 from a one-column query,
// which makes it fail. The entry with id 0xFFFFFFFF and null SQL ends the table, and
// StatementCount reports 8 for it.
const StatementEntry kStatements[] = {
    {kInsert, L"INSERT INTO $:items$(a, b) VALUES(?1, ?2)", 0},
    {kSelectAll, L"SELECT a, b FROM $:items$ ORDER BY rowid", -1},
    {kSelectTooMany, L"SELECT a FROM $:items$", 3},
    {kUpdate, L"UPDATE $:items$ SET b = ?1 WHERE a = ?2", 0},
    {kSelectTyped, L"SELECT a, b, typeof(b), hex(CAST(b AS BLOB)) FROM $:items$ ORDER BY rowid", 4},
    {kInsertMissingTable, L"INSERT INTO later(x) VALUES(?1)", 0},
    {kSelectByMarker, L"SELECT a FROM $:items$ WHERE $?1$ ORDER BY a", 1},
    {0xFFFFFFFF, nullptr, 0},
};

const TemplateVariable kVariables[] = {
    {L"TRUE", 0, {1}},
    {nullptr, 0, {0}},
};

// A database whose open hook creates the table that a statement needs.
class HookedDatabase : public Database {
  public:
    // Counts each call, then creates table later through a Connection on the open handle. It
    // returns 1 only if hookResult is true and the CREATE succeeds; with hookResult false, the &&
    // skips the CREATE.
    int OnOpen() override {
        ++hookRuns;
        return hookResult && Connection(Handle()).Exec(L"CREATE TABLE later(x)") ? 1 : 0;
    }
    int hookRuns = 0;
    bool hookResult = true;
};

// Each test gets a fresh file; SetUp creates items before Open, so statements on items run without
// the hook.
class DatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sqlite3* handle = temp_.OpenHandle();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(Exec(handle, "CREATE TABLE items(a, b)"), SQLITE_OK);
        db_.Open(handle, true, kStatements, kVariables);
    }

    // Builds a kInsert set with a at position 0 for ?1 and b at position 1 for ?2; the returned
    // unique_ptr frees it after the caller's run.
    std::unique_ptr<RecordSet> Insert(Variant a, Variant b) {
        auto rs = std::make_unique<RecordSet>(kInsert);
        rs->Parameters().Set(0, std::move(a));
        rs->Parameters().Set(1, std::move(b));
        return rs;
    }

    int Count() {
        RecordSet rs(kSelectAll);
        db_.ExecuteStatement(&rs);
        return static_cast<int>(rs.RowCount());
    }

    TempDatabase temp_;
    HookedDatabase db_;
};

}  // namespace

// Inserts one row per case with a set to the case index, then kSelectTyped reads a, b, typeof(b)
// and the hex of b's stored bytes. Each case thus checks both what SQLite stored and how Variant
// reads it back.
TEST_F(DatabaseTest, EveryVariantTypeBindsAndReadsBack) {
    const std::vector<std::uint8_t> bytes = {0, 1, 0xFF};
    struct Case {
        Variant value;
        Variant::Type readType;  // integers read back as 64-bit
        const char* storedType;
        const char* storedHex;  // bytes as stored: text keeps its terminator
    };
    // An empty wide string stays text, while a blob made from a null pointer with size 0 is stored
    // as NULL and reads back as kNull.
    const Case cases[] = {
        {Variant(), Variant::kNull, "null", ""},
        {Variant(std::int32_t{-5}), Variant::kInt64, "integer", ""},
        {Variant(std::int64_t{1} << 40), Variant::kInt64, "integer", ""},
        {Variant(2.5), Variant::kDouble, "real", ""},
        {Variant(std::wstring(L"abc")), Variant::kText, "text", "6100620063000000"},
        {Variant(std::wstring(L"")), Variant::kText, "text", ""},
        {Variant(std::wstring(L"\u00e9\U0001F600")), Variant::kText, "text", "E9003DD800DE0000"},
        {Variant::FromBlob(bytes), Variant::kBlob, "blob", "0001FF"},
        {Variant::FromBlob(nullptr, 0), Variant::kNull, "null", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto rs = Insert(Variant(static_cast<std::int32_t>(i)), cases[i].value);
        ASSERT_EQ(db_.ExecuteStatement(rs.get()), 1) << i;
    }
    RecordSet rs(kSelectTyped);
    ASSERT_EQ(db_.ExecuteStatement(&rs), 1);
    ASSERT_EQ(rs.RowCount(), std::size(cases));
    EXPECT_EQ(rs.ColumnCount(), 4);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        const auto* row = rs.GetRow(i);
        ASSERT_NE(row, nullptr);
        const Variant& read = *row->At(1);
        EXPECT_EQ(read.GetType(), c.readType);
        EXPECT_EQ(row->At(2)->ToString(),
                  std::wstring(c.storedType, c.storedType + std::strlen(c.storedType)));
        // An empty storedHex skips the byte check, as for the numbers, NULL and the empty text.
        if (c.storedHex[0] != '\0') {
            EXPECT_EQ(row->At(3)->ToString(),
                      std::wstring(c.storedHex, c.storedHex + std::strlen(c.storedHex)));
        }
        // Dispatches on the written type, so an int32 input is compared through GetInt64 with the
        // 64-bit value read.
        switch (c.value.GetType()) {
            case Variant::kInt32:
            case Variant::kInt64:
                EXPECT_EQ(read.GetInt64(), c.value.GetInt64());
                break;
            case Variant::kDouble:
                EXPECT_DOUBLE_EQ(read.GetDouble(), c.value.GetDouble());
                break;
            case Variant::kText:
                // Reads stop at the stored terminator.
                EXPECT_STREQ(read.GetString(), c.value.GetString());
                break;
            case Variant::kBlob: {
                std::size_t n = 0;
                const std::uint8_t* p = read.GetBlob(&n);
                // The empty blob read back as NULL, so only the non-empty blob has bytes to
                // compare.
                if (c.readType == Variant::kBlob) {
                    ASSERT_EQ(n, bytes.size());
                    EXPECT_EQ(std::vector<std::uint8_t>(p, p + n), bytes);
                }
                break;
            }
            default:
                break;
        }
    }
    EXPECT_EQ(rs.GetRow(std::size(cases)), nullptr);
}

// FromInt64Halves takes the low 32 bits first and the high 32 bits second. 0x89ABCDEF and
// 0x01234567 join to 0x0123456789ABCDEF, and a low of 0xFFFFFFFF with a high of -1 gives -1.
TEST(VariantTest, MakersAndReaders) {
    EXPECT_EQ(Variant::FromInt64Halves(0x89ABCDEFu, 0x01234567).GetInt64(), 0x0123456789ABCDEFll);
    EXPECT_EQ(Variant::FromInt64Halves(0xFFFFFFFFu, -1).GetInt64(), -1);
    EXPECT_TRUE(Variant::FromText(nullptr, 5).IsNull());
    EXPECT_EQ(std::wstring(Variant::FromText(L"abcdef", 3).GetString()), L"abc");
    EXPECT_EQ(std::wstring(Variant::FromText(L"abc", -1).GetString()), L"abc");
    Variant v(std::wstring(L"x"));
    // Readers of the wrong kind return null: text has no blob, and once SetBlob replaces the
    // content there is no string.
    EXPECT_EQ(v.GetBlob(), nullptr);
    v.SetBlob("\x01\x02", 2);
    EXPECT_EQ(v.GetString(), nullptr);
    EXPECT_EQ(v.GetType(), Variant::kBlob);
    EXPECT_EQ(Variant(std::int32_t{-12}).ToString(), L"-12");
    EXPECT_EQ(Variant(0.5).ToString(), L"0.5");
    EXPECT_EQ(Variant().ToString(), L"");
}

// The first run prepares kInsert and keeps it; the second run goes through that same prepared
// statement.
TEST_F(DatabaseTest, PreparedStatementIsReusedWithFreshBindings) {
    ASSERT_EQ(db_.ExecuteStatement(Insert(Variant(std::int32_t{1}), Variant(2.0)).get()), 1);
    auto* insert = static_cast<storage::PreparedStatementBase*>(db_.GetStatement(kInsert));
    ASSERT_TRUE(insert->IsPrepared());
    // A second run that leaves ?2 out binds NULL there, not the first run's value.
    RecordSet second(kInsert);
    second.Parameters().Set(0, Variant(std::int32_t{2}));
    ASSERT_EQ(db_.ExecuteStatement(&second), 1);
    EXPECT_EQ(second.Changes(), 1);
    EXPECT_EQ(QueryText(db_.Handle(), "SELECT typeof(b) FROM items WHERE a = 2"), "null");
    // The $:items$ marker is replaced by the table name, while ?1 and ?2 stay for binding.
    EXPECT_EQ(insert->ExpandedText(), L"INSERT INTO items(a, b) VALUES(?1, ?2)");
}

TEST_F(DatabaseTest, BoundTextIsFreshOnEveryRunOfTheStatement) {
    // Longer, shorter, empty, wide and unchanged texts through the one prepared insert: each
    // row holds its own text with its terminator, whatever the previous run bound there.
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        const char* storedHex;  // b as stored
    } runs[] = {
        {L"1", L"a longer text than the next", nullptr},
        {L"2", L"xy", "780079000000"},
        {L"3", L"", ""},
        {L"4", L"\U0001F600z", "3DD800DE7A000000"},
        {L"5", L"xy", "780079000000"},
    };
    // All five rows go through the one prepared kInsert. The first row's b has no expected hex and
    // only puts a longer text ahead of the shorter ones.
    for (const auto& run : runs) {
        ASSERT_EQ(db_.ExecuteStatement(
                      Insert(Variant(std::wstring(run.a)), Variant(std::wstring(run.b))).get()),
                  1);
    }
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        SCOPED_TRACE(i);
        // Run i lands at rowid i + 1, so for i = 1 the expected hex of a is "3" + "2" + "000000",
        // that is 32000000.
        const std::string row = " FROM items WHERE rowid = " + std::to_string(i + 1);
        // The first column was bound as text too: "<digit>" and its terminator.
        EXPECT_EQ(QueryText(db_.Handle(), ("SELECT hex(CAST(a AS BLOB))" + row).c_str()),
                  "3" + std::to_string(i + 1) + "000000");
        if (runs[i].storedHex != nullptr) {
            EXPECT_EQ(QueryText(db_.Handle(), ("SELECT hex(CAST(b AS BLOB))" + row).c_str()),
                      runs[i].storedHex);
        }
    }

    // A query keeps its bound text through every row it steps.
    const StatementEntry entries[] = {
        {0, L"SELECT a FROM $:items$ WHERE b = ?1 ORDER BY rowid", 1},
        {0xFFFFFFFF, nullptr, 0},
    };
    // A second Database on the same handle with its own statement table, so id 0 here is this
    // SELECT and not kInsert.
    Database query;
    query.Open(db_.Handle(), false, entries, kVariables);
    RecordSet rs(0);
    rs.Parameters().Set(0, Variant(std::wstring(L"xy")));
    ASSERT_EQ(query.ExecuteStatement(&rs), 1);
    ASSERT_EQ(rs.RowCount(), 2u);
    EXPECT_EQ(std::wstring(rs.GetRow(0)->At(0)->GetString()), L"2");
    EXPECT_EQ(std::wstring(rs.GetRow(1)->At(0)->GetString()), L"5");
}

// Each wide string is paired with the UTF-16 units expected. Characters up to 0xFFFF, a lone
// 0xD800 included, stay one unit; characters from 0x10000 to 0x10FFFF become a surrogate pair;
// 0x110000 and -1 become U+FFFD.
TEST(Utf16Test, WideTextConvertsUnitForUnitOrAsPairs) {
    const struct {
        std::wstring text;
        std::u16string units;
    } cases[] = {
        {L"", u""},
        {L"plain", u"plain"},
        {L"\u00e9\uFFFF", u"\u00e9\uFFFF"},
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"a", std::u16string{0xD800, u'a'}},
        {L"ab\U0001F600c\U00010000", u"ab\U0001F600c\U00010000"},
        {L"\U0010FFFFx", u"\U0010FFFFx"},
        {std::wstring{L'a', static_cast<wchar_t>(0x110000), L'b'}, u"a\uFFFDb"},
        {std::wstring{static_cast<wchar_t>(-1)}, u"\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case of " << c.text.size() << " characters");
        EXPECT_EQ(storage::ToUtf16(c.text), c.units);
        // Appending keeps what was there.
        std::u16string out = u"head";
        storage::AppendUtf16(c.text, out);
        EXPECT_EQ(out, u"head" + c.units);
    }
}

TEST_F(DatabaseTest, RunFailures) {
    // A gap in the ids, or an id beyond the table: 0 without the open hook.
    RecordSet gap(4);
    RecordSet beyond(100);
    EXPECT_EQ(db_.ExecuteStatement(&gap), 0);
    EXPECT_EQ(db_.ExecuteStatement(&beyond), 0);
    // StatementCount still reports 8 after these failures.
    EXPECT_EQ(db_.StatementCount(), 8u);
    EXPECT_EQ(db_.hookRuns, 0);
    EXPECT_EQ(db_.GetOpenState(), Database::kHookNotRun);
    db_.RunOpenHook();

    // A null parameter entry: not run, run status stays 0.
    RecordSet holes(kInsert);
    // Only position 1 gets a value, leaving position 0 an empty entry, so no row is inserted.
    holes.Parameters().EnsureSize(1);
    holes.Parameters().Set(1, Variant(std::int32_t{1}));
    EXPECT_EQ(db_.ExecuteStatement(&holes), 0);
    EXPECT_EQ(holes.RunStatus(), 0);
    EXPECT_EQ(Count(), 0);

    // More columns expected than the query returns.
    ASSERT_EQ(db_.ExecuteStatement(Insert(Variant(std::int32_t{1}), Variant()).get()), 1);
    // kSelectTooMany now has the one inserted row to step, yet it fails because it expects 3
    // columns from a one-column SELECT, and it keeps no rows.
    RecordSet tooMany(kSelectTooMany);
    EXPECT_EQ(db_.ExecuteStatement(&tooMany), 0);
    EXPECT_EQ(tooMany.RowCount(), 0u);

    // An UPDATE that matches nothing succeeds with 0 changed rows.
    RecordSet update(kUpdate);
    // ?1 = 5 is the new b and ?2 = 99 the a to match; no row has a = 99.
    update.Parameters().Set(0, Variant(std::int32_t{5}));
    update.Parameters().Set(1, Variant(std::int32_t{99}));
    EXPECT_EQ(db_.ExecuteStatement(&update), 1);
    EXPECT_EQ(update.Changes(), 0);
}

// The first run fails because table later does not exist. Database then calls OnOpen, which
// creates the table, and retries the same run, which succeeds.
TEST_F(DatabaseTest, FirstFailureRunsTheOpenHookOnceAndRetries) {
    RecordSet rs(kInsertMissingTable);
    rs.Parameters().Set(0, Variant(std::int32_t{7}));
    EXPECT_EQ(db_.ExecuteStatement(&rs), 1) << "the hook made the table, the retry worked";
    EXPECT_EQ(db_.hookRuns, 1);
    EXPECT_EQ(db_.GetOpenState(), Database::kHookSucceeded);
    // With later dropped the run fails again, but the state is already kHookSucceeded, so the hook
    // is not called a second time.
    ASSERT_EQ(Exec(db_.Handle(), "DROP TABLE later"), SQLITE_OK);
    EXPECT_EQ(db_.ExecuteStatement(&rs), 0);
    EXPECT_EQ(db_.hookRuns, 1) << "the hook runs once";
}

// With hookResult false, OnOpen returns 0 without creating later. The state becomes kHookFailed,
// and the second failing run leaves hookRuns at 1.
TEST(DatabaseHook, FailedHookIsNotRunAgain) {
    TempDatabase temp;
    HookedDatabase db;
    db.hookResult = false;
    db.Open(temp.OpenHandle(), true, kStatements, kVariables);
    RecordSet rs(kInsertMissingTable);
    rs.Parameters().Set(0, Variant());
    EXPECT_EQ(db.ExecuteStatement(&rs), 0);
    EXPECT_EQ(db.ExecuteStatement(&rs), 0);
    EXPECT_EQ(db.hookRuns, 1);
    EXPECT_EQ(db.GetOpenState(), Database::kHookFailed);
}

// Savepoint, RollbackTo and Release take numeric ids and nest. RollbackTo(1) undoes insert 2 and
// also ends savepoint 1, so Release(1) fails, while savepoint 0 stays open around insert 3 and
// Release(0) keeps rows 1 and 3.
TEST_F(DatabaseTest, SavepointsNestAndRollBack) {
    auto insert = [&](int a) {
        return db_.ExecuteStatement(Insert(Variant(std::int32_t{a}), Variant()).get());
    };
    ASSERT_TRUE(db_.Savepoint(0));
    ASSERT_EQ(insert(1), 1);
    ASSERT_TRUE(db_.Savepoint(1));
    ASSERT_EQ(insert(2), 1);
    EXPECT_FALSE(db_.RollbackTo(7)) << "no such savepoint";
    EXPECT_EQ(Count(), 2) << "a failed rollback releases nothing";
    ASSERT_TRUE(db_.RollbackTo(1));
    EXPECT_EQ(Count(), 1);
    EXPECT_FALSE(db_.Release(1)) << "rollback released it";
    ASSERT_EQ(insert(3), 1);
    ASSERT_TRUE(db_.Release(0));
    EXPECT_EQ(QueryText(db_.Handle(), "SELECT group_concat(a) FROM items"), "1,3");

    // BeginSavepoint, RollbackSavepoint and ReleaseSavepoint form a second set.
    // RollbackSavepoint(0) undoes insert 4 and ends the savepoint, so Count is back to 2 and
    // ReleaseSavepoint(0) fails.
    ASSERT_TRUE(db_.BeginSavepoint(0));
    ASSERT_EQ(insert(4), 1);
    ASSERT_TRUE(db_.RollbackSavepoint(0));
    EXPECT_EQ(Count(), 2);
    EXPECT_FALSE(db_.ReleaseSavepoint(0));
}

// SavepointGuard opens a savepoint on construction and rolls it back on destruction unless Release
// was called. Release succeeds once and marks the guard closed.
TEST_F(DatabaseTest, SavepointGuardRollsBackUnlessReleased) {
    auto insert = [&](int a) {
        return db_.ExecuteStatement(Insert(Variant(std::int32_t{a}), Variant()).get());
    };
    {
        storage::SavepointGuard outer(db_, 0);
        ASSERT_TRUE(outer.IsOpen());
        ASSERT_EQ(insert(1), 1);
        {
            storage::SavepointGuard inner(db_, 1);
            ASSERT_EQ(insert(2), 1);
        }
        EXPECT_EQ(Count(), 1) << "the inner savepoint rolled back at the end of its scope";
        EXPECT_TRUE(outer.Release());
        EXPECT_FALSE(outer.IsOpen());
        EXPECT_FALSE(outer.Release()) << "released once";
    }
    EXPECT_EQ(QueryText(db_.Handle(), "SELECT group_concat(a) FROM items"), "1");
}

// FreeCookie fails for 0 and for an id already freed. AllocTransactionId draws from the same
// handle table and gives 0x01000001 next, which FreeTransactionId accepts.
TEST_F(DatabaseTest, CookiesComeFromTheHandleTable) {
    const std::uint32_t a = db_.AllocCookie();
    const std::uint32_t b = db_.AllocCookie();
    EXPECT_EQ(a, 0x01000000u);
    EXPECT_EQ(b, 1u);
    EXPECT_FALSE(db_.FreeCookie(0));
    EXPECT_TRUE(db_.FreeCookie(b));
    EXPECT_FALSE(db_.FreeCookie(b));
    EXPECT_EQ(db_.AllocTransactionId(), 0x01000001);
    EXPECT_TRUE(db_.FreeTransactionId(0x01000001));
}

// Close is called with a statement still prepared straight on the handle. Afterwards the handle is
// null and the statement table empty, while TableNames keeps its entry; a run then returns 0, and
// a second Close is accepted.
TEST_F(DatabaseTest, CloseKeepsNamesAndFinalizesWhatIsPrepared) {
    db_.TableNames()[L"items"] = L"items";
    ASSERT_EQ(db_.ExecuteStatement(Insert(Variant(std::int32_t{1}), Variant()).get()), 1);
    sqlite3_stmt* dangling = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.Handle(), "SELECT 1", -1, &dangling, nullptr), SQLITE_OK);
    db_.Close();
    EXPECT_EQ(db_.Handle(), nullptr);
    EXPECT_EQ(db_.StatementCount(), 0u);
    EXPECT_EQ(db_.TableNames().size(), 1u);
    RecordSet rs(kInsert);
    EXPECT_EQ(db_.ExecuteStatement(&rs), 0);
    db_.Close();
}

TEST_F(DatabaseTest, ConnectionHelpers) {
    Connection connection(db_.Handle());
    EXPECT_TRUE(connection.TableExists(L"items"));
    EXPECT_FALSE(connection.TableExists(L"it's"));
    // The name is bound, so even a name with an apostrophe is looked up as it is.
    ASSERT_TRUE(connection.Exec(L"CREATE TABLE \"it's\"(x)"));
    EXPECT_TRUE(connection.TableExists(L"it's"));
    EXPECT_FALSE(connection.TableExists(L"items' OR '1'='1"));

    // Exec's second argument receives the changed row count, 2 for the two-row insert.
    int changes = -1;
    ASSERT_TRUE(connection.Exec(L"INSERT INTO items VALUES(NULL, 'x'), (3, 4)", &changes));
    EXPECT_EQ(changes, 2);
    storage::Statement st;
    ASSERT_TRUE(connection.QueryHasRow(L"SELECT a, b FROM items ORDER BY rowid", st));
    int value = 77;
    EXPECT_FALSE(st.GetInt(0, value)) << "NULL";
    EXPECT_EQ(value, 77);
    EXPECT_EQ(st.GetIntOr(0, -1), -1);
    EXPECT_EQ(st.GetTextOr(1, L"-"), L"x");
    EXPECT_EQ(st.ColumnType(2), -1);
    EXPECT_EQ(st.ColumnName(1).value_or(L"?"), L"b");
    ASSERT_TRUE(st.NextRow());
    // The second row holds 3 and 4. With strict types, GetIntOr still reads 3 while GetText
    // refuses the integer 4.
    st.SetStrictTypes(true);
    EXPECT_EQ(st.GetIntOr(0, -1), 3);
    std::wstring text;
    EXPECT_FALSE(st.GetText(1, text)) << "strict: an integer is no text";
    ASSERT_TRUE(st.NextRow());
    EXPECT_TRUE(st.Eof());

    EXPECT_TRUE(connection.QueryInt(L"SELECT COUNT(*) FROM items", value));
    EXPECT_EQ(value, 2);
    // Bad SQL fails with SQLite's SQLITE_ERROR kept in ResultCode; a Connection on a null handle
    // fails without one, leaving ResultCode 0.
    EXPECT_FALSE(connection.Exec(L"NOT SQL"));
    EXPECT_EQ(connection.ResultCode(), SQLITE_ERROR);
    Connection none(nullptr);
    EXPECT_FALSE(none.Exec(L"SELECT 1"));
    EXPECT_EQ(none.ResultCode(), 0);
}

/*
 * Tests StatementTemplate::Expand, which rewrites statement text before SQLite sees it. It turns
 * "$$" into "$", "$NAME$" into a value from the Database's variable list, and "$:name$" into a
 * table name looked up through TableNames. It drops "$?n$" from the text while recording the
 * output offset of each marker. A final test runs marker statements through ExecuteStatement,
 * which fills each marker from the RecordSet's texts and rebuilds the statement on every run.
 */
#include "storage/statement_objects.h"

#include <gtest/gtest.h>

#include "storage/record_set.h"
#include "storage/tests/support/temp_database.h"

using storage::Database;
using storage::MarkerList;
using storage::RecordSet;
using storage::StatementEntry;
using storage::StatementTemplate;
using storage::TemplateVariable;
using storage::Variant;
using storage::testing::Exec;
using storage::testing::TempDatabase;

namespace {

// The second field picks the kind of value: 0 prints the number as it is (-1, 4294967295), and 1
// inserts the text. The null name ends the list.
const TemplateVariable kVariables[] = {
    {L"TRUE", 0, {1}},
    {L"FALSE", 0, {0}},
    {L"MOCK_VALUE", 0, {-1}},
    {L"BIG", 0, {4294967295}},
    {L"WHERE_OPEN", 1, {.text = L"Status = 1"}},
    {nullptr, 0, {0}},
};

const StatementEntry kNoStatements[] = {{0, nullptr, 0}};

}  // namespace

// Expand appends to out, so each expected result keeps the ">" prefix.
TEST(StatementTemplate, ExpandsPlaceholders) {
    Database db;
    db.Open(nullptr, false, kNoStatements, kVariables);
    db.TableNames()[L"software"] = L"software3";
    struct Case {
        const wchar_t* text;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"SELECT * FROM t WHERE a = ?1", L"SELECT * FROM t WHERE a = ?1"},
        {L"a$$b", L"a$b"},
        {L"$$$$", L"$$"},
        {L"x = $TRUE$ OR y = $FALSE$", L"x = 1 OR y = 0"},
        {L"$MOCK_VALUE$,$BIG$", L"-1,4294967295"},
        {L"WHERE $WHERE_OPEN$", L"WHERE Status = 1"},
        {L"[$Missing$]", L"[]"},
        {L"[$true$]", L"[]"},  // exact comparison
        {L"FROM $:software$ JOIN $:versions$", L"FROM software3 JOIN versions"},
        {L"[$?0$][$?$][$?x$]", L"[][][]"},
        {L"[$?2$]", L"[]"},  // without a list the marker is dropped
        {L"cost $5", L"cost $5"},
        {L"a $TRUE$ b $", L"a 1 b $"},
        {L"$", L"$"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        std::wstring out = L">";
        StatementTemplate::Expand(db, c.text, out, nullptr);
        EXPECT_EQ(out, std::wstring(L">") + c.expected) << c.text;
    }
}

TEST(StatementTemplate, RecordsMarkersAtTheirPlace) {
    Database db;
    db.Open(nullptr, false, kNoStatements, kVariables);
    std::wstring out;
    MarkerList markers;
    // "SELECT a," is 9 characters long, so marker 1 sits at offset 9. Adding " FROM t WHERE "
    // brings the offset to 23 for marker 12, and "$?0$" leaves no record.
    StatementTemplate::Expand(db, L"SELECT a,$?1$ FROM t WHERE $?0$$?12$ AND $TRUE$", out,
                              &markers);
    EXPECT_EQ(out, L"SELECT a, FROM t WHERE  AND 1");
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0], (std::pair<std::size_t, int>{9, 1}));
    EXPECT_EQ(markers[1], (std::pair<std::size_t, int>{23, 12}));

    Database noVariables;
    noVariables.Open(nullptr, false, kNoStatements, nullptr);
    out.clear();
    // With no variable list, every "$NAME$" expands to nothing.
    StatementTemplate::Expand(noVariables, L"x$TRUE$y", out, nullptr);
    EXPECT_EQ(out, L"xy");
}

TEST(StatementTemplate, MarkerStatementIsBuiltAnewAtEveryRun) {
    TempDatabase temp;
    const StatementEntry statements[] = {
        {0, L"SELECT id,$?1$ FROM $:tasks$ WHERE $?2$ AND id > ?1 ORDER BY id", -1},
        {1, L"SELECT id FROM tasks WHERE $?1$", 1},
        {-1, nullptr, 0},
    };
    sqlite3* handle = temp.OpenHandle();
    ASSERT_EQ(Exec(handle,
                   "CREATE TABLE tasks2(id, name, category);"
                   "INSERT INTO tasks2 VALUES(1, 'a', 3), (2, 'b', 3), (3, 'c', 4);"),
              SQLITE_OK);
    Database db;
    db.Open(handle, true, statements, kVariables);
    db.TableNames()[L"tasks"] = L"tasks2";

    RecordSet first(0);
    first.SetMarkerText(1, L"name");
    first.SetMarkerText(2, L"category=3");
    first.Parameters().Set(0, Variant(std::int32_t{0}));
    // The markers give "SELECT id,name FROM tasks2 WHERE category=3 AND id > ?1", and with ?1 = 0
    // rows 1 and 2 match, so row index 1 is "b".
    ASSERT_EQ(db.ExecuteStatement(&first), 1);
    ASSERT_EQ(first.RowCount(), 2u);
    EXPECT_EQ(first.ColumnCount(), 2);
    EXPECT_EQ(std::wstring(first.GetRow(1)->At(1)->GetString()), L"b");
    auto* statement = static_cast<storage::PreparedStatementBase*>(db.GetStatement(0));
    // The expanded text depends on each run's marker texts, so the prepared statement is not kept.
    EXPECT_FALSE(statement->IsPrepared()) << "finalized after a run with markers";

    // Marker texts are expanded too: table names and variables, and "?" markers dropped.
    RecordSet second(0);
    second.SetMarkerText(1, L"category, '$$'$?1$");
    second.SetMarkerText(2, L"category=$TRUE$+3 AND id IN (SELECT id FROM $:tasks$)");
    second.Parameters().Set(0, Variant(std::int32_t{0}));
    // "$TRUE$+3" gives category=4, which matches only row 3. "'$$'" becomes the constant column
    // '$', making 3 columns.
    ASSERT_EQ(db.ExecuteStatement(&second), 1);
    EXPECT_EQ(statement->ExpandedText(),
              L"SELECT id,category, '$' FROM tasks2 WHERE category=1+3 AND id IN (SELECT id FROM "
              L"tasks2) AND id > ?1 ORDER BY id");
    ASSERT_EQ(second.RowCount(), 1u);
    EXPECT_EQ(second.ColumnCount(), 3);

    // Without text number 1 the run fails before anything is prepared.
    RecordSet missing(1);
    // RecordSet 1 has no text for marker 1, so ExecuteStatement returns 0.
    EXPECT_EQ(db.ExecuteStatement(&missing), 0);
    EXPECT_FALSE(static_cast<storage::PreparedStatementBase*>(db.GetStatement(1))->IsPrepared());
}

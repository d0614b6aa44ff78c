/*
 * Checks the task database's statements: how $ names in a statement's text are expanded, that
 * marker texts are filled in on each run and must all be set, how failed runs answer, how text is
 * stored, and how savepoints bound a write.
 */
#include <gtest/gtest.h>

#include <string>

#include "download/core/taskdb/task_database.h"
#include "platform/utf.h"
#include "storage/statement_objects.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using storage::Variant;
using testing::BoundFile;
using testing::MakeCommand;
using testing::TaskRow;
using Rows = std::vector<std::vector<std::wstring>>;

class TaskStatementsTest : public testing::TaskDbTest {
  protected:
    void SetUp() override { ASSERT_EQ(Open(db_), S_OK); }
    std::wstring ExpandedText(std::uint32_t id) const {
        const auto* statement =
            dynamic_cast<const storage::PreparedStatementBase*>(db_.GetStatement(id));
        return statement != nullptr ? statement->ExpandedText() : L"<none>";
    }
    TaskDatabase db_;
};

// $$ gives one $, a known name between two $ gives its value, an unknown one gives nothing, and a
// $ with no closing $ is kept. In "$$$:TaskBase$ $tail" the first two $ give one, $:TaskBase$
// gives TaskBase, and the last $ has no match.
TEST_F(TaskStatementsTest, TemplateExpansion) {
    const struct {
        const wchar_t* text;
        const wchar_t* expanded;
    } cases[] = {
        {L"a$$b", L"a$b"},
        {L"x=$TRUE$", L"x=1"},
        {L"x=$FALSE$", L"x=0"},
        {L"x=$MOCK_VALUE$", L"x=4294967295"},
        {L"x=$TS_Failed$ OR y=$TFEC_NoError$", L"x=8 OR y=0"},
        {L"x=$Missing$;", L"x=;"},
        {L"a$b", L"a$b"},
        {L"$$$:TaskBase$ $tail", L"$TaskBase $tail"},
        {L"UPDATE $:TaskBase$ SET Url=?1,ReferenceUrl=?2 WHERE TaskId=?3",
         L"UPDATE TaskBase SET Url=?1,ReferenceUrl=?2 WHERE TaskId=?3"},
    };
    for (const auto& c : cases) {
        std::wstring out;
        storage::StatementTemplate::Expand(db_, c.text, out, nullptr);
        EXPECT_EQ(out, c.expanded) << platform::WideToUtf8(c.text);
    }
}

TEST_F(TaskStatementsTest, ConstantsExpandInStatements) {
    ASSERT_EQ(
        db_.ExecuteCommand(MakeCommand(43, {Variant(std::int32_t{1}), Variant(std::int32_t{2}),
                                            Variant(std::int32_t{3}), Variant(std::int64_t{4})})
                               .get()),
        1);
    // After a run, the stored text has the constants written in, with only the arguments left as
    // ?n.
    EXPECT_NE(ExpandedText(43).find(L"VALUES(?1,?2,?3,1,0,NULL,?4)"), std::wstring::npos);
    auto p2sp = MakeCommand(2, testing::P2spRow(1));
    ASSERT_EQ(db_.ExecuteCommand(p2sp.get()), 1);
    EXPECT_NE(ExpandedText(2).find(L"VALUES(?1,?2,?3,?4,0,'','',?5"), std::wstring::npos);
}

TEST_F(TaskStatementsTest, MarkerTextsArePreparedPerRunAndRequired) {
    for (std::int64_t id = 1; id <= 3; ++id) {
        ASSERT_EQ(db_.ExecuteCommand(MakeCommand(0, TaskRow(id, L"task" + std::to_wstring(id), L"u",
                                                            static_cast<std::int32_t>(id)))
                                         .get()),
                  1);
    }
    // Marker 1 gives the columns, placed after TaskId, and marker 2 the WHERE condition; category
    // 3 matches only task3.
    auto byCategory = MakeCommand(59);
    byCategory->SetMarkerText(1, L"Name");
    byCategory->SetMarkerText(2, L"CategoryId=3");
    ASSERT_EQ(db_.ExecuteCommand(byCategory.get()), 1);
    EXPECT_EQ(ExpandedText(59), L"SELECT TaskId,Name FROM TaskBase WHERE CategoryId=3;");
    ASSERT_EQ(byCategory->RowCount(), 1u);
    EXPECT_EQ(byCategory->ColumnCount(), 2);
    EXPECT_EQ(byCategory->GetRow(0)->At(1)->ToString(), std::wstring(L"task3"));

    // The same statement takes the new markers on this run, and $ names inside a marker are
    // expanded too.
    auto other = MakeCommand(59);
    other->SetMarkerText(1, L"Status,CategoryId");
    other->SetMarkerText(2, L"Status=$TS_Stopped$ AND TaskId<3");
    ASSERT_EQ(db_.ExecuteCommand(other.get()), 1);
    EXPECT_EQ(other->RowCount(), 2u);
    EXPECT_EQ(other->ColumnCount(), 3);

    // With marker 2 never set, the run fails and gives no rows.
    auto missing = MakeCommand(59);
    missing->SetMarkerText(1, L"Name");
    EXPECT_EQ(db_.ExecuteCommand(missing.get()), 0);
    EXPECT_EQ(missing->RowCount(), 0u);
}

TEST_F(TaskStatementsTest, QueriesAndFailures) {
    auto max = MakeCommand(39);
    ASSERT_EQ(db_.ExecuteCommand(max.get()), 1);
    ASSERT_EQ(max->RowCount(), 1u);
    // On an empty table this query still gives one row, whose value is NULL.
    EXPECT_TRUE(max->GetRow(0)->At(0)->IsNull());

    // A column the task table does not have.
    auto playable = MakeCommand(61, {Variant(std::wstring(L"%"))});
    playable->SetMarkerText(1, L"1");
    EXPECT_EQ(db_.ExecuteCommand(playable.get()), 0);
    EXPECT_EQ(db_.ExecuteCommand(MakeCommand(kTaskDbStatementCount).get()), 0);
    // A null argument fails the run.
    auto withHole = MakeCommand(4);
    withHole->Parameters().EnsureSize(0);
    EXPECT_EQ(db_.ExecuteCommand(withHole.get()), 0);
    // A failure is not run a second time.
    EXPECT_EQ(db_.GetOpenState(), storage::Database::kHookSucceeded);
}

TEST_F(TaskStatementsTest, TextIsStoredWithItsTerminator) {
    ASSERT_EQ(db_.ExecuteCommand(MakeCommand(0, TaskRow(1, L"abc", L"")).get()), 1);
    BoundFile file(HostFile());
    // "abc" is stored as UTF-16 little-endian with a two-byte terminator, 8 bytes, while an empty
    // Url is text of length 0.
    EXPECT_EQ(file.Rows(L"SELECT length(CAST(Name AS BLOB)), hex(CAST(Name AS BLOB)), "
                        L"length(CAST(Url AS BLOB)), typeof(Url) FROM TaskBase"),
              (Rows{{L"8", L"6100620063000000", L"0", L"text"}}));
    auto read = MakeCommand(6);
    ASSERT_EQ(db_.ExecuteCommand(MakeCommand(2, testing::P2spRow(1)).get()), 1);
    ASSERT_EQ(db_.ExecuteCommand(read.get()), 1);
    ASSERT_EQ(read->RowCount(), 1u);
    EXPECT_EQ(read->GetRow(0)->At(18)->ToString(), L"abc");
}

TEST_F(TaskStatementsTest, SavepointNamesCarryTheNumberWithoutBlank) {
    // The insert under the savepoint is not seen by another connection; after RollbackTo, Release
    // is refused, and only the row from the second savepoint reaches the file.
    ASSERT_TRUE(db_.Savepoint(0));
    ASSERT_EQ(db_.ExecuteCommand(MakeCommand(0, TaskRow(1, L"a", L"u")).get()), 1);
    {
        BoundFile file(HostFile());
        EXPECT_EQ(file.Scalar(L"SELECT COUNT(*) FROM TaskBase"), L"0");
    }
    ASSERT_TRUE(db_.RollbackTo(0));
    EXPECT_FALSE(db_.Release(0));
    ASSERT_TRUE(db_.Savepoint(0));
    ASSERT_EQ(db_.ExecuteCommand(MakeCommand(0, TaskRow(2, L"b", L"u")).get()), 1);
    ASSERT_TRUE(db_.Release(0));
    BoundFile file(HostFile());
    EXPECT_EQ(file.Rows(L"SELECT TaskId FROM TaskBase"), (Rows{{L"2"}}));
}

}  // namespace
}  // namespace download

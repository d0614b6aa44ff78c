/*
 * Checks the view filters both as SQL text and as in-memory tests: CreateViewConditions turns a
 * view type and category into a condition list whose AppendSql writes a WHERE text and whose Match
 * judges one task. The text tests compare exact strings built from shared fragments; the database
 * test writes tasks through the library's numbered statements, runs the view query with each
 * generated WHERE text, and demands that the ids it returns equal those Match accepts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "download/core/views/view_conditions.h"
#include "platform/utf.h"
#include "support/fake_view_task.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using storage::Variant;
using testing::FakeViewTask;
using testing::MakeCommand;

// Fragments of the expected SQL; the dollar-delimited names are written into the text as they
// stand.
const std::wstring kInRecycle =
    L"RemovingToRecycleTime<>0 AND RemovingToRecycleTime<>-1 AND "
    L"RemovingToRecycleTime<>$MOCK_VALUE$";
const std::wstring kNotInRecycle =
    L"RemovingToRecycleTime=0 OR RemovingToRecycleTime=-1 OR RemovingToRecycleTime=$MOCK_VALUE$";
const std::wstring kPublic =
    L"CategoryId = $MOCK_VALUE$ OR CategoryId = -1 OR CategoryId IN (SELECT CategoryId FROM "
    L"$:Category$ WHERE UserName ISNULL OR UserName='')";
// Nine statuses; the downloading list is the same without Unknown and Succeeded.
const std::wstring kAllStatus =
    L"Status=$TS_Unknown$ OR Status=$TS_StandBy$ OR Status=$TS_StartWaiting$ OR "
    L"Status=$TS_StartPending$ OR Status=$TS_Started$ OR Status=$TS_StopPending$ OR "
    L"Status=$TS_Stopped$ OR Status=$TS_Succeeded$ OR Status=$TS_Failed$";
const std::wstring kDownloading =
    L"Status=$TS_StandBy$ OR Status=$TS_StartWaiting$ OR Status=$TS_StartPending$ OR "
    L"Status=$TS_Started$ OR Status=$TS_StopPending$ OR Status=$TS_Stopped$ OR Status=$TS_Failed$";

// Writes the whole WHERE text for one view type and category.
std::wstring Where(std::int32_t type, std::uint32_t category) {
    std::wstring out;
    CreateViewConditions(type, category)->AppendSql(out);
    return out;
}

// Wraps a fragment in parentheses, as AppendSql does for each condition it joins with AND.
std::wstring P(const std::wstring& text) {
    return L"(" + text + L")";
}

TEST(ViewFilterTest, WhereTextOfEachViewType) {
    // Types 0 to 2 join the not-in-recycle clause with a status clause, type 3 takes the
    // in-recycle clause alone, type 7 only the category and -1 only the public test; kNoCategory
    // swaps CategoryId=n for the public-category clause. The 4000000000 row shows the category is
    // written unsigned.
    const struct {
        std::int32_t type;
        std::uint32_t category;
        std::wstring where;
    } cases[] = {
        {0, 5, P(kNotInRecycle) + L" AND " + P(kAllStatus) + L" AND (CategoryId=5)"},
        {1, 5, P(kNotInRecycle) + L" AND " + P(kDownloading) + L" AND (CategoryId=5)"},
        {2, 5, P(kNotInRecycle) + L" AND (Status=$TS_Succeeded$) AND (CategoryId=5)"},
        {3, 5, P(kInRecycle) + L" AND (CategoryId=5)"},
        {7, 4000000000u, L"(CategoryId=4000000000)"},
        {0, kNoCategory, P(kNotInRecycle) + L" AND " + P(kAllStatus) + L" AND " + P(kPublic)},
        {1, kNoCategory, P(kNotInRecycle) + L" AND " + P(kDownloading) + L" AND " + P(kPublic)},
        {2, kNoCategory, P(kNotInRecycle) + L" AND (Status=$TS_Succeeded$) AND " + P(kPublic)},
        {3, kNoCategory, P(kInRecycle) + L" AND " + P(kPublic)},
        {-1, kNoCategory, P(kPublic)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Where(c.type, c.category), c.where) << c.type << " " << c.category;
    }
}

TEST(ViewFilterTest, EmptyTextsAndMasks) {
    std::wstring out;
    // An empty list writes "1", a condition that is always true, so the WHERE text stays valid.
    ConditionList().AppendSql(out);
    EXPECT_EQ(out, L"1");
    out.clear();
    // Type 12, given without a category, yields no condition at all and writes the same.
    CreateViewConditions(12)->AppendSql(out);
    EXPECT_EQ(out, L"1");

    // A zero mask writes nothing and accepts every task.
    ConditionList zeroMasks;
    zeroMasks.Add(std::make_unique<StatusCondition>(0));
    zeroMasks.Add(std::make_unique<RecycleCondition>(0));
    zeroMasks.Add(std::make_unique<CategoryCondition>(3));
    out.clear();
    zeroMasks.AppendSql(out);
    EXPECT_EQ(out, L"(CategoryId=3)");
    // Zero masks test nothing, so any status and recycle time pass; only the category must equal
    // 3.
    FakeViewTask task;
    task.status = 31;
    task.recycleTime = 99;
    task.categoryId = 3;
    EXPECT_TRUE(zeroMasks.Match(task));
    task.status = 40;  // beyond any mask bit
    // Even 0x1FF, with its nine bits set, rejects status 40.
    EXPECT_FALSE(StatusCondition(0x1FF).Match(task));
}

TEST(ViewFilterTest, PublicCategory) {
    PublicCategoryCondition condition;
    FakeViewTask task;
    task.categoryId = kNoCategory;
    task.publicCategory = false;
    EXPECT_TRUE(condition.Match(task));  // no category is always public
    // A real category then depends on the task's publicCategory flag alone.
    task.categoryId = 4;
    EXPECT_FALSE(condition.Match(task));
    task.publicCategory = true;
    EXPECT_TRUE(condition.Match(task));
}

// Tasks written through the library's own statements: the rows the view's query returns are
// exactly the tasks its conditions accept.
class ViewFilterDatabaseTest : public testing::TaskDbTest {
  protected:
    // Opens the task database before each test; a failed open stops the test.
    void SetUp() override { ASSERT_EQ(Open(db_), S_OK); }
    // Runs one numbered library statement with its parameters; success means ExecuteCommand
    // returned 1.
    bool Run(std::uint32_t statement, std::vector<Variant> parameters) {
        return db_.ExecuteCommand(MakeCommand(statement, std::move(parameters)).get()) == 1;
    }
    TaskDatabase db_;
};

TEST_F(ViewFilterDatabaseTest, QueryRowsAgreeWithMatch) {
    // Category 1 is public, category 2 belongs to a user.
    for (std::int32_t id : {1, 2}) {
        // Both categories are created before any task refers to them.
        ASSERT_TRUE(Run(42, {Variant(id), Variant(std::int32_t{0}), Variant(std::int32_t{0})}));
    }
    ASSERT_TRUE(Run(56, {Variant(std::wstring(L"alice")), Variant(std::int32_t{2})}));

    // Two stored forms of no category, -1 and 0xFFFFFFFF as a 64-bit value, then categories 1 and
    // 2; the first two both become kNoCategory in the expected task.
    const std::vector<Variant> categories = {Variant(std::int32_t{-1}),
                                             Variant(std::int64_t{0xFFFFFFFFLL}),
                                             Variant(std::int32_t{1}), Variant(std::int32_t{2})};
    // The special recycle values 0, -1 and 0xFFFFFFFF beside an ordinary timestamp.
    const std::int64_t recycleTimes[] = {0, -1, 0xFFFFFFFFLL, 1700000000};
    std::vector<FakeViewTask> tasks;
    std::int64_t nextId = 1;
    for (std::size_t c = 0; c < categories.size(); ++c) {
        for (std::int64_t recycle : recycleTimes) {
            // Every status 0 to 8 in every category and recycle time: 4 × 4 × 9 = 144 tasks with
            // ids 1 to 144 in insertion order.
            for (ULONG status = 0; status <= 8; ++status) {
                FakeViewTask task;
                task.id = nextId++;
                task.status = status;
                task.recycleTime = recycle;
                // c is 2 or 3 for categories 1 and 2, hence c - 1; only category 2 (c == 3) is
                // private.
                task.categoryId = c < 2 ? kNoCategory : static_cast<std::uint32_t>(c - 1);
                task.publicCategory = c != 3;
                // Row slots 2, 11 and 29 carry status, recycle time and category, overwriting the
                // defaults from TaskRow.
                auto row = testing::TaskRow(task.id, L"t", L"u" + std::to_wstring(task.id));
                row[2] = Variant(static_cast<std::int32_t>(status));
                row[11] = Variant(recycle);
                row[29] = categories[c];
                ASSERT_TRUE(Run(0, std::move(row)));
                tasks.push_back(task);
            }
        }
    }
    // Type 9 runs beside the known types; every pair must match at least one task so the
    // comparison is never between two empty lists.
    for (std::int32_t type : {0, 1, 2, 3, 9}) {
        for (std::uint32_t category : {1u, 2u, kNoCategory}) {
            const auto conditions = CreateViewConditions(type, category);
            std::wstring where;
            conditions->AppendSql(where);
            // Marker 1 gets "Name" and marker 2 the generated WHERE text; column 0 of each
            // returned row is read as the task id.
            auto query = MakeCommand(59);
            query->SetMarkerText(1, L"Name");
            query->SetMarkerText(2, where);
            ASSERT_EQ(db_.ExecuteCommand(query.get()), 1) << platform::WideToUtf8(where);
            std::vector<std::int64_t> fromQuery;
            for (std::size_t i = 0; i < query->RowCount(); ++i) {
                fromQuery.push_back(query->GetRow(i)->At(0)->GetInt64());
            }
            // Sorted because the query need not return rows by id; matched is already ascending
            // since tasks were stored in id order.
            std::sort(fromQuery.begin(), fromQuery.end());
            std::vector<std::int64_t> matched;
            for (const auto& task : tasks) {
                if (conditions->Match(task)) {
                    matched.push_back(task.id);
                }
            }
            EXPECT_FALSE(matched.empty()) << type << " " << category;
            EXPECT_EQ(fromQuery, matched) << type << " " << category;
        }
    }
}

}  // namespace
}  // namespace download

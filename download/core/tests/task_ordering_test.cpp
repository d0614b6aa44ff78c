/*
 * Checks how a SortOrder reads its key bytes, how CompareTasks ranks two tasks by one column, and
 * how StartSort chooses between sorting at once, asking for a query first, or doing nothing.
 * FakeView stands in for the view: its setters only record what the ordering code hands them, so
 * each test runs StartSort, SortInMemory or SortFromLoaded and then reads those fields back.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "download/core/tasks/p2sp_task.h"
#include "download/core/views/task_ordering.h"
#include "support/fake_view_task.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using testing::FakeViewTask;

// Answers from the fields below and records each call, so a test can read the ids given to
// SetTaskOrder, the stored SortOrder and how often the unsorted order was recorded.
class FakeView : public ISortableView {
  public:
    // A deque keeps the reference AddTask returns valid while more tasks are added.
    std::deque<FakeViewTask> tasks;
    // Cleared by a test to make StartSort ask for a query instead of sorting at once.
    bool allLoaded = true;
    std::vector<std::int64_t> order;
    int unsortedRecords = 0;
    bool hasSortOrder = false;
    SortOrder stored;

    FakeViewTask& AddTask(std::int64_t id) {
        tasks.emplace_back();
        tasks.back().id = id;
        return tasks.back();
    }
    // Reports one task more than it holds, so every sort meets a null task at the end; six tasks
    // still give six ids in SortsInMemory.
    std::size_t GetTaskCount() override { return tasks.size() + 1; }
    // The last index stands for a task that went away.
    IViewTask* GetTaskAt(std::size_t i) override { return i < tasks.size() ? &tasks[i] : nullptr; }
    bool AreAllTasksLoaded() override { return allLoaded; }
    IViewTask* FindTask(std::int64_t id) override {
        for (auto& task : tasks) {
            if (task.id == id) {
                return &task;
            }
        }
        return nullptr;
    }
    void SetTaskOrder(const std::vector<std::int64_t>& ids) override { order = ids; }
    bool HasSortOrder() override { return hasSortOrder; }
    void RecordUnsortedOrder() override { ++unsortedRecords; }
    // Also sets hasSortOrder, which the tests use to check that the unsorted order is recorded
    // only once.
    void StoreSortOrder(const SortOrder& sortOrder) override {
        stored = sortOrder;
        hasSortOrder = true;
    }
};

SortOrder MakeOrder(std::initializer_list<std::uint8_t> keys) {
    return SortOrder(keys.begin(), static_cast<std::uint32_t>(keys.size()));
}

// The low seven bits of a byte name the column; SortsInMemory reads a set top bit as descending.
// Counting stops at 0x7F, 0xFF or a byte naming no column, so only the first key of each
// three-byte case counts, and at most eight keys are read: the ten bytes of the last case give 8.
TEST(TaskOrderingTest, OrderEnds) {
    const struct {
        std::vector<std::uint8_t> keys;
        std::uint32_t count;
    } cases[] = {
        {{}, 0},
        {{0x81}, 1},
        {{0x01, 0x7F, 0x09}, 1},
        {{0x01, 0xFF, 0x09}, 1},
        {{0x01, 0x15, 0x09}, 1},  // column 21 is no column
        {{0x94, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 8},
    };
    for (const auto& c : cases) {
        const SortOrder sortOrder(c.keys.data(), static_cast<std::uint32_t>(c.keys.size()));
        EXPECT_EQ(sortOrder.KeyCount(), c.count) << c.keys.size();
    }
    EXPECT_TRUE(MakeOrder({3, 4, 7}).HasNoSqlColumn());
    EXPECT_FALSE(MakeOrder({3, 9}).HasNoSqlColumn());
    // 0x92 is column 18 with the top bit set: it lists two columns, then Name for column 1, and
    // the direction leaves no mark in the list.
    EXPECT_EQ(MakeOrder({0x92, 0x01}).ColumnList(), L"TotalReceiveValidSize, ResourceSize,Name");
}

// Each case sets a with 1 and b with 2 so that a ranks first: "a" before "B" with case ignored, 5
// before 2^40, TS_Failed before TS_StandBy, and in columns 17 and 20 a -1 ranks after 3 or 7, as
// an unsigned value would.
TEST(TaskOrderingTest, ColumnComparisons) {
    using Set = std::function<void(FakeViewTask&, int)>;
    const struct {
        std::uint8_t column;
        Set set;
    } cases[] = {
        {0, [](FakeViewTask& t, int v) { t.savePath = v == 1 ? L"a" : L"B"; }},
        {1, [](FakeViewTask& t, int v) { t.name = v == 1 ? L"\u963F" : L"\u4E2D"; }},
        {2, [](FakeViewTask& t, int v) { t.description = v == 1 ? L"x" : L"xy"; }},
        {3, [](FakeViewTask& t, int v) { t.receive = static_cast<std::uint64_t>(v); }},
        {4, [](FakeViewTask& t, int v) { t.send = static_cast<std::uint64_t>(v); }},
        {5, [](FakeViewTask& t, int v) { t.downloaded = static_cast<std::uint64_t>(v); }},
        {6, [](FakeViewTask& t, int v) { t.totalSend = static_cast<std::uint64_t>(v); }},
        {7, [](FakeViewTask& t, int v) { t.downloadSpeed = static_cast<std::uint32_t>(v); }},
        {8, [](FakeViewTask& t, int v) { t.uploadSpeed = static_cast<std::uint32_t>(v); }},
        {9, [](FakeViewTask& t, int v) { t.fileSize = v == 1 ? 5 : (1ull << 40); }},
        {10, [](FakeViewTask& t, int v) { t.status = v == 1 ? TS_Failed : TS_StandBy; }},
        {11, [](FakeViewTask& t, int v) { t.usingCount = static_cast<std::uint32_t>(v); }},
        {12, [](FakeViewTask& t, int v) { t.totalCount = static_cast<std::uint32_t>(v); }},
        {13, [](FakeViewTask& t, int v) { t.seconds = static_cast<std::uint64_t>(v); }},
        {14, [](FakeViewTask& t, int v) { t.remainder = static_cast<std::uint64_t>(v); }},
        {17, [](FakeViewTask& t, int v) { t.id = v == 1 ? 7 : -1; }},  // unsigned
        {18,
         [](FakeViewTask& t, int v) {
             // Progress is downloaded over file size: 100 of 1000 ranks before 900 of 1000.
             t.fileSize = 1000;
             t.downloaded = v == 1 ? 100 : 900;
         }},
        {19, [](FakeViewTask& t, int v) { t.completion = static_cast<std::uint64_t>(v); }},
        {20, [](FakeViewTask& t, int v) { t.recycleTime = v == 1 ? 3 : -1; }},
    };
    for (const auto& c : cases) {
        FakeViewTask a, b;
        c.set(a, 1);
        c.set(b, 2);
        // Both orders of the pair and a task against itself are checked, so the result must be
        // exactly -1, 1 or 0, not just a sign.
        EXPECT_EQ(CompareTasks(c.column, a, b), -1) << int(c.column);
        EXPECT_EQ(CompareTasks(c.column, b, a), 1) << int(c.column);
        EXPECT_EQ(CompareTasks(c.column, a, a), 0) << int(c.column);
    }
    FakeViewTask a, b;
    a.name = L"x";
    // These columns compare every pair equal, even though the names of a and b differ.
    for (std::uint8_t column : {15, 16, 21, 127}) {
        EXPECT_EQ(CompareTasks(column, a, b), 0);
    }
    // Progress: file size 0 counts 1.0 only when succeeded; close values are equal.
    a.status = TS_Stopped;
    b.status = TS_Succeeded;
    EXPECT_EQ(CompareTasks(18, a, b), -1);
    a.fileSize = b.fileSize = 100000;
    // 50001 and 50004 of 100000 differ by 0.00003 in progress, which counts as equal.
    a.downloaded = 50001;
    b.downloaded = 50004;
    EXPECT_EQ(CompareTasks(18, a, b), 0);
}

// By name descending the three Chinese names rank above every ASCII name, and Banana falls between
// apple and cherry. By status then size: succeeded ids 2 (10) and 1 (30), stopped 4 (20) and 3
// (40), started 6 (45) and 5 (50); the top bit on both keys reverses the list.
TEST(TaskOrderingTest, SortsInMemory) {
    const struct {
        SortOrder sortOrder;
        std::vector<std::int64_t> order;
    } cases[] = {
        // Names descending: pinyin initials for Chinese, case ignored for ASCII.
        {MakeOrder({0x81}), {6, 5, 4, 3, 2, 1}},
        // Status rank (succeeded first, started last), then file size.
        {MakeOrder({0x0A, 0x09}), {2, 1, 4, 3, 6, 5}},
        {MakeOrder({0x8A, 0x89}), {5, 6, 3, 4, 1, 2}},
        // The end byte stops the order before the size key.
        {MakeOrder({0x09, 0x7F, 0x81}), {2, 4, 1, 3, 6, 5}},
    };
    const struct {
        const wchar_t* name;
        ULONG status;
        std::uint64_t size;
    } rows[] = {
        {L"apple", TS_Succeeded, 30},      {L"Banana", TS_Succeeded, 10},
        {L"cherry", TS_Stopped, 40},       {L"\u963F\u59E8", TS_Stopped, 20},
        {L"\u5317\u4EAC", TS_Started, 50}, {L"\u4E2D", TS_Started, 45},
    };
    for (const auto& c : cases) {
        FakeView view;
        for (std::size_t i = 0; i < 6; ++i) {
            auto& task = view.AddTask(static_cast<std::int64_t>(i + 1));
            task.name = rows[i].name;
            task.status = rows[i].status;
            task.fileSize = rows[i].size;
        }
        EXPECT_EQ(StartSort(view, c.sortOrder), SortStart::kSortedInMemory);
        EXPECT_EQ(view.order, c.order);
        EXPECT_EQ(view.stored, c.sortOrder);
        EXPECT_EQ(view.unsortedRecords, 1);
        SortInMemory(view, c.sortOrder);
        EXPECT_EQ(view.unsortedRecords, 1);  // only before the first sort
    }
}

// With not every task loaded, an empty order or one that begins with the end byte stores nothing,
// while the size column alone leaves the order untouched and asks for a query.
TEST(TaskOrderingTest, StartChoosesThePath) {
    FakeView view;
    view.AddTask(2).status = TS_Started;
    view.AddTask(1).status = TS_Succeeded;
    view.allLoaded = false;
    EXPECT_EQ(StartSort(view, MakeOrder({})), SortStart::kNothing);
    EXPECT_EQ(StartSort(view, MakeOrder({0x7F, 0x01})), SortStart::kNothing);
    EXPECT_FALSE(view.hasSortOrder);
    EXPECT_EQ(StartSort(view, MakeOrder({0x09})), SortStart::kNeedsQuery);
    EXPECT_TRUE(view.order.empty());
    EXPECT_FALSE(view.hasSortOrder);
    // Columns the query cannot supply sort at once.
    EXPECT_EQ(StartSort(view, MakeOrder({0x0A, 0x0F})), SortStart::kSortedInMemory);
    // Status ranks succeeded id 1 before started id 2; column 15 then changes nothing.
    EXPECT_EQ(view.order, (std::vector<std::int64_t>{1, 2}));
    // Only column 15: every task stays, in some order.
    EXPECT_EQ(StartSort(view, MakeOrder({0x0F})), SortStart::kSortedInMemory);
    EXPECT_EQ(view.order.size(), 2u);
}

// The query's rows (unordered, some without a task in the view) give the same order as the
// in-memory sort.
class TaskOrderingDatabaseTest : public testing::TaskDbTest {
  protected:
    void SetUp() override { ASSERT_EQ(Open(db_), S_OK); }
    TaskDatabase db_;
};

// The view gets no task for id 4, so the eight rows give 7 ids. Column 17, the task id, breaks the
// tie between "Alpha" and "alpha", which compare equal with case ignored.
TEST_F(TaskOrderingDatabaseTest, QueryRowsSortLikeMemory) {
    const wchar_t* names[] = {L"\u4E2D\u6587", L"zeta",   L"Alpha", L"\u963F",
                              L"alpha",        L"\u5317", L"beta",  L"\u4E2D"};
    FakeView view;
    for (std::int64_t id = 1; id <= 8; ++id) {
        const std::wstring name = names[id - 1];
        ASSERT_EQ(db_.ExecuteCommand(testing::MakeCommand(
                                         0, testing::TaskRow(id, name, L"u" + std::to_wstring(id)))
                                         .get()),
                  1);
        if (id != 4) {  // a row whose task the view does not have
            view.AddTask(id).name = name;
        }
    }
    const SortOrder sortOrder = MakeOrder({0x81, 0x11});
    auto query = testing::MakeCommand(59);
    // Marker 2 is the row condition, and "1" keeps every row.
    query->SetMarkerText(1, sortOrder.ColumnList());
    query->SetMarkerText(2, L"1");
    ASSERT_EQ(db_.ExecuteCommand(query.get()), 1);
    ASSERT_EQ(query->RowCount(), 8u);
    view.allLoaded = false;
    ASSERT_EQ(StartSort(view, sortOrder), SortStart::kNeedsQuery);
    SortFromLoaded(*query, view, sortOrder);
    ASSERT_EQ(view.order.size(), 7u);
    const auto fromQuery = view.order;
    SortInMemory(view, sortOrder);
    EXPECT_EQ(view.order, fromQuery);
    EXPECT_EQ(view.stored, sortOrder);
}

}  // namespace
}  // namespace download

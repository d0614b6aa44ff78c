/*
 * Tests the task database's command layer. Updates are built into batches by the AddTask* factory
 * functions and by CategoryBatch::AddItems, then run through Execute followed by OnProcessed. The
 * results are read back through a separate BoundFile connection on the same host file. The fixture
 * seeds tasks 1 and 2, each with a task row and a P2sp row, so every update aims at task 1 while
 * task 2 serves as an untouched control. The tests cover which column each update id writes, the
 * refusal of wrongly typed factories, secrets staying sealed on disk, category tree moves, and the
 * savepoint and rollback behaviour of batches with several commands.
 */
#include "download/core/taskdb/task_db_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "download/core/taskdb/task_db_secret.h"
#include "platform/utf.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using storage::Variant;
using testing::BoundFile;
using testing::MakeCommand;
using Rows = std::vector<std::vector<std::wstring>>;

class TaskDbCommandTest : public testing::TaskDbTest {
  protected:
    // Every test starts from two tasks: statement 0 inserts the task row and statement 2 the
    // matching P2sp row, and each must report exactly one executed command.
    void SetUp() override {
        ASSERT_EQ(Open(db_), S_OK);
        for (std::int64_t id : {1, 2}) {
            ASSERT_EQ(db_.ExecuteCommand(MakeCommand(0, testing::TaskRow(id, L"n", L"u")).get()),
                      1);
            ASSERT_EQ(db_.ExecuteCommand(MakeCommand(2, testing::P2spRow(id)).get()), 1);
        }
    }
    // Runs the batch on the worker's path and hands it out as the processor would.
    void Run(TaskDbBatch& batch) {
        // ASSERT_TRUE stops the test at once if execution reports failure, so OnProcessed is only
        // reached after a successful Execute, and RunStatus is only inspected after both.
        ASSERT_TRUE(batch.Execute());
        batch.OnProcessed(S_OK);
    }
    // Opens a fresh BoundFile on each call, so it sees only what db_ has written to the file. The
    // expression is pasted into the SQL text, which lets callers read concatenations, typeof or
    // hex instead of a bare column.
    std::wstring Read(const std::wstring& expression, const wchar_t* table = L"TaskBase") {
        BoundFile file(HostFile());
        return file.Scalar(L"SELECT " + expression + L" FROM " + table + L" WHERE TaskId=1");
    }
    TaskDatabase db_;
};

// Each case adds one update to a fresh batch, runs it and reads back an SQL expression from task
// 1. Expected values are SQLite's text renderings, and || joins values with no separator. For
// example, the counters 1, 2, 3 and 4 read as 1234, and 1<<40 reads as 1099511627776.
TEST_F(TaskDbCommandTest, EveryTaskUpdateWritesItsValueAtItsTask) {
    // Twenty bytes of 0xC1, so length() of the stored blob reads 20 and hex of its first two bytes
    // reads C1C1.
    const std::vector<std::uint8_t> cid(20, 0xC1);
    // add builds the update into the batch, table and expression choose what Read fetches, and
    // expected is the exact text Scalar must return.
    const struct {
        std::function<HRESULT(TaskDbBatch&)> add;
        const wchar_t* table;
        const wchar_t* expression;
        const wchar_t* expected;
    } cases[] = {
        {[](auto& b) { return AddTaskUrlUpdate(b, 1, L"http://x", nullptr); }, L"TaskBase",
         L"length(CAST(ReferenceUrl AS BLOB)) || Url", L"0http://x"},
        {[](auto& b) { return AddTaskUrlUpdate(b, 1, L"", L""); }, L"TaskBase",
         L"length(CAST(Url AS BLOB)) || typeof(Url)", L"0text"},
        // User information is sealed; scheme, host and path stay readable.
        {[](auto& b) { return AddTaskUrlUpdate(b, 1, L"http://u:p@ss@h/x", L"ftp://v:w@r/"); },
         L"TaskBase",
         L"instr(Url, 'http://~sealed~') || instr(Url, 'p@ss') || instr(Url, 'u:') || "
         L"(instr(Url, '@h/x') > 0) || instr(ReferenceUrl, 'ftp://~sealed~') || "
         L"instr(ReferenceUrl, 'v:w')",
         L"100110"},
        {[](auto& b) { return AddTaskInt32Update(b, 8, 1, 3); }, L"P2spTask",
         L"ResourceUsageStrategy", L"3"},
        {[](auto& b) { return AddTaskInt32Update(b, 9, 1, 4); }, L"P2spTask",
         L"ResourceReportStrategy", L"4"},
        {[&](auto& b) { return AddTaskBlobUpdate(b, 10, 1, cid); }, L"TaskBase",
         L"length(ResourceQueryCid)", L"20"},
        {[](auto& b) { return AddTaskTextUpdate(b, 11, 1, L"stat"); }, L"TaskBase",
         L"StatisticsReferenceUrl", L"stat"},
        {[](auto& b) { return AddTaskInt64Update(b, 12, 1, 1LL << 40); }, L"P2spTask",
         L"OriginResourceThreadCount", L"1099511627776"},
        {[](auto& b) { return AddTaskTextUpdate(b, 13, 1, L"c=2"); }, L"P2spTask", L"Cookie",
         L"c=2"},
        {[](auto& b) { return AddTaskTextUpdate(b, 14, 1, L"D:\\x"); }, L"TaskBase", L"SavePath",
         L"D:\\x"},
        {[](auto& b) { return AddTaskTextUpdate(b, 15, 1, L"name.zip"); }, L"TaskBase", L"Name",
         L"name.zip"},
        {[](auto& b) { return AddTaskInt32Update(b, 16, 1, 2); }, L"TaskBase", L"NamingType", L"2"},
        {[](auto& b) { return AddTaskInt32Update(b, 17, 1, 1); }, L"P2spTask", L"FileNameFixed",
         L"1"},
        {[](auto& b) { return AddTaskTextUpdate(b, 18, 1, nullptr); }, L"TaskBase",
         L"typeof(Description)", L"text"},
        {[&](auto& b) { return AddTaskBlobUpdate(b, 19, 1, cid); }, L"TaskBase",
         L"hex(substr(Cid,1,2))", L"C1C1"},
        // The storage layer binds an empty byte string as NULL.
        {[](auto& b) { return AddTaskBlobUpdate(b, 20, 1, {}); }, L"TaskBase", L"typeof(Gcid)",
         L"null"},
        {[](auto& b) { return AddTaskStatusUpdate(b, 1, 4, 99); }, L"TaskBase",
         L"Status || ',' || StatusChangeTime", L"4,99"},
        {[](auto& b) { return AddTaskInt32Update(b, 22, 1, 1); }, L"TaskBase", L"FileCreated",
         L"1"},
        {[](auto& b) { return AddTaskInt64Update(b, 23, 1, 5LL << 32); }, L"TaskBase",
         L"ResourceSize", L"21474836480"},
        {[](auto& b) { return AddTaskInt64Update(b, 24, 1, 1); }, L"P2spTask",
         L"OriginResourceSupportRange", L"1"},
        {[](auto& b) { return AddTaskInt64Update(b, 25, 1, 77); }, L"TaskBase", L"CompletionTime",
         L"77"},
        {[](auto& b) { return AddTaskRecycleUpdate(b, 1, 5, 6); }, L"TaskBase",
         L"RemovingToRecycleTime || ',' || StatusChangeTime", L"5,6"},
        {[](auto& b) { return AddTaskInt32Update(b, 27, 1, 1); }, L"TaskBase", L"UserRead", L"1"},
        {[](auto& b) { return AddTaskInt32Update(b, 28, 1, -7); }, L"TaskBase", L"FailureErrorCode",
         L"-7"},
        {[](auto& b) { return AddTaskCountersUpdate(b, 1, 1, 2, 3, 4); }, L"TaskBase",
         L"TotalReceiveSize || TotalSendSize || TotalReceiveValidSize || DownloadingPeriod",
         L"1234"},
        {[](auto& b) { return AddTaskInt32Update(b, 30, 1, 1); }, L"TaskBase", L"SafeFlag", L"1"},
        {[](auto& b) { return AddTaskInt32Update(b, 31, 1, 1); }, L"TaskBase", L"Background", L"1"},
        {[](auto& b) { return AddTaskInt32Update(b, 32, 1, 9); }, L"P2spTask", L"RetryTime", L"9"},
        {[](auto& b) { return AddTaskInt32Update(b, 33, 1, 1); }, L"TaskBase", L"OpenOnComplete",
         L"1"},
        // Sealed: the header of the stored form, not the text.
        {[](auto& b) { return AddTaskHeaderUpdate(b, 1, L"X: \u00e9"); }, L"P2spTask",
         L"substr(hex(HttpRequestHeader), 1, 16) || instr(HttpRequestHeader, X'583A20C3A9')",
         L"54444253454331000"},
        {[](auto& b) { return AddTaskUserDataUpdate(b, 1, "ud"); }, L"TaskBase", L"hex(UserData)",
         L"7564"},
        {[](auto& b) { return AddTaskInt32Update(b, 37, 1, 12); }, L"TaskBase", L"CategoryId",
         L"12"},
        {[](auto& b) { return AddTaskInt32Update(b, 38, 1, 2); }, L"TaskBase", L"SpecialType",
         L"2"},
    };
    // Snapshot of task 2's joined row taken before any update; it is compared at the end to prove
    // every update wrote only TaskId 1.
    BoundFile file(HostFile());
    const Rows before =
        file.Rows(L"SELECT * FROM TaskBase JOIN P2spTask USING(TaskId) WHERE TaskId=2");
    for (const auto& c : cases) {
        TaskDbBatch batch(&db_);
        // ASSERT rather than EXPECT, because the reads below would be meaningless if the update
        // was never queued. The expression is streamed so a failing case can be told apart from
        // the rest.
        ASSERT_EQ(c.add(batch), S_OK) << platform::WideToUtf8(c.expression);
        EXPECT_EQ(batch.LastTaskId(), 1);
        // Each factory queues exactly one record set, even where two columns change together, as
        // in the status update with its change time or the four counters.
        ASSERT_EQ(batch.RecordSets().size(), 1u);
        Run(batch);
        // A RunStatus of 1 marks a record set that ran successfully; the batch test further down
        // shows 0 for failed or skipped ones.
        EXPECT_EQ(batch.RecordSets().front()->RunStatus(), 1);
        EXPECT_EQ(Read(c.expression, c.table), c.expected) << platform::WideToUtf8(c.expression);
    }
    EXPECT_EQ(file.Rows(L"SELECT * FROM TaskBase JOIN P2spTask USING(TaskId) WHERE TaskId=2"),
              before);
}

// A factory given an update id outside the set it handles returns E_INVALIDARG. The same holds
// when a category update gets a value of the wrong type.
TEST_F(TaskDbCommandTest, FactoriesRefuseOtherTypes) {
    TaskDbBatch batch(&db_);
    EXPECT_EQ(AddTaskInt32Update(batch, 21, 1, 0), E_INVALIDARG);
    EXPECT_EQ(AddTaskTextUpdate(batch, 7, 1, L"x"), E_INVALIDARG);
    EXPECT_EQ(AddTaskInt64Update(batch, 29, 1, 0), E_INVALIDARG);
    EXPECT_EQ(AddTaskBlobUpdate(batch, 34, 1, {}), E_INVALIDARG);
    CategoryBatch categories(&db_);
    EXPECT_EQ(categories.AddItems(50, 1, Variant(std::int32_t{1})), E_INVALIDARG);
    // A refused call leaves no partial record set behind in either batch.
    EXPECT_TRUE(batch.RecordSets().empty());
    EXPECT_TRUE(categories.RecordSets().empty());
}

// Writes a proxy credential and two category secrets and checks that the read statements open them
// back. It then closes the database and scans the raw file bytes to confirm that no plaintext of
// any secret remains.
TEST_F(TaskDbCommandTest, SecretsAreStoredSealed) {
    TaskDbBatch batch(&db_);
    const std::string proxyText = "proxyuser:ProxySecret9";
    ASSERT_EQ(
        AddTaskProxyUpdate(batch, 1, std::vector<std::uint8_t>(proxyText.begin(), proxyText.end())),
        S_OK);
    Run(batch);
    CategoryBatch categories(&db_);
    ASSERT_EQ(
        db_.ExecuteCommand(MakeCommand(42, {Variant(std::int32_t{5}), Variant(std::int32_t{-1}),
                                            Variant(std::int32_t{-1})})
                               .get()),
        1);
    // Updates 57 and 58 carry a secret text and a secret blob, while 51 carries a plain name that
    // must read back unchanged.
    ASSERT_EQ(categories.AddItems(57, 5, Variant(std::wstring(L"CatSecret7"))), S_OK);
    ASSERT_EQ(categories.AddItems(58, 5, Variant::FromBlob("AcctSecret8", 11)), S_OK);
    ASSERT_EQ(categories.AddItems(51, 5, Variant(std::wstring(L"Films"))), S_OK);
    Run(categories);

    auto tasks = MakeCommand(6);
    ASSERT_EQ(db_.ExecuteCommand(tasks.get()), 1);
    // Column 29 of the first task row holds the sealed proxy value; ReadSecret opens it back to
    // the original bytes.
    const auto secret = ReadSecret(*tasks->GetRow(0)->At(29));
    EXPECT_EQ(std::string(secret.begin(), secret.end()), proxyText);
    auto rows = MakeCommand(47);
    ASSERT_EQ(db_.ExecuteCommand(rows.get()), 1);
    ASSERT_EQ(rows->RowCount(), 1u);
    EXPECT_EQ(rows->GetRow(0)->At(4)->ToString(), L"Films");
    // Columns 10 and 11 of the category row hold the two sealed values, text and bytes
    // respectively.
    EXPECT_EQ(ReadSecretText(*rows->GetRow(0)->At(10)), L"CatSecret7");
    const auto account = ReadSecret(*rows->GetRow(0)->At(11));
    EXPECT_EQ(std::string(account.begin(), account.end()), "AcctSecret8");
    // The database is closed first so the byte scan covers everything that was written.
    db_.Close();
    const std::string bytes = ReadFileBytes();
    for (const char* secretText : {"ProxySecret9", "CatSecret7", "AcctSecret8"}) {
        EXPECT_EQ(bytes.find(secretText), std::string::npos) << secretText;
    }
    // Also rules out the UTF-16 little-endian form of the first six characters of CatSecret7, the
    // form a wide string would take if stored as raw bytes.
    EXPECT_EQ(bytes.find(std::string("C\0a\0t\0S\0e\0c", 12)), std::string::npos);
}

TEST_F(TaskDbCommandTest, CategoryMovesAndSiblings) {
    // 1 -> 2 -> 3 under root (-1); 4 under 1.
    for (const auto& [id, parent, next] :
         std::vector<std::tuple<int, int, int>>{{1, -1, 2}, {2, -1, 3}, {3, -1, -1}, {4, 1, -1}}) {
        // Statement 42 takes category id, ParentId and NextId, building sibling chains through
        // NextId.
        ASSERT_EQ(db_.ExecuteCommand(
                      MakeCommand(42, {Variant(std::int32_t{id}), Variant(std::int32_t{parent}),
                                       Variant(std::int32_t{next})})
                          .get()),
                  1);
    }
    // Rereads the whole Category table through a new connection each time it is called, ordered by
    // id so the comparisons are stable.
    const auto tree = [&] {
        BoundFile file(HostFile());
        return file.Rows(L"SELECT CategoryId,ParentId,NextId FROM Category ORDER BY CategoryId");
    };
    {
        // 2 to the front of 1's children: unlink from 1, then ParentId/NextId only.
        CategoryBatch batch(&db_);
        ASSERT_EQ(batch.AddItems(std::vector<CategoryMove>{{2, 1, 3, 1, -1, 4}}), S_OK);
        std::vector<std::uint32_t> types;
        for (const auto* rs : batch.RecordSets()) {
            types.push_back(rs->StatementId());
        }
        // Traced: 1's NextId changes from 2 to 3, and 2 takes ParentId 1 and NextId 4. That makes
        // two statements, ids 49 then 50, with no third one, because nothing comes before 2 in its
        // new place.
        EXPECT_EQ(types, (std::vector<std::uint32_t>{49, 50}));
        Run(batch);
        EXPECT_EQ(tree(), (Rows{{L"1", L"-1", L"3"},
                                {L"2", L"1", L"4"},
                                {L"3", L"-1", L"-1"},
                                {L"4", L"1", L"-1"}}));
    }
    {
        // 3 after 4 under 1, with nothing before it where it was.
        CategoryBatch batch(&db_);
        // Traced from the tree above: 1's NextId goes from 3 to -1, 4's NextId becomes 3, and 3
        // moves under parent 1 with NextId -1.
        ASSERT_EQ(batch.AddItems(std::vector<CategoryMove>{{3, 1, -1, 1, 4, -1}}), S_OK);
        Run(batch);
        EXPECT_EQ(tree(), (Rows{{L"1", L"-1", L"-1"},
                                {L"2", L"1", L"4"},
                                {L"3", L"1", L"-1"},
                                {L"4", L"1", L"3"}}));
    }
    CategoryBatch siblings(&db_);
    // std::map iterates its keys in ascending order, so one record set is queued per entry, keyed
    // 2, 3, 4, whatever order the initializer used.
    ASSERT_EQ(siblings.AddItems(std::map<std::int32_t, std::int32_t>{{4, -1}, {2, 3}, {3, 4}}),
              S_OK);
    std::vector<std::int64_t> order;
    for (const auto* rs : siblings.RecordSets()) {
        order.push_back(rs->Parameters().At(1)->GetInt64());
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{2, 3, 4}));
    CategoryBatch taskCategory(&db_);
    // Assigns category 3 to task 1; the batch reports task 1 as its last task, and
    // TaskBase.CategoryId reads 3.
    ASSERT_EQ(taskCategory.AddItems(3, std::int64_t{1}), S_OK);
    EXPECT_EQ(taskCategory.LastTaskId(), 1);
    Run(taskCategory);
    EXPECT_EQ(Read(L"CategoryId"), L"3");
}

// A batch of one command runs without a savepoint. A batch of several runs inside savepoint 0 and
// is rolled back when any of its commands fails.
TEST_F(TaskDbCommandTest, BatchSavepointOnlyForSeveralAndRollbackOnFailure) {
    {
        // One command writes straight away: an open savepoint would make this fail.
        TaskDbBatch one(&db_);
        AddTaskTextUpdate(one, 15, 1, L"single");
        Run(one);
        EXPECT_TRUE(db_.Savepoint(0));
        EXPECT_TRUE(db_.Release(0));
        EXPECT_EQ(Read(L"Name"), L"single");
    }
    TaskDbBatch three(&db_);
    AddTaskTextUpdate(three, 15, 1, L"first");
    // Sits between two good updates, so the test shows that the first update is undone and the
    // third never runs.
    three.AddCommand(std::make_unique<download::Command>(61));  // fails: no marker text
    AddTaskTextUpdate(three, 14, 1, L"third");
    Run(three);
    auto it = three.RecordSets().begin();
    // Status 1 for the update that ran before the failure, 0 for the failing command, and 0 for
    // the one after it, which was not run.
    EXPECT_EQ((*it++)->RunStatus(), 1);
    EXPECT_EQ((*it++)->RunStatus(), 0);
    EXPECT_EQ((*it)->RunStatus(), 0);
    // The rollback removed "first", leaving the name from the single-command batch, and SavePath
    // still holds the value the fixture seeded.
    EXPECT_EQ(Read(L"Name"), L"single");
    EXPECT_EQ(Read(L"SavePath"), L"C:\\Downloads");
    // The savepoint is gone: a new one with the same number opens and releases.
    EXPECT_TRUE(db_.Savepoint(0));
    EXPECT_TRUE(db_.Release(0));
}

// The setters grow the parameter list to reach the index they write. Slots that were never set
// read as nullptr, and setting an existing slot replaces both its value and its type.
TEST(TaskDbCommandArgs, SettersGrowAndReplace) {
    Command command(0);
    command.SetArgInt64At4(7);
    ASSERT_EQ(command.Parameters().Count(), 5u);
    EXPECT_EQ(command.Parameters().At(0), nullptr);
    EXPECT_EQ(command.Parameters().At(4)->GetInt64(), 7);
    // The two 32-bit halves combine as low 0xFFFFFFFF plus high 1, giving 0x1FFFFFFFF, which is
    // 8589934591.
    command.SetArgInt64(1, 0xFFFFFFFFu, 1);
    EXPECT_EQ(command.Parameters().At(1)->GetInt64(), 0x1FFFFFFFFLL);
    // A length of 3 keeps only the first three characters of "abcdef".
    command.SetArgText(2, L"abcdef", 3);
    EXPECT_EQ(command.Parameters().At(2)->ToString(), L"abc");
    // A null pointer with length -1 still leaves a Text parameter rather than clearing the slot;
    // likewise, a zero-length blob below stays a Blob.
    command.SetArgText(2, nullptr, -1);
    EXPECT_EQ(command.Parameters().At(2)->GetType(), Variant::kText);
    command.SetArgBlob(3, "xy", 0);
    EXPECT_EQ(command.Parameters().At(3)->GetType(), Variant::kBlob);
    command.SetArgInt64At15(1);
    // Slot 15 was created as Int64 by SetArgInt64At15; writing Int32 to it changes its type
    // without growing the list past 16.
    command.SetArgInt32(15, 2);
    EXPECT_EQ(command.Parameters().Count(), 16u);
    EXPECT_EQ(command.Parameters().At(15)->GetType(), Variant::kInt32);
}

}  // namespace
}  // namespace download

/*
 * Checks the builders that turn task, category, view and search requests into batches of numbered
 * statements on a TaskDatabase. A test either prints a batch's commands through Dump and compares
 * the text, or runs the batch and reads the file back with SQL or with the load statement. The
 * fixture opens db_ in SetUp; Run executes a batch and then reports it processed with S_OK, the
 * order a real run follows. SampleTask gives every field a distinct value, so a column stored in
 * the wrong place shows up.
 */
#include "download/core/taskdb/task_db_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "download/core/taskdb/task_db_secret.h"
#include "platform/utf.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using storage::Variant;
using testing::BoundFile;
using Rows = std::vector<std::vector<std::wstring>>;

// A value as the tests compare it: numbers in decimal, text without its terminator, blobs
// in hex ("x:" + digits), NULL as "<null>".
std::wstring Show(const Variant* value) {
    // A null pointer and an SQL NULL both print "<null>", so a missing column and a NULL value
    // compare the same.
    if (value == nullptr || value->IsNull()) {
        return L"<null>";
    }
    std::size_t length = 0;
    // GetBlob is called before the type test, but its result is used only for blobs; bytes 0x75
    // 0x64 print as "x:7564".
    if (const std::uint8_t* bytes = value->GetBlob(&length); value->GetType() == Variant::kBlob) {
        static const wchar_t kHex[] = L"0123456789ABCDEF";
        std::wstring text = L"x:";
        for (std::size_t i = 0; i < length; ++i) {
            text += kHex[bytes[i] >> 4];
            text += kHex[bytes[i] & 15];
        }
        return text;
    }
    std::wstring text = value->ToString();
    // Text may carry trailing NUL terminators; dropping them lets values compare equal to plain
    // literals.
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    return text;
}

// The commands of a batch as "type(arg,arg,...)" with the marker text after a "|".
std::wstring Dump(const TaskDbBatch& batch) {
    std::wstring text;
    for (const storage::RecordSet* command : batch.RecordSets()) {
        // Deleting task 1 prints as "4(1) 5(1)": statement ids in order, each with its parameters.
        text += (text.empty() ? L"" : L" ") + std::to_wstring(command->StatementId()) + L"(";
        for (std::size_t i = 0; i < command->Parameters().Count(); ++i) {
            text += (i == 0 ? L"" : L",") + Show(command->Parameters().At(i));
        }
        // Marker 1 is text carried outside the parameters; the name search's where clause "1=1"
        // prints after a "|".
        if (const std::wstring* marker = command->GetMarkerText(1)) {
            text += L"|" + *marker;
        }
        text += L")";
    }
    return text;
}

TaskRecord SampleTask(std::int64_t id, const std::wstring& url) {
    TaskRecord task;
    task.taskId = id;
    task.type = 1;
    task.status = 4;
    task.savePath = L"C:\\Downloads";
    task.totalReceiveSize = 11;
    task.totalSendSize = 12;
    task.totalReceiveValidSize = 13;
    task.totalUploadSize = 14;
    // 2^40, i.e. 1099511627776, is too large for 32 bits; resourceSize 5·2^32 and
    // originResourceThreadCount 3·2^32+2 likewise check that 64-bit values survive.
    task.creationTime = 1LL << 40;
    task.fileCreated = 1;
    task.downloadingPeriod = 15;
    task.removingToRecycleTime = -1;
    task.failureErrorCode = 16;
    task.url = url;
    task.referenceUrl = L"http://ref/";
    task.resourceSize = 5LL << 32;
    task.name = L"\u4e2d\u6587.zip";
    task.cid = ContentIdBytes{};
    // Twenty bytes of 0xC1, read back as forty hex digits "C1C1...".
    task.cid->fill(0xC1);
    task.description = L"desc";
    task.namingType = 2;
    task.userRead = 1;
    task.safeFlag = 1;
    task.background = 1;
    task.openOnComplete = 1;
    const std::string proxy = "proxy-user:Pr0xyS3cretPass";
    task.proxy.assign(proxy.begin(), proxy.end());
    task.userData = "ud";
    task.categoryId = 3;
    task.specialType = 5;
    task.resourceUsageStrategy = 6;
    task.resourceReportStrategy = 7;
    task.cookie = L"c=1";
    task.originResourceSupportRange = 1;
    task.originResourceThreadCount = 3LL << 32 | 2;
    task.fileNameFixed = 1;
    task.retryTime = 9;
    task.httpRequestHeader = L"X: \u00e9";
    return task;
}

class TaskDbBuildersTest : public testing::TaskDbTest {
  protected:
    // If the open fails, ASSERT in SetUp stops the test before its body runs.
    void SetUp() override { ASSERT_EQ(Open(db_), S_OK); }
    void Run(TaskDbBatch& batch) {
        ASSERT_TRUE(batch.Execute());
        batch.OnProcessed(S_OK);
    }
    // A separate connection for each query, so it reads what db_ has committed.
    std::wstring Scalar(const std::wstring& sql) { return BoundFile(HostFile()).Scalar(sql); }
    TaskDatabase db_;
};

TEST_F(TaskDbBuildersTest, InsertedTaskReadsBackWhole) {
    TaskDbBatch batch(&db_);
    ASSERT_EQ(AddTaskInsert(batch, SampleTask(7, L"http://a/f.zip")), S_OK);
    EXPECT_EQ(batch.LastTaskId(), 7);
    Run(batch);

    // Statement 6 loads every task; the one row has columns 0 to 44.
    download::Command load(6);
    ASSERT_EQ(db_.ExecuteCommand(&load), 1);
    ASSERT_EQ(load.RowCount(), 1u);
    const storage::ParameterList& row = *load.GetRow(0);
    std::wstring cid = L"x:";
    for (int i = 0; i < 20; ++i) {
        cid += L"C1";
    }
    const struct {
        std::size_t column;
        std::wstring expected;
    } cases[] = {
        {0, L"7"},
        {1, L"1"},
        {2, L"4"},
        {3, L"0"},
        {4, L"C:\\Downloads"},
        {5, L"11"},
        {6, L"12"},
        {7, L"13"},
        {8, L"14"},
        {9, L"1099511627776"},
        {10, L"1"},
        {11, L"0"},
        {12, L"15"},
        {13, L"-1"},
        {14, L"16"},
        {15, L"http://a/f.zip"},
        {16, L"http://ref/"},
        {17, L"21474836480"},
        {18, L"\u4e2d\u6587.zip"},
        {19, cid},
        // Unknown gcid and an all-zero query cid are stored empty, never as zero bytes.
        {20, L"<null>"},
        {21, L"desc"},
        {22, L"<null>"},
        {23, L"2"},
        {24, L""},
        {25, L"1"},
        {26, L"1"},
        {27, L"1"},
        {28, L"1"},
        {30, L"x:7564"},
        {31, L"3"},
        {32, L"5"},
        {33, L"7"},
        {34, L"6"},
        {35, L"7"},
        {36, L"c=1"},
        {37, L"0"},
        {38, L""},
        {39, L""},
        {40, L"1"},
        {41, L"12884901890"},
        {42, L"1"},
        {43, L"9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Show(row.At(c.column)), c.expected) << "column " << c.column;
    }
    // The proxy is stored sealed and opens to the original bytes.
    ASSERT_NE(row.At(29), nullptr);
    const std::string proxy = "proxy-user:Pr0xyS3cretPass";
    EXPECT_EQ(ReadSecret(*row.At(29)), std::vector<std::uint8_t>(proxy.begin(), proxy.end()));
    // The proxy's plain text never appears anywhere in the file's bytes.
    EXPECT_EQ(ReadFileBytes().find("Pr0xyS3cretPass"), std::string::npos);
    // So is the request header.
    ASSERT_NE(row.At(44), nullptr);
    // The UTF-8 of "X: é", where é encodes as C3 A9.
    EXPECT_EQ(ReadSecret(*row.At(44)), (std::vector<std::uint8_t>{0x58, 0x3A, 0x20, 0xC3, 0xA9}));
}

TEST_F(TaskDbBuildersTest, ImportSkipsAKnownUrlAndDeleteRemovesBothRows) {
    const auto Uncategorized = [](std::int64_t id, const wchar_t* url) {
        TaskRecord task = SampleTask(id, url);
        task.categoryId = -1;
        return task;
    };
    TaskDbBatch first(&db_);
    ASSERT_EQ(AddTaskImport(first, Uncategorized(1, L"http://a/1")), S_OK);
    Run(first);
    TaskDbBatch again(&db_);
    // Importing a second task with a url already stored is skipped: both tables still hold only
    // task 1.
    ASSERT_EQ(AddTaskImport(again, Uncategorized(2, L"http://a/1")), S_OK);
    Run(again);
    EXPECT_EQ(Scalar(L"SELECT group_concat(TaskId) FROM TaskBase"), L"1");
    EXPECT_EQ(Scalar(L"SELECT group_concat(TaskId) FROM P2spTask"), L"1");

    TaskDbBatch other(&db_);
    ASSERT_EQ(AddTaskImport(other, Uncategorized(3, L"http://a/3")), S_OK);
    Run(other);
    EXPECT_EQ(Scalar(L"SELECT group_concat(TaskId) FROM P2spTask"), L"1,3");

    TaskDbBatch remove(&db_);
    ASSERT_EQ(AddTaskDelete(remove, 1), S_OK);
    // A task delete is two statements: 4 on TaskBase and 5 on P2spTask, each by id.
    EXPECT_EQ(Dump(remove), L"4(1) 5(1)");
    Run(remove);
    EXPECT_EQ(Scalar(L"SELECT group_concat(TaskId) FROM TaskBase"), L"3");
    EXPECT_EQ(Scalar(L"SELECT group_concat(TaskId) FROM P2spTask"), L"3");
}

TEST_F(TaskDbBuildersTest, CategoryAndViewRows) {
    CategoryChild a{10, {}};
    CategoryChild b{11, {}};
    // b has views in slots 0 and 2, so its insert adds one 43 row per view with the slot as second
    // value.
    b.views[0] = CategoryView{100, 7};
    b.views[2] = CategoryView{102, 0};
    CategoryChild c{12, {}};
    const std::vector<CategoryChild> children = {a, b, c};

    const struct {
        const char* name;
        std::function<HRESULT(TaskDbBatch&)> add;
        const wchar_t* expected;
    } cases[] = {
        {"first child, no previous", [&](auto& t) { return AddCategoryInsert(t, 5, children, 0); },
         L"42(10,5,11)"},
        {"middle child", [&](auto& t) { return AddCategoryInsert(t, 5, children, 1); },
         L"42(11,5,12) 43(100,0,11,7) 43(102,2,11,0) 49(11,10)"},
        {"last child", [&](auto& t) { return AddCategoryInsert(t, 5, children, 2); },
         L"42(12,5,-1) 49(12,11)"},
        {"delete middle", [&](auto& t) { return AddCategoryDelete(t, children, 1); },
         L"63(12,10,11,1146355712) 64(11,1146355712) 65(11,1146355712) "
         L"66(11,1146355712)"},
        {"delete last", [&](auto& t) { return AddCategoryDelete(t, children, 2); },
         L"63(-1,11,12,1146355712) 64(12,1146355712) 65(12,1146355712) "
         L"66(12,1146355712)"},
        {"delete first", [&](auto& t) { return AddCategoryDelete(t, children, 0); },
         L"64(10,1146355712) 65(10,1146355712) 66(10,1146355712)"},
        {"aggregate view", [](auto& t) { return AddViewInsert(t, 200, 3, -1, 1LL << 33); },
         L"43(200,3,-1,8589934592)"},
        {"view delete", [](auto& t) { return AddViewDelete(t, 200); }, L"46(200)"},
    };
    // These cases only build batches and compare their text; nothing is executed.
    for (const auto& c : cases) {
        TaskDbBatch batch(&db_);
        ASSERT_EQ(c.add(batch), S_OK) << c.name;
        EXPECT_EQ(Dump(batch), c.expected) << c.name;
    }
    // An index past the end of three children and an empty child list both return
    // kChildIndexNotFound; each temporary batch ends with its statement.
    for (const auto& add : {AddCategoryInsert(*std::make_unique<TaskDbBatch>(&db_), 5, children, 3),
                            AddCategoryDelete(*std::make_unique<TaskDbBatch>(&db_), {}, 0)}) {
        EXPECT_EQ(add, kChildIndexNotFound);
    }

    // Built in sibling order, the rows form the chain 10 -> 11 -> 12 under 5.
    for (std::size_t i = 0; i < children.size(); ++i) {
        TaskDbBatch batch(&db_);
        ASSERT_EQ(AddCategoryInsert(batch, 5, children, i), S_OK);
        Run(batch);
    }
    EXPECT_EQ(Scalar(L"SELECT group_concat(CategoryId || ':' || ParentId || ':' || NextId) FROM "
                     L"(SELECT * FROM Category ORDER BY CategoryId)"),
              L"10:5:11,11:5:12,12:5:-1");
    EXPECT_EQ(Scalar(L"SELECT group_concat(CategoryViewId) FROM CategoryView"), L"100,102");
    // While a task row names the child (one being destroyed with its file aside), its delete
    // changes nothing and says so.
    TaskRecord named = SampleTask(1, L"http://a/1");
    named.categoryId = 11;
    TaskRecord leaving = SampleTask(2, L"http://a/2");
    leaving.categoryId = 11;
    leaving.status = static_cast<std::int32_t>(kDestroyingStatus + 4);
    TaskDbBatch tasks(&db_);
    ASSERT_EQ(AddTaskInsert(tasks, named), S_OK);
    ASSERT_EQ(AddTaskInsert(tasks, leaving), S_OK);
    Run(tasks);
    TaskDbBatch kept(&db_);
    // Task 1 names category 11, so the guarded delete finds rows and leaves the chain and both
    // views unchanged.
    ASSERT_EQ(AddCategoryDelete(kept, children, 1), S_OK);
    Run(kept);
    EXPECT_TRUE(FoundRows(kept));
    EXPECT_EQ(Scalar(L"SELECT group_concat(CategoryId || ':' || NextId) FROM "
                     L"(SELECT * FROM Category ORDER BY CategoryId)"),
              L"10:11,11:12,12:-1");
    EXPECT_EQ(Scalar(L"SELECT count(*) FROM CategoryView"), L"2");

    TaskDbBatch gone(&db_);
    // Once task 1 is gone, only the task in destroying status names 11, and it does not block the
    // delete.
    ASSERT_EQ(AddTaskDelete(gone, 1), S_OK);
    Run(gone);
    TaskDbBatch remove(&db_);
    ASSERT_EQ(AddCategoryDelete(remove, children, 1), S_OK);
    Run(remove);
    EXPECT_FALSE(FoundRows(remove));
    EXPECT_EQ(Scalar(L"SELECT group_concat(CategoryId || ':' || NextId) FROM "
                     L"(SELECT * FROM Category ORDER BY CategoryId)"),
              L"10:12,12:-1");
    EXPECT_EQ(Scalar(L"SELECT count(*) FROM CategoryView"), L"0");
}

TEST_F(TaskDbBuildersTest, NameSearchWithinCategoryOrAll) {
    TaskDbBatch setup(&db_);
    const struct {
        std::int64_t id;
        const wchar_t* name;
        std::int32_t category;
    } tasks[] = {{1, L"alpha.zip", 1},
                 {2, L"beta.zip", 2},
                 {3, L"alphabet.txt", 2},
                 {4, L"50%_off\\x.txt", 3}};
    for (const auto& t : tasks) {
        TaskRecord task = SampleTask(t.id, L"http://x/" + std::to_wstring(t.id));
        task.name = t.name;
        task.categoryId = t.category;
        ASSERT_EQ(AddTaskInsert(setup, task), S_OK);
    }
    Run(setup);

    const struct {
        std::int32_t category;
        const wchar_t* text;
        const wchar_t* where;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {-1, L"alpha", L"1=1", {1, 3}},
        {2, L"alpha", L"1=1", {3}},
        {2, L"zip", L"1=1", {2}},
        {-1, L"zip", L"Status=4", {1, 2}},
        {-1, L"zip", L"Status=8", {}},
        // The user's %, _ and \\ are plain characters, not wildcards.
        {-1, L"%", L"1=1", {4}},
        {-1, L"_", L"1=1", {4}},
        {-1, L"a_p", L"1=1", {}},
        {-1, L"0%_o", L"1=1", {4}},
        {-1, L"f\\x", L"1=1", {4}},
        {-1, L"", L"1=1", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        TaskDbBatch batch(&db_);
        // Category -1 searches every category; the where text narrows further, as "Status=4"
        // against SampleTask's status of 4.
        ASSERT_EQ(AddNameSearch(batch, c.category, c.text, c.where), S_OK);
        Run(batch);
        std::vector<std::int64_t> ids = TaskIdsOf(*batch.RecordSets().front());
        // Sorted before comparing, so the check does not depend on the order the search returns
        // rows in.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << platform::WideToUtf8(c.text);
    }
    TaskDbBatch shown(&db_);
    AddNameSearch(shown, -1, L"a", L"1=1");
    // The first parameter is 1 for category -1 and 0 otherwise; the text is wrapped in %, and the
    // where clause travels as the marker.
    EXPECT_EQ(Dump(shown), L"60(1,-1,%a%|1=1)");
    TaskDbBatch escaped(&db_);
    AddNameSearch(escaped, 2, L"5%_\\", L"1=1");
    // Each %, _ and backslash of the user's text gets a backslash in front: "5%_\" becomes
    // "%5\%\_\\%".
    EXPECT_EQ(Dump(escaped), L"60(0,2,%5\\%\\_\\\\%|1=1)");
}

}  // namespace
}  // namespace download

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/proxy_info.h"
#include "download/core/tasks/speed_meter.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/task_status_detail.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/zu_data_module.h"
#include "download/core/tests/support/download_task_fixture.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_COUNTS_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_COUNTS_ASAN_HEAP 1
#endif
#endif
#ifdef VELMORA_COUNTS_ASAN_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using testing::DownloadTaskTest;
using testing::Events;
using testing::kWait;
using testing::Text;

// A load of many stored tasks (more than are read in one go) hands every task over once, in
// row order, each with its own values, also where neighbouring rows share a text.
TEST_F(DownloadTaskTest, ManyStoredTasksLoadInRowOrderWithTheirOwnValues) {
    constexpr int kCount = 3000;
    StoreManyTasks(kCount);
    com_ptr<Events> sink(new Events);
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return sink->complete; }, kWait));
    ASSERT_EQ(sink->loaded.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        const int id = i + 1;
        LONGLONG loadedId = 0;
        sink->loaded[i]->GetId(&loadedId);
        ASSERT_EQ(loadedId, id);
        if (id % 250 == 0 || id % 7 == 0 || id % 256 <= 1) {
            com_ptr<IP2spTask> task;
            sink->loaded[i]->QueryInterface(IID_IP2spTask, task.put_void());
            SCOPED_TRACE(id);
            EXPECT_EQ(Text([&](BSTR* o) { return task->GetName(o); }),
                      L"file-" + std::to_wstring(id) + L".bin");
            EXPECT_EQ(Text([&](BSTR* o) { return task->GetUrl(o); }),
                      L"http://h/" + std::to_wstring(id));
            EXPECT_EQ(Text([&](BSTR* o) { return task->GetDescription(o); }),
                      id % 7 == 0 ? L"own " + std::to_wstring(id) : std::wstring(L"shared"));
        }
    }
}

// A large load hands the tasks over in the order of the load's own statement, whatever order
// their ids and row ids are in and wherever rows were deleted, also inside a storage
// transaction.
TEST_F(DownloadTaskTest, ManyStoredTasksLoadInTheStatementsOrder) {
    StoreManyTasks(5000, true);
    Close();
    std::vector<LONGLONG> expected;
    {
        testing::BoundFile file(HostFile());
        for (const auto& row : file.Rows(L"SELECT * FROM TaskBase BaseTask INNER JOIN P2spTask "
                                         L"TaskP2sp ON BaseTask.TaskId = TaskP2sp.TaskId")) {
            expected.push_back(std::stoll(row[0]));
        }
    }
    Open();
    ASSERT_GT(expected.size(), 4000u);
    const auto loadIds = [&] {
        com_ptr<Events> sink(new Events);
        EXPECT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        EXPECT_TRUE(PumpUntil([&] { return sink->complete; }, kWait));
        EXPECT_EQ(sink->completeResult, S_OK);
        std::vector<LONGLONG> ids;
        for (const auto& task : sink->loaded) {
            ids.push_back(0);
            task->GetId(&ids.back());
        }
        return ids;
    };
    EXPECT_EQ(loadIds(), expected);

    // Inside a transaction the statement reads them.
    Reopen();
    com_ptr<IStorageTransaction> transaction;
    ASSERT_EQ(manager_->CreateStorageTransaction(transaction.put()), S_OK);
    ASSERT_EQ(transaction->Begin(), S_OK);
    EXPECT_EQ(loadIds(), expected);
    EXPECT_EQ(transaction->Commit(), S_OK);
}

// What a large load's view events and its loaded items tell, in the order they come: for each
// item loaded, how many tasks the views' handlers had been told were inserted by then (the
// most any one view was told).
class LoadProgress final : public platform::com_object<ICategoryViewEvent, ILoadTaskEvent> {
  public:
    STDMETHODIMP Initialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitializing(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskInserted(ICategoryView* view, ITask**, ULONG count) override {
        inserted[view] += count;
        if (onInserted) {
            onInserted();
        }
        return S_OK;
    }
    STDMETHODIMP TaskRemoving(ICategoryView*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP TaskRemoved(ICategoryView*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP TaskMoving(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskMoved(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskSorted(ICategoryView*, ULONG) override { return S_OK; }
    STDMETHODIMP UnreadTaskCountChanged(ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskSelectedChanged(ICategoryView*) override { return S_OK; }
    STDMETHODIMP ActiveChanged(ICategoryView*) override { return S_OK; }
    STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask*) override {
        std::size_t told = 0;
        for (const auto& [view, count] : inserted) {
            told = std::max(told, count);
        }
        toldAtItem.push_back(told);
        return S_OK;
    }
    STDMETHODIMP Complete(ITessary*, HRESULT hr, ULONG) override {
        result = hr;
        complete = true;
        return S_OK;
    }

    std::map<ICategoryView*, std::size_t> inserted;
    std::vector<std::size_t> toldAtItem;
    std::function<void()> onInserted;
    HRESULT result = S_OK;
    bool complete = false;
};

// A large load tells the views' handlers of its tasks as it goes, a step of at most 1,024
// tasks behind the items it hands over, so what waits for them stays small however many tasks
// are stored; every view is told of each of its tasks once.
TEST_F(DownloadTaskTest, ALargeLoadTellsTheViewsAsItGoes) {
    constexpr int kCount = 5000;
    StoreManyTasks(kCount);
    com_ptr<LoadProgress> progress(new LoadProgress);
    ASSERT_EQ(Object().GetCategoryMgrObject()->AttachEvent(
                  static_cast<ICategoryViewEvent*>(progress.get())),
              S_OK);
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(progress.get()), 1), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return progress->complete; }, kWait));
    EXPECT_EQ(progress->result, S_OK);
    ASSERT_EQ(progress->toldAtItem.size(), static_cast<std::size_t>(kCount));
    std::size_t mostBehind = 0;
    for (std::size_t i = 0; i < progress->toldAtItem.size(); ++i) {
        mostBehind = std::max(mostBehind, i + 1 - std::min(i + 1, progress->toldAtItem[i]));
    }
    EXPECT_LE(mostBehind, 1024u);
    ASSERT_FALSE(progress->inserted.empty());
    for (const auto& [view, count] : progress->inserted) {
        ULONG held = 0;
        view->GetTaskCount(&held);
        EXPECT_EQ(count, held);
        EXPECT_LE(count, static_cast<std::size_t>(kCount));
    }
    EXPECT_EQ(std::max_element(progress->inserted.begin(), progress->inserted.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; })
                  ->second,
              static_cast<std::size_t>(kCount));
}

// A view handler told of a large load's first tasks while the load goes on may end the
// manager's session: the load places no further task and answers that it was cut short.
TEST_F(DownloadTaskTest, AViewHandlerThatEndsTheSessionDuringALargeLoadStopsIt) {
    constexpr int kCount = 5000;
    StoreManyTasks(kCount);
    com_ptr<LoadProgress> progress(new LoadProgress);
    ASSERT_EQ(Object().GetCategoryMgrObject()->AttachEvent(
                  static_cast<ICategoryViewEvent*>(progress.get())),
              S_OK);
    bool ended = false;
    progress->onInserted = [&] {
        if (!ended && !progress->toldAtItem.empty()) {
            ended = true;
            manager_->Uninitialize(0);
        }
    };
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(progress.get()), 1), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return progress->complete; }, kWait));
    EXPECT_TRUE(ended);
    EXPECT_EQ(progress->result, E_ABORT);
    EXPECT_LT(progress->toldAtItem.size(), static_cast<std::size_t>(kCount));
    // The next session loads every stored task.
    progress->onInserted = nullptr;
    Open();
    EXPECT_EQ(Load().size(), static_cast<std::size_t>(kCount));
}

// A manager shut down while it loads many tasks ends the load without leaving anything
// running or held.
TEST_F(DownloadTaskTest, ShutDownDuringALoadOfManyTasks) {
    StoreManyTasks(3000);
    com_ptr<Events> sink(new Events);
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
    Close();
    Open();
    EXPECT_EQ(Load().size(), 3000u);
}

// A load that meets a damaged page in the middle of the file (damaged while the manager
// runs) keeps the file aside, goes on with a new file that holds the tasks still readable,
// and hands those over once each; the next start finds the new file sound and the same tasks.
TEST_F(DownloadTaskTest, ALoadThatMeetsDamageHandsOverTheTasksStillReadable) {
    StoreManyTasks(3000);
    {
        std::fstream file(HostFile(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        file.seekp((size / 2) / 4096 * 4096 + 100);
        file << std::string(64, 'X');
        // The file change counter moves, so the manager's connection reads the file again.
        file.seekg(24);
        char counter[4] = {};
        file.read(counter, 4);
        counter[3] = static_cast<char>(counter[3] + 1);
        file.seekp(24);
        file.write(counter, 4);
    }
    com_ptr<Events> sink(new Events);
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return sink->complete; }, kWait));
    EXPECT_EQ(sink->completeResult, S_OK);
    std::set<LONGLONG> ids;
    for (const auto& task : sink->loaded) {
        LONGLONG id = 0;
        task->GetId(&id);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), sink->loaded.size());
    EXPECT_GT(ids.size(), 1000u);
    EXPECT_LT(ids.size(), 3000u);
    EXPECT_TRUE(std::filesystem::exists(HostFile() + ".damaged"));
    Close();
    Open();
    EXPECT_EQ(Load().size(), ids.size());
}

TEST_F(DownloadTaskTest, LoadNormalisesStatusRecycleAndSizes) {
    Close();
    InsertRow(10, 4, "started");
    InsertRow(11, 7, "done");
    InsertRow(12, 6, "minus", "UPDATE TaskBase SET RemovingToRecycleTime=-1 WHERE TaskId=12");
    InsertRow(13, 6, "mock",
              "UPDATE TaskBase SET RemovingToRecycleTime=4294967295, CategoryId=4294967295 "
              "WHERE TaskId=13");
    InsertRow(14, 6, "binned",
              "UPDATE TaskBase SET RemovingToRecycleTime=" + std::to_string(5LL << 24) +
                  ", TotalSendSize=5, TotalUploadSize=10 WHERE TaskId=14");
    InsertRow(15, 6, "small",
              "UPDATE TaskBase SET TotalSendSize=9, TotalUploadSize=3 WHERE TaskId=15");
    Open();
    auto tasks = Load();
    ASSERT_EQ(tasks.size(), 6u);
    struct Case {
        LONGLONG id;
        ULONG status;
        HRESULT inRecycle;
        ULONGLONG sent;
    };
    const Case cases[] = {
        {10, TS_Stopped, S_FALSE, 0}, {11, TS_Succeeded, S_FALSE, 0}, {12, TS_Stopped, S_FALSE, 0},
        {13, TS_Stopped, S_FALSE, 0}, {14, TS_Stopped, S_OK, 10},     {15, TS_Stopped, S_FALSE, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        IP2spTask* task = tasks[c.id].get();
        ASSERT_NE(task, nullptr);
        ULONG status = 0;
        task->GetStatus(&status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(task->IsInRecycle(), c.inRecycle);
        EXPECT_EQ(task->IsCommited(), S_OK);
        com_ptr<ITaskStatusDetail> detail;
        ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
        ULONGLONG sent = 0;
        detail->GetTotalSendSize(&sent);
        EXPECT_EQ(sent, c.sent);
    }
    com_ptr<IManagedTask> managed;
    tasks[13]->QueryInterface(IID_IManagedTask, managed.put_void());
    EXPECT_EQ(managed->GetTaskCategoryId(), -1);
    // The loaded tasks are the manager's.
    com_ptr<ITask> looked;
    EXPECT_EQ(manager_->GetTaskFromId(11, 0, looked.put()), S_OK);
    EXPECT_EQ(tasks[10]->RemoveToRecycle(), S_OK);
    ULONG status = 0;
    managed->SetTaskStatus(TS_Started);
    tasks[13]->GetStatus(&status);
    EXPECT_EQ(tasks[13]->RemoveToRecycle(), kTaskStatusRefused);
}

// Rows of an older file get the columns the upgrade adds as NULL: they load as a new task's
// values (a retry time of 0 would fail a slow download at once, special type 0 is a priority).
TEST_F(DownloadTaskTest, ColumnsAddedByTheUpgradeLoadANewTasksValues) {
    const struct {
        const wchar_t* table;
        const wchar_t* column;
        int version;
    } layouts[] = {
        {L"TaskBase", L"SpecialType", 3},
        {L"P2spTask", L"RetryTime", 0},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(platform::WideToUtf8(layout.table));
        Close();
        std::filesystem::remove(HostFile());
        {
            testing::BoundFile file(HostFile());
            for (const wchar_t* table : {L"TaskBase", L"P2spTask"}) {
                const bool older = std::wstring(table) == layout.table;
                ASSERT_TRUE(
                    file.Exec(testing::CreateText(table, table, older ? layout.column : nullptr)));
            }
            ASSERT_TRUE(
                file.Exec("CREATE TABLE Module(Name TEXT,Version INTEGER,"
                          "CompatibleVersion INTEGER)"));
            ASSERT_TRUE(file.Exec("INSERT INTO Module VALUES('" +
                                  platform::WideToUtf8(layout.table) + "'," +
                                  std::to_string(layout.version) + ",0)"));
            ASSERT_TRUE(
                file.Exec("INSERT INTO TaskBase(TaskId,Type,Status,Name) "
                          "VALUES(30,1,6,'old.bin')"));
            ASSERT_TRUE(file.Exec("INSERT INTO P2spTask(TaskId) VALUES(30)"));
        }
        Open();
        auto tasks = Load();
        ASSERT_EQ(tasks.size(), 1u);
        IP2spTask* task = tasks[30].get();
        ASSERT_NE(task, nullptr);
        LONG special = 0;
        ULONG retry = 0;
        EXPECT_EQ(task->GetSpecialType(&special), S_OK);
        EXPECT_EQ(task->GetRetryTime(&retry), S_OK);
        EXPECT_EQ(special, -1);
        EXPECT_EQ(retry, 120u);
    }
}

// The heap in use, as the load benchmark counts it: the allocator's chunks in use, or under
// the address sanitizer the bytes its allocator holds for the program.
std::size_t HeapInUse() {
#ifdef VELMORA_COUNTS_ASAN_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A load sink that keeps nothing of what it is told.
class CountingSink final : public platform::com_object<ILoadTaskEvent> {
  public:
    STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask*) override {
        ++items;
        return S_OK;
    }
    STDMETHODIMP Complete(ITessary*, HRESULT, ULONG) override {
        complete = true;
        return S_OK;
    }
    int items = 0;
    bool complete = false;
};

// An idle loaded task keeps at most 1 KB of heap beyond its own texts, counted as the load
// benchmark counts it, whatever its record says: finished (what taking in a completion a run
// left told needs is kept for no task while the engine is not started, and it never is
// here), running when the process ended, stopped or failed.
TEST_F(DownloadTaskTest, AnIdleLoadedTaskKeepsAtMostOneKilobyteBeyondItsTexts) {
    constexpr int kCount = 4000;
    const struct {
        const char* what;
        int status;
    } records[] = {
        {"finished", TS_Succeeded},
        {"running", TS_Started},
        {"stopped", TS_Stopped},
        {"failed", TS_Failed},
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record.what);
        Close();
        double textBytesPerTask = 0;
        {
            testing::BoundFile file(HostFile());
            const std::string rows =
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                std::to_string(kCount) + ") ";
            ASSERT_TRUE(file.Exec("DELETE FROM TaskBase; DELETE FROM P2spTask;"));
            ASSERT_TRUE(file.Exec(
                rows +
                "INSERT INTO TaskBase(TaskId,Type,Status,StatusChangeTime,SavePath,"
                "TotalReceiveSize,TotalSendSize,TotalReceiveValidSize,TotalUploadSize,"
                "CreationTime,FileCreated,CompletionTime,DownloadingPeriod,RemovingToRecycleTime,"
                "FailureErrorCode,Url,ReferenceUrl,ResourceSize,Name,Cid,Gcid,Description,"
                "NamingType,UserRead,Background,OpenOnComplete,CategoryId,SpecialType) SELECT "
                "x,1," +
                std::to_string(record.status) +
                ",x<<24,'C:\\Users\\someone\\Downloads\\',x*1024,0,x*1024,0,x<<24,1,x<<24,60,0,"
                "0,'http://downloads.example.com/files/setup-' || x || '.exe',"
                "'http://www.example.com/download.html',1<<30,'setup-' || x || '.exe',"
                "zeroblob(20),zeroblob(20),'a description',1,0,0,0,-1,-1 FROM c"));
            ASSERT_TRUE(file.Exec(
                rows +
                "INSERT INTO P2spTask(TaskId,ResourceUsageStrategy,ResourceReportStrategy,Cookie,"
                "AccountNeeded,OriginResourceSupportRange,OriginResourceThreadCount,"
                "FileNameFixed,RetryTime,HttpRequestHeader) SELECT x,0,0,'session=abcdef',0,1,5,"
                "0,120,CAST('A: b' AS BLOB) FROM c"));
            // The texts a task keeps, wide characters with their terminators.
            textBytesPerTask = std::stod(file.Scalar(
                                   L"SELECT SUM(length(SavePath) + length(Url) + "
                                   L"length(ReferenceUrl) + length(Name) + length(Description) + "
                                   L"length(Cookie) + length(HttpRequestHeader) + 7) FROM "
                                   L"TaskBase JOIN P2spTask USING (TaskId)")) *
                               sizeof(wchar_t) / kCount;
        }
        Open();
        // Nothing of the test's own is kept per task.
        Object().GetCategoryMgrObject()->SetTaskChangeObserver(nullptr);
        com_ptr<CountingSink> sink(new CountingSink);
        const std::size_t before = HeapInUse();
        ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return sink->complete; }, kWait));
        const double perTask =
            (static_cast<double>(HeapInUse()) - static_cast<double>(before)) / kCount -
            textBytesPerTask;
        EXPECT_EQ(sink->items, kCount);
        EXPECT_LE(perTask, 1024.0);
    }
}

}  // namespace
}  // namespace download

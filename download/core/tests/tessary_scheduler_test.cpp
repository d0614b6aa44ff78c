/*
 * Tests the manager's task table, its task enumerators and its start scheduler. TessaryTaskTest
 * adds FakeTasks straight into the manager object with ids counting from 10. It also registers
 * each task in g_taskOrder, whose positions Walk uses to name enumerated tasks t0, t1, and so on.
 * Tests call the manager's public task methods and the object's running list, waiting queue and
 * Tick, then check the starts, stops, polls and states the fakes record. A tick source the test
 * controls steps time across the 10000 ms full-poll boundary.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/core/base/enumerators.h"
#include "download/core/tasks/storage_transaction.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/stub_category.h"
#include "download/core/tests/support/stub_task.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "download/core/tests/support/tessary_fixture.h"
#include "download/core/tests/support/tessary_support.h"
#include "download/core/views/batch_operation_journal.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/debug.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "storage/sqlite_text.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using Rows = std::vector<std::vector<std::wstring>>;
using testing::FakeCategory;
using testing::FakeTask;
using testing::FakeView;
using testing::g_taskOrder;
using testing::Object;
using testing::TessaryTest;

// Tasks in the manager's table, t0 ... tn with ids 10, 11, ...
class TessaryTaskTest : public TessaryTest {
  protected:
    // The id is 10 plus the number of tasks added so far: the first task gets 10, the third 12.
    // tasks_ keeps a reference so each task outlives the manager's use of it in the test.
    FakeTask* AddTask(std::wstring url) {
        auto* task = new FakeTask(10 + static_cast<std::int64_t>(tasks_.size()), std::move(url));
        tasks_.emplace_back(static_cast<IManagedTask*>(task));
        g_taskOrder.push_back(task->AsTask());
        Object(manager_).AddTask(task);
        return task;
    }
    std::vector<com_ptr<IManagedTask>> tasks_;
};

TEST_F(TessaryTaskTest, FindTaskPassesOverTasksWithoutUrl) {
    AddTask(L"http://a");
    // The task with an empty URL is passed over by FindTask.
    AddTask(L"");
    FakeTask* match = AddTask(L"http://b");
    match->referenceUrl = L"http://ref";
    IP2spTask* found = nullptr;
    // With no reference URL given, the URL alone decides the match.
    ASSERT_EQ(manager_->FindTask(0, L"http://b", nullptr, 0, &found), S_OK);
    EXPECT_EQ(found, match->AsTask());
    found->Release();
    found = nullptr;
    // A reference URL that differs from the task's misses. At 432 the URL comparison is shown to
    // be case-sensitive.
    EXPECT_EQ(manager_->FindTask(0, L"http://b", L"http://other", 0, &found), S_FALSE);
    EXPECT_EQ(manager_->FindTask(0, L"http://B", nullptr, 0, &found), S_FALSE);
    ASSERT_EQ(manager_->FindTask(0, L"http://b", L"http://ref", 0, &found), S_OK);
    found->Release();
    // Three tasks with ids 10 to 12 leave the next id at 13, one past the highest.
    EXPECT_EQ(Object(manager_).NextTaskId(), 13u);
}

TEST_F(TessaryTaskTest, DestroyAndLookUpTasks) {
    FakeTask* task = AddTask(L"http://a");
    ITask* out = nullptr;
    ASSERT_EQ(manager_->GetTaskFromId(10, 0, &out), S_OK);
    EXPECT_EQ(out, static_cast<ITask*>(task->AsTask()));
    out->Release();
    out = nullptr;
    ITask* asTask = task->AsTask();
    // DestroyTask marks the fake destroyed and takes it out of the table, so looking up id 10 then
    // fails.
    EXPECT_EQ(manager_->DestroyTask(asTask, 1), S_OK);
    EXPECT_TRUE(task->destroyed);
    EXPECT_EQ(manager_->GetTaskFromId(10, 0, &out), E_FAIL);
    // A task no longer in the table answers S_FALSE while its destroyed flag is set, and
    // E_INVALIDARG once the flag is cleared at 451.
    EXPECT_EQ(manager_->DestroyTask(asTask, 1), S_FALSE);
    task->destroyed = false;
    EXPECT_EQ(manager_->DestroyTask(asTask, 1), E_INVALIDARG);
}

// Hands every entry of `enumerator` out, one Next(1) at a time, as task positions.
std::string Walk(IEnumTask* enumerator) {
    std::vector<ITask*> items;
    for (;;) {
        ITask* item = nullptr;
        ULONG fetched = 0;
        // Any answer other than S_OK ends the walk, and since only one item was asked for, none
        // may be fetched then.
        if (enumerator->Next(1, &item, &fetched) != S_OK) {
            EXPECT_EQ(fetched, 0u);
            break;
        }
        items.push_back(item);
        // The reference is released at once. The pointer is only compared afterwards, and tasks_
        // or the fixture keeps the task alive.
        item->Release();
    }
    std::string text;
    for (ITask* item : items) {
        // Matching is by pointer, so an item missing from g_taskOrder adds nothing to the text.
        for (std::size_t i = 0; i < g_taskOrder.size(); ++i) {
            if (g_taskOrder[i] == item) {
                text += "t" + std::to_string(i) + " ";
            }
        }
    }
    return text;
}

TEST_F(TessaryTaskTest, EnumTaskByKind) {
    // Tasks are listed only while a session is open.
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    FakeTask* t0 = AddTask(L"a");
    FakeTask* t1 = AddTask(L"b");
    FakeTask* t2 = AddTask(L"c");
    t0->status = kTaskSucceeded;
    t1->background = true;
    t2->status = kTaskSucceeded;
    t2->background = true;
    Object(manager_).AddRunning(t2);
    Object(manager_).AddRunning(t0);
    // t0 is a finished foreground task, t1 is background, and t2 is finished and background.
    // Running was filled t2 then t0, and kind 0 keeps that order. Kinds 4 and 5 both list only t0
    // here.
    const std::vector<std::pair<ULONG, std::string>> cases = {
        {0, "t2 t0 "}, {1, "t0 t2 "}, {2, "t0 t1 t2 "}, {3, "t1 t2 "}, {4, "t0 "}, {5, "t0 "},
    };
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(kind);
        com_ptr<IEnumTask> enumerator;
        ASSERT_EQ(manager_->EnumTask(kind, enumerator.put()), S_OK);
        EXPECT_EQ(Walk(enumerator.get()), expected);
    }
    // Only t0 counts as running; t2, the background one, is not counted, as the scheduler test
    // also shows.
    EXPECT_EQ(Object(manager_).RunningCount(), 1u);
}

TEST_F(TessaryTaskTest, EnumeratorNextSkipAndClone) {
    // Tasks are listed only while a session is open.
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    AddTask(L"a");
    AddTask(L"b");
    AddTask(L"c");
    com_ptr<IEnumTask> enumerator;
    ASSERT_EQ(manager_->EnumTask(2, enumerator.put()), S_OK);
    ULONG count = 0;
    ASSERT_EQ(enumerator->GetCount(&count), S_OK);
    EXPECT_EQ(count, 3u);

    ITask* items[3] = {nullptr, nullptr, nullptr};
    // fetched starts at 7 so the check shows Next overwrites it.
    ULONG fetched = 7;
    ASSERT_EQ(enumerator->Next(1, items, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    items[0]->Release();

    // A clone continues from the same place; moving it leaves the original alone.
    com_ptr<IEnumTask> clone;
    ASSERT_EQ(enumerator->Clone(clone.put()), S_OK);
    EXPECT_EQ(Walk(clone.get()), "t1 t2 ");

    // A filled slot refuses the whole call.
    items[0] = g_taskOrder[0];
    EXPECT_EQ(enumerator->Next(2, items, &fetched), E_INVALIDARG);
    items[0] = nullptr;
    // A count of 0 or a null fetched pointer is refused.
    EXPECT_EQ(enumerator->Next(0, items, &fetched), E_INVALIDARG);
    EXPECT_EQ(enumerator->Next(1, items, nullptr), E_INVALIDARG);

    // Three asked, two left.
    ASSERT_EQ(enumerator->Next(3, items, &fetched), kEnumEnd);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(items[0], g_taskOrder[1]);
    EXPECT_EQ(items[1], g_taskOrder[2]);
    EXPECT_EQ(items[2], nullptr);
    items[0]->Release();
    items[1]->Release();

    ASSERT_EQ(enumerator->Reset(), S_OK);
    EXPECT_EQ(enumerator->Skip(2), S_OK);
    EXPECT_EQ(Walk(enumerator.get()), "t2 ");
    ASSERT_EQ(enumerator->Reset(), S_OK);
    // Skipping past the end answers kEnumEnd and leaves nothing to walk.
    EXPECT_EQ(enumerator->Skip(4), kEnumEnd);
    EXPECT_EQ(Walk(enumerator.get()), "");
    IEnumTask* filled = enumerator.get();
    // Clone refuses both a filled out parameter and a null one.
    EXPECT_EQ(enumerator->Clone(&filled), E_INVALIDARG);
    EXPECT_EQ(enumerator->Clone(nullptr), E_INVALIDARG);
}

TEST(Enumerators, KeepTheirItemsAlive) {
    com_ptr<CEnumCategoryView> views = CEnumCategoryView::Create();
    ASSERT_TRUE(views);
    ULONG id = 0;
    {
        com_ptr<FakeView> view(new FakeView(42, 2));
        // The test's own reference ends with this scope; the enumerator's reference keeps the view
        // alive for the GetId at 563.
        views->Append(view.get());
    }
    ICategoryView* out = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(views->Next(1, &out, &fetched), S_OK);
    ASSERT_EQ(out->GetId(&id), S_OK);
    EXPECT_EQ(id, 42u);
    out->Release();
    ULONG count = 0;
    EXPECT_EQ(views->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    com_ptr<CEnumCategory> categories = CEnumCategory::Create();
    com_ptr<FakeCategory> category(new FakeCategory);
    categories->Append(category.get());
    com_ptr<IEnumCategory> copy;
    // A clone of a category enumerator reports the same count as the original.
    ASSERT_EQ(categories->Clone(copy.put()), S_OK);
    ASSERT_EQ(copy->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(TessaryTaskTest, StartedTaskLimitStartsAndStopsInListOrder) {
    CTessary& object = Object(manager_);
    FakeTask* a = AddTask(L"a");
    FakeTask* b = AddTask(L"b");
    FakeTask* c = AddTask(L"c");
    FakeTask* d = AddTask(L"d");
    ASSERT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
    // Enqueueing only queues: a is still start-waiting, and it starts once later even though it
    // was enqueued twice.
    object.EnqueueWaiting(a);
    object.EnqueueWaiting(b);
    object.EnqueueWaiting(c);
    object.EnqueueWaiting(a);
    EXPECT_EQ(a->status, kTaskStartWaiting);
    b->acceptsStart = false;
    // Two more: a starts, b refuses (it fails and leaves the queue) and uses up the second
    // try; c keeps waiting.
    ASSERT_EQ(manager_->SetStartedTaskLimit(3), S_OK);
    EXPECT_EQ(a->starts, 1);
    EXPECT_EQ(b->starts, 1);
    EXPECT_EQ(b->status, kTaskFailed);
    EXPECT_EQ(c->starts, 0);
    // Only a runs: b failed and c is still queued.
    EXPECT_EQ(object.RunningCount(), 1u);

    d->background = true;
    // d is put into the running list directly and is background, so it does not count toward the
    // limit.
    object.AddRunning(d);
    ASSERT_EQ(manager_->SetStartedTaskLimit(4), S_OK);
    EXPECT_EQ(object.RunningCount(), 2u);  // c; b is not tried again
    EXPECT_EQ(b->starts, 1);
    EXPECT_EQ(c->starts, 1);

    // Lowering to 0 stops the foreground tasks and leaves the background one running.
    ASSERT_EQ(manager_->SetStartedTaskLimit(0), S_OK);
    EXPECT_EQ(a->stops, 1);
    EXPECT_EQ(c->stops, 1);
    EXPECT_EQ(d->stops, 0);
    // A task stopped by lowering the limit goes back to start-waiting and leaves the running list,
    // so RemoveRunning(a) answers false while d is still there.
    EXPECT_EQ(a->status, kTaskStartWaiting);
    EXPECT_EQ(object.RunningCount(), 0u);
    EXPECT_FALSE(object.RemoveRunning(a));
    EXPECT_TRUE(object.RemoveRunning(d));
}

TEST_F(TessaryTaskTest, TickPollsSumsSpeedAndStartsWaitingTasks) {
    CTessary& object = Object(manager_);
    DWORD now = 20000;
    object.SetTickSource([&] { return now; });
    FakeTask* running = AddTask(L"a");
    FakeTask* finished = AddTask(L"b");
    FakeTask* waiting = AddTask(L"c");
    running->status = kTaskStarted;
    running->speed = 300;
    // Status 6 is set only so that this task differs from the started one; both are polled on the
    // first Tick.
    finished->status = 6;
    object.AddRunning(running);
    object.AddRunning(finished);
    object.EnqueueWaiting(waiting);
    waiting->speed = 0;

    // The first Tick fully polls every running task and sums their speeds: 300 from the started
    // task, with the fakes' other speeds adding nothing. It also starts the waiting task, which
    // brings RunningCount to 2.
    object.Tick();
    EXPECT_EQ(running->polls, (std::vector<bool>{true}));
    EXPECT_EQ(finished->polls, (std::vector<bool>{true}));
    ULONG speed = 0;
    ASSERT_EQ(manager_->GetGlobalDownloadSpeed(&speed), S_OK);
    EXPECT_EQ(speed, 300u);
    EXPECT_EQ(waiting->starts, 1);
    EXPECT_EQ(object.RunningCount(), 2u);

    now += 10000;  // not more than 10000 ms: no full poll
    object.Tick();
    EXPECT_EQ(running->polls, (std::vector<bool>{true, false}));
    // Now 10001 ms have passed since the full poll at 20000, so this Tick polls fully again.
    now += 1;
    object.Tick();
    EXPECT_EQ(running->polls, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace download

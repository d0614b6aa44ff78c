// The download manager under test: made through its class factory, with a recorder of its
// events, fake tasks and views; shared by the manager's test programs.
#pragma once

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
#include "download/core/tests/support/tessary_support.h"
#include "download/core/views/batch_operation_journal.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/debug.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "storage/sqlite_text.h"

namespace download::testing {

using platform::com_ptr;
using platform::testing::PumpUntil;
using Rows = std::vector<std::vector<std::wstring>>;

// Upper bound for every PumpUntil wait in the fixture, so an event that never arrives fails the
// test after ten seconds instead of hanging it.
constexpr auto kWait = std::chrono::milliseconds(10000);

// A sink of the manager's, the load's and the categories' events that writes each event as
// a line.
class Recorder final : public platform::com_object<ITessaryEvent, ILoadTaskEvent, ICategoryEvent,
                                                   ICategoryViewEvent, ICategoryMgrEvent> {
  public:
    // One string per recorded event, in arrival order; tests compare the list whole, so the order
    // in which events fire is part of what they check.
    std::vector<std::string> lines;
    // Detaches itself from `detachFrom` inside Initialized.
    ITessary* detachFrom = nullptr;

    STDMETHODIMP Initialized(ITessary* manager) override {
        lines.push_back("Initialized");
        // The line is pushed before the detach, so this event is recorded even when the sink
        // removes itself during it.
        if (detachFrom != nullptr) {
            detachFrom->DetachEvent(static_cast<ITessaryEvent*>(this));
        }
        // A null manager is reported as E_POINTER; every other recording callback returns S_OK
        // through Add.
        return manager != nullptr ? S_OK : E_POINTER;
    }
    STDMETHODIMP Uninitializing(ITessary*) override { return Add("Uninitializing"); }
    STDMETHODIMP Uninitialized(ITessary*) override { return Add("Uninitialized"); }
    STDMETHODIMP PropertyChanged(ITessary*, ULONG id) override {
        return Add("PropertyChanged " + std::to_string(id));
    }
    STDMETHODIMP ItemLoaded(ITessary*, ULONG cookie, ITask*) override {
        return Add("ItemLoaded " + std::to_string(cookie));
    }
    // The HRESULT is printed as a signed decimal, so a failure code shows as a negative number and
    // S_OK as 0.
    STDMETHODIMP Complete(ITessary*, HRESULT hr, ULONG cookie) override {
        return Add("Complete " + std::to_string(hr) + " " + std::to_string(cookie));
    }
    // Category events.
    STDMETHODIMP Initialized(ICategory*) override { return S_OK; }
    STDMETHODIMP Uninitializing(ICategory*) override { return S_OK; }
    STDMETHODIMP Uninitialized(ICategory*) override { return S_OK; }
    STDMETHODIMP ChildCreated(ICategory*, ICategory*) override { return S_OK; }
    STDMETHODIMP ChildDestroying(ICategory*, ICategory*) override { return S_OK; }
    STDMETHODIMP ChildDestroyed(ICategory*, ICategory*) override { return S_OK; }
    STDMETHODIMP ChildInserted(ICategory*, ICategory**, ULONG) override { return S_OK; }
    STDMETHODIMP CategoryViewCreated(ICategory*, ICategoryView*) override { return S_OK; }
    STDMETHODIMP CategoryViewDestroying(ICategory*, ICategoryView*) override { return S_OK; }
    STDMETHODIMP CategoryViewDestroyed(ICategory*, ICategoryView*) override { return S_OK; }
    // Tasks at positions 0 and 2 of g_taskOrder give "CategoryTaskInserted t0 t2"; there is no
    // space before the task list.
    STDMETHODIMP TaskInserted(ICategory*, ITask** tasks, ULONG count) override {
        return Add("CategoryTaskInserted" + Tasks(tasks, count));
    }
    STDMETHODIMP TaskRemoving(ICategory*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP TaskRemoved(ICategory*, ITask** tasks, ULONG count) override {
        return Add("CategoryTaskRemoved" + Tasks(tasks, count));
    }
    STDMETHODIMP NameChanged(ICategory*) override { return S_OK; }
    STDMETHODIMP DescriptionChanged(ICategory*) override { return S_OK; }
    STDMETHODIMP DefaultPathChanged(ICategory*) override { return S_OK; }
    STDMETHODIMP IconIndexChanged(ICategory*) override { return S_OK; }
    STDMETHODIMP IconPathChanged(ICategory*) override { return S_OK; }
    // View events.
    STDMETHODIMP Initialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitializing(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskInserted(ICategoryView* view, ITask** tasks, ULONG count) override {
        // A view with id 3 inserting the task at position 1 gives "ViewTaskInserted 3 t1".
        return Add("ViewTaskInserted " + Id(view) + Tasks(tasks, count));
    }
    STDMETHODIMP TaskRemoving(ICategoryView*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP TaskRemoved(ICategoryView* view, ITask** tasks, ULONG count) override {
        return Add("ViewTaskRemoved " + Id(view) + Tasks(tasks, count));
    }
    STDMETHODIMP TaskMoving(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskMoved(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskSorted(ICategoryView*, ULONG) override { return S_OK; }
    STDMETHODIMP UnreadTaskCountChanged(ICategoryView* view) override {
        return Add("Unread " + Id(view));
    }
    STDMETHODIMP TaskSelectedChanged(ICategoryView* view) override {
        return Add("Selected " + Id(view));
    }
    STDMETHODIMP ActiveChanged(ICategoryView*) override { return S_OK; }
    // Category-manager events.
    STDMETHODIMP Initialized(ICategoryMgr*) override { return Add("MgrInitialized"); }
    STDMETHODIMP Uninitializing(ICategoryMgr*) override { return Add("MgrUninitializing"); }
    STDMETHODIMP Uninitialized(ICategoryMgr*) override { return Add("MgrUninitialized"); }
    STDMETHODIMP AggregateCategoryViewCreated(ICategoryMgr*, ULONG) override { return S_OK; }
    STDMETHODIMP AggregateCategoryViewDestroying(ICategoryMgr*, ULONG) override { return S_OK; }
    STDMETHODIMP AggregateCategoryViewDestroyed(ICategoryMgr*, ULONG) override { return S_OK; }
    STDMETHODIMP CurrentCategoryViewChanged(ICategoryMgr*) override { return S_OK; }

    // Returns what was recorded and leaves the list empty, so each check sees only events since
    // the previous Take.
    std::vector<std::string> Take() { return std::exchange(lines, {}); }

  private:
    HRESULT Add(std::string line) {
        lines.push_back(std::move(line));
        return S_OK;
    }
    // GetId's result is ignored; if it fails, the id printed is 0.
    static std::string Id(ICategoryView* view) {
        ULONG id = 0;
        view->GetId(&id);
        return std::to_string(id);
    }
    // Tasks are written by their list position in the test's task table (t0, t1, ...).
    static std::string Tasks(ITask** tasks, ULONG count);
};

// A category view with a fixed id and type.
class FakeView final : public platform::com_object<testing::StubCategoryView> {
  public:
    // Only GetId and GetType are answered here; every other view method comes from
    // StubCategoryView.
    FakeView(ULONG id, ULONG type) : id_(id), type_(type) {}
    STDMETHODIMP GetId(ULONG* id) override {
        *id = id_;
        return S_OK;
    }
    STDMETHODIMP GetType(ULONG* type) override {
        *type = type_;
        return S_OK;
    }

  private:
    ULONG id_;
    ULONG type_;
};

class FakeCategory final : public platform::com_object<testing::StubCategory> {};

// A task as the manager keeps it.
class FakeTask final : public testing::ManagedTaskBase {
  public:
    FakeTask(std::int64_t id, std::wstring url) : id_(id), url_(std::move(url)) {}

    std::int64_t GetTaskId() override { return id_; }
    ULONG GetTaskStatus() override { return status; }
    void SetTaskStatus(ULONG value) override { status = value; }
    bool IsBackground() override { return background; }
    bool IsDestroyed() override { return destroyed; }
    HRESULT DestroyTask(LONG) override {
        destroyed = true;
        return S_OK;
    }
    std::int32_t GetTaskCategoryId() override { return categoryId; }
    // The out-parameter is always overwritten; an empty url is written out and reported as
    // failure.
    bool GetTaskUrl(std::wstring& url) override {
        url = url_;
        return !url_.empty();
    }
    bool GetTaskReferenceUrl(std::wstring& url) override {
        url = referenceUrl;
        return true;
    }
    // Every call is counted, refused ones too; with acceptsStart false the status stays as it was
    // and E_FAIL is returned.
    HRESULT StartTask() override {
        ++starts;
        if (!acceptsStart) {
            return E_FAIL;
        }
        status = kTaskStarted;
        return S_OK;
    }
    // Stopping is only counted; status is left for the test to set.
    HRESULT StopTask() override {
        ++stops;
        return S_OK;
    }
    // Each poll's fullPoll flag is appended in call order, so tests can check both how many polls
    // ran and which kind.
    void PollTask(bool fullPoll) override { polls.push_back(fullPoll); }
    ULONG GetTaskDownloadSpeed() override { return speed; }

    // Public fields: tests set the state the manager reads and read back the counters it changed.
    ULONG status = 0;
    bool background = false;
    bool destroyed = false;
    bool acceptsStart = true;
    std::int32_t categoryId = 0;
    std::wstring referenceUrl;
    int starts = 0;
    int stops = 0;
    std::vector<bool> polls;
    ULONG speed = 0;

  private:
    // The destructor is private, so a FakeTask ends only through ManagedTaskBase::Release when its
    // count reaches zero.
    ~FakeTask() override = default;
    std::int64_t id_;
    std::wstring url_;
};

// Tasks in the order a test registers them; Recorder::Tasks prints each task as its index here,
// and the fixture's destructor clears it.
inline std::vector<ITask*> g_taskOrder;

// A linear search per task; a task not in g_taskOrder prints as its size, e.g. with three
// registered tasks an unknown one prints as t3.
inline std::string Recorder::Tasks(ITask** tasks, ULONG count) {
    std::string text;
    for (ULONG i = 0; i < count; ++i) {
        std::size_t index = 0;
        while (index < g_taskOrder.size() && g_taskOrder[index] != tasks[i]) {
            ++index;
        }
        text += " t" + std::to_string(index);
    }
    return text;
}

// The static_cast does no check; it relies on the object behind the interface being the CTessary
// the factory made.
inline CTessary& Object(const com_ptr<ITessary>& manager) {
    return *static_cast<CTessary*>(manager.get());
}

class TessaryTest : public testing::TaskDbTest {
  protected:
    // A manager made through the class factory, with a recorder attached.
    TessaryTest() : recorder_(new Recorder) {
        EXPECT_EQ(testing::CreateTessary(manager_), S_OK);
        EXPECT_EQ(manager_->AttachEvent(static_cast<ITessaryEvent*>(recorder_.get())), S_OK);
        // Discards the debug traces gathered while the manager was being made, so a test's checks
        // see only its own.
        platform::TakeDebugTraces();
    }
    ~TessaryTest() override {
        // Uninitialize runs before g_taskOrder is cleared, so events fired during shutdown can
        // still name their tasks.
        manager_->Uninitialize(0);
        g_taskOrder.clear();
    }

    // Pumps until every command submitted so far has been processed.
    void Drain() {
        // A fresh sink for each drain starts with no lines. The load is queued behind every
        // command already submitted, so its first event means those have run; the cookie 7 shows
        // up in the lines it records.
        com_ptr<Recorder> load(new Recorder);
        ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(load.get()), 7), S_OK);
        // This ASSERT returns only from Drain; the calling test goes on unless it checks for a
        // fatal failure.
        ASSERT_TRUE(PumpUntil([&] { return !load->lines.empty(); }, kWait));
    }

    com_ptr<ITessary> manager_;
    com_ptr<Recorder> recorder_;
};

}  // namespace download::testing

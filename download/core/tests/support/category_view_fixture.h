// A download manager with its category manager for the view tests: a recorder of view events,
// an owner with an account, and tasks shown in the views.
#pragma once

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "download/core/taskdb/command_hub.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tasks/storage_transaction.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/fake_view_task.h"
#include "download/core/tests/support/stub_task.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "download/core/tests/support/tessary_support.h"
#include "download/core/views/batch_operation_journal.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"

namespace download::testing {

using platform::com_ptr;
using platform::testing::PumpUntil;
using testing::LoadSink;
using testing::NameOf;
using testing::ViewedTask;

constexpr auto kWait = std::chrono::milliseconds(10000);
// Compared by the tests that include this header; nothing in the fixture itself reads these three
// values.
constexpr ULONG kNameChanged = 0x2;
constexpr ULONG kStatusChanged = 0x400;
constexpr HRESULT kIndexPastEnd = static_cast<HRESULT>(0x84010003u);

// Writes each view event as a line; tasks by their ids.
class ViewRecorder final
    : public platform::com_object<ICategoryViewEvent, ISortTaskEvent, ISubsetFilterEvent> {
  public:
    // Life-cycle events are accepted but never recorded, so Take never returns a line for them.
    STDMETHODIMP Initialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitializing(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskInserted(ICategoryView* view, ITask** tasks, ULONG count) override {
        return Add("TaskInserted", view, tasks, count);
    }
    STDMETHODIMP TaskRemoving(ICategoryView* view, ITask** tasks, ULONG count) override {
        return Add("TaskRemoving", view, tasks, count);
    }
    STDMETHODIMP TaskRemoved(ICategoryView* view, ITask** tasks, ULONG count) override {
        return Add("TaskRemoved", view, tasks, count);
    }
    // The position argument is dropped: a move line names only the tasks, so the same tasks moved
    // to different places record the same line.
    STDMETHODIMP TaskMoving(ICategoryView* view, ITask** tasks, ULONG count, ULONG) override {
        return Add("TaskMoving", view, tasks, count);
    }
    STDMETHODIMP TaskMoved(ICategoryView* view, ITask** tasks, ULONG count, ULONG) override {
        return Add("TaskMoved", view, tasks, count);
    }
    // Events without tasks pass a null array and a zero count, so Add's loop never touches the
    // array and the line is just the event's name.
    STDMETHODIMP TaskSorted(ICategoryView* view, ULONG) override {
        return Add("TaskSorted", view, nullptr, 0);
    }
    STDMETHODIMP UnreadTaskCountChanged(ICategoryView* view) override {
        return Add("UnreadTaskCountChanged", view, nullptr, 0);
    }
    STDMETHODIMP TaskSelectedChanged(ICategoryView* view) override {
        return Add("TaskSelectedChanged", view, nullptr, 0);
    }
    STDMETHODIMP ActiveChanged(ICategoryView* view) override {
        return Add("ActiveChanged", view, nullptr, 0);
    }
    // ISortTaskEvent
    STDMETHODIMP Complete(ICategoryView*, HRESULT hr, ULONG cookie) override {
        // Sort completions go to their own list rather than to lines, so Sort can wait on its size
        // growing; the cookie is the one passed to SortTaskAsync.
        sorts.push_back({hr, cookie});
        return S_OK;
    }
    // ISubsetFilterEvent
    STDMETHODIMP Complete(IUnknown*, HRESULT hr, ULONG cookie) override {
        // Filter completions likewise have their own list and never appear in lines.
        filters.push_back({hr, cookie});
        return S_OK;
    }

    // Lines of the events of `view` since the last call.
    std::vector<std::string> Take(ICategoryView* view) {
        std::vector<std::string> taken;
        std::vector<std::pair<ICategoryView*, std::string>> rest;
        // One pass keeps the order within each part: lines A(v1), B(v2), C(v1) with Take(v1)
        // return {A, C} and leave {B}.
        for (auto& line : lines) {
            if (line.first == view) {
                taken.push_back(line.second);
            } else {
                rest.push_back(line);
            }
        }
        // Taken lines are removed, so a second Take of the same view returns only events that
        // arrived after the first.
        lines = std::move(rest);
        return taken;
    }

    // Every recorded event in arrival order, paired with the view that sent it; tests may read it
    // directly to see all views at once.
    std::vector<std::pair<ICategoryView*, std::string>> lines;
    std::vector<std::pair<HRESULT, ULONG>> sorts;
    std::vector<std::pair<HRESULT, ULONG>> filters;

  private:
    // Asks the view and every task something, as a real sink would: the sanitizer build
    // stops at an event that names a freed object.
    HRESULT Add(const char* what, ICategoryView* view, ITask** tasks, ULONG count) {
        ULONG type = 0;
        // The type is read and discarded; only the call on the view matters here.
        view->GetType(&type);
        std::string line = what;
        std::string ids;
        for (ULONG i = 0; i < count; ++i) {
            LONGLONG id = 0;
            tasks[i]->GetId(&id);
            ids += " " + std::to_string(id);
        }
        // More than three tasks are summarised by count. Five tasks with ids 1 to 5 record
        // "TaskInserted x5", while two tasks with ids 7 and 9 record "TaskInserted 7 9". The ids
        // are still read for every task.
        line += count > 3 ? " x" + std::to_string(count) : ids;
        lines.emplace_back(view, line);
        return S_OK;
    }
};

// The owner of a category manager with an account: everything else is the download
// manager's.
class AccountOwner final : public ITessaryInternal {
  public:
    // Only a reference is held, so the CTessary must outlive this owner.
    explicit AccountOwner(CTessary& manager) : manager_(manager) {}
    CommandHub* GetCommandHub() override { return &manager_.Hub(); }
    platform::com_ptr<IManagedTask> FindManagedTask(std::uint64_t id) override {
        platform::com_ptr<ITask> task;
        platform::com_ptr<IManagedTask> managed;
        // The 64-bit id is split into its low and high 32-bit halves. For example, id 4294967298
        // passes 2, then 1.
        if (SUCCEEDED(manager_.GetTaskFromId(static_cast<ULONG>(id), static_cast<ULONG>(id >> 32),
                                             task.put()))) {
            // A failed lookup, or a task without IManagedTask, leaves managed null; the caller
            // gets null rather than an error code.
            task->QueryInterface(IID_IManagedTask, managed.put_void());
        }
        return managed;
    }
    void CollectTasksOfCategory(std::int32_t categoryId,
                                std::vector<platform::com_ptr<IManagedTask>>& out) override {
        manager_.CollectTasksOfCategory(categoryId, out);
    }
    BatchOperationJournal* GetBatchOperationJournal() override { return &manager_.Journal(); }
    // Points into user's buffer, which stays valid until user is next assigned; both fields start
    // empty until a test sets them.
    const wchar_t* GetCurrentUserName() override { return user.c_str(); }
    const std::string& GetCurrentAccountPassword() override { return password; }
    std::wstring user;
    std::string password;

  private:
    CTessary& manager_;
};

class CategoryViewTest : public testing::TaskDbTest {
  protected:
    // A failed EXPECT here is recorded but construction continues. The manager is created but not
    // initialized until Start.
    CategoryViewTest() : recorder_(new ViewRecorder) {
        EXPECT_EQ(testing::CreateTessary(manager_), S_OK);
    }
    ~CategoryViewTest() override {
        // Detaching before Uninitialize keeps teardown's events out of the recorder.
        Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
        manager_->Uninitialize(0);
    }

    // The downcast relies on CreateTessary having produced a CTessary.
    CTessary& Object() { return *static_cast<CTessary*>(manager_.get()); }
    CCategoryMgr* Categories() { return manager_->GetCategoryMgrObject(); }

    void Start() {
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        // Draining before AttachEvent lets the load queued by Initialize finish first, so the
        // recorder sees only events caused after Start.
        Drain();
        ASSERT_EQ(Categories()->AttachEvent(static_cast<ICategoryViewEvent*>(recorder_.get())),
                  S_OK);
    }
    // Every batch submitted so far has completed (the load queues behind them).
    void Drain() { ASSERT_EQ(testing::DrainCategories(Categories(), kWait), S_OK); }
    // A task in the manager's table, shown in the views that match it.
    ViewedTask* AddTask(std::int64_t id, const std::wstring& name, ULONG status = 6,
                        bool relay = true) {
        // The task is not passed to Track, so Names shows it as "#id" unless the caller also
        // tracks it.
        auto* task = new ViewedTask(id, name, status);
        // tasks_ holds the reference that keeps the task alive for the rest of the test.
        tasks_.emplace_back(static_cast<IManagedTask*>(task));
        Object().AddTask(task);
        // With relay false, the task sits in the manager's table while no view has been told of
        // it.
        if (relay) {
            Categories()->NotifyTaskChanged(task, CCategoryMgr::kChangePlaced);
        }
        return task;
    }
    // TaskBase rows (status Stopped, no category) through the manager's own queue.
    void AddRows(const std::vector<std::pair<std::int64_t, std::wstring>>& rows) {
        // All rows go into one batch as one command each, so they reach the file together.
        auto batch = std::make_unique<TaskDbBatch>();
        for (const auto& [id, name] : rows) {
            batch->AddRecordSet(
                testing::MakeCommand(0, testing::TaskRow(id, name, L"http://x/" + name, -1))
                    .release());
        }
        // Submit takes ownership of the batch; Drain then waits for it and the load behind it.
        ASSERT_EQ(Object().Hub().Submit(std::move(batch)), S_OK);
        Drain();
    }
    // A new category under the root (null when it cannot be made).
    com_ptr<ICategory> NewTopCategory() {
        com_ptr<ICategory> root;
        com_ptr<ICategory> made;
        // A failed GetRootCategory skips CreateChild; a failed CreateChild also leaves made null.
        if (Categories()->GetRootCategory(root.put()) == S_OK) {
            root->CreateChild(0xFFFFFFFFu, made.put());
        }
        return made;
    }
    com_ptr<ICategoryView> Aggregate(ULONG type) {
        com_ptr<ICategoryView> view;
        // On failure the EXPECT records it and the returned pointer is null.
        EXPECT_EQ(Categories()->GetAggregateCategoryView(type, view.put()), S_OK);
        return view;
    }
    static std::vector<std::wstring> Names(ICategoryView* view) {
        std::vector<std::wstring> names;
        ULONG count = 0;
        view->GetTaskCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            com_ptr<ITask> task;
            // A slot the view cannot hand back shows as "?", keeping one entry per counted slot.
            // Three tasks whose second fails give {a, ?, c}.
            if (view->GetTask(i, task.put()) != S_OK) {
                names.push_back(L"?");
                continue;
            }
            LONGLONG id = 0;
            task->GetId(&id);
            names.push_back(NameOfId(id));
        }
        return names;
    }
    static std::wstring NameOfId(LONGLONG id) {
        // Linear search where the first match wins. An unknown id 42 gives "#42".
        for (auto* task : all_) {
            if (task->values.id == id) {
                return task->values.name;
            }
        }
        return L"#" + std::to_wstring(id);
    }
    // Sorts and waits for the sink's Complete.
    void Sort(ICategoryView* view, std::vector<ULONG> keys) {
        // Counting completions beforehand keeps an earlier sort's completion from ending this
        // wait.
        const std::size_t before = recorder_->sorts.size();
        ASSERT_EQ(view->SortTaskAsync(keys.data(), static_cast<ULONG>(keys.size()),
                                      static_cast<ISortTaskEvent*>(recorder_.get()), 5),
                  S_OK);
        ASSERT_TRUE(PumpUntil([&] { return recorder_->sorts.size() > before; }, kWait));
        // The sink must echo cookie 5, the value given to SortTaskAsync above.
        EXPECT_EQ(recorder_->sorts.back(), (std::pair<HRESULT, ULONG>{S_OK, 5}));
    }
    // The periodic refresh and every load it submitted, finished.
    void Refresh() {
        Categories()->PeriodicRefresh();
        Drain();
    }

    com_ptr<ITessary> manager_;
    com_ptr<ViewRecorder> recorder_;
    std::vector<com_ptr<IManagedTask>> tasks_;
    // Raw pointers shared by every test in the program; the tasks themselves are kept alive by
    // tasks_.
    static inline std::vector<ViewedTask*> all_;

    // Runs after the constructor and before the test body, emptying the previous test's pointers,
    // whose tasks that test's tasks_ has released.
    void SetUp() override { all_.clear(); }
    ViewedTask* Track(ViewedTask* task) {
        all_.push_back(task);
        return task;
    }
};

}  // namespace download::testing

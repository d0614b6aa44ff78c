#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "download/core/batch_operation_journal.h"
#include "download/core/category_mgr.h"
#include "download/core/command_hub.h"
#include "download/core/storage_transaction.h"
#include "download/core/task_db_command.h"
#include "download/core/tessary.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "support/fake_view_task.h"
#include "support/stub_task.h"
#include "support/task_db_fixture.h"
#include "support/tessary_support.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using testing::LoadSink;
using testing::NameOf;
using testing::ViewedTask;

constexpr auto kWait = std::chrono::milliseconds(10000);
constexpr ULONG kNameChanged = 0x2;
constexpr ULONG kStatusChanged = 0x400;
constexpr HRESULT kIndexPastEnd = static_cast<HRESULT>(0x84010003u);

// Writes each view event as a line; tasks by their ids.
class ViewRecorder final
    : public platform::com_object<ICategoryViewEvent, ISortTaskEvent, ISubsetFilterEvent> {
  public:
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
    STDMETHODIMP TaskMoving(ICategoryView* view, ITask** tasks, ULONG count, ULONG) override {
        return Add("TaskMoving", view, tasks, count);
    }
    STDMETHODIMP TaskMoved(ICategoryView* view, ITask** tasks, ULONG count, ULONG) override {
        return Add("TaskMoved", view, tasks, count);
    }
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
        sorts.push_back({hr, cookie});
        return S_OK;
    }
    // ISubsetFilterEvent
    STDMETHODIMP Complete(IUnknown*, HRESULT hr, ULONG cookie) override {
        filters.push_back({hr, cookie});
        return S_OK;
    }

    // Lines of the events of `view` since the last call.
    std::vector<std::string> Take(ICategoryView* view) {
        std::vector<std::string> taken;
        std::vector<std::pair<ICategoryView*, std::string>> rest;
        for (auto& line : lines) {
            if (line.first == view) {
                taken.push_back(line.second);
            } else {
                rest.push_back(line);
            }
        }
        lines = std::move(rest);
        return taken;
    }

    std::vector<std::pair<ICategoryView*, std::string>> lines;
    std::vector<std::pair<HRESULT, ULONG>> sorts;
    std::vector<std::pair<HRESULT, ULONG>> filters;

  private:
    // Asks the view and every task something, as a real sink would: the sanitizer build
    // stops at an event that names a freed object.
    HRESULT Add(const char* what, ICategoryView* view, ITask** tasks, ULONG count) {
        ULONG type = 0;
        view->GetType(&type);
        std::string line = what;
        std::string ids;
        for (ULONG i = 0; i < count; ++i) {
            LONGLONG id = 0;
            tasks[i]->GetId(&id);
            ids += " " + std::to_string(id);
        }
        line += count > 3 ? " x" + std::to_string(count) : ids;
        lines.emplace_back(view, line);
        return S_OK;
    }
};

// The owner of a category manager with an account: everything else is the download
// manager's.
class AccountOwner final : public ITessaryInternal {
  public:
    explicit AccountOwner(CTessary& manager) : manager_(manager) {}
    CommandHub* GetCommandHub() override { return &manager_.Hub(); }
    platform::com_ptr<IManagedTask> FindManagedTask(std::uint64_t id) override {
        platform::com_ptr<ITask> task;
        platform::com_ptr<IManagedTask> managed;
        if (SUCCEEDED(manager_.GetTaskFromId(static_cast<ULONG>(id), static_cast<ULONG>(id >> 32),
                                             task.put()))) {
            task->QueryInterface(IID_IManagedTask, managed.put_void());
        }
        return managed;
    }
    void CollectTasksOfCategory(std::int32_t categoryId,
                                std::vector<platform::com_ptr<IManagedTask>>& out) override {
        manager_.CollectTasksOfCategory(categoryId, out);
    }
    BatchOperationJournal* GetBatchOperationJournal() override { return &manager_.Journal(); }
    const wchar_t* GetCurrentUserName() override { return user.c_str(); }
    const std::string& GetCurrentAccountPassword() override { return password; }
    std::wstring user;
    std::string password;

  private:
    CTessary& manager_;
};

class CategoryViewTest : public testing::TaskDbTest {
  protected:
    CategoryViewTest() : recorder_(new ViewRecorder) {
        EXPECT_EQ(testing::CreateTessary(manager_), S_OK);
    }
    ~CategoryViewTest() override {
        Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
        manager_->Uninitialize(0);
    }

    CTessary& Object() { return *static_cast<CTessary*>(manager_.get()); }
    CCategoryMgr* Categories() { return manager_->GetCategoryMgrObject(); }

    void Start() {
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        Drain();
        ASSERT_EQ(Categories()->AttachEvent(static_cast<ICategoryViewEvent*>(recorder_.get())),
                  S_OK);
    }
    // Every batch submitted so far has completed (the load queues behind them).
    void Drain() { ASSERT_EQ(testing::DrainCategories(Categories(), kWait), S_OK); }
    // A task in the manager's table, shown in the views that match it.
    ViewedTask* AddTask(std::int64_t id, const std::wstring& name, ULONG status = 6,
                        bool relay = true) {
        auto* task = new ViewedTask(id, name, status);
        tasks_.emplace_back(static_cast<IManagedTask*>(task));
        Object().AddTask(task);
        if (relay) {
            Categories()->NotifyTaskChanged(task, CCategoryMgr::kChangePlaced);
        }
        return task;
    }
    // TaskBase rows (status Stopped, no category) through the manager's own queue.
    void AddRows(const std::vector<std::pair<std::int64_t, std::wstring>>& rows) {
        auto batch = std::make_unique<TaskDbBatch>();
        for (const auto& [id, name] : rows) {
            batch->AddRecordSet(
                testing::MakeCommand(0, testing::TaskRow(id, name, L"http://x/" + name, -1))
                    .release());
        }
        ASSERT_EQ(Object().Hub().Submit(std::move(batch)), S_OK);
        Drain();
    }
    // A new category under the root (null when it cannot be made).
    com_ptr<ICategory> NewTopCategory() {
        com_ptr<ICategory> root;
        com_ptr<ICategory> made;
        if (Categories()->GetRootCategory(root.put()) == S_OK) {
            root->CreateChild(0xFFFFFFFFu, made.put());
        }
        return made;
    }
    com_ptr<ICategoryView> Aggregate(ULONG type) {
        com_ptr<ICategoryView> view;
        EXPECT_EQ(Categories()->GetAggregateCategoryView(type, view.put()), S_OK);
        return view;
    }
    static std::vector<std::wstring> Names(ICategoryView* view) {
        std::vector<std::wstring> names;
        ULONG count = 0;
        view->GetTaskCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            com_ptr<ITask> task;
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
        for (auto* task : all_) {
            if (task->values.id == id) {
                return task->values.name;
            }
        }
        return L"#" + std::to_wstring(id);
    }
    // Sorts and waits for the sink's Complete.
    void Sort(ICategoryView* view, std::vector<ULONG> keys) {
        const std::size_t before = recorder_->sorts.size();
        ASSERT_EQ(view->SortTaskAsync(keys.data(), static_cast<ULONG>(keys.size()),
                                      static_cast<ISortTaskEvent*>(recorder_.get()), 5),
                  S_OK);
        ASSERT_TRUE(PumpUntil([&] { return recorder_->sorts.size() > before; }, kWait));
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
    static inline std::vector<ViewedTask*> all_;

    void SetUp() override { all_.clear(); }
    ViewedTask* Track(ViewedTask* task) {
        all_.push_back(task);
        return task;
    }
};

TEST_F(CategoryViewTest, ActiveViewListsItsMatchingTasksInTheAskedOrder) {
    Start();
    ViewedTask* pear = Track(AddTask(1, L"pear"));
    ViewedTask* apple = Track(AddTask(2, L"Apple"));
    Track(AddTask(3, L"banana", kTaskSucceeded));
    ViewedTask* binned = Track(AddTask(4, L"cherry"));
    binned->values.recycleTime = 1234;
    Categories()->NotifyTaskChanged(binned, 0x10000);
    ViewedTask* fig = Track(AddTask(5, L"fig"));
    com_ptr<ICategoryView> view = Aggregate(1);
    ASSERT_EQ(view->SetActive(TRUE), S_OK);
    Drain();
    recorder_->Take(view.get());

    Sort(view.get(), {0x01});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"Apple", L"fig", L"pear"}));
    EXPECT_EQ(recorder_->Take(view.get()), std::vector<std::string>{"TaskSorted"});
    Sort(view.get(), {0x81});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"pear", L"fig", L"Apple"}));
    recorder_->Take(view.get());

    // The same keys again: nothing at all, not even Complete.
    const std::size_t completes = recorder_->sorts.size();
    ULONG same = 0x81;
    EXPECT_EQ(view->SortTaskAsync(&same, 1, static_cast<ISortTaskEvent*>(recorder_.get()), 1),
              S_OK);
    Drain();
    EXPECT_EQ(recorder_->sorts.size(), completes);
    std::vector<ULONG> nine(9, 0x01);
    EXPECT_EQ(view->SortTaskAsync(nine.data(), 9, nullptr, 0), E_INVALIDARG);

    // A name change reorders at the next load of the active view.
    apple->values.name = L"zucchini";
    Categories()->NotifyTaskChanged(apple, kNameChanged);
    Refresh();
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"zucchini", L"pear", L"fig"}));
    EXPECT_EQ(recorder_->Take(view.get()), std::vector<std::string>{"TaskSorted"});

    // Sorted by creation time, a name change moves nothing.
    Sort(view.get(), {17});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"pear", L"zucchini", L"fig"}));
    fig->values.name = L"aaa";
    Categories()->NotifyTaskChanged(fig, kNameChanged);
    Refresh();
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"pear", L"zucchini", L"aaa"}));

    // A finished task leaves; a recovered one enters in its place at the next load.
    recorder_->Take(view.get());
    pear->values.status = kTaskSucceeded;
    Categories()->NotifyTaskChanged(pear, kStatusChanged);
    EXPECT_EQ(recorder_->Take(view.get()),
              (std::vector<std::string>{"TaskRemoving 1", "TaskRemoved 1"}));
    binned->values.recycleTime = 0;
    Categories()->NotifyTaskChanged(binned, 0x10000);
    EXPECT_EQ(recorder_->Take(view.get()), std::vector<std::string>{"TaskInserted 4"});
    Sort(view.get(), {0x01});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"aaa", L"cherry", L"zucchini"}));
    // Keys the task query cannot read are put in order at once by the refresh.
    fig->values.downloadSpeed = 1;
    binned->values.downloadSpeed = 2;
    apple->values.downloadSpeed = 3;
    Sort(view.get(), {0x87});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"zucchini", L"cherry", L"aaa"}));
    fig->values.downloadSpeed = 10;
    Categories()->NotifyTaskChanged(fig, 0x80);
    Categories()->PeriodicRefresh();
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"aaa", L"zucchini", L"cherry"}));

    // Finished tasks come first in the order they came.
    EXPECT_EQ(Names(Aggregate(2).get()), (std::vector<std::wstring>{L"pear", L"banana"}));
}

TEST_F(CategoryViewTest, InactiveViewIsNotReadUntilItIsMadeActive) {
    Start();
    ViewedTask* b = Track(AddTask(1, L"b"));
    Track(AddTask(2, L"a"));
    // In the table and in the file, but never relayed: only a read of the view finds it.
    Track(AddTask(3, L"c", 6, false));
    AddRows({{3, L"c"}});
    com_ptr<ICategoryView> view = Aggregate(0);
    Refresh();
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"b", L"a"}));
    recorder_->Take(view.get());
    ASSERT_EQ(view->SetActive(TRUE), S_OK);
    EXPECT_EQ(view->IsActive(), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return Names(view.get()).size() == 3; }, kWait));
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"b", L"a", L"c"}));
    EXPECT_EQ(recorder_->Take(view.get()),
              (std::vector<std::string>{"ActiveChanged", "TaskInserted 3"}));
    EXPECT_EQ(view->SetActive(TRUE), S_OK);
    EXPECT_TRUE(recorder_->Take(view.get()).empty());

    // Sorted while inactive: a name change waits for the view to be made active.
    com_ptr<ICategoryView> other = Aggregate(1);
    Sort(other.get(), {0x81});
    EXPECT_EQ(Names(other.get()), (std::vector<std::wstring>{L"c", L"b", L"a"}));
    b->values.name = L"z";
    Categories()->NotifyTaskChanged(b, kNameChanged);
    Refresh();
    EXPECT_EQ(Names(other.get()), (std::vector<std::wstring>{L"c", L"z", L"a"}));
    ASSERT_EQ(other->SetActive(TRUE), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return Names(other.get()).front() == L"z"; }, kWait));
    EXPECT_EQ(Names(other.get()), (std::vector<std::wstring>{L"z", L"c", L"a"}));
}

TEST_F(CategoryViewTest, MoveTaskOrderHoldsUntilTheNextSort) {
    Start();
    for (std::int64_t id = 1; id <= 4; ++id) {
        Track(AddTask(id, std::wstring(1, static_cast<wchar_t>(L'a' + id - 1))));
    }
    com_ptr<ICategoryView> view = Aggregate(0);
    ASSERT_EQ(view->SetActive(TRUE), S_OK);
    Sort(view.get(), {0x01});
    recorder_->Take(view.get());

    const ULONG moving[] = {3, 0};
    ASSERT_EQ(view->MoveTask(moving, 2, 2), S_OK);
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"b", L"d", L"a", L"c"}));
    EXPECT_EQ(recorder_->Take(view.get()),
              (std::vector<std::string>{"TaskMoving 4 1", "TaskMoved 4 1"}));
    ULONG* keys = nullptr;
    ULONG count = 7;
    EXPECT_EQ(view->GetTaskSortProperty(&keys, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(keys, nullptr);
    const ULONG none[] = {0};
    EXPECT_EQ(view->MoveTask(none, 1, 0), S_FALSE);
    EXPECT_EQ(view->MoveTask(nullptr, 1, 0), E_INVALIDARG);
    const ULONG past[] = {4};
    EXPECT_EQ(view->MoveTask(past, 1, 0), E_INVALIDARG);

    // Changes and loads keep the hand-made order; a new task comes last.
    ViewedTask* a = static_cast<ViewedTask*>(tasks_[0].get());
    a->values.name = L"zz";
    Categories()->NotifyTaskChanged(a, kNameChanged);
    Track(AddTask(5, L"0"));
    Refresh();
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"b", L"d", L"zz", L"c", L"0"}));

    // A sort that was asked before a move does not undo the move.
    ULONG key = 0x01;
    ASSERT_EQ(view->SortTaskAsync(&key, 1, static_cast<ISortTaskEvent*>(recorder_.get()), 9), S_OK);
    const ULONG last[] = {0};
    ASSERT_EQ(view->MoveTask(last, 1, 4), S_OK);
    Drain();
    EXPECT_EQ(recorder_->sorts.back(), (std::pair<HRESULT, ULONG>{S_OK, 9}));
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"d", L"zz", L"c", L"b", L"0"}));
    count = 7;
    EXPECT_EQ(view->GetTaskSortProperty(&keys, &count), S_FALSE);
    // The next sort orders again.
    Sort(view.get(), {0x01});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"0", L"b", L"c", L"d", L"zz"}));
}

TEST_F(CategoryViewTest, SelectionModes) {
    Start();
    for (std::int64_t id = 1; id <= 4; ++id) {
        Track(AddTask(id, L"t" + std::to_wstring(id)));
    }
    com_ptr<ICategoryView> view = Aggregate(0);
    struct Step {
        ULONG mode;
        std::vector<ULONG> indices;
        bool all;
        std::vector<ULONG> selected;
        bool changed;
    };
    const Step steps[] = {
        {0, {1, 3}, false, {1, 3}, true},   // select
        {0, {1}, false, {1, 3}, false},     // again: no change
        {1, {2}, false, {2}, true},         // select only
        {3, {2, 0}, false, {0}, true},      // toggle
        {4, {3}, false, {3}, true},         // toggle only
        {2, {3, 9}, false, {}, true},       // unselect (past the end skipped)
        {0, {}, true, {0, 1, 2, 3}, true},  // every position
        {2, {}, true, {}, true},            // none again
        {4, {1}, false, {1}, true},         // toggle only from none
    };
    for (const Step& step : steps) {
        recorder_->Take(view.get());
        ASSERT_EQ(view->SelectTask(step.mode, step.all ? nullptr : step.indices.data(),
                                   step.all ? 0 : static_cast<ULONG>(step.indices.size())),
                  S_OK);
        ULONG* selected = nullptr;
        ULONG count = 0;
        const HRESULT hr = view->GetTaskSelected(&selected, &count);
        EXPECT_EQ(hr, step.selected.empty() ? S_FALSE : S_OK);
        EXPECT_EQ(std::vector<ULONG>(selected, selected + count), step.selected)
            << "mode " << step.mode;
        view->FreeSelectedArray(selected);
        ULONG selectedCount = 0;
        view->GetSeletedTaskCount(&selectedCount);
        EXPECT_EQ(selectedCount, step.selected.size());
        EXPECT_EQ(recorder_->Take(view.get()).size(), step.changed ? 1u : 0u)
            << "mode " << step.mode;
    }
    const ULONG one[] = {2};
    ASSERT_EQ(view->SelectTask(1, one, 1), S_OK);
    EXPECT_EQ(view->IsTaskSelected(2), S_OK);
    EXPECT_EQ(view->IsTaskSelected(1), S_FALSE);
    EXPECT_EQ(view->IsTaskSelected(4), kIndexPastEnd);
    EXPECT_EQ(view->SelectTask(5, one, 1), E_INVALIDARG);
    // A selected task that leaves tells the selection change.
    recorder_->Take(view.get());
    ViewedTask* leaving = static_cast<ViewedTask*>(tasks_[2].get());
    leaving->values.recycleTime = 99;
    Categories()->NotifyTaskChanged(leaving, 0x10000);
    EXPECT_EQ(recorder_->Take(view.get()),
              (std::vector<std::string>{"TaskRemoving 3", "TaskSelectedChanged", "TaskRemoved 3"}));
    ULONG selectedCount = 9;
    view->GetSeletedTaskCount(&selectedCount);
    EXPECT_EQ(selectedCount, 0u);
}

TEST_F(CategoryViewTest, SubsetFiltersFindNamesWithinTheirView) {
    Start();
    const std::vector<std::pair<std::int64_t, std::wstring>> rows = {
        {1, L"alpha.zip"}, {2, L"beta.zip"}, {3, L"alphabet.txt"}, {4, L"gamma.iso"}};
    AddRows(rows);
    for (const auto& [id, name] : rows) {
        Track(AddTask(id, name));
    }
    // One finished task: in the type 2 view, not in the type 1 view.
    static_cast<ViewedTask*>(tasks_[3].get())->values.status = kTaskSucceeded;
    Categories()->NotifyTaskChanged(tasks_[3].get(), kStatusChanged);
    auto update = std::make_unique<TaskDbBatch>();
    ASSERT_EQ(AddTaskStatusUpdate(*update, 4, static_cast<std::int32_t>(kTaskSucceeded), 0), S_OK);
    ASSERT_EQ(Object().Hub().Submit(std::move(update)), S_OK);
    com_ptr<ICategoryView> view = Aggregate(1);
    ASSERT_EQ(view->SetActive(TRUE), S_OK);
    Sort(view.get(), {0x01});
    ASSERT_EQ(Names(view.get()),
              (std::vector<std::wstring>{L"alpha.zip", L"alphabet.txt", L"beta.zip"}));

    const auto run = [&](ICategoryViewSubsetFilter* filter) {
        const std::size_t before = recorder_->filters.size();
        ASSERT_EQ(filter->FilterAsync(static_cast<ISubsetFilterEvent*>(recorder_.get()), 3), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return recorder_->filters.size() > before; }, kWait));
        EXPECT_EQ(recorder_->filters.back(), (std::pair<HRESULT, ULONG>{S_OK, 3}));
    };
    const auto positions = [](ICategoryViewSubsetFilter* filter) {
        ULONG count = 0;
        EXPECT_EQ(filter->GetTaskCount(&count), S_OK);
        std::vector<ULONG> found;
        for (ULONG i = 0; i < count; ++i) {
            ULONG index = 0;
            EXPECT_EQ(filter->GetTaskViewIndex(i, &index), S_OK);
            found.push_back(index);
        }
        ULONG index = 0;
        EXPECT_EQ(filter->GetTaskViewIndex(count, &index), E_INVALIDARG);
        std::sort(found.begin(), found.end());
        return found;
    };
    struct Case {
        const wchar_t* pattern;
        std::vector<ULONG> positions;
    };
    const Case cases[] = {
        {L"", {0, 1, 2}},  // every task of the view, none of another view
        {L"alpha", {0, 1}}, {L"zip", {0, 2}}, {L"a_p", {}},  // _ is no wildcard
        {L"%", {}},
    };
    for (const Case& c : cases) {
        com_ptr<ICategoryViewSubsetFilter> filter;
        ASSERT_EQ(view->CreateSubsetFilter(0, c.pattern, filter.put()), S_OK);
        run(filter.get());
        EXPECT_EQ(positions(filter.get()), c.positions) << platform::WideToUtf8(c.pattern);
    }

    com_ptr<ICategoryViewSubsetFilter> zip;
    com_ptr<ICategoryViewSubsetFilter> txt;
    com_ptr<ICategoryViewSubsetFilter> empty;
    ASSERT_EQ(view->CreateSubsetFilter(0, L"zip", zip.put()), S_OK);
    ASSERT_EQ(view->CreateSubsetFilter(0, L"txt", txt.put()), S_OK);
    ASSERT_EQ(view->CreateSubsetFilter(0, L"none", empty.put()), S_OK);
    run(zip.get());
    run(txt.get());
    EXPECT_EQ(zip->UnionSubset(empty.get()), S_FALSE);
    EXPECT_EQ(positions(zip.get()), (std::vector<ULONG>{0, 2}));
    ASSERT_EQ(zip->UnionSubset(txt.get()), S_OK);
    EXPECT_EQ(positions(zip.get()), (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(positions(txt.get()), (std::vector<ULONG>{1}));

    // A filter of another view is refused; both stay as they were.
    com_ptr<ICategoryViewSubsetFilter> elsewhere;
    ASSERT_EQ(Aggregate(2)->CreateSubsetFilter(0, L"", elsewhere.put()), S_OK);
    run(elsewhere.get());
    ULONG count = 0;
    elsewhere->GetTaskCount(&count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(txt->UnionSubset(elsewhere.get()), E_INVALIDARG);
    EXPECT_EQ(elsewhere->UnionSubset(txt.get()), E_INVALIDARG);
    EXPECT_EQ(positions(txt.get()), (std::vector<ULONG>{1}));
    elsewhere->GetTaskCount(&count);
    EXPECT_EQ(count, 1u);
}

TEST_F(CategoryViewTest, TasksMovedInsideAJournalGiveOneEventPerViewAndOneTransaction) {
    Start();
    int transactions = 0;
    Object().Journal().SetTransactionFactory([&](IStorageTransaction** out) {
        ++transactions;
        return CStorageTransaction::Create(&Object().Hub(), &Object().Database(), nullptr, out);
    });
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> target;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, target.put()), S_OK);
    com_ptr<ICategoryView> finished;
    ASSERT_EQ(target->GetView(2, finished.put()), S_OK);
    std::vector<ITask*> moving;
    for (std::int64_t id = 1; id <= 1000; ++id) {
        moving.push_back(AddTask(id, L"t", kTaskSucceeded)->AsTask());
    }
    Drain();
    recorder_->lines.clear();

    ASSERT_EQ(manager_->StartBatchOperationJournal(), S_OK);
    ASSERT_EQ(target->InsertTask(moving.data(), static_cast<LONG>(moving.size())), S_OK);
    EXPECT_TRUE(recorder_->lines.empty());
    ASSERT_EQ(manager_->EndBatchOperationJournal(), S_OK);
    EXPECT_EQ(recorder_->Take(finished.get()), std::vector<std::string>{"TaskInserted x1000"});
    // The aggregate views kept the tasks and said nothing.
    EXPECT_TRUE(recorder_->lines.empty());
    EXPECT_EQ(transactions, 1);
    ULONG count = 0;
    finished->GetTaskCount(&count);
    EXPECT_EQ(count, 1000u);
    Object().Journal().SetTransactionFactory([this](IStorageTransaction** out) {
        return CStorageTransaction::Create(&Object().Hub(), &Object().Database(), nullptr, out);
    });
}

TEST_F(CategoryViewTest, ABatchDeletingManyTasksDeliversAtEndWhatWasDestroyedInside) {
    Start();
    com_ptr<ICategory> music = NewTopCategory();
    ASSERT_TRUE(music);
    std::vector<com_ptr<ITask>> doomed;
    for (std::int64_t id = 1; id <= 200; ++id) {
        doomed.emplace_back(AddTask(id, L"t", kTaskSucceeded)->AsTask());
    }
    Drain();
    com_ptr<ICategoryView> all = Aggregate(2);
    recorder_->lines.clear();

    ASSERT_EQ(manager_->StartBatchOperationJournal(), S_OK);
    // A task moved into the category and the category's view destroyed: both recorded.
    ITask* moving[] = {doomed[0].get()};
    ASSERT_EQ(music->InsertTask(moving, 1), S_OK);
    com_ptr<ICategoryView> inMusic;
    ASSERT_EQ(music->GetView(2, inMusic.put()), S_OK);
    const ICategoryView* musicView = inMusic.get();
    inMusic.reset();
    ASSERT_EQ(music->DestroyView(2), S_OK);
    for (const auto& task : doomed) {
        ASSERT_EQ(manager_->DestroyTask(task.get(), 0), S_OK);
    }
    // The last references outside the journal go.
    doomed.clear();
    tasks_.clear();
    ASSERT_EQ(manager_->EndBatchOperationJournal(), S_OK);

    const std::vector<std::string> delivered = recorder_->Take(all.get());
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.back(), "TaskRemoved x200");
    bool insertedIntoMusic = false;
    for (const auto& [view, line] : recorder_->lines) {
        insertedIntoMusic = insertedIntoMusic || (view == musicView && line == "TaskInserted 1");
    }
    EXPECT_TRUE(insertedIntoMusic);
}

TEST_F(CategoryViewTest, DestroyedTaskLeavesEveryViewAndItsCategory) {
    Start();
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> music;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, music.put()), S_OK);
    ViewedTask* song = AddTask(1, L"song", kTaskSucceeded);
    song->read = false;
    AddTask(2, L"other", kTaskSucceeded);
    ITask* moving[] = {song->AsTask()};
    ASSERT_EQ(music->InsertTask(moving, 1), S_OK);
    com_ptr<ICategoryView> inMusic;
    ASSERT_EQ(music->GetView(2, inMusic.put()), S_OK);
    com_ptr<ICategoryView> all = Aggregate(2);
    ULONG unread = 0;
    all->GetUserUnreadTaskCount(&unread);
    EXPECT_EQ(unread, 1u);
    recorder_->lines.clear();

    ASSERT_EQ(manager_->DestroyTask(song->AsTask(), 0), S_OK);
    EXPECT_TRUE(song->destroyed);
    EXPECT_EQ(
        recorder_->Take(all.get()),
        (std::vector<std::string>{"TaskRemoving 1", "UnreadTaskCountChanged", "TaskRemoved 1"}));
    EXPECT_EQ(
        recorder_->Take(inMusic.get()),
        (std::vector<std::string>{"TaskRemoving 1", "UnreadTaskCountChanged", "TaskRemoved 1"}));
    EXPECT_EQ(song->values.categoryId, kNoCategory);
    all->GetUserUnreadTaskCount(&unread);
    EXPECT_EQ(unread, 0u);
    EXPECT_EQ(music->HasTask(FALSE), S_FALSE);
}

TEST_F(CategoryViewTest, AllTasksOfACategoryViewIncludeItsDescendantsDepthFirst) {
    Start();
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> parent;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, parent.put()), S_OK);
    com_ptr<ICategory> first;
    ASSERT_EQ(parent->CreateChild(0xFFFFFFFFu, first.put()), S_OK);
    com_ptr<ICategory> nested;
    ASSERT_EQ(first->CreateChild(0xFFFFFFFFu, nested.put()), S_OK);
    com_ptr<ICategory> second;
    ASSERT_EQ(parent->CreateChild(0xFFFFFFFFu, second.put()), S_OK);
    const struct {
        ICategory* category;
        std::int64_t id;
    } placed[] = {{second.get(), 1}, {nested.get(), 2}, {parent.get(), 3},
                  {first.get(), 4},  {parent.get(), 5}, {nested.get(), 6}};
    for (const auto& p : placed) {
        ITask* one[] = {AddTask(p.id, L"t", kTaskSucceeded)->AsTask()};
        ASSERT_EQ(p.category->InsertTask(one, 1), S_OK);
    }
    AddTask(7, L"elsewhere", kTaskSucceeded);
    com_ptr<ICategoryView> view;
    ASSERT_EQ(parent->GetView(2, view.put()), S_OK);
    const auto ids = [](ITask** tasks, ULONG count) {
        std::vector<LONGLONG> out;
        for (ULONG i = 0; i < count; ++i) {
            LONGLONG id = 0;
            tasks[i]->GetId(&id);
            out.push_back(id);
            tasks[i]->Release();
        }
        return out;
    };
    // Finished tasks: each list newest first; the parent's, then each child's subtree.
    struct Case {
        BOOL children;
        std::vector<LONGLONG> expected;
    };
    for (const Case& c : {Case{FALSE, {5, 3}}, Case{TRUE, {5, 3, 4, 6, 2, 1}}}) {
        ITask** tasks = nullptr;
        ULONG count = 0;
        ASSERT_EQ(view->GetAllTask(c.children, &tasks, &count), S_OK);
        EXPECT_EQ(ids(tasks, count), c.expected);
        EXPECT_EQ(view->FreeTaskArray(tasks), S_OK);
        com_ptr<IEnumTask> list;
        ASSERT_EQ(view->EnumTask(c.children, list.put()), S_OK);
        std::vector<ITask*> items(10, nullptr);
        ULONG fetched = 0;
        list->Next(10, items.data(), &fetched);
        EXPECT_EQ(ids(items.data(), fetched), c.expected);
    }
    EXPECT_EQ(view->FreeTaskArray(nullptr), E_INVALIDARG);
    EXPECT_EQ(view->FreeArray(nullptr), S_OK);
    com_ptr<ITask> past;
    EXPECT_EQ(view->GetTask(2, past.put()), kIndexPastEnd);

    // Active: started, start-pending and stop-pending tasks.
    ULONG active = 9;
    ASSERT_EQ(Aggregate(0)->GetActiveTaskCount(&active), S_OK);
    EXPECT_EQ(active, 0u);
    const ULONG statuses[] = {kTaskStarted, 3, 5, kTaskStartWaiting, 6};
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        auto* task = static_cast<ViewedTask*>(tasks_[i].get());
        task->values.status = statuses[i];
        Categories()->NotifyTaskChanged(task, kStatusChanged);
    }
    ASSERT_EQ(Aggregate(0)->GetActiveTaskCount(&active), S_OK);
    EXPECT_EQ(active, 3u);
}

TEST_F(CategoryViewTest, FinishedTaskLeavesTheDownloadingViewsAndEntersTheFinishedOnes) {
    Start();
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> music;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, music.put()), S_OK);
    com_ptr<ICategoryView> downloading;
    ASSERT_EQ(music->CreateView(1, downloading.put()), S_OK);
    com_ptr<ICategoryView> finished;
    ASSERT_EQ(music->GetView(2, finished.put()), S_OK);
    ViewedTask* song = AddTask(1, L"song", kTaskStarted);
    song->read = false;
    ITask* one[] = {song->AsTask()};
    ASSERT_EQ(music->InsertTask(one, 1), S_OK);
    recorder_->lines.clear();

    song->values.status = kTaskSucceeded;
    Categories()->NotifyTaskChanged(song, kStatusChanged);
    const std::vector<std::string> left = {"TaskRemoving 1", "UnreadTaskCountChanged",
                                           "TaskRemoved 1"};
    const std::vector<std::string> entered = {"TaskInserted 1", "UnreadTaskCountChanged"};
    EXPECT_EQ(recorder_->Take(Aggregate(1).get()), left);
    EXPECT_EQ(recorder_->Take(downloading.get()), left);
    EXPECT_EQ(recorder_->Take(Aggregate(2).get()), entered);
    EXPECT_EQ(recorder_->Take(finished.get()), entered);
    EXPECT_TRUE(recorder_->lines.empty());  // the type 0 view keeps it quietly
    ULONG unread = 0;
    finished->GetUserUnreadTaskCount(&unread);
    EXPECT_EQ(unread, 1u);
    downloading->GetUserUnreadTaskCount(&unread);
    EXPECT_EQ(unread, 0u);
}

TEST_F(CategoryViewTest, PrivateCategoryIsMadeOnceHiddenAndGuardedByTheAccountPassword) {
    Start();
    ITessaryInternal* realOwner = Categories()->Owner();
    AccountOwner owner(Object());
    Categories()->SetOwner(&owner);
    struct Restore {
        CCategoryMgr* categories;
        ITessaryInternal* owner;
        ~Restore() { categories->SetOwner(owner); }
    } restore{Categories(), realOwner};
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> shown;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, shown.put()), S_OK);
    ASSERT_EQ(shown->SetName(L"Private"), S_OK);

    com_ptr<ICategory> none;
    EXPECT_EQ(Categories()->GetCurrentUserCategory(none.put()), E_FAIL);  // no user
    ULONG children = 0;
    root->GetChildCount(&children);
    EXPECT_EQ(children, 1u);

    owner.user = L"ann";
    EXPECT_EQ(Categories()->GetCurrentUserCategory(none.put()), E_FAIL);  // no password: made
    root->GetChildCount(&children);
    EXPECT_EQ(children, 2u);
    owner.password = "Pw9-account";
    // The category keeps the password it was made with (none).
    EXPECT_EQ(Categories()->GetCurrentUserCategory(none.put()), E_FAIL);

    owner.user = L"bob";
    com_ptr<ICategory> mine;
    ASSERT_EQ(Categories()->GetCurrentUserCategory(mine.put()), S_OK);
    com_ptr<ICategory> again;
    ASSERT_EQ(Categories()->GetCurrentUserCategory(again.put()), S_OK);
    EXPECT_EQ(mine.get(), again.get());
    root->GetChildCount(&children);
    EXPECT_EQ(children, 3u);
    EXPECT_EQ(NameOf(mine.get()), L"Private");
    ULONG types = 0;
    com_ptr<IEnumCategoryView> views;
    ASSERT_EQ(mine->EnumView(views.put()), S_OK);
    com_ptr<ICategoryView> only;
    ULONG fetched = 0;
    ASSERT_EQ(views->Next(1, only.put(), &fetched), S_OK);
    only->GetType(&types);
    EXPECT_EQ(types, 0u);
    only = nullptr;
    EXPECT_NE(views->Next(1, only.put(), &fetched), S_OK);

    // FindCategory finds the public one of the same name; EnumChild skips the private ones.
    com_ptr<ICategory> found;
    ASSERT_EQ(Categories()->FindCategory(const_cast<BSTR>(L"Private"), found.put()), S_OK);
    EXPECT_EQ(found.get(), shown.get());
    com_ptr<IEnumCategory> list;
    ASSERT_EQ(root->EnumChild(list.put()), S_OK);
    ULONG listed = 0;
    list->GetCount(&listed);
    EXPECT_EQ(listed, 1u);
    ASSERT_EQ(shown->SetName(L"other"), S_OK);
    found = nullptr;
    EXPECT_EQ(Categories()->FindCategory(const_cast<BSTR>(L"Private"), found.put()), E_FAIL);

    owner.password = "wrong";
    com_ptr<ICategory> refused;
    EXPECT_EQ(Categories()->GetCurrentUserCategory(refused.put()), E_FAIL);
    EXPECT_EQ(refused.get(), nullptr);

    // After a restart the same category answers the right password, and the file holds it
    // sealed only.
    Drain();
    Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    EXPECT_EQ(ReadFileBytes().find("Pw9-account"), std::string::npos);
    Start();
    owner.password = "Pw9-account";
    com_ptr<ICategory> reloaded;
    ASSERT_EQ(Categories()->GetCurrentUserCategory(reloaded.put()), S_OK);
    root = nullptr;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    root->GetChildCount(&children);
    EXPECT_EQ(children, 3u);
}

TEST_F(CategoryViewTest, ViewsOfEveryTypeComeBackWithTheirIdsAfterARestart) {
    Start();
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> parent;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, parent.put()), S_OK);
    com_ptr<ICategory> child;
    ASSERT_EQ(parent->CreateChild(0xFFFFFFFFu, child.put()), S_OK);
    ULONG childId = 0;
    child->GetId(&childId);
    std::vector<ULONG> ids(4, 0xFFFFFFFFu);
    for (ULONG type = 0; type < 4; ++type) {
        com_ptr<ICategoryView> view;
        ASSERT_EQ(child->CreateView(type, view.put()), S_OK);
        view->GetId(&ids[type]);
        EXPECT_NE(ids[type], 0xFFFFFFFFu);
    }
    ASSERT_EQ(child->DestroyView(1), S_OK);
    Drain();
    Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);

    Start();
    com_ptr<ICategory> again;
    ASSERT_EQ(Categories()->GetCategoryFromId(childId, again.put()), S_OK);
    for (ULONG type = 0; type < 4; ++type) {
        com_ptr<ICategoryView> view;
        if (type == 1) {
            EXPECT_EQ(again->GetView(type, view.put()), E_FAIL);
            continue;
        }
        ASSERT_EQ(again->GetView(type, view.put()), S_OK) << type;
        ULONG id = 0;
        view->GetId(&id);
        EXPECT_EQ(id, ids[type]) << type;
        com_ptr<ICategoryView> byId;
        ASSERT_EQ(Categories()->GetCategoryViewFromId(id, byId.put()), S_OK);
        EXPECT_EQ(byId.get(), view.get());
    }
}

class TaskLoadSink final : public platform::com_object<ILoadTaskEvent> {
  public:
    STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask*) override { return S_OK; }
    STDMETHODIMP Complete(ITessary*, HRESULT, ULONG) override {
        done = true;
        return S_OK;
    }
    bool done = false;
};

TEST_F(CategoryViewTest, CommittedTasksComeBackInTheirCategoriesWhicheverLoadEndsFirst) {
    Start();
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> music;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, music.put()), S_OK);
    com_ptr<ICategory> rock;
    ASSERT_EQ(music->CreateChild(0xFFFFFFFFu, rock.put()), S_OK);
    for (ICategory* category : {music.get(), rock.get()}) {
        com_ptr<ICategoryView> all;
        ASSERT_EQ(category->CreateView(0, all.put()), S_OK);
    }
    ULONG musicId = 0;
    ULONG rockId = 0;
    music->GetId(&musicId);
    rock->GetId(&rockId);
    const struct {
        const wchar_t* name;
        ICategory* category;
    } made[] = {{L"a.mp3", rock.get()}, {L"b.mp3", music.get()}, {L"c.txt", nullptr}};
    for (const auto& m : made) {
        com_ptr<IP2spTask> task;
        ASSERT_EQ(
            manager_->CreateP2spTask(L"http://h/f", L"http://ref", L"C:\\data\\dl", m.name, L"",
                                     nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        ASSERT_EQ(task->Commit(), S_OK);
        if (m.category != nullptr) {
            ITask* one[] = {task.get()};
            ASSERT_EQ(m.category->InsertTask(one, 1), S_OK);
        }
    }
    Drain();

    const auto namesOfView = [](ICategory* category) {
        std::vector<std::wstring> names;
        com_ptr<ICategoryView> view;
        EXPECT_EQ(category->GetView(0, view.put()), S_OK);
        ULONG count = 0;
        view->GetTaskCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            com_ptr<ITask> task;
            view->GetTask(i, task.put());
            com_ptr<IP2spTask> p2sp;
            task->QueryInterface(IID_IP2spTask, p2sp.put_void());
            BSTR name = nullptr;
            p2sp->GetName(&name);
            names.emplace_back(name != nullptr ? name : L"");
            SysFreeString(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const bool tasksFirst : {true, false}) {
        Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        com_ptr<TaskLoadSink> tasks(new TaskLoadSink);
        com_ptr<LoadSink> tree(new LoadSink);
        if (tasksFirst) {
            ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(tasks.get()), 1), S_OK);
            ASSERT_TRUE(PumpUntil([&] { return tasks->done; }, kWait));
        }
        ASSERT_EQ(
            Categories()->LoadInitiallyAsync(static_cast<ILoadInitiallyEvent*>(tree.get()), 2),
            S_OK);
        ASSERT_TRUE(PumpUntil([&] { return tree->done; }, kWait));
        if (!tasksFirst) {
            ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(tasks.get()), 1), S_OK);
            ASSERT_TRUE(PumpUntil([&] { return tasks->done; }, kWait));
        }
        com_ptr<ICategory> loadedMusic;
        com_ptr<ICategory> loadedRock;
        ASSERT_EQ(Categories()->GetCategoryFromId(musicId, loadedMusic.put()), S_OK);
        ASSERT_EQ(Categories()->GetCategoryFromId(rockId, loadedRock.put()), S_OK);
        EXPECT_EQ(namesOfView(loadedRock.get()), std::vector<std::wstring>{L"a.mp3"}) << tasksFirst;
        EXPECT_EQ(namesOfView(loadedMusic.get()), std::vector<std::wstring>{L"b.mp3"})
            << tasksFirst;
        ULONG count = 0;
        Aggregate(0)->GetTaskCount(&count);
        EXPECT_EQ(count, 3u) << tasksFirst;
        com_ptr<ICategoryView> view;
        ASSERT_EQ(loadedRock->GetView(0, view.put()), S_OK);
        com_ptr<ITask> task;
        ASSERT_EQ(view->GetTask(0, task.put()), S_OK);
        com_ptr<ICategory> holder;
        ASSERT_EQ(task->GetCategory(holder.put()), S_OK);
        EXPECT_EQ(holder.get(), loadedRock.get());
        ASSERT_EQ(Categories()->AttachEvent(static_cast<ICategoryViewEvent*>(recorder_.get())),
                  S_OK);
    }
}

TEST_F(CategoryViewTest, BrokenRowsLoadAsWellAsTheyCan) {
    Start();
    Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    {
        testing::UseProgramFolderSqlite();
        testing::BoundFile file(HostFile());
        ASSERT_TRUE(file.Exec("DELETE FROM CategoryView; DELETE FROM Category;"));
        // 10 -> 12 -> 99 (missing); 11 under 10; 13 under a missing parent.
        ASSERT_TRUE(file.Exec(
            "INSERT INTO Category(CategoryId,ParentId,NextId,Name) VALUES"
            "(12,-1,99,'twelve'),(11,10,-1,'eleven'),(13,50,-1,'thirteen'),(10,-1,12,'ten');"));
        ASSERT_TRUE(
            file.Exec("INSERT INTO CategoryView(CategoryViewId,Type,CategoryId,SortProperty) VALUES"
                      "(200,4,-1,-1),(201,0,77,-1),(202,0,10,-1),(203,2,10,-1);"));
    }
    Start();
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    std::vector<std::wstring> top;
    ULONG count = 0;
    root->GetChildCount(&count);
    for (ULONG i = 0; i < count; ++i) {
        com_ptr<ICategory> child;
        root->GetChild(i, child.put());
        top.push_back(NameOf(child.get()));
    }
    EXPECT_EQ(top, (std::vector<std::wstring>{L"ten", L"twelve", L"thirteen"}));
    com_ptr<ICategory> ten;
    ASSERT_EQ(Categories()->GetCategoryFromId(10, ten.put()), S_OK);
    com_ptr<ICategory> eleven;
    ASSERT_EQ(ten->GetChild(0, eleven.put()), S_OK);
    EXPECT_EQ(NameOf(eleven.get()), L"eleven");

    com_ptr<ICategoryView> view;
    EXPECT_EQ(Categories()->GetCategoryViewFromId(200, view.put()), E_FAIL);
    EXPECT_EQ(Categories()->GetCategoryViewFromId(201, view.put()), E_FAIL);
    ASSERT_EQ(Categories()->GetCategoryViewFromId(202, view.put()), S_OK);
    ULONG type = 9;
    view->GetType(&type);
    EXPECT_EQ(type, 0u);
    com_ptr<ICategory> owner;
    ASSERT_EQ(view->GetCategory(owner.put()), S_OK);
    EXPECT_EQ(owner.get(), ten.get());
    view = nullptr;
    ASSERT_EQ(ten->GetView(2, view.put()), S_OK);
    ULONG id = 0;
    view->GetId(&id);
    EXPECT_EQ(id, 203u);
    // New ids start above every stored one.
    com_ptr<ICategory> made;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, made.put()), S_OK);
    ULONG madeId = 0;
    made->GetId(&madeId);
    EXPECT_EQ(madeId, 14u);
    view = nullptr;
    ASSERT_EQ(made->GetView(2, view.put()), S_OK);
    view->GetId(&id);
    EXPECT_GT(id, 203u);
}

}  // namespace
}  // namespace download

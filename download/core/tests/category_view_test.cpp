/*
 * These tests drive category views through the CategoryViewTest fixture. Each test calls Start
 * first, adds fake tasks, tells the category manager what changed, and then checks the names,
 * positions, counts and events a view reports. Views come from Aggregate(type) or from a
 * category's GetView or CreateView. The recorder keeps event lines per view, and Take returns and
 * clears them, so each check sees only the events since the last Take. Drain, Refresh and
 * PumpUntil let queued asynchronous work finish before an assertion reads the view.
 */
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
#include "download/core/tests/support/category_view_fixture.h"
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

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using testing::CategoryViewTest;
using testing::kIndexPastEnd;
using testing::kNameChanged;
using testing::kStatusChanged;
using testing::kWait;
using testing::LoadSink;
using testing::NameOf;
using testing::ViewedTask;

// The type 1 view leaves out banana, which is created succeeded, and cherry, which has a
// recycleTime. Sorting by 0x01 therefore gives Apple, fig, pear, and 0x81 gives the reverse.
TEST_F(CategoryViewTest, ActiveViewListsItsMatchingTasksInTheAskedOrder) {
    Start();
    ViewedTask* pear = Track(AddTask(1, L"pear"));
    ViewedTask* apple = Track(AddTask(2, L"Apple"));
    Track(AddTask(3, L"banana", kTaskSucceeded));
    ViewedTask* binned = Track(AddTask(4, L"cherry"));
    // Giving cherry a recycleTime and sending this change flag takes it out of the view before the
    // view is built.
    binned->values.recycleTime = 1234;
    Categories()->NotifyTaskChanged(binned, 0x10000);
    ViewedTask* fig = Track(AddTask(5, L"fig"));
    com_ptr<ICategoryView> view = Aggregate(1);
    ASSERT_EQ(view->SetActive(TRUE), S_OK);
    Drain();
    // Throws away the activation and load events, so the next check sees only the sort's
    // TaskSorted.
    recorder_->Take(view.get());

    Sort(view.get(), {0x01});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"Apple", L"fig", L"pear"}));
    EXPECT_EQ(recorder_->Take(view.get()), std::vector<std::string>{"TaskSorted"});
    Sort(view.get(), {0x81});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"pear", L"fig", L"Apple"}));
    recorder_->Take(view.get());

    // The same keys again: nothing moves, but the sink still hears its Complete.
    const std::size_t completes = recorder_->sorts.size();
    // These are the same keys as the last Sort, so the order stays. The sink must still get S_OK
    // with cookie 1.
    ULONG same = 0x81;
    EXPECT_EQ(view->SortTaskAsync(&same, 1, static_cast<ISortTaskEvent*>(recorder_.get()), 1),
              S_OK);
    Drain();
    EXPECT_EQ(recorder_->sorts.size(), completes + 1);
    EXPECT_EQ(recorder_->sorts.back(), (std::pair<HRESULT, ULONG>{S_OK, 1}));
    // Nine keys are refused with E_INVALIDARG at the call, so no completion is queued.
    std::vector<ULONG> nine(9, 0x01);
    EXPECT_EQ(view->SortTaskAsync(nine.data(), 9, nullptr, 0), E_INVALIDARG);

    // A name change reorders at the next load of the active view.
    apple->values.name = L"zucchini";
    Categories()->NotifyTaskChanged(apple, kNameChanged);
    Refresh();
    // The 0x81 order still holds, so the renamed zucchini moves ahead of pear and fig.
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"zucchini", L"pear", L"fig"}));
    EXPECT_EQ(recorder_->Take(view.get()), std::vector<std::string>{"TaskSorted"});

    // Sorted by creation time, a name change moves nothing.
    Sort(view.get(), {17});
    // With key 17 the order is pear, zucchini, fig, which is the order ids 1, 2 and 5 were added.
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"pear", L"zucchini", L"fig"}));
    fig->values.name = L"aaa";
    Categories()->NotifyTaskChanged(fig, kNameChanged);
    Refresh();
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"pear", L"zucchini", L"aaa"}));

    // A finished task leaves; a recovered one enters in its place at the next load.
    recorder_->Take(view.get());
    pear->values.status = kTaskSucceeded;
    Categories()->NotifyTaskChanged(pear, kStatusChanged);
    // Pear leaves at once on the status notice, without a Refresh. The 1 in these lines is pear's
    // task id.
    EXPECT_EQ(recorder_->Take(view.get()),
              (std::vector<std::string>{"TaskRemoving 1", "TaskRemoved 1"}));
    binned->values.recycleTime = 0;
    Categories()->NotifyTaskChanged(binned, 0x10000);
    // Clearing recycleTime puts cherry (id 4) back right away with a TaskInserted.
    EXPECT_EQ(recorder_->Take(view.get()), std::vector<std::string>{"TaskInserted 4"});
    Sort(view.get(), {0x01});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"aaa", L"cherry", L"zucchini"}));
    // Keys the task query cannot read are put in order at once by the refresh.
    fig->values.downloadSpeed = 1;
    binned->values.downloadSpeed = 2;
    apple->values.downloadSpeed = 3;
    // With key 0x87 the speeds 3, 2 and 1 give zucchini, cherry, aaa, highest first.
    Sort(view.get(), {0x87});
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"zucchini", L"cherry", L"aaa"}));
    fig->values.downloadSpeed = 10;
    Categories()->NotifyTaskChanged(fig, 0x80);
    // PeriodicRefresh alone moves aaa, now at speed 10, to the front, with no Drain or Refresh.
    Categories()->PeriodicRefresh();
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"aaa", L"zucchini", L"cherry"}));

    // Finished tasks come first in the order they came.
    EXPECT_EQ(Names(Aggregate(2).get()), (std::vector<std::wstring>{L"pear", L"banana"}));
}

// A type 0 view that is not active takes relayed tasks but is not reloaded. Task 3 appears only
// when SetActive triggers a read.
TEST_F(CategoryViewTest, InactiveViewIsNotReadUntilItIsMadeActive) {
    Start();
    ViewedTask* b = Track(AddTask(1, L"b"));
    Track(AddTask(2, L"a"));
    // In the table and in the file, but never relayed: only a read of the view finds it.
    Track(AddTask(3, L"c", 6, false));
    AddRows({{3, L"c"}});
    com_ptr<ICategoryView> view = Aggregate(0);
    Refresh();
    // Refresh skips the inactive view, so only the two relayed tasks are there.
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"b", L"a"}));
    recorder_->Take(view.get());
    ASSERT_EQ(view->SetActive(TRUE), S_OK);
    EXPECT_EQ(view->IsActive(), S_OK);
    // Activation loads asynchronously, so the test pumps until the third task arrives or kWait
    // passes.
    ASSERT_TRUE(PumpUntil([&] { return Names(view.get()).size() == 3; }, kWait));
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"b", L"a", L"c"}));
    // ActiveChanged comes before the TaskInserted of the task the load found.
    EXPECT_EQ(recorder_->Take(view.get()),
              (std::vector<std::string>{"ActiveChanged", "TaskInserted 3"}));
    // Activating an active view again still returns S_OK but raises no event.
    EXPECT_EQ(view->SetActive(TRUE), S_OK);
    EXPECT_TRUE(recorder_->Take(view.get()).empty());

    // Sorted while inactive: a name change waits for the view to be made active.
    com_ptr<ICategoryView> other = Aggregate(1);
    // Sorted by 0x81 while inactive, the view shows c, b, a.
    Sort(other.get(), {0x81});
    EXPECT_EQ(Names(other.get()), (std::vector<std::wstring>{L"c", L"b", L"a"}));
    b->values.name = L"z";
    Categories()->NotifyTaskChanged(b, kNameChanged);
    Refresh();
    // Renaming b to z while the view is inactive changes the name in place, so z stays at position
    // 1.
    EXPECT_EQ(Names(other.get()), (std::vector<std::wstring>{L"c", L"z", L"a"}));
    ASSERT_EQ(other->SetActive(TRUE), S_OK);
    // Making the view active reloads and reorders it, so z moves to the front.
    ASSERT_TRUE(PumpUntil([&] { return Names(other.get()).front() == L"z"; }, kWait));
    EXPECT_EQ(Names(other.get()), (std::vector<std::wstring>{L"z", L"c", L"a"}));
}

// The view starts as a, b, c, d (ids 1 to 4) after the sort by 0x01.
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
    // The target 2 is a position in the list before the move, just before c. Taking out d and a
    // leaves b, c; putting them before c in the order given gives b, d, a, c.
    ASSERT_EQ(view->MoveTask(moving, 2, 2), S_OK);
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"b", L"d", L"a", L"c"}));
    // One event pair names the moved ids in the order the indices were passed: 4, then 1.
    EXPECT_EQ(recorder_->Take(view.get()),
              (std::vector<std::string>{"TaskMoving 4 1", "TaskMoved 4 1"}));
    // count starts at 7 to show the call writes it. After a move the view reports no sort keys:
    // S_FALSE, zero and null.
    ULONG* keys = nullptr;
    ULONG count = 7;
    EXPECT_EQ(view->GetTaskSortProperty(&keys, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(keys, nullptr);
    const ULONG none[] = {0};
    // Moving index 0 (b) to position 0 changes nothing, so the result is S_FALSE.
    EXPECT_EQ(view->MoveTask(none, 1, 0), S_FALSE);
    EXPECT_EQ(view->MoveTask(nullptr, 1, 0), E_INVALIDARG);
    const ULONG past[] = {4};
    // Index 4 equals the task count, so it is out of range.
    EXPECT_EQ(view->MoveTask(past, 1, 0), E_INVALIDARG);

    // Changes and loads keep the hand-made order; a new task comes last.
    ViewedTask* a = static_cast<ViewedTask*>(tasks_[0].get());
    a->values.name = L"zz";
    Categories()->NotifyTaskChanged(a, kNameChanged);
    Track(AddTask(5, L"0"));
    Refresh();
    // Neither the rename nor the Refresh reorders the moved list, and task 5 is appended at the
    // end.
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"b", L"d", L"zz", L"c", L"0"}));

    // A sort that was asked before a move does not undo the move.
    ULONG key = 0x01;
    // The sort is queued but not yet run when the move below happens.
    ASSERT_EQ(view->SortTaskAsync(&key, 1, static_cast<ISortTaskEvent*>(recorder_.get()), 9), S_OK);
    const ULONG last[] = {0};
    // Moving b before old position 4 (the task "0") gives d, zz, c, b, 0.
    ASSERT_EQ(view->MoveTask(last, 1, 4), S_OK);
    Drain();
    // The queued sort still completes with S_OK and its cookie 9, but it keeps the moved order.
    EXPECT_EQ(recorder_->sorts.back(), (std::pair<HRESULT, ULONG>{S_OK, 9}));
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"d", L"zz", L"c", L"b", L"0"}));
    count = 7;
    EXPECT_EQ(view->GetTaskSortProperty(&keys, &count), S_FALSE);
    // The next sort orders again.
    Sort(view.get(), {0x01});
    // A fresh sort applies the keys again: "0" sorts before the letters.
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"0", L"b", L"c", L"d", L"zz"}));
}

TEST_F(CategoryViewTest, SelectionModes) {
    Start();
    for (std::int64_t id = 1; id <= 4; ++id) {
        Track(AddTask(id, L"t" + std::to_wstring(id)));
    }
    com_ptr<ICategoryView> view = Aggregate(0);
    // Each step holds a mode, the indices, whether to pass null and 0 for every position, the
    // expected positions in ascending order, and whether exactly one TaskSelectedChanged is
    // expected.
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
        // When all is set, the call gets a null array with count 0. The table shows that this
        // selects or clears every position depending on the mode.
        ASSERT_EQ(view->SelectTask(step.mode, step.all ? nullptr : step.indices.data(),
                                   step.all ? 0 : static_cast<ULONG>(step.indices.size())),
                  S_OK);
        ULONG* selected = nullptr;
        ULONG count = 0;
        const HRESULT hr = view->GetTaskSelected(&selected, &count);
        // An empty selection is reported as S_FALSE rather than S_OK.
        EXPECT_EQ(hr, step.selected.empty() ? S_FALSE : S_OK);
        EXPECT_EQ(std::vector<ULONG>(selected, selected + count), step.selected)
            << "mode " << step.mode;
        // The array from GetTaskSelected is freed with FreeSelectedArray on every step, even when
        // count is 0.
        view->FreeSelectedArray(selected);
        ULONG selectedCount = 0;
        view->GetSeletedTaskCount(&selectedCount);
        EXPECT_EQ(selectedCount, step.selected.size());
        // Exactly one selection event is expected per changing call, and none when the selection
        // stays the same.
        EXPECT_EQ(recorder_->Take(view.get()).size(), step.changed ? 1u : 0u)
            << "mode " << step.mode;
    }
    const ULONG one[] = {2};
    ASSERT_EQ(view->SelectTask(1, one, 1), S_OK);
    EXPECT_EQ(view->IsTaskSelected(2), S_OK);
    EXPECT_EQ(view->IsTaskSelected(1), S_FALSE);
    // Position 4 equals the count of four tasks, so it is past the end.
    EXPECT_EQ(view->IsTaskSelected(4), kIndexPastEnd);
    // Mode 5 lies outside the modes in the table and is refused.
    EXPECT_EQ(view->SelectTask(5, one, 1), E_INVALIDARG);
    // A selected task that leaves tells the selection change.
    recorder_->Take(view.get());
    // tasks_[2] is id 3 at position 2, the only selected task, so recycling it empties the
    // selection.
    ViewedTask* leaving = static_cast<ViewedTask*>(tasks_[2].get());
    leaving->values.recycleTime = 99;
    Categories()->NotifyTaskChanged(leaving, 0x10000);
    // The selection change is reported between TaskRemoving and TaskRemoved.
    EXPECT_EQ(recorder_->Take(view.get()),
              (std::vector<std::string>{"TaskRemoving 3", "TaskSelectedChanged", "TaskRemoved 3"}));
    // The count starts at 9 so the check proves the call wrote 0.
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
    // These positions are used below: 0 is alpha.zip, 1 is alphabet.txt, 2 is beta.zip.
    ASSERT_EQ(Names(view.get()),
              (std::vector<std::wstring>{L"alpha.zip", L"alphabet.txt", L"beta.zip"}));

    // The lambda starts a filter with cookie 3, pumps until the recorder gets a new result, and
    // checks for S_OK with that cookie.
    const auto run = [&](ICategoryViewSubsetFilter* filter) {
        const std::size_t before = recorder_->filters.size();
        ASSERT_EQ(filter->FilterAsync(static_cast<ISubsetFilterEvent*>(recorder_.get()), 3), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return recorder_->filters.size() > before; }, kWait));
        EXPECT_EQ(recorder_->filters.back(), (std::pair<HRESULT, ULONG>{S_OK, 3}));
    };
    // The lambda collects each found task's view index and checks that index count is refused. It
    // sorts the result so the filter's own order does not matter.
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
    // The empty pattern finds all three tasks, not gamma in the type 2 view. "alpha" finds
    // alpha.zip and alphabet.txt, and "zip" finds the two zips. _ and % are matched as plain
    // characters.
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
    // A union with a filter that found nothing returns S_FALSE and leaves zip at 0 and 2.
    EXPECT_EQ(zip->UnionSubset(empty.get()), S_FALSE);
    EXPECT_EQ(positions(zip.get()), (std::vector<ULONG>{0, 2}));
    // The union adds txt's position 1 to zip and leaves txt itself unchanged.
    ASSERT_EQ(zip->UnionSubset(txt.get()), S_OK);
    EXPECT_EQ(positions(zip.get()), (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(positions(txt.get()), (std::vector<ULONG>{1}));

    // A filter of another view is refused; both stay as they were.
    com_ptr<ICategoryViewSubsetFilter> elsewhere;
    // The type 2 view holds only gamma, so its empty-pattern filter finds one task.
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

// Song is unread and sits in the music category, so both type 2 views hold it and count it as
// unread.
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
    // Clears the lines of every view, so the checks after the destroy see only its events.
    recorder_->lines.clear();

    ASSERT_EQ(manager_->DestroyTask(song->AsTask(), 0), S_OK);
    EXPECT_TRUE(song->destroyed);
    // The unread change is raised between the removal events in each view that held the task.
    EXPECT_EQ(
        recorder_->Take(all.get()),
        (std::vector<std::string>{"TaskRemoving 1", "UnreadTaskCountChanged", "TaskRemoved 1"}));
    EXPECT_EQ(
        recorder_->Take(inMusic.get()),
        (std::vector<std::string>{"TaskRemoving 1", "UnreadTaskCountChanged", "TaskRemoved 1"}));
    // Destroying the task also takes it out of its category, so its categoryId is reset.
    EXPECT_EQ(song->values.categoryId, kNoCategory);
    all->GetUserUnreadTaskCount(&unread);
    EXPECT_EQ(unread, 0u);
    EXPECT_EQ(music->HasTask(FALSE), S_FALSE);
}

// The tree is root > parent > first > nested, plus root > parent > second. Task 7 is in no
// category and never appears.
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
    // The lambda reads each returned task's id and releases the reference that came with it in the
    // array.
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
    // Without children the view gives parent's tasks 5 and 3, newest first. With children it then
    // gives first's 4, nested's 6 and 2, and second's 1.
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
        // Asking for 10 tasks fetches only as many as the view has, and fetched reports that
        // number.
        list->Next(10, items.data(), &fetched);
        EXPECT_EQ(ids(items.data(), fetched), c.expected);
    }
    // A null array is refused by FreeTaskArray but accepted by FreeArray.
    EXPECT_EQ(view->FreeTaskArray(nullptr), E_INVALIDARG);
    EXPECT_EQ(view->FreeArray(nullptr), S_OK);
    com_ptr<ITask> past;
    // The view holds two tasks, so index 2 is past the end.
    EXPECT_EQ(view->GetTask(2, past.put()), kIndexPastEnd);

    // Active: started, start-pending and stop-pending tasks.
    ULONG active = 9;
    // All seven tasks are succeeded, so none is active, and the 9 is overwritten with 0.
    ASSERT_EQ(Aggregate(0)->GetActiveTaskCount(&active), S_OK);
    EXPECT_EQ(active, 0u);
    // These statuses go to the first five tasks; three of them count as active.
    const ULONG statuses[] = {kTaskStarted, 3, 5, kTaskStartWaiting, 6};
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        auto* task = static_cast<ViewedTask*>(tasks_[i].get());
        task->values.status = statuses[i];
        Categories()->NotifyTaskChanged(task, kStatusChanged);
    }
    ASSERT_EQ(Aggregate(0)->GetActiveTaskCount(&active), S_OK);
    EXPECT_EQ(active, 3u);
}

// Song starts as an unread started task in music, so it is in the type 1 views and not in the type
// 2 ones.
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
    // The type 1 views, aggregate and music alike, drop the task and its unread count.
    EXPECT_EQ(recorder_->Take(Aggregate(1).get()), left);
    EXPECT_EQ(recorder_->Take(downloading.get()), left);
    // The type 2 views take it in and raise the unread change after the insert.
    EXPECT_EQ(recorder_->Take(Aggregate(2).get()), entered);
    EXPECT_EQ(recorder_->Take(finished.get()), entered);
    EXPECT_TRUE(recorder_->lines.empty());  // the type 0 view keeps it quietly
    ULONG unread = 0;
    finished->GetUserUnreadTaskCount(&unread);
    // The unread count follows the task: 1 in the finished view, 0 in the downloading one.
    EXPECT_EQ(unread, 1u);
    downloading->GetUserUnreadTaskCount(&unread);
    EXPECT_EQ(unread, 0u);
}

}  // namespace
}  // namespace download

/*
 * Tests CTaskIndex, a positional list of view tasks with per-entry selection, and
 * CReverseTaskIndex, which adds new tasks at the front. The tests check the positions returned by
 * Add, Remove, IndexOf and At against expected orders. A deterministic removal script is compared
 * step by step with a plain std::vector model. Other tests exercise each selection mode, Reorder
 * against an owner that decides which tasks remain, and Insert at a position.
 */
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

#include "download/core/views/task_index.h"
#include "support/fake_view_task.h"

namespace download {
namespace {

using testing::FakeViewTask;

// A deque built at full size, so the address of each FakeViewTask stays fixed and serves as its
// identity; ids are 100 + i, so an id maps straight back to i.
struct Tasks {
    explicit Tasks(int n) : all(static_cast<std::size_t>(n)) {
        for (int i = 0; i < n; ++i) {
            all[static_cast<std::size_t>(i)].id = 100 + i;
        }
    }
    IViewTask* operator[](int i) { return &all[static_cast<std::size_t>(i)]; }
    std::deque<FakeViewTask> all;
};

// Task ids in the index's current positional order, for comparing whole sequences at once.
std::vector<std::int64_t> Ids(const CTaskIndex& index) {
    std::vector<std::int64_t> ids;
    for (const auto& entry : index.Entries()) {
        ids.push_back(entry.task->GetTaskId());
    }
    return ids;
}

TEST(TaskIndexTest, AscendingAddRemoveAndFind) {
    Tasks t(4);
    CTaskIndex index;
    EXPECT_EQ(index.Add(t[0]), 0);
    EXPECT_EQ(index.Add(t[1]), 1);
    EXPECT_EQ(index.Add(t[2]), 2);
    TaskIndexEntry removed;
    EXPECT_EQ(index.Remove(t[1], &removed), 1);
    EXPECT_EQ(removed.task, t[1]);
    EXPECT_EQ(index.IndexOf(t[2]), 1);
    EXPECT_EQ(index.At(1)->task, t[2]);
    EXPECT_EQ(index.At(2), nullptr);
    // A task the index does not hold (again or never) changes nothing.
    EXPECT_EQ(index.Remove(t[1], nullptr), -1);
    EXPECT_EQ(index.Remove(t[3], nullptr), -1);
    EXPECT_EQ(index.IndexOf(t[3]), -1);
    EXPECT_EQ(Ids(index), (std::vector<std::int64_t>{100, 102}));
    EXPECT_EQ(index.AddAt(t[3], 0), -1);
    EXPECT_EQ(index.Clear(), 0);
    EXPECT_EQ(index.Size(), 2u);
}

TEST(TaskIndexTest, DescendingAddsAtTheFront) {
    Tasks t(3);
    CReverseTaskIndex index;
    for (int i = 0; i < 3; ++i) {
        // Each Add on the reverse index returns position 0, pushing earlier tasks one place back.
        EXPECT_EQ(index.Add(t[i]), 0);
    }
    EXPECT_EQ(Ids(index), (std::vector<std::int64_t>{102, 101, 100}));
    EXPECT_EQ(index.IndexOf(t[0]), 2);
    EXPECT_EQ(index.Remove(t[1], nullptr), 1);
    EXPECT_EQ(index.IndexOf(t[0]), 1);
    EXPECT_EQ(index.IndexOf(t[2]), 0);
    EXPECT_EQ(index.At(1)->task, t[0]);
}

// Many removals (which leave holes swept out now and then), and tasks added while holes
// stand, keep every answer equal to a plain sequence's.
TEST(TaskIndexTest, RemovalsAgreeWithAPlainSequence) {
    for (bool descending : {false, true}) {
        Tasks t(600);
        CTaskIndex ascending;
        CReverseTaskIndex reverse;
        // The reverse index is used through a CTaskIndex reference, so one script drives both
        // kinds.
        CTaskIndex& index = descending ? static_cast<CTaskIndex&>(reverse) : ascending;
        std::vector<IViewTask*> model;
        for (int i = 0; i < 500; ++i) {
            index.Add(t[i]);
            model.insert(descending ? model.begin() : model.end(), t[i]);
        }
        const std::uint32_t picks[] = {3, 10, 250};
        index.Select(CTaskIndex::kSelect, picks, 3);
        std::size_t selected = 3;
        // k advances by 1, 2 or 3 in turn, and the victim (k*7)%500 can repeat a task that is
        // already gone. For example, k=0, 1 and 3 pick tasks 0, 7 and 21, and a repeat must return
        // -1, just as the model does.
        for (int k = 0; k < 500; k += 1 + k % 3) {
            const int victim = (k * 7) % 500;
            const auto found = std::find(model.begin(), model.end(), t[victim]);
            const long expected = found == model.end() ? -1 : found - model.begin();
            TaskIndexEntry entry;
            ASSERT_EQ(index.Remove(t[victim], &entry), expected) << victim;
            if (found != model.end()) {
                // An entry with a non-zero stamp was selected, so removing it lowers the expected
                // selection count.
                selected -= entry.stamp != 0 ? 1 : 0;
                model.erase(found);
            }
            ASSERT_EQ(index.SelectedCount(), selected);
            // On multiples of 50 a new task, 500 + k/10 (at most 549), is added while removal
            // holes still stand.
            if (k % 50 == 0) {
                const int added = 500 + k / 10;
                index.Add(t[added]);
                model.insert(descending ? model.begin() : model.end(), t[added]);
            }
        }
        // Tasks 550 to 599 do not overlap those added in the loop, so no task is added twice.
        for (int added = 550; added < 600; ++added) {
            index.Add(t[added]);
            model.insert(descending ? model.begin() : model.end(), t[added]);
        }
        ASSERT_EQ(index.Size(), model.size());
        // Every position is checked in both directions, position to task and task to position.
        for (std::size_t p = 0; p < model.size(); ++p) {
            ASSERT_EQ(index.At(p)->task, model[p]);
            ASSERT_EQ(index.IndexOf(model[p]), static_cast<long>(p));
        }
    }
}

TEST(TaskIndexTest, SelectModes) {
    Tasks t(4);
    CTaskIndex index;
    for (int i = 0; i < 4; ++i) {
        index.Add(t[i]);
    }
    const std::uint32_t third = 2, first = 0;
    EXPECT_EQ(index.Select(CTaskIndex::kSelect, &third, 1), 1);
    EXPECT_EQ(index.Select(CTaskIndex::kSelect, &first, 1), 1);
    // GetSelected lists positions in the order they were selected, not sorted.
    EXPECT_EQ(index.GetSelected(), (std::vector<std::uint32_t>{2, 0}));

    const struct {
        std::uint32_t mode;
        std::vector<std::uint32_t> positions;
        bool all;
        int changed;
        std::vector<std::uint32_t> selected;
    } steps[] = {
        {CTaskIndex::kSelectOnly, {1}, false, 1, {1}},
        {CTaskIndex::kToggle, {1, 3}, false, 1, {3}},
        {CTaskIndex::kUnselect, {0}, false, 0, {3}},
        {CTaskIndex::kSelect, {}, true, 1, {0, 1, 2, 3}},
        {CTaskIndex::kToggleOnly, {2, 9}, false, 1, {}},
        {CTaskIndex::kSelect, {7, 4}, false, 0, {}},  // past the end
        {CTaskIndex::kSelect, {}, false, 0, {}},      // no array, no positions
        {5, {0}, false, 0, {}},                       // unknown mode
        {CTaskIndex::kToggleOnly, {2}, false, 1, {2}},
    };
    for (const auto& step : steps) {
        // An empty list is passed as a null array, and all is expressed by the kAllPositions
        // count.
        const std::uint32_t* positions = step.positions.empty() ? nullptr : step.positions.data();
        const auto count = step.all ? CTaskIndex::kAllPositions
                                    : static_cast<std::uint32_t>(step.positions.size());
        EXPECT_EQ(index.Select(step.mode, positions, count), step.changed) << step.mode;
        auto selected = index.GetSelected();
        // Sorted because GetSelected follows selection order, which the table does not fix.
        std::sort(selected.begin(), selected.end());
        EXPECT_EQ(selected, step.selected) << step.mode;
        EXPECT_EQ(index.SelectedCount(), step.selected.size());
    }
    TaskIndexEntry removed;
    index.Remove(t[2], &removed);
    // The removed entry carries its non-zero stamp, and the selection count drops to 0.
    EXPECT_NE(removed.stamp, 0u);
    EXPECT_EQ(index.SelectedCount(), 0u);
}

// Answers HoldsTask from a set, so a test decides which tasks count as still in the view.
struct Holder : ITaskIndexOwner {
    std::set<IViewTask*> held;
    bool HoldsTask(IViewTask* task) const override { return held.count(task) != 0; }
};

TEST(TaskIndexTest, ReorderKeepsTasksTheOrderMisses) {
    for (bool descending : {false, true}) {
        Tasks t(4);
        Holder holder;
        CTaskIndex ascending(&holder);
        CReverseTaskIndex reverse(&holder);
        CTaskIndex& index = descending ? static_cast<CTaskIndex&>(reverse) : ascending;
        for (int i = 0; i < 4; ++i) {
            index.Add(t[i]);
        }
        holder.held = {t[0], t[1], t[2]};  // t3 left the view
        const std::uint32_t position = static_cast<std::uint32_t>(index.IndexOf(t[2]));
        index.Select(CTaskIndex::kSelect, &position, 1);
        // The order names tasks by id: other objects of the same ids still match.
        FakeViewTask copy2 = t.all[2], copy1 = t.all[1], stranger;
        stranger.id = 999;
        // Copies match by id and the stranger (id 999) matches nothing. t3 is dropped because the
        // holder no longer holds it, while t0, held but missing from the order, goes last in
        // ascending order and first in descending order.
        EXPECT_EQ(index.Reorder({{&copy2, 0}, {&stranger, 0}, {&copy1, 0}}), 1);
        const std::vector<std::int64_t> expected = descending
                                                       ? std::vector<std::int64_t>{100, 102, 101}
                                                       : std::vector<std::int64_t>{102, 101, 100};
        EXPECT_EQ(Ids(index), expected);
        EXPECT_EQ(index.At(descending ? 1 : 0)->task, t[2]);  // the index keeps its own entries
        EXPECT_EQ(index.GetSelected(), (std::vector<std::uint32_t>{descending ? 1u : 0u}));
        EXPECT_EQ(index.IndexOf(t[0]), descending ? 0 : 2);
    }
    // An empty index takes the order as it is.
    Tasks t(2);
    CTaskIndex empty;
    // An empty index takes the order as given, and the non-zero second value of the t0 entry makes
    // it the one selected entry.
    empty.Reorder({{t[1], 0}, {t[0], 5}});
    EXPECT_EQ(Ids(empty), (std::vector<std::int64_t>{101, 100}));
    EXPECT_EQ(empty.SelectedCount(), 1u);
}

TEST(TaskIndexTest, InsertRenumbers) {
    Tasks t(4);
    CReverseTaskIndex index;
    index.Add(t[0]);
    index.Add(t[1]);  // order: t1, t0
    // The two tasks go in at positions 1 and 2 in the given order, and the later task moves to
    // position 3.
    EXPECT_EQ(index.Insert(1, {{t[2], 0}, {t[3], 0}}), 1);
    EXPECT_EQ(Ids(index), (std::vector<std::int64_t>{101, 102, 103, 100}));
    EXPECT_EQ(index.IndexOf(t[3]), 2);
    EXPECT_EQ(index.Remove(t[2], nullptr), 1);
    EXPECT_EQ(index.IndexOf(t[0]), 2);
}

}  // namespace
}  // namespace download

/*
 * Tests that a batch operation journal, opened by StartBatchOperationJournal, holds view events
 * back until EndBatchOperationJournal and then delivers them merged. The first test installs a
 * counting transaction factory on the journal and inserts 1000 tasks into a child category. The
 * second destroys a category view and 200 tasks inside the journal, then checks what the aggregate
 * view and the destroyed view received. Both rely on the fixture's Start, Drain and recorder_,
 * which collects lines per view.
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
using testing::LoadSink;
using testing::NameOf;
using testing::ViewedTask;

TEST_F(CategoryViewTest, TasksMovedInsideAJournalGiveOneEventPerViewAndOneTransaction) {
    Start();
    int transactions = 0;
    // The factory creates transactions the normal way, so counting its calls shows how many
    // transactions the journal opens for the whole batch.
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
    // Drain settles the events from adding the tasks, and clearing the recorder leaves only what
    // the journal produces.
    Drain();
    recorder_->lines.clear();

    ASSERT_EQ(manager_->StartBatchOperationJournal(), S_OK);
    ASSERT_EQ(target->InsertTask(moving.data(), static_cast<LONG>(moving.size())), S_OK);
    // While the journal is open nothing reaches the recorder; events are held until
    // EndBatchOperationJournal.
    EXPECT_TRUE(recorder_->lines.empty());
    ASSERT_EQ(manager_->EndBatchOperationJournal(), S_OK);
    // The 1000 insertions reach the finished view as one merged line, not 1000 separate events.
    EXPECT_EQ(recorder_->Take(finished.get()), std::vector<std::string>{"TaskInserted x1000"});
    // The aggregate views kept the tasks and said nothing.
    EXPECT_TRUE(recorder_->lines.empty());
    EXPECT_EQ(transactions, 1);
    ULONG count = 0;
    finished->GetTaskCount(&count);
    EXPECT_EQ(count, 1000u);
    // The first factory captured the local counter by reference, and that counter goes out of
    // scope when the test returns. A factory that does the same work without the counter is put in
    // its place.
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
    // The aggregate view is obtained before the journal opens, so it exists to receive what the
    // journal delivers at the end.
    com_ptr<ICategoryView> all = Aggregate(2);
    recorder_->lines.clear();

    ASSERT_EQ(manager_->StartBatchOperationJournal(), S_OK);
    // A task moved into the category and the category's view destroyed: both recorded.
    ITask* moving[] = {doomed[0].get()};
    ASSERT_EQ(music->InsertTask(moving, 1), S_OK);
    com_ptr<ICategoryView> inMusic;
    ASSERT_EQ(music->GetView(2, inMusic.put()), S_OK);
    // Only the address is kept, to match recorded lines after the view is destroyed; it is never
    // dereferenced.
    const ICategoryView* musicView = inMusic.get();
    // Releasing this reference first leaves the test holding nothing of the view when DestroyView
    // runs.
    inMusic.reset();
    ASSERT_EQ(music->DestroyView(2), S_OK);
    for (const auto& task : doomed) {
        ASSERT_EQ(manager_->DestroyTask(task.get(), 0), S_OK);
    }
    // The last references outside the journal go.
    doomed.clear();
    tasks_.clear();
    ASSERT_EQ(manager_->EndBatchOperationJournal(), S_OK);

    // The last line delivered to the aggregate view must be the merged removal of all 200 tasks.
    const std::vector<std::string> delivered = recorder_->Take(all.get());
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.back(), "TaskRemoved x200");
    bool insertedIntoMusic = false;
    // The destroyed music view must still have received its insert line, matched by the saved
    // address.
    for (const auto& [view, line] : recorder_->lines) {
        insertedIntoMusic = insertedIntoMusic || (view == musicView && line == "TaskInserted 1");
    }
    EXPECT_TRUE(insertedIntoMusic);
}

}  // namespace
}  // namespace download

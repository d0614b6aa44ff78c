/*
 * Tests the batch operation journal, which holds category-view events back while a batch is open,
 * together with the storage transactions and transaction commands behind it. JournalTest connects
 * a CCategoryMgr to a JournalOwner. That owner's journal reads a tick the test controls and gets
 * its transactions from a factory that always hands out the same CountingTransaction, so tests can
 * count begins and commits. A Recorder attached as the view event sink turns each delivered event
 * into a string. Tests send notifications through the category manager and compare what the
 * Recorder took. The TessaryTest cases run a real manager and read rows back from its database
 * file.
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
using testing::Recorder;
using testing::TessaryTest;

// A transaction that counts its steps.
class CountingTransaction final : public platform::com_object<IStorageTransaction> {
  public:
    // Begin never refuses. The journal test's begins count therefore rises once for every batch
    // that begins this same object.
    STDMETHODIMP Begin() override {
        ++begins;
        begun = true;
        return S_OK;
    }
    STDMETHODIMP IsBegun() override { return begun ? S_OK : S_FALSE; }
    // Clearing begun here makes IsBegun answer S_FALSE after a commit.
    STDMETHODIMP Commit() override {
        ++commits;
        begun = false;
        return S_OK;
    }
    STDMETHODIMP Rollback() override { return E_NOTIMPL; }
    // Each field is public, so tests read these counts directly.
    int begins = 0;
    int commits = 0;
    bool begun = false;
};

// The owner seen by a category manager under test: a journal and nothing else.
class JournalOwner final : public ITessaryInternal {
  public:
    // Only GetBatchOperationJournal hands out something real; every other member answers null,
    // empty or nothing.
    CommandHub* GetCommandHub() override { return nullptr; }
    platform::com_ptr<IManagedTask> FindManagedTask(std::uint64_t) override { return {}; }
    void CollectTasksOfCategory(std::int32_t,
                                std::vector<platform::com_ptr<IManagedTask>>&) override {}
    BatchOperationJournal* GetBatchOperationJournal() override { return &journal; }
    const wchar_t* GetCurrentUserName() override { return nullptr; }
    // Returns a reference to the member, which stays valid as long as the owner does.
    const std::string& GetCurrentAccountPassword() override { return password; }
    BatchOperationJournal journal;
    std::string password;
};

class JournalTest : public ::testing::Test {
  protected:
    // categories_ takes &owner_ and events_, which are declared before it and so are built first;
    // moving categories_ above them would hand it unbuilt objects.
    JournalTest() : categories_(&owner_, events_), recorder_(new Recorder) {
        // The journal reads time from now_, so a test moves time forward just by adding to now_.
        owner_.journal.SetTickSource([this] { return now_; });
        // Every call hands out the one CountingTransaction with an added reference for the caller,
        // and made_ counts the calls. A made_ of 1 after two batches shows the journal reuses what
        // it was given.
        owner_.journal.SetTransactionFactory([this](IStorageTransaction** out) {
            ++made_;
            *out = transaction_.get();
            (*out)->AddRef();
            return S_OK;
        });
        owner_.journal.SetCategoryMgr(&categories_);
        // Attached as the view event sink, so every event the manager fires or the journal
        // delivers ends up in the Recorder.
        EXPECT_EQ(categories_.AttachEvent(static_cast<ICategoryViewEvent*>(recorder_.get())), S_OK);
        // Views with ids 0, 1 and 2, so View(i) has id i in the recorded strings.
        for (ULONG id = 0; id < 3; ++id) {
            views_.emplace_back(new FakeView(id, 1));
        }
        // Each task is pushed onto g_taskOrder as well; the tests name tasks t0, t1, t2 by their
        // position there.
        for (int i = 0; i < 3; ++i) {
            tasks_.emplace_back(new FakeTask(i, L"u"));
            g_taskOrder.push_back(tasks_.back()->AsTask());
        }
        // Drops the traces written during setup, so a test sees only the traces its own calls
        // produce.
        platform::TakeDebugTraces();
    }
    ~JournalTest() override {
        // The category manager goes before the owner's journal.
        owner_.journal.SetCategoryMgr(nullptr);
        // g_taskOrder is shared by all tests, so clearing it keeps the next fixture's positions
        // starting at 0.
        g_taskOrder.clear();
    }

    ITask* Task(int i) { return tasks_[i]->AsTask(); }
    ICategoryView* View(int i) { return views_[i].get(); }
    // Turns task indices into ITask pointers and reports them as one insertion into the given
    // view.
    void Insert(int view, std::vector<int> tasks) {
        std::vector<ITask*> items;
        for (int t : tasks) {
            items.push_back(Task(t));
        }
        categories_.NotifyViewTaskInserted(View(view), items.data(),
                                           static_cast<ULONG>(items.size()));
    }

    JournalOwner owner_;
    EventQueue events_;
    CCategoryMgr categories_;
    com_ptr<Recorder> recorder_;
    com_ptr<CountingTransaction> transaction_{new CountingTransaction};
    // Number of times the journal asked the factory for a transaction.
    int made_ = 0;
    // Starting tick; tests add to it to cross the journal's time limit.
    DWORD now_ = 1000;
    std::vector<com_ptr<FakeView>> views_;
    std::vector<com_ptr<FakeTask>> tasks_;
};

// With no batch started, each notification reaches the Recorder at once as its own event. The
// unread change also writes one debug trace.
TEST_F(JournalTest, WithoutJournalRelaysFireAtOnce) {
    Insert(1, {0, 2});
    categories_.NotifyViewUserUnreadTaskCountChanged(View(2));
    EXPECT_EQ(recorder_->Take(),
              (std::vector<std::string>{"ViewTaskInserted 1 t0 t2", "Unread 2"}));
    EXPECT_EQ(platform::TakeDebugTraces(),
              (std::vector<std::wstring>{
                  L"CCategoryViewEventFirer::FireCategoryViewUserUnreadTaskCountChanged : ViewId "
                  L"= 2, Type = 1"}));
}

TEST_F(JournalTest, BatchDeliversJoinedListsAtEndInsideOneTransaction) {
    BatchOperationJournal& journal = owner_.journal;
    // End with no batch open answers S_FALSE.
    EXPECT_EQ(journal.End(), S_FALSE);  // nothing recorded
    // Start answers 0 when it opens a new batch.
    ASSERT_EQ(journal.Start(), 0);
    // Nothing recorded yet: an unread-count change fires at once.
    categories_.NotifyViewUserUnreadTaskCountChanged(View(0));
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Unread 0"}));

    // From here on changes are held. The two inserts into view 2, at this line and at 151, are
    // later delivered as one event listing t0 t2 t1.
    Insert(2, {0});
    Insert(1, {1});
    Insert(2, {2, 1});
    // Start on an open batch answers 1 and leaves the batch open.
    EXPECT_EQ(journal.Start(), 1);  // keeps what was recorded
    // Two unread changes to view 1 come out as a single "Unread 1".
    categories_.NotifyViewUserUnreadTaskCountChanged(View(1));
    categories_.NotifyViewUserUnreadTaskCountChanged(View(1));
    categories_.NotifyViewTaskSelectedChanged(View(2));
    std::vector<ITask*> removed = {Task(0)};
    categories_.NotifyViewTaskRemoved(View(0), removed.data(), 1);
    com_ptr<FakeCategory> category(new FakeCategory);
    categories_.NotifyCategoryTaskInserted(category.get(), removed.data(), 1);
    // While the batch is open nothing is delivered, but exactly one transaction has been made and
    // begun, and it is not yet committed.
    EXPECT_TRUE(recorder_->Take().empty());
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(transaction_->begins, 1);
    EXPECT_EQ(transaction_->commits, 0);

    // End delivers the held events and then commits the transaction once.
    ASSERT_EQ(journal.End(), S_OK);
    EXPECT_EQ(transaction_->commits, 1);
    std::vector<std::string> delivered = recorder_->Take();
    ASSERT_EQ(delivered.size(), 6u);
    // In the order recorded, each object's changes of one kind joined.
    EXPECT_EQ(delivered,
              (std::vector<std::string>{"ViewTaskInserted 2 t0 t2 t1", "ViewTaskInserted 1 t1",
                                        "ViewTaskRemoved 0 t0", "CategoryTaskInserted t0",
                                        "Selected 2", "Unread 1"}));
    // End closes the batch, so a second End has nothing to deliver and answers S_FALSE.
    EXPECT_FALSE(journal.IsStarted());
    EXPECT_EQ(journal.End(), S_FALSE);

    // The next batch begins the same transaction again.
    ASSERT_EQ(journal.Start(), 0);
    Insert(0, {0});
    // made_ stays 1: the second batch begins the transaction it already holds instead of asking
    // the factory again.
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(transaction_->begins, 2);
}

TEST_F(JournalTest, AChangeAfterFiveSecondsFlushesFirst) {
    BatchOperationJournal& journal = owner_.journal;
    ASSERT_EQ(journal.Start(), 0);
    Insert(0, {0});
    // now_ is 6000, exactly 5000 ms after the first change at 1000, which is not past the limit.
    now_ += 5000;
    Insert(0, {1});  // exactly 5000 ms: recorded, no flush
    EXPECT_TRUE(recorder_->Take().empty());
    // now_ is 11001, which is 5001 ms after the last change and 10001 ms after the first, so past
    // the 5000 ms limit either way.
    now_ += 5001;
    Insert(1, {2});  // flushes everything, this change included, and starts again
    std::vector<std::string> delivered = recorder_->Take();
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered,
              (std::vector<std::string>{"ViewTaskInserted 0 t0 t1", "ViewTaskInserted 1 t2"}));
    // After the flush the batch stays open with nothing recorded, so KindMask is 0 and End answers
    // S_FALSE.
    EXPECT_TRUE(journal.IsStarted());
    EXPECT_EQ(journal.KindMask(), 0u);
    EXPECT_EQ(journal.End(), S_FALSE);
}

TEST_F(JournalTest, RefusedKindsAndAMissingCategoryManager) {
    BatchOperationJournal& journal = owner_.journal;
    ASSERT_EQ(journal.Start(), 0);
    // An answer of 0 means the change was not recorded. Kind 4 is refused here, and so is kind 1
    // through Record at 206.
    EXPECT_EQ(journal.RecordViewChange(View(0), nullptr, 0, 4), 0);
    EXPECT_EQ(journal.Record(View(0), 1), 0);
    // A kind 1 view change through RecordViewChange is recorded and answers 1.
    ASSERT_EQ(journal.RecordViewChange(View(0), nullptr, 0, 1), 1);
    // Without a category manager End answers E_FAIL and keeps the batch open, so the held changes
    // survive until End succeeds once the manager is set again.
    journal.SetCategoryMgr(nullptr);
    EXPECT_EQ(journal.End(), E_FAIL);
    EXPECT_TRUE(journal.IsStarted());
    journal.SetCategoryMgr(&categories_);
    EXPECT_EQ(journal.End(), S_OK);
}

TEST(CategoryMgr, LifeEventsIdSeedsAndNoRootAfterShutDown) {
    JournalOwner owner;
    EventQueue events;
    CCategoryMgr categories(&owner, events);
    com_ptr<Recorder> recorder(new Recorder);
    ASSERT_EQ(categories.AttachEvent(static_cast<ICategoryMgrEvent*>(recorder.get())), S_OK);
    com_ptr<FakeCategory> stranger(new FakeCategory);
    // The manager answers kNoSinkListConcerned for an object it keeps no sink list for.
    EXPECT_EQ(categories.AttachEvent(stranger.get()), kNoSinkListConcerned);
    ASSERT_EQ(categories.Initialize(), S_OK);
    ASSERT_EQ(categories.Uninitialize(), S_OK);
    // Initialize fires one event; Uninitialize fires two, Uninitializing before Uninitialized.
    EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"MgrInitialized", "MgrUninitializing",
                                                          "MgrUninitialized"}));
    EXPECT_EQ(categories.DetachEvent(static_cast<ICategoryMgrEvent*>(recorder.get())), S_OK);
    // The manager's AddRef answers 0.
    EXPECT_EQ(categories.AddRef(), 0u);
    ICategory* root = nullptr;
    // After shut-down there is no root category.
    EXPECT_EQ(categories.GetRootCategory(&root), E_FAIL);

    // Seeding moves the next id to one past the seed: 6 gives 7. A lower seed such as 2 never
    // moves it back, and kNoId leaves 0. A view seed of 0 gives 1.
    categories.SeedNextCategoryId(CCategoryMgr::kNoId);
    EXPECT_EQ(categories.NextCategoryId(), 0u);
    categories.SeedNextCategoryId(6);
    EXPECT_EQ(categories.NextCategoryId(), 7u);
    categories.SeedNextCategoryId(2);
    EXPECT_EQ(categories.NextCategoryId(), 7u);
    categories.SeedNextViewId(0);
    EXPECT_EQ(categories.NextViewId(), 1u);
}

TEST_F(TessaryTest, StorageTransactionFramesWritesInQueueOrder) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    com_ptr<IStorageTransaction> transaction;
    ASSERT_EQ(manager_->CreateStorageTransaction(transaction.put()), S_OK);
    IStorageTransaction* filled = transaction.get();
    // An out parameter that already holds a pointer is refused.
    EXPECT_EQ(manager_->CreateStorageTransaction(&filled), E_INVALIDARG);
    // A transaction that has not begun refuses both Commit and Rollback.
    EXPECT_EQ(transaction->Commit(), E_FAIL);
    EXPECT_EQ(transaction->Rollback(), E_FAIL);
    EXPECT_EQ(transaction->IsBegun(), S_FALSE);

    // A rolled-back import leaves no row; a committed one stays.
    ASSERT_EQ(transaction->Begin(), S_OK);
    // A second Begin on a begun transaction answers E_FAIL.
    EXPECT_EQ(transaction->Begin(), E_FAIL);
    EXPECT_EQ(transaction->IsBegun(), S_OK);
    ASSERT_EQ(manager_->ImportDownloadedTask(L"http://h/1", L"", L"C:\\d", L"1", L"", -1, 1), S_OK);
    ASSERT_EQ(transaction->Rollback(), S_OK);
    ASSERT_EQ(transaction->Begin(), S_OK);
    ASSERT_EQ(manager_->ImportDownloadedTask(L"http://h/2", L"", L"C:\\d", L"2", L"", -1, 1), S_OK);
    // Releasing a begun transaction commits it.
    transaction.reset();
    // Writes go through a queue, so Drain runs before the file is read.
    Drain();
    testing::BoundFile file(HostFile());
    EXPECT_EQ(file.Rows(L"SELECT Url FROM TaskBase"), (Rows{{L"http://h/2"}}));
}

// Shut-down commits what a transaction still begun wrote, as releasing it would, and ends the
// transaction: it is not begun in the next session, and nothing it answers there touches the
// next session's writes.
TEST_F(TessaryTest, ShutDownCommitsATransactionStillBegunAndEndsIt) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    com_ptr<IStorageTransaction> outer;
    com_ptr<IStorageTransaction> inner;
    ASSERT_EQ(manager_->CreateStorageTransaction(outer.put()), S_OK);
    // Two transactions of one session are begun at the same time, and each is followed by its own
    // import.
    ASSERT_EQ(manager_->CreateStorageTransaction(inner.put()), S_OK);
    ASSERT_EQ(outer->Begin(), S_OK);
    ASSERT_EQ(manager_->ImportDownloadedTask(L"http://h/1", L"", L"C:\\d", L"1", L"", -1, 1), S_OK);
    ASSERT_EQ(inner->Begin(), S_OK);
    ASSERT_EQ(manager_->ImportDownloadedTask(L"http://h/2", L"", L"C:\\d", L"2", L"", -1, 1), S_OK);
    // Shutting down while both are still begun must leave both imports in the file read after the
    // restart.
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);

    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    {
        testing::BoundFile file(HostFile());
        EXPECT_EQ(file.Rows(L"SELECT Url FROM TaskBase ORDER BY Url"),
                  (Rows{{L"http://h/1"}, {L"http://h/2"}}));
    }
    EXPECT_EQ(outer->IsBegun(), S_FALSE);
    EXPECT_EQ(inner->IsBegun(), S_FALSE);
    // Transactions ended by shut-down refuse Rollback and Commit in the new session.
    EXPECT_EQ(outer->Rollback(), E_FAIL);
    EXPECT_EQ(inner->Commit(), E_FAIL);
    ASSERT_EQ(manager_->ImportDownloadedTask(L"http://h/3", L"", L"C:\\d", L"3", L"", -1, 1), S_OK);
    // A transaction of an ended session does not begin again in the next one; released
    // there, the ended transactions commit nothing of it.
    EXPECT_EQ(inner->Begin(), E_FAIL);
    outer.reset();
    inner.reset();
    Drain();
    testing::BoundFile file(HostFile());
    EXPECT_EQ(file.Rows(L"SELECT Url FROM TaskBase ORDER BY Url"),
              (Rows{{L"http://h/1"}, {L"http://h/2"}, {L"http://h/3"}}));
}

TEST(TransactionCommands, AnswerTheirIdsAndRefuseHandleZero) {
    std::unique_ptr<TransactionCommand> command;
    // Handle 0 is refused and no command is created.
    EXPECT_EQ(TransactionCommand::Create(TransactionStep::kBegin, 0, command), E_INVALIDARG);
    EXPECT_EQ(command, nullptr);
    // A command built directly starts with handle 1, and SetHandle(0) is refused without changing
    // it.
    TransactionCommand fresh(TransactionStep::kCommit);
    EXPECT_EQ(fresh.Handle(), 1u);
    EXPECT_EQ(fresh.SetHandle(0), E_INVALIDARG);
    EXPECT_EQ(fresh.Handle(), 1u);
    const std::vector<std::pair<TransactionStep, GUID>> cases = {
        {TransactionStep::kBegin, TransactionCommand::kBeginClassId},
        {TransactionStep::kCommit, TransactionCommand::kCommitClassId},
        {TransactionStep::kRollback, TransactionCommand::kRollbackClassId},
    };
    // Each step's command reports its own class id, the task database queue and the serial command
    // interface, but not the engine queue.
    for (const auto& [step, id] : cases) {
        ASSERT_EQ(TransactionCommand::Create(step, 3, command), S_OK);
        EXPECT_TRUE(command->IsKindOf(id));
        EXPECT_TRUE(command->IsKindOf(kTaskDbQueueId));
        EXPECT_TRUE(command->IsKindOf(storage::IID_ISerialCommand));
        EXPECT_FALSE(command->IsKindOf(kEngineQueueId));
    }
}

}  // namespace
}  // namespace download

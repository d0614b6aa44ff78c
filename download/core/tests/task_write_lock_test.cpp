// A write to the task file while a lock is held elsewhere (another connection, a manager of
// another process) or while the process ends: it waits within the busy wait, is told past it
// and kept until the lock goes; a rollback takes back only the transaction's own writes; the
// writes accepted before an exit or a shut-down reach the file; one manager at a time holds a
// task file.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download/core/taskdb/command_hub.h"
#include "download/core/taskdb/task_database.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tests/support/lock_holder.h"
#include "download/core/tests/support/task_write_failure_fixture.h"
#include "platform/com_ptr.h"
#include "platform/testing/child_test.h"
#include "platform/utf.h"
#include "storage/message_window.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using testing::kWait;
using testing::TaskWriteFailureTest;

using testing::HeldLock;
using testing::LockHolder;

// A lock held elsewhere: a storage transaction that reads before it writes waits for a lock
// held for a moment like every other statement, and a lock held past the busy wait is told
// and its write kept until the lock goes.
TEST_F(TaskWriteFailureTest, ALockHeldElsewhereIsWaitedForThenTold) {
    Start();
    EXPECT_EQ(Create(L"http://h/a")->Commit(), S_OK);
    Drain();
    {
        // The transaction reads (the task load runs inside it) and then writes.
        com_ptr<IStorageTransaction> transaction;
        ASSERT_EQ(manager_->CreateStorageTransaction(transaction.put()), S_OK);
        LockHolder holder(HostFile(), std::chrono::milliseconds(1500));
        ASSERT_EQ(transaction->Begin(), S_OK);
        LoadTasks();
        EXPECT_EQ(manager_->ImportDownloadedTask(L"http://h/read-then-write", L"", L"C:\\d",
                                                 L"i.bin", L"", -1, 1),
                  S_OK);
        ASSERT_EQ(transaction->Commit(), S_OK);
        Drain();
        EXPECT_EQ(Create(L"http://h/after-moment")->Commit(), S_OK);
    }
    {
        LockHolder holder(HostFile(), std::chrono::milliseconds(0));
        EXPECT_EQ(Find(L"http://h/a")->SetDescription(L"new"), S_OK);
        // The update waits out the busy wait first.
        Drain();
        com_ptr<IP2spTask> probe = Create(L"http://h/probe");
        EXPECT_EQ(probe->Commit(), storage::kStorageLocked);
        holder.Release();
        EXPECT_TRUE(PumpUntil([&] { return probe->Commit() == S_OK; }, kWait));
    }
    Drain();
    EXPECT_EQ(Stop(), S_OK);

    Start();
    LoadTasks();
    EXPECT_TRUE(Has(L"http://h/read-then-write"));
    EXPECT_TRUE(Has(L"http://h/after-moment"));
    EXPECT_EQ(Description(L"http://h/a"), L"new");
    EXPECT_TRUE(Has(L"http://h/probe"));
    EXPECT_EQ(Stop(), S_OK);
}

// A write kept back by a lock held elsewhere, submitted before a storage transaction, is not
// the transaction's: a rollback leaves it to be written, whether it ran inside the
// transaction (retried there) or was still kept; the transaction's own write (an import, as
// nothing live stands behind it) is taken back. An import is never kept: while writes wait
// behind the lock it is told so and never stored.
TEST_F(TaskWriteFailureTest, ARollbackTakesBackOnlyTheTransactionsOwnWrites) {
    struct Case {
        const char* name;
        bool releaseInside;  // the lock goes while the transaction is open
    };
    for (const Case& c : {Case{"retried inside the transaction", true},
                          Case{"still kept at the rollback", false}}) {
        SCOPED_TRACE(c.name);
        Fresh();
        Start();
        EXPECT_EQ(Create(L"http://h/a")->Commit(), S_OK);
        Drain();
        {
            LockHolder holder(HostFile(), std::chrono::milliseconds(0), HeldLock::kRead);
            EXPECT_EQ(Find(L"http://h/a")->SetDescription(L"before"), S_OK);
            Drain();
            com_ptr<IStorageTransaction> transaction;
            ASSERT_EQ(manager_->CreateStorageTransaction(transaction.put()), S_OK);
            ASSERT_EQ(transaction->Begin(), S_OK);
            EXPECT_EQ(manager_->ImportDownloadedTask(L"http://h/kept", L"", L"C:\\d", L"k.bin", L"",
                                                     -1, 1),
                      storage::kStorageLocked);
            if (c.releaseInside) {
                holder.Release();
                // The periodic retry runs the kept writes inside the open transaction.
                TaskDatabase& database = static_cast<CTessary*>(manager_.get())->Database();
                EXPECT_TRUE(PumpUntil([&] { return database.KeptWriteCount() == 0; }, kWait));
                EXPECT_EQ(manager_->ImportDownloadedTask(L"http://h/inside", L"", L"C:\\d",
                                                         L"i.bin", L"", -1, 1),
                          S_OK);
            }
            ASSERT_EQ(transaction->Rollback(), S_OK);
            Drain();
        }
        com_ptr<IP2spTask> probe = Create(L"http://h/probe");
        EXPECT_TRUE(PumpUntil([&] { return probe->Commit() == S_OK; }, kWait));
        Drain();
        EXPECT_EQ(Stop(), S_OK);

        Start();
        LoadTasks();
        EXPECT_EQ(Description(L"http://h/a"), L"before");
        EXPECT_FALSE(Has(L"http://h/kept"));
        EXPECT_FALSE(Has(L"http://h/inside"));
        EXPECT_TRUE(Has(L"http://h/probe"));
        EXPECT_EQ(Stop(), S_OK);
    }
}

// Once a kept write failed on a lock held elsewhere, later writes wait behind it without
// waiting out the lock each; shut-down with many of them queued reports them lost. (How long
// that takes is a matter for benchmarks, not for this test.)
TEST_F(TaskWriteFailureTest, WritesBehindALockedWriteDoNotEachWaitForTheLock) {
    constexpr int kTasks = 12;
    Start();
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(Create(L"http://h/t" + std::to_wstring(i))->Commit(), S_OK);
    }
    Drain();
    LockHolder holder(HostFile(), std::chrono::milliseconds(0));
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(Find(L"http://h/t" + std::to_wstring(i))->SetDescription(L"new"), S_OK);
    }
    EXPECT_EQ(Stop(), storage::kStorageLocked);
}

// A value the parent test passed to its child test (see ChildTest).
std::string Passed(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// What the fixture sets up process-wide, set up again in a child test's process: the program
// folder's SQLite library and the fault seam that only watches.
void SetUpChildProcess() {
    testing::UseProgramFolderSqlite();
    storage::SetStorageFault(testing::kNoFault);
}

// The child of the exit test ends here, after the manager's exit hook (registered later, so
// run earlier) and before a sanitizer build's leak check, which would report what exit()
// leaves behind.
std::atomic<bool> g_exitingChild{false};
void EndExitingChild() {
    if (g_exitingChild) {
        _exit(0);
    }
}
const int kEndExitingChildRegistered = std::atexit(&EndExitingChild);
// The tasks the exiting process commits.
constexpr int kExitTasks = 20;

// The exiting process of the exit test, run afresh by it: a manager on the storage folder
// commits tasks while a lock held past the exit keeps their writes waiting, then the process
// ends through exit(). Its exit code tells the parent how far it came.
TEST(TaskWriteLockChild, DISABLED_ExitingManager) {
    SetUpChildProcess();
    com_ptr<ITessary> manager;
    if (testing::CreateTessary(manager) != S_OK || manager->Initialize(L"C:\\data", 0) != S_OK) {
        _exit(3);
    }
    if (Passed("VELMORA_TEST_BATCH") == "1" && manager->StartBatchOperationJournal() != S_OK) {
        _exit(5);
    }
    // Held past the moment the process exits; the writes wait for it.
    auto* holder = new LockHolder(Passed("VELMORA_TEST_FILE"), std::chrono::milliseconds(1000));
    (void)holder;
    for (int i = 0; i < kExitTasks; ++i) {
        com_ptr<IP2spTask> task;
        const std::wstring url = L"http://h/exit" + std::to_wstring(i);
        if (manager->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", L"f.bin", L"", nullptr,
                                    FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()) != S_OK ||
            task->Commit() != S_OK) {
            _exit(4);
        }
    }
    g_exitingChild = true;
    std::exit(0);
}

// A process that ends through exit() (as Lua's os.exit ends it) while the manager's writes
// still wait for a lock held elsewhere, with or without a batch journal open: they reach the
// file before the process is gone. The process is a fresh one (exec'd, not a bare fork of this
// one, whose threads may hold locks a forked copy would inherit held).
TEST_F(TaskWriteFailureTest, WritesAcceptedBeforeExitReachTheFile) {
    struct Case {
        const char* name;
        bool batch;  // a batch journal is open at the exit
    };
    const Case cases[] = {{"plain", false}, {"batch open", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Start();
        ASSERT_EQ(Stop(), S_OK);
        platform::testing::ChildTest child(
            "TaskWriteLockChild.DISABLED_ExitingManager",
            {"VELMORA_TEST_FILE=" + HostFile(),
             std::string("VELMORA_TEST_BATCH=") + (c.batch ? "1" : "0")});
        ASSERT_TRUE(child.Started());
        // A deadline, not a measure: a child that never ends fails the case instead of the run.
        ASSERT_EQ(child.Wait(std::chrono::seconds(120)), 0)
            << "the exiting process failed, or did not end within 120 s (-1)";
        ASSERT_EQ(kEndExitingChildRegistered, 0);
        Start();
        LoadTasks();
        for (int i = 0; i < kExitTasks; ++i) {
            EXPECT_TRUE(Has(L"http://h/exit" + std::to_wstring(i))) << i;
        }
        EXPECT_EQ(Stop(), S_OK);
    }
}

// The owner of a bare hub: a message window whose messages go to the hub, and the database.
class HubOwner final : public storage::ISoftwareMgrAccess, public storage::MessageMap {
  public:
    HubOwner(TaskDatabase& database, DWORD stopWaitMs) : database_(database) {
        window.Create();
        hub = std::make_unique<CommandHub>(this, stopWaitMs);
    }
    ~HubOwner() {
        hub.reset();
        window.DestroyIfCreated();
    }
    storage::MessageWindow* GetMessageWindow() override { return &window; }
    storage::Database* GetCatalogueDatabase() override { return &database_; }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override {
        return hub != nullptr &&
               hub->ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
    }

    storage::MessageWindow window{this};
    std::unique_ptr<CommandHub> hub;

  private:
    TaskDatabase& database_;
};

// A batch on a slow disk: each run takes a while.
class SlowBatch final : public TaskDbBatch {
  public:
    SlowBatch(std::vector<HRESULT>& completions, std::size_t slot)
        : completions_(completions), slot_(slot) {}
    BOOL Execute() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return TaskDbBatch::Execute();
    }

  protected:
    void OnComplete(HRESULT hr) override { completions_[slot_] = hr; }

  private:
    std::vector<HRESULT>& completions_;
    std::size_t slot_;
};

// Shut-down with many writes still queued behind a slow disk: every write runs, however long
// past the stop wait that takes; reads still waiting then are dropped.
TEST_F(TaskWriteFailureTest, ShutDownRunsEveryQueuedWrite) {
    constexpr std::size_t kWrites = 60;
    TaskDatabase database;
    ASSERT_EQ(Open(database), S_OK);
    ASSERT_EQ(
        database.ExecuteCommand(testing::MakeCommand(0, testing::TaskRow(1, L"n", L"u")).get()), 1);
    std::vector<HRESULT> writes(kWrites, E_PENDING);
    std::vector<HRESULT> reads(kWrites, E_PENDING);
    {
        HubOwner owner(database, 100);
        ASSERT_TRUE(owner.hub->Start());
        for (std::size_t i = 0; i < kWrites; ++i) {
            auto write = std::make_unique<SlowBatch>(writes, i);
            ASSERT_EQ(AddTaskTextUpdate(*write, 18, 1, (L"d" + std::to_wstring(i)).c_str()), S_OK);
            ASSERT_EQ(owner.hub->Submit(std::move(write)), S_OK);
            auto read = std::make_unique<SlowBatch>(reads, i);
            read->AddRecordSet(new storage::RecordSet(39));
            ASSERT_EQ(owner.hub->Submit(std::move(read)), S_OK);
        }
        owner.hub->SignalStop();
        owner.hub->Stop();
    }
    for (std::size_t i = 0; i < kWrites; ++i) {
        EXPECT_EQ(writes[i], S_OK) << i;
    }
    EXPECT_EQ(testing::BoundFile(HostFile()).Scalar(L"SELECT Description FROM TaskBase"),
              L"d" + std::to_wstring(kWrites - 1));
    EXPECT_NE(std::count(reads.begin(), reads.end(), E_ABORT), 0);
}

// The child process of the two-process test ends here (see EndExitingChild).
[[noreturn]] void EndChild(int code) {
    _exit(code);
}

// The other process of the two-process test, run afresh by OtherProcess: it starts a manager on
// the storage folder, commits a task, tells the parent once the insert reached the file, and
// then lets go after the hold (Uninitialize), or never (it is killed).
TEST(TaskWriteLockChild, DISABLED_OtherManager) {
    SetUpChildProcess();
    const std::wstring url = platform::Utf8ToWide(Passed("VELMORA_TEST_URL"));
    const std::chrono::milliseconds hold(std::atol(Passed("VELMORA_TEST_HOLD_MS").c_str()));
    com_ptr<ITessary> manager;
    if (testing::CreateTessary(manager) != S_OK || manager->Initialize(L"C:\\data", 0) != S_OK) {
        EndChild(3);
    }
    com_ptr<IP2spTask> task;
    if (manager->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", L"f.bin", L"", nullptr, FALSE, 0,
                                FALSE, nullptr, nullptr, 0, 0, task.put()) != S_OK ||
        task->Commit() != S_OK) {
        EndChild(4);
    }
    task.reset();
    // Ready once the insert has reached the file.
    const std::wstring count = L"SELECT COUNT(*) FROM " +
                               platform::Utf8ToWide(Passed("VELMORA_TEST_TABLE")) +
                               L" WHERE Url LIKE '" + url + L"%'";
    const auto until = std::chrono::steady_clock::now() + kWait;
    testing::BoundFile reader(Passed("VELMORA_TEST_FILE"));
    reader.Exec("PRAGMA busy_timeout = 10000");
    while (reader.Scalar(count) != L"1") {
        if (std::chrono::steady_clock::now() > until) {
            EndChild(7);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!platform::testing::TellParent()) {
        EndChild(5);
    }
    if (hold.count() == 0) {
        for (;;) {
            pause();
        }
    }
    std::this_thread::sleep_for(hold);
    EndChild(manager->Uninitialize(0) == S_OK ? 0 : 6);
}

// A manager in another process holds the task file.
class OtherProcess {
  public:
    // The child (DISABLED_OtherManager) commits a task of `url` and tells, then lets go after
    // `hold`, or never (0: it is killed). `table`: the task table's stored name; `runtime`: the
    // child's own runtime folder (where its named objects live) when not empty.
    OtherProcess(const std::string& file, const std::string& table, const std::wstring& url,
                 std::chrono::milliseconds hold, const std::string& runtime = std::string())
        : child_("TaskWriteLockChild.DISABLED_OtherManager",
                 Arguments(file, table, url, hold, runtime)) {
        // A child that never tells is ended, so the test fails rather than waits for ever.
        ready_ = child_.WaitTold(3 * kWait);
        if (!ready_) {
            child_.Kill();
        }
    }
    bool Ready() const { return child_.Started() && ready_; }
    int Kill() { return child_.Kill(); }
    int Wait() { return child_.Wait(kWait); }

  private:
    static std::vector<std::string> Arguments(const std::string& file, const std::string& table,
                                              const std::wstring& url,
                                              std::chrono::milliseconds hold,
                                              const std::string& runtime) {
        std::vector<std::string> arguments = {
            "VELMORA_TEST_FILE=" + file, "VELMORA_TEST_TABLE=" + table,
            "VELMORA_TEST_URL=" + platform::WideToUtf8(url),
            "VELMORA_TEST_HOLD_MS=" + std::to_string(hold.count())};
        if (!runtime.empty()) {
            arguments.push_back("XDG_RUNTIME_DIR=" + runtime);
        }
        return arguments;
    }

    platform::testing::ChildTest child_;
    bool ready_ = false;
};

// One manager at a time writes a task file (each hands out task ids from the largest it read
// at its start): a manager of another process that holds it is waited for within the busy
// wait, then told, whatever runtime folder (where named objects live) each process has; one
// that ends (or is killed) lets go; a second manager of the same process is told at once.
// Whoever gets the file, no task is lost.
TEST_F(TaskWriteFailureTest, OneManagerAtATimeHoldsATaskFile) {
    Start();
    ASSERT_EQ(Stop(), S_OK);
    const std::string table = "TaskBase";
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;  // 0: until killed
        bool kill;
        HRESULT told;
        bool ownRuntime;  // the other process has a runtime folder of its own
    };
    const Case cases[] = {
        {"held past the busy wait", std::chrono::milliseconds(0), false, kTaskDbInUse, false},
        {"let go within the busy wait", std::chrono::milliseconds(1000), false, S_OK, false},
        {"holder killed", std::chrono::milliseconds(0), true, S_OK, false},
        {"held, another runtime folder", std::chrono::milliseconds(0), false, kTaskDbInUse, true},
        {"killed, another runtime folder", std::chrono::milliseconds(0), true, S_OK, true},
    };
    const std::string runtime =
        std::filesystem::path(HostFile()).parent_path().string() + "/other-runtime";
    std::filesystem::create_directories(runtime);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring theirs = L"http://h/theirs" + std::to_wstring(n);
        const std::wstring ours = L"http://h/ours" + std::to_wstring(n++);
        OtherProcess other(HostFile(), table, theirs, c.hold,
                           c.ownRuntime ? runtime : std::string());
        ASSERT_TRUE(other.Ready()) << other.Wait();
        if (c.kill) {
            other.Kill();
        }
        ASSERT_EQ(manager_->Initialize(kFolder, 0), c.told);
        if (c.told == S_OK) {
            ASSERT_EQ(manager_->GetCategoryMgr(categories_.put()), S_OK);
            EXPECT_EQ(Create(ours)->Commit(), S_OK);
            Drain();
            EXPECT_EQ(Stop(), S_OK);
        } else {
            manager_->Uninitialize(0);
        }
        if (!c.kill) {
            other.Kill();
        }
        Start();
        LoadTasks();
        EXPECT_TRUE(Has(theirs));
        EXPECT_EQ(Has(ours), c.told == S_OK);
        // The same process: a second manager is told at once.
        com_ptr<ITessary> second;
        ASSERT_EQ(testing::CreateTessary(second), S_OK);
        EXPECT_EQ(second->Initialize(kFolder, 0), kTaskDbInUse);
        second->Uninitialize(0);
        EXPECT_EQ(Stop(), S_OK);
    }
}

}  // namespace
}  // namespace download

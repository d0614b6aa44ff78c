// A write to the task file that fails on the task-database worker (a full disk, an I/O error,
// a journal that cannot be made, a file that cannot be written, a lock held elsewhere past the
// busy wait) is never dropped unseen: the manager's later answers tell it, the write is kept
// and reaches the file once the cause is gone, and what is still kept at shut-down is reported
// lost by Uninitialize. Faults come from the storage layer's fault seam, set while the
// program runs, and from a second connection that holds the file's lock.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download/core/taskdb/command_hub.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/core/taskdb/task_database.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/lock_holder.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "storage/database.h"
#include "storage/fault_vfs.h"
#include "storage/message_window.h"
#include "storage/sqlite_text.h"
#include "support/task_db_fixture.h"
#include "support/tessary_support.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;

constexpr auto kWait = std::chrono::milliseconds(20000);
constexpr char kNoFault[] = "watch:TaskDb.dat";

// Every kind of fault the seam plays on the task file, with what the caller is told.
struct Fault {
    const char* name;
    const char* plan;
    HRESULT told;
};
const Fault kFaults[] = {
    {"a full disk", "full:TaskDb.dat", storage::kStorageDiskFull},
    {"an I/O error", "ioerr:TaskDb.dat", storage::kStorageWriteFault},
    {"a journal that cannot be made", "nojournal:TaskDb.dat", storage::kStorageCannotOpen},
};

class TaskWriteFailureTest : public testing::TaskDbTest {
  public:
    using TaskDbTest::HostFile;
    TaskWriteFailureTest() {
        EXPECT_TRUE(storage::SetStorageFault(kNoFault));
        EXPECT_EQ(testing::CreateTessary(manager_), S_OK);
    }
    ~TaskWriteFailureTest() override {
        storage::SetStorageFault(kNoFault);
        manager_->Uninitialize(0);
    }

    // A new manager over an empty storage folder.
    void Fresh() {
        const std::string file = HostFile();
        const std::string folder = file.substr(0, file.rfind('/'));
        manager_->Uninitialize(0);
        manager_.reset();
        ASSERT_EQ(testing::CreateTessary(manager_), S_OK);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    // Starts the manager on the storage folder with its category tree loaded.
    void Start(HRESULT expected = S_OK) {
        ASSERT_EQ(manager_->Initialize(kFolder, 0), expected);
        ASSERT_EQ(manager_->GetCategoryMgr(categories_.put()), S_OK);
        ASSERT_EQ(testing::DrainCategories(categories_.get(), kWait), S_OK);
        ASSERT_EQ(categories_->GetRootCategory(root_.put()), S_OK);
    }
    HRESULT Stop() {
        root_.reset();
        categories_.reset();
        return manager_->Uninitialize(0);
    }
    // Pumps until every command submitted so far has been processed.
    void Drain() { ASSERT_EQ(testing::DrainCategories(categories_.get(), kWait), S_OK); }

    com_ptr<IP2spTask> Create(const std::wstring& url) {
        com_ptr<IP2spTask> task;
        EXPECT_EQ(
            manager_->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", L"f.bin", L"old", nullptr,
                                     FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        return task;
    }
    com_ptr<IP2spTask> Find(const std::wstring& url) {
        com_ptr<IP2spTask> found;
        manager_->FindTask(0, url.c_str(), nullptr, 0, found.put());
        return found;
    }
    bool Has(const std::wstring& url) { return Find(url).get() != nullptr; }
    // Loads the stored tasks.
    void LoadTasks() {
        bool done = false;
        struct Sink final : platform::com_object<ILoadTaskEvent> {
            explicit Sink(bool& flag) : done(flag) {}
            STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask*) override { return S_OK; }
            STDMETHODIMP Complete(ITessary*, HRESULT, ULONG) override {
                done = true;
                return S_OK;
            }
            bool& done;
        };
        com_ptr<Sink> sink(new Sink(done));
        ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 0), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return done; }, kWait));
    }
    std::wstring Description(const std::wstring& url) {
        com_ptr<IP2spTask> task = Find(url);
        BSTR text = nullptr;
        if (!task || FAILED(task->GetDescription(&text))) {
            return L"<none>";
        }
        std::wstring value = text != nullptr ? text : L"";
        SysFreeString(text);
        return value;
    }
    com_ptr<ICategory> FirstChild() {
        com_ptr<ICategory> child;
        root_->GetChild(0, child.put());
        return child;
    }

    com_ptr<ITessary> manager_;
    com_ptr<ICategoryMgr> categories_;
    com_ptr<ICategory> root_;
};

// One write road of the manager: what it does, set up before the fault, and whether its work
// is in the file after a restart.
struct Road {
    const char* name;
    std::function<void(TaskWriteFailureTest&)> before;
    std::function<void(TaskWriteFailureTest&)> act;
    std::function<bool(TaskWriteFailureTest&)> written;
};

std::wstring PasswordOf(ICategory* category) {
    BSTR text = nullptr;
    if (category == nullptr || FAILED(category->GetPassword(&text))) {
        return L"<none>";
    }
    std::wstring value = text != nullptr ? text : L"";
    SysFreeString(text);
    return value;
}

bool HasView(ICategory* category, ULONG type) {
    com_ptr<ICategoryView> view;
    return category != nullptr && category->GetView(type, view.put()) == S_OK && view;
}

const std::vector<Road>& Roads() {
    using T = TaskWriteFailureTest;
    static const std::vector<Road> roads = {
        {"task insert", [](T&) {},
         [](T& t) { EXPECT_EQ(t.Create(L"http://h/new")->Commit(), S_OK); },
         [](T& t) { return t.Has(L"http://h/new"); }},
        {"task update", [](T& t) { EXPECT_EQ(t.Create(L"http://h/a")->Commit(), S_OK); },
         [](T& t) { EXPECT_EQ(t.Find(L"http://h/a")->SetDescription(L"new"), S_OK); },
         [](T& t) { return t.Description(L"http://h/a") == L"new"; }},
        {"task delete", [](T& t) { EXPECT_EQ(t.Create(L"http://h/a")->Commit(), S_OK); },
         [](T& t) {
             com_ptr<IP2spTask> task = t.Find(L"http://h/a");
             EXPECT_EQ(t.manager_->DestroyTask(task.get(), 0), S_OK);
         },
         [](T& t) { return !t.Has(L"http://h/a"); }},
        {"category and its name", [](T&) {},
         [](T& t) {
             com_ptr<ICategory> child;
             ASSERT_EQ(t.root_->CreateChild(0, child.put()), S_OK);
             EXPECT_EQ(child->SetName(L"music"), S_OK);
         },
         [](T& t) {
             com_ptr<ICategory> child = t.FirstChild();
             return child && testing::NameOf(child.get()) == L"music";
         }},
        {"category secret",
         [](T& t) {
             com_ptr<ICategory> child;
             ASSERT_EQ(t.root_->CreateChild(0, child.put()), S_OK);
         },
         [](T& t) { EXPECT_EQ(t.FirstChild()->SetPassword(L"s3cret"), S_OK); },
         [](T& t) { return PasswordOf(t.FirstChild().get()) == L"s3cret"; }},
        {"view",
         [](T& t) {
             com_ptr<ICategory> child;
             ASSERT_EQ(t.root_->CreateChild(0, child.put()), S_OK);
         },
         [](T& t) {
             com_ptr<ICategoryView> view;
             EXPECT_EQ(t.FirstChild()->CreateView(0, view.put()), S_OK);
         },
         [](T& t) { return HasView(t.FirstChild().get(), 0); }},
        {"batch journal", [](T&) {},
         [](T& t) {
             ASSERT_EQ(t.manager_->StartBatchOperationJournal(), S_OK);
             EXPECT_EQ(t.Create(L"http://h/batch")->Commit(), S_OK);
             t.manager_->EndBatchOperationJournal();
         },
         [](T& t) { return t.Has(L"http://h/batch"); }},
        {"storage transaction", [](T&) {},
         [](T& t) {
             com_ptr<IStorageTransaction> transaction;
             ASSERT_EQ(t.manager_->CreateStorageTransaction(transaction.put()), S_OK);
             ASSERT_EQ(transaction->Begin(), S_OK);
             EXPECT_EQ(t.manager_->ImportDownloadedTask(L"http://h/imported", L"", L"C:\\d",
                                                        L"i.bin", L"", 0, 1),
                       S_OK);
             EXPECT_EQ(transaction->Commit(), S_OK);
         },
         [](T& t) { return t.Has(L"http://h/imported"); }},
    };
    return roads;
}

// Each road under each fault: the caller is told (a later Commit answers the failure), and
// once the fault is gone the write reaches the file and survives a restart.
TEST_F(TaskWriteFailureTest, AFailedWriteIsToldAndWrittenOnceTheCauseIsGone) {
    for (const Fault& fault : kFaults) {
        for (const Road& road : Roads()) {
            SCOPED_TRACE(std::string(fault.name) + " / " + road.name);
            Fresh();
            Start();
            road.before(*this);
            Drain();

            ASSERT_TRUE(storage::SetStorageFault(fault.plan));
            road.act(*this);
            Drain();
            com_ptr<IP2spTask> probe = Create(L"http://h/probe");
            EXPECT_EQ(probe->Commit(), fault.told);

            ASSERT_TRUE(storage::SetStorageFault(kNoFault));
            EXPECT_TRUE(PumpUntil([&] { return probe->Commit() == S_OK; }, kWait));
            Drain();
            EXPECT_EQ(Stop(), S_OK);

            Start();
            LoadTasks();
            EXPECT_TRUE(road.written(*this));
            EXPECT_TRUE(Has(L"http://h/probe"));
            EXPECT_EQ(Stop(), S_OK);
        }
    }
}

// A write still kept back at shut-down is reported lost by Uninitialize, with the reason. On a
// file that could not be written from the start the setter itself answers the failure (as
// Commit does), and Uninitialize tells it again.
TEST_F(TaskWriteFailureTest, AWriteStillFailingAtShutDownIsReportedLost) {
    struct Case {
        const char* name;
        const char* plan;  // null: the file is read-only
        HRESULT told;
    };
    std::vector<Case> cases;
    for (const Fault& fault : kFaults) {
        cases.push_back({fault.name, fault.plan, fault.told});
    }
    cases.push_back({"a read-only file", nullptr, E_ACCESSDENIED});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Start();
        EXPECT_EQ(Create(L"http://h/a")->Commit(), S_OK);
        Drain();
        if (c.plan == nullptr) {
            ASSERT_EQ(Stop(), S_OK);
            const std::wstring path = std::wstring(kFolder) + L"\\TaskDb.dat";
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
            Start(kTaskDbReadOnly);
            LoadTasks();
        } else {
            ASSERT_TRUE(storage::SetStorageFault(c.plan));
        }
        EXPECT_EQ(Find(L"http://h/a")->SetDescription(L"new"),
                  c.plan == nullptr ? E_ACCESSDENIED : S_OK);
        Drain();
        EXPECT_EQ(Stop(), c.told);

        ASSERT_TRUE(storage::SetStorageFault(kNoFault));
        std::filesystem::permissions(HostFile(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
        Start();
        LoadTasks();
        EXPECT_EQ(Description(L"http://h/a"), L"old");
        EXPECT_EQ(Stop(), S_OK);
    }
}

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
                                                 L"i.bin", L"", 0, 1),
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
// transaction (retried there) or was still kept; the transaction's own write is taken back,
// also while it is still kept.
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
        EXPECT_EQ(Create(L"http://h/b")->Commit(), S_OK);
        Drain();
        {
            LockHolder holder(HostFile(), std::chrono::milliseconds(0), HeldLock::kRead);
            EXPECT_EQ(Find(L"http://h/a")->SetDescription(L"before"), S_OK);
            Drain();
            com_ptr<IStorageTransaction> transaction;
            ASSERT_EQ(manager_->CreateStorageTransaction(transaction.put()), S_OK);
            ASSERT_EQ(transaction->Begin(), S_OK);
            EXPECT_EQ(Find(L"http://h/b")->SetDescription(L"inside"), S_OK);
            Drain();
            if (c.releaseInside) {
                holder.Release();
                // The retry runs the kept writes inside the open transaction.
                com_ptr<IP2spTask> probe = Create(L"http://h/probe-inside");
                EXPECT_TRUE(PumpUntil([&] { return probe->Commit() == S_OK; }, kWait));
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
        EXPECT_EQ(Description(L"http://h/b"), L"old");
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

// The forked child of the exit test ends here, after the manager's exit hook (registered
// later, so run earlier) and before a sanitizer build's leak check, which would report the
// platform's fork handler's allocation and what exit() leaves behind.
std::atomic<bool> g_exitingChild{false};
void EndExitingChild() {
    if (g_exitingChild) {
        _exit(0);
    }
}
const int kEndExitingChildRegistered = std::atexit(&EndExitingChild);

// A process that ends through exit() (as Lua's os.exit ends it) while the manager's writes
// still wait for a lock held elsewhere, with or without a batch journal open: they reach the
// file before the process is gone.
TEST_F(TaskWriteFailureTest, WritesAcceptedBeforeExitReachTheFile) {
    constexpr int kTasks = 20;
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
        const std::string file = HostFile();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            com_ptr<ITessary> manager;
            if (testing::CreateTessary(manager) != S_OK ||
                manager->Initialize(kFolder, 0) != S_OK) {
                _exit(3);
            }
            if (c.batch && manager->StartBatchOperationJournal() != S_OK) {
                _exit(5);
            }
            // Held past the moment the process exits; the writes wait for it.
            auto* holder = new LockHolder(file, std::chrono::milliseconds(1000));
            (void)holder;
            for (int i = 0; i < kTasks; ++i) {
                com_ptr<IP2spTask> task;
                const std::wstring url = L"http://h/exit" + std::to_wstring(i);
                if (manager->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", L"f.bin", L"",
                                            nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0,
                                            task.put()) != S_OK ||
                    task->Commit() != S_OK) {
                    _exit(4);
                }
            }
            g_exitingChild = true;
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(kEndExitingChildRegistered, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        Start();
        LoadTasks();
        for (int i = 0; i < kTasks; ++i) {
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

// A setter of a destroyed task changes nothing and answers as every call that needs the
// task's manager does.
TEST_F(TaskWriteFailureTest, SettersOfADestroyedTaskFail) {
    Start();
    com_ptr<IP2spTask> task = Create(L"http://h/a");
    ASSERT_EQ(task->Commit(), S_OK);
    ASSERT_EQ(manager_->DestroyTask(task.get(), 0), S_OK);
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> setters = {
        {"SetDescription", [&] { return task->SetDescription(L"x"); }},
        {"SetSavePath", [&] { return task->SetSavePath(L"C:\\other"); }},
        {"SetFileName", [&] { return task->SetFileName(L"g.bin", 0, TRUE); }},
        {"SetBackground", [&] { return task->SetBackground(TRUE); }},
        {"SetOpenOnComplete", [&] { return task->SetOpenOnComplete(1); }},
        {"SetUserRead", [&] { return task->SetUserRead(TRUE); }},
        {"SetRetryTime", [&] { return task->SetRetryTime(3); }},
        {"SetFileNameFixed", [&] { return task->SetFileNameFixed(TRUE); }},
        {"SetCookie", [&] { return task->SetCookie(L"c=1"); }},
        {"SetOriginRequestHeader", [&] { return task->SetOriginRequestHeader(L"X: 1"); }},
        {"ChangeUrl", [&] { return task->ChangeUrl(L"http://h/b", L""); }},
        {"RemoveToRecycle", [&] { return task->RemoveToRecycle(); }},
    };
    for (const auto& [name, call] : setters) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), E_FAIL);
    }
    BSTR description = nullptr;
    ASSERT_EQ(task->GetDescription(&description), S_OK);
    EXPECT_EQ(std::wstring(description), L"old");
    SysFreeString(description);
    EXPECT_EQ(Stop(), S_OK);
}

// A setter whose write cannot even be queued (the seal of a secret it stores fails: the
// user's key cannot be read) answers that failure, keeps the value it had, and the file
// keeps the value it had too.
TEST_F(TaskWriteFailureTest, ASetterWhoseWriteCannotBeQueuedFails) {
    struct Setter {
        const char* name;
        std::function<HRESULT(IP2spTask*, ITessary*)> set;
        std::function<std::wstring(IP2spTask*)> get;
        bool keepsValue;  // the task's own value stays as it was
    };
    const auto text = [](IP2spTask* task, HRESULT (IP2spTask::*getter)(BSTR*)) {
        BSTR out = nullptr;
        if (FAILED((task->*getter)(&out))) {
            return std::wstring(L"<none>");
        }
        std::wstring value = out != nullptr ? out : L"";
        SysFreeString(out);
        return value;
    };
    const std::vector<Setter> setters = {
        {"SetOriginRequestHeader",
         [](IP2spTask* task, ITessary*) { return task->SetOriginRequestHeader(L"X-Key: k1"); },
         [&](IP2spTask* task) { return text(task, &IP2spTask::GetOriginRequestHeader); }, true},
        {"ChangeUrl",
         [](IP2spTask* task, ITessary*) { return task->ChangeUrl(L"http://u:p@h/b", L""); },
         [&](IP2spTask* task) { return text(task, &IP2spTask::GetUrl); }, true},
        {"SetProxy",
         [](IP2spTask* task, ITessary* manager) {
             com_ptr<IProxyInfoSetting> proxy;
             EXPECT_EQ(manager->CreateProxyInfoSetting(proxy.put()), S_OK);
             proxy->SetProxyType(1);
             proxy->SetServer(L"proxy.example");
             proxy->SetPassword(L"pw");
             return task->SetProxy(1, proxy.get());
         },
         [](IP2spTask* task) {
             com_ptr<IProxyInfo> proxy;
             return std::wstring(task->GetProxy(1, proxy.put()) == S_OK ? L"set" : L"none");
         },
         true},
        {"category SetPassword",
         [this](IP2spTask*, ITessary*) { return FirstChild()->SetPassword(L"pw"); },
         [this](IP2spTask*) { return PasswordOf(FirstChild().get()); }, true},
    };
    std::string keyFile;
    ASSERT_TRUE(platform::ToHostPath((L"C:\\users\\" + platform::MachineUserName() +
                                      L"\\AppData\\Roaming\\Microsoft\\Protect\\user.key")
                                         .c_str(),
                                     keyFile));
    for (const Setter& setter : setters) {
        SCOPED_TRACE(setter.name);
        Fresh();
        Start();
        ASSERT_EQ(Create(L"http://h/a")->Commit(), S_OK);
        com_ptr<ICategory> child;
        ASSERT_EQ(root_->CreateChild(0, child.put()), S_OK);
        child.reset();
        Drain();
        com_ptr<IP2spTask> task = Find(L"http://h/a");
        const std::wstring before = setter.get(task.get());

        // The user's key cannot be read: nothing can be sealed.
        std::filesystem::remove(keyFile);
        std::filesystem::create_directories(keyFile);
        EXPECT_EQ(setter.set(task.get(), manager_.get()), E_FAIL);
        if (setter.keepsValue) {
            EXPECT_EQ(setter.get(task.get()), before);
        }
        std::filesystem::remove(keyFile);
        Drain();
        task.reset();
        EXPECT_EQ(Stop(), S_OK);

        Start();
        LoadTasks();
        task = Find(L"http://h/a");
        ASSERT_TRUE(task);
        EXPECT_EQ(setter.get(task.get()), before);
        task.reset();
        EXPECT_EQ(Stop(), S_OK);
    }
}

// The physical name of a task-database table (kept under a versioned name).
std::string StoredTable(const std::string& file, const std::wstring& table) {
    return platform::WideToUtf8(
        testing::BoundFile(file).Scalar(L"SELECT name FROM sqlite_master WHERE type='table' AND "
                                        L"(name = '" +
                                        table + L"' OR name GLOB '" + table + L"[0-9]*') LIMIT 1"));
}

// A write the manager answered for that then fails for good on the file (a cause that does
// not pass: the file refuses it) is lost, never silently: the next Commit answers the
// failure once (its task stays uncommitted, and a later Commit writes it), and Uninitialize
// answers it at the end of the session.
TEST_F(TaskWriteFailureTest, AWriteLostForGoodIsTold) {
    using T = TaskWriteFailureTest;
    struct Case {
        const char* name;
        std::function<void(T&)> before;
        // The file's refusal, made on another connection.
        std::function<std::string(T&)> refusal;
        std::function<void(T&)> act;
    };
    const std::vector<Case> cases = {
        {"task insert whose id is taken", [](T&) {},
         [](T& t) {
             // The id the manager hands out next, taken behind its back.
             const std::string base = StoredTable(t.HostFile(), L"TaskBase");
             return "INSERT INTO " + base + "(TaskId, Url) VALUES(0, 'x')";
         },
         [](T& t) { EXPECT_EQ(t.Create(L"http://h/new")->Commit(), S_OK); }},
        {"task update", [](T& t) { EXPECT_EQ(t.Create(L"http://h/a")->Commit(), S_OK); },
         [](T& t) {
             const std::string base = StoredTable(t.HostFile(), L"TaskBase");
             return "CREATE TRIGGER refuse BEFORE UPDATE ON " + base +
                    " BEGIN SELECT RAISE(ABORT, 'refused'); END";
         },
         [](T& t) { EXPECT_EQ(t.Find(L"http://h/a")->SetDescription(L"new"), S_OK); }},
        {"task delete", [](T& t) { EXPECT_EQ(t.Create(L"http://h/a")->Commit(), S_OK); },
         [](T& t) {
             const std::string base = StoredTable(t.HostFile(), L"TaskBase");
             return "CREATE TRIGGER refuse BEFORE DELETE ON " + base +
                    " BEGIN SELECT RAISE(ABORT, 'refused'); END";
         },
         [](T& t) {
             com_ptr<IP2spTask> task = t.Find(L"http://h/a");
             EXPECT_EQ(t.manager_->DestroyTask(task.get(), 0), S_OK);
         }},
        {"category", [](T&) {},
         [](T& t) {
             const std::string table = StoredTable(t.HostFile(), L"Category");
             return "CREATE TRIGGER refuse BEFORE INSERT ON " + table +
                    " BEGIN SELECT RAISE(ABORT, 'refused'); END";
         },
         [](T& t) {
             com_ptr<ICategory> child;
             EXPECT_EQ(t.root_->CreateChild(0, child.put()), S_OK);
         }},
        {"batch journal", [](T&) {},
         [](T& t) {
             const std::string base = StoredTable(t.HostFile(), L"TaskBase");
             return "CREATE TRIGGER refuse BEFORE INSERT ON " + base +
                    " WHEN NEW.Url LIKE '%batch%' BEGIN SELECT RAISE(ABORT, 'refused'); END";
         },
         [](T& t) {
             ASSERT_EQ(t.manager_->StartBatchOperationJournal(), S_OK);
             EXPECT_EQ(t.Create(L"http://h/batch")->Commit(), S_OK);
             t.manager_->EndBatchOperationJournal();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Start();
        c.before(*this);
        Drain();
        const std::string refusal = c.refusal(*this);
        ASSERT_TRUE(testing::BoundFile(HostFile()).Exec(refusal)) << refusal;
        c.act(*this);
        Drain();

        com_ptr<IP2spTask> probe = Create(L"http://h/probe");
        EXPECT_TRUE(FAILED(probe->Commit()));
        EXPECT_EQ(probe->Commit(), S_OK);
        Drain();
        EXPECT_TRUE(FAILED(Stop()));

        // A session that loses nothing answers S_OK again.
        Start();
        LoadTasks();
        EXPECT_TRUE(Has(L"http://h/probe"));
        EXPECT_EQ(Stop(), S_OK);
    }
}

// The child process of the two-process test ends here (see EndExitingChild).
[[noreturn]] void EndChild(int code) {
    _exit(code);
}

// A manager in another process holds the task file.
class OtherProcess {
  public:
    // The child starts a manager on the storage folder, commits a task of `url`, tells the
    // parent, and then lets go after `hold` (Uninitialize), or never (it is killed).
    // `table`: the task table's stored name; `runtime`: the child's own runtime folder (where
    // its named objects live) when not empty.
    OtherProcess(const std::string& file, const std::string& table, const std::wstring& url,
                 std::chrono::milliseconds hold, const std::string& runtime = std::string()) {
        int fds[2] = {-1, -1};
        if (pipe(fds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            if (!runtime.empty() && setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) != 0) {
                EndChild(8);
            }
            com_ptr<ITessary> manager;
            if (testing::CreateTessary(manager) != S_OK ||
                manager->Initialize(L"C:\\data", 0) != S_OK) {
                EndChild(3);
            }
            com_ptr<IP2spTask> task;
            if (manager->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", L"f.bin", L"", nullptr,
                                        FALSE, 0, FALSE, nullptr, nullptr, 0, 0,
                                        task.put()) != S_OK ||
                task->Commit() != S_OK) {
                EndChild(4);
            }
            task.reset();
            // Ready once the insert has reached the file.
            const std::wstring count = L"SELECT COUNT(*) FROM " + platform::Utf8ToWide(table) +
                                       L" WHERE Url LIKE '" + url + L"%'";
            const auto until = std::chrono::steady_clock::now() + kWait;
            testing::BoundFile reader(file);
            reader.Exec("PRAGMA busy_timeout = 10000");
            while (reader.Scalar(count) != L"1") {
                if (std::chrono::steady_clock::now() > until) {
                    EndChild(7);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const char ready = 1;
            if (write(fds[1], &ready, 1) != 1) {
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
        close(fds[1]);
        // A child that never tells is ended, so the test fails rather than waits for ever.
        pollfd told{fds[0], POLLIN, 0};
        char ready = 0;
        ready_ = poll(&told, 1, static_cast<int>(3 * kWait.count())) == 1 &&
                 read(fds[0], &ready, 1) == 1;
        close(fds[0]);
        if (!ready_ && pid_ > 0) {
            kill(pid_, SIGKILL);
        }
    }
    ~OtherProcess() {
        if (pid_ > 0) {
            Kill();
        }
    }
    bool Ready() const { return pid_ > 0 && ready_; }
    void Kill() {
        kill(pid_, SIGKILL);
        Wait();
    }
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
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

// The aggregate views are made by Initialize; outside the manager's life none is made.
TEST_F(TaskWriteFailureTest, AggregateViewsAreMadeOnlyWhileTheManagerLives) {
    Start();
    com_ptr<ICategoryMgr> categories = categories_;
    EXPECT_EQ(categories->CreateAggregateCategoryView(0), S_OK);
    EXPECT_EQ(Stop(), S_OK);
    EXPECT_EQ(categories->CreateAggregateCategoryView(0), E_FAIL);
    EXPECT_EQ(categories->CreateAggregateCategoryView(2), E_FAIL);
    Start();
    EXPECT_EQ(categories_->CreateAggregateCategoryView(1), S_OK);
    EXPECT_EQ(Stop(), S_OK);
}

}  // namespace
}  // namespace download

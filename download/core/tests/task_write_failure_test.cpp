// A write to the task file that fails on the task-database worker (a full disk, an I/O error,
// a journal that cannot be made, a file that cannot be written) is never dropped unseen: the
// manager's later answers tell it, the write is kept and reaches the file once the cause is
// gone, and what is still kept at shut-down is reported lost by Uninitialize. Faults come from
// the storage layer's fault seam, set while the program runs. A lock held elsewhere is in
// task_write_lock_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download/core/tests/support/task_write_failure_fixture.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/utf.h"
#include "storage/database.h"
#include "storage/fault_vfs.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using testing::Fault;
using testing::kFaults;
using testing::kNoFault;
using testing::kWait;
using testing::PasswordOf;
using testing::TaskWriteFailureTest;

// One write road of the manager: what it does, set up before the fault, and whether its work
// is in the file after a restart.
struct Road {
    const char* name;
    std::function<void(TaskWriteFailureTest&)> before;
    std::function<void(TaskWriteFailureTest&)> act;
    std::function<bool(TaskWriteFailureTest&)> written;
};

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
             EXPECT_EQ(t.Create(L"http://h/in-transaction")->Commit(), S_OK);
             EXPECT_EQ(transaction->Commit(), S_OK);
         },
         [](T& t) { return t.Has(L"http://h/in-transaction"); }},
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

// A close right after a thousand tasks were created, committed and put in a category (their
// writes still waiting on the queue) ends within its bound (the goal is a second; the bound
// fails only a close that waits far past it) and every one of them is in the file after it.
TEST_F(TaskWriteFailureTest, ACloseWithAThousandWritesWaitingEndsWithinItsBoundAndStoresThem) {
    constexpr int kTasks = 1000;
    constexpr auto kBound = std::chrono::seconds(15);
    Start();
    LoadTasks();
    com_ptr<ICategory> category;
    ASSERT_EQ(root_->CreateChild(0, category.put()), S_OK);
    for (int i = 0; i < kTasks; ++i) {
        com_ptr<IP2spTask> task = Create(L"http://h/t" + std::to_wstring(i));
        ASSERT_TRUE(task);
        ASSERT_EQ(task->Commit(), S_OK);
        ITask* plain = task.get();
        ASSERT_EQ(category->InsertTask(&plain, 1), S_OK);
    }
    category.reset();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kBound);
    Start();  // (the file is read through the binding a started manager holds)
    EXPECT_EQ(testing::BoundFile(HostFile()).Scalar(L"SELECT COUNT(*) FROM TaskBase"),
              std::to_wstring(kTasks));
    EXPECT_EQ(testing::BoundFile(HostFile())
                  .Scalar(L"SELECT COUNT(*) FROM TaskBase WHERE "
                          L"CategoryId=(SELECT MAX(CategoryId) FROM "
                          L"Category)"),
              std::to_wstring(kTasks));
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

// A write the system refuses because the task file would pass the size a file may have is no
// passing failure: it is lost and told, and from then on every write is refused at once (the
// Commit answers it), also once the limit is gone, until the next session; the close tells
// what was lost.
TEST_F(TaskWriteFailureTest, AFileThatCannotGrowRefusesEveryLaterWrite) {
    Fresh();
    Start();
    EXPECT_EQ(Create(L"http://h/a")->Commit(), S_OK);
    Drain();
    ASSERT_TRUE(storage::SetStorageFault("toolarge:TaskDb.dat"));
    EXPECT_EQ(Create(L"http://h/b")->Commit(), S_OK);  // queued before the refusal is known
    Drain();
    EXPECT_EQ(Create(L"http://h/c")->Commit(), kTaskDbNotWritable);
    ASSERT_TRUE(storage::SetStorageFault(kNoFault));
    EXPECT_EQ(Find(L"http://h/a")->SetDescription(L"new"), kTaskDbNotWritable);
    EXPECT_EQ(Stop(), storage::kStorageFileTooLarge);

    Start();
    LoadTasks();
    EXPECT_TRUE(Has(L"http://h/a"));
    EXPECT_FALSE(Has(L"http://h/b"));
    EXPECT_EQ(Create(L"http://h/d")->Commit(), S_OK);
    Drain();
    EXPECT_EQ(Stop(), S_OK);
}

}  // namespace
}  // namespace download

#include "download/core/tessary.h"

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

#include "download/core/batch_operation_journal.h"
#include "download/core/category_mgr.h"
#include "download/core/enumerators.h"
#include "download/core/storage_transaction.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/debug.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "storage/sqlite_text.h"
#include "support/stub_category.h"
#include "support/stub_task.h"
#include "support/task_db_fixture.h"
#include "support/tessary_support.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using Rows = std::vector<std::vector<std::wstring>>;

constexpr auto kWait = std::chrono::milliseconds(10000);

// A sink of the manager's, the load's and the categories' events that writes each event as
// a line.
class Recorder final : public platform::com_object<ITessaryEvent, ILoadTaskEvent, ICategoryEvent,
                                                   ICategoryViewEvent, ICategoryMgrEvent> {
  public:
    std::vector<std::string> lines;
    // Detaches itself from `detachFrom` inside Initialized.
    ITessary* detachFrom = nullptr;

    STDMETHODIMP Initialized(ITessary* manager) override {
        lines.push_back("Initialized");
        if (detachFrom != nullptr) {
            detachFrom->DetachEvent(static_cast<ITessaryEvent*>(this));
        }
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

    std::vector<std::string> Take() { return std::exchange(lines, {}); }

  private:
    HRESULT Add(std::string line) {
        lines.push_back(std::move(line));
        return S_OK;
    }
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
    bool GetTaskUrl(std::wstring& url) override {
        url = url_;
        return !url_.empty();
    }
    bool GetTaskReferenceUrl(std::wstring& url) override {
        url = referenceUrl;
        return true;
    }
    HRESULT StartTask() override {
        ++starts;
        if (!acceptsStart) {
            return E_FAIL;
        }
        status = kTaskStarted;
        return S_OK;
    }
    HRESULT StopTask() override {
        ++stops;
        return S_OK;
    }
    void PollTask(bool fullPoll) override { polls.push_back(fullPoll); }
    ULONG GetTaskDownloadSpeed() override { return speed; }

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
    ~FakeTask() override = default;
    std::int64_t id_;
    std::wstring url_;
};

std::vector<ITask*> g_taskOrder;

std::string Recorder::Tasks(ITask** tasks, ULONG count) {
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

CTessary& Object(const com_ptr<ITessary>& manager) {
    return *static_cast<CTessary*>(manager.get());
}

class TessaryTest : public testing::TaskDbTest {
  protected:
    // A manager made through the class factory, with a recorder attached.
    TessaryTest() : recorder_(new Recorder) {
        EXPECT_EQ(testing::CreateTessary(manager_), S_OK);
        EXPECT_EQ(manager_->AttachEvent(static_cast<ITessaryEvent*>(recorder_.get())), S_OK);
        platform::TakeDebugTraces();
    }
    ~TessaryTest() override {
        manager_->Uninitialize(0);
        g_taskOrder.clear();
    }

    // Pumps until every command submitted so far has been processed.
    void Drain() {
        com_ptr<Recorder> load(new Recorder);
        ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(load.get()), 7), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return !load->lines.empty(); }, kWait));
    }

    com_ptr<ITessary> manager_;
    com_ptr<Recorder> recorder_;
};

TEST_F(TessaryTest, InitializeMakesTheDatabaseAndFiresOnce) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    EXPECT_EQ(manager_->Initialize(kFolder, 0), S_FALSE);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized"}));
    EXPECT_NE(Object(manager_).TimerId(), 0u);

    // The first id handed out is 0, seen in the row an import writes.
    ASSERT_EQ(
        manager_->ImportDownloadedTask(L"http://h/a.zip", L"", L"C:\\dl", L"a.zip", L"", 3, 1234),
        S_OK);
    Drain();
    {
        testing::BoundFile file(HostFile());
        EXPECT_EQ(
            file.Rows(L"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (Rows{{L"Category"}, {L"CategoryView"}, {L"Module"}, {L"P2spTask"}, {L"TaskBase"}}));
        EXPECT_EQ(file.Scalar(L"SELECT COUNT(*) FROM Module"), L"5");
        EXPECT_EQ(file.Scalar(L"SELECT COUNT(*) FROM sqlite_master WHERE name='TaskBaseIndex'"),
                  L"1");
        EXPECT_EQ(file.Rows(L"SELECT TaskId,Status,CategoryId,ResourceSize FROM TaskBase"),
                  (Rows{{L"0", L"7", L"3", L"1234"}}));
    }

    EXPECT_EQ(manager_->Uninitialize(0), S_OK);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Uninitializing", "Uninitialized"}));
    EXPECT_FALSE(Object(manager_).IsInitialized());

    // Again in the same process, and the stored task moves the next id on.
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized"}));
    EXPECT_EQ(Object(manager_).NextTaskId(), 1u);
}

TEST_F(TessaryTest, LargestStoredTaskIdSeedsTheNextOne) {
    {
        TaskDatabase database;
        ASSERT_EQ(Open(database), S_OK);
        storage::RecordSet insert(0);
        for (std::size_t i = 0; const storage::Variant& value : testing::TaskRow(41, L"n", L"u")) {
            insert.Parameters().Set(i++, std::make_unique<storage::Variant>(value));
        }
        ASSERT_NE(database.ExecuteStatement(&insert), 0);
    }
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    EXPECT_EQ(Object(manager_).NextTaskId(), 42u);
    EXPECT_EQ(Object(manager_).NextTaskId(), 43u);
}

TEST_F(TessaryTest, FailedInitializeUndoesItsStepsAndARetrySucceeds) {
    EXPECT_EQ(manager_->Initialize(nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(manager_->Initialize(L"C:\\missing\\folder", 0), E_FAIL);
    EXPECT_TRUE(recorder_->Take().empty());
    EXPECT_EQ(Object(manager_).Window(), nullptr);
    EXPECT_EQ(Object(manager_).Database().Handle(), nullptr);
    EXPECT_FALSE(Object(manager_).IsInitialized());

    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized"}));
    ASSERT_NE(Object(manager_).Window(), nullptr);
    EXPECT_TRUE(IsWindow(Object(manager_).Window()->Handle()));
    EXPECT_NE(Object(manager_).Database().Handle(), nullptr);
    BSTR path = nullptr;
    ASSERT_EQ(manager_->GetStoragePath(&path), S_OK);
    EXPECT_STREQ(path, kFolder);
    SysFreeString(path);
}

TEST_F(TessaryTest, ADamagedDatabaseIsReplacedAndTheCallerTold) {
    std::ofstream(HostFile(), std::ios::binary) << std::string(3000, 'x');
    EXPECT_EQ(manager_->Initialize(kFolder, 0), kTaskDbRenewed);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized"}));
    bool traced = false;
    for (const std::wstring& trace : platform::TakeDebugTraces()) {
        traced = traced || trace.find(L"TaskDb.dat.damaged") != std::wstring::npos;
    }
    EXPECT_TRUE(traced);
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    EXPECT_EQ(manager_->Initialize(kFolder, 0), S_OK);
}

// Every way the task file can be unreadable or unwritable: what the caller is told, that the
// rows still readable are carried over, and that a task committed afterwards survives a
// restart (once a read-only file may be written again).
TEST_F(TessaryTest, AnUnusableTaskFileIsKeptAsideOrToldAndNothingCommittedIsLost) {
    constexpr int kTasks = 60;
    constexpr std::size_t kPage = 4096;
    const std::string file = HostFile();
    const std::string folder = file.substr(0, file.rfind('/'));
    const auto create = [&](const std::wstring& url) {
        com_ptr<IP2spTask> task;
        EXPECT_EQ(manager_->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", L"f.bin",
                                           std::wstring(300, L'd').c_str(), nullptr, FALSE, 0,
                                           FALSE, nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        return task;
    };
    // Loads the tasks of a fresh start: how many, and whether the one of `url` is there.
    const auto load = [&](const std::wstring& url, std::size_t& count) {
        com_ptr<Recorder> sink(new Recorder);
        EXPECT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        EXPECT_TRUE(PumpUntil(
            [&] {
                return std::any_of(sink->lines.begin(), sink->lines.end(),
                                   [](const auto& line) { return line.rfind("Complete", 0) == 0; });
            },
            kWait));
        count = static_cast<std::size_t>(
            std::count(sink->lines.begin(), sink->lines.end(), std::string("ItemLoaded 1")));
        com_ptr<IP2spTask> found;
        return manager_->FindTask(0, url.c_str(), nullptr, 0, found.put()) == S_OK;
    };
    const auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto zeroPage = [&](std::size_t page) {
        std::string content = bytes();
        ASSERT_LT(page * kPage, content.size());
        std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(page * kPage), kPage, '\0');
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    };
    const struct Case {
        const char* kind;
        std::function<void()> damage;
        HRESULT told;
        std::size_t carried;  // at least this many old tasks load after the damage
        bool readOnly;
    } cases[] = {
        {"zeroed first page", [&] { zeroPage(0); }, kTaskDbRenewed, 0, false},
        {"zeroed page in the middle", [&] { zeroPage(bytes().size() / kPage / 2); }, kTaskDbRenewed,
         kTasks / 2, false},
        {"zeroed last page", [&] { zeroPage(bytes().size() / kPage - 1); }, kTaskDbRenewed,
         kTasks / 2, false},
        // SQLite reads nothing of a file shorter than its header says.
        {"truncated", [&] { std::filesystem::resize_file(file, bytes().size() * 6 / 10); },
         kTaskDbRenewed, 0, false},
        {"not a database",
         [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(9000, 'x'); },
         kTaskDbRenewed, 0, false},
        {"a folder",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_directories(file + "/inside");
         },
         kTaskDbRenewed, 0, false},
        {"read-only",
         [&] {
             const std::wstring path = std::wstring(kFolder) + L"\\TaskDb.dat";
             ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
         },
         kTaskDbReadOnly, kTasks, true},
        {"a hot journal",
         [&] {
             // A writer that dies inside its transaction, after its changes reached the file.
             const pid_t child = fork();
             ASSERT_GE(child, 0);
             if (child == 0) {
                 testing::UseProgramFolderSqlite();
                 testing::BoundFile writer(file);
                 writer.Exec("PRAGMA journal_mode = PERSIST");
                 writer.Exec("PRAGMA cache_size = 1");
                 writer.Exec("BEGIN");
                 writer.Exec("UPDATE TaskBase SET Description = hex(randomblob(600))");
                 writer.Exec("DELETE FROM TaskBase WHERE TaskId % 2 = 0");
                 _exit(0);
             }
             int status = 0;
             ASSERT_EQ(waitpid(child, &status, 0), child);
         },
         S_OK, kTasks, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_EQ(create(L"http://h/old" + std::to_wstring(i))->Commit(), S_OK);
        }
        Drain();
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        c.damage();

        EXPECT_EQ(manager_->Initialize(kFolder, 0), c.told);
        std::size_t count = 0;
        load(L"http://h/none", count);
        EXPECT_GE(count, c.carried);
        EXPECT_LE(count, static_cast<std::size_t>(kTasks));
        const std::wstring url = L"http://h/after";
        EXPECT_EQ(create(url)->Commit(), c.readOnly ? E_ACCESSDENIED : S_OK);
        Drain();
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        if (c.told == kTaskDbRenewed) {
            EXPECT_TRUE(std::filesystem::exists(file + ".damaged"));
        }
        if (c.readOnly) {
            // The file is as it was: written again once it may be.
            std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add);
            ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
            EXPECT_EQ(create(url)->Commit(), S_OK);
            Drain();
            ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        }

        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        std::size_t again = 0;
        EXPECT_TRUE(load(url, again));
        EXPECT_EQ(again, count + 1);
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    }
}

TEST_F(TessaryTest, SettersFireTheirPropertyIdsAndRefuseWhatIsUnchanged) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    recorder_->Take();
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT expected;
        std::vector<std::string> events;
    };
    ITessary* m = manager_.get();
    const std::vector<Case> cases = {
        {"version", [m] { return m->SetProductVersion(L"1.2"); }, S_OK, {"PropertyChanged 0"}},
        {"same version", [m] { return m->SetProductVersion(L"1.2"); }, S_FALSE, {}},
        {"null version", [m] { return m->SetProductVersion(nullptr); }, E_INVALIDARG, {}},
        {"flag", [m] { return m->SetProductFlag(4); }, S_OK, {"PropertyChanged 1"}},
        {"same flag", [m] { return m->SetProductFlag(4); }, S_FALSE, {}},
        {"partner", [m] { return m->SetPartnerId(L"p"); }, S_OK, {"PropertyChanged 2"}},
        {"same partner", [m] { return m->SetPartnerId(L"p"); }, S_OK, {"PropertyChanged 2"}},
        {"ports", [m] { return m->SetListenPort(1, 2); }, S_OK, {"PropertyChanged 3"}},
        {"same ports", [m] { return m->SetListenPort(1, 2); }, S_FALSE, {}},
        {"one port", [m] { return m->SetListenPort(1, 3); }, S_OK, {"PropertyChanged 3"}},
        {"language", [m] { return m->SetCurrentLanguage(L"en"); }, S_OK, {"PropertyChanged 7"}},
        {"same language", [m] { return m->SetCurrentLanguage(L"en"); }, S_FALSE, {}},
        {"null language", [m] { return m->SetCurrentLanguage(nullptr); }, E_INVALIDARG, {}},
        {"download", [m] { return m->SetDownloadSpeedLimit(5); }, S_OK, {"PropertyChanged 9"}},
        {"same download", [m] { return m->SetDownloadSpeedLimit(5); }, S_OK, {"PropertyChanged 9"}},
        {"no limit",
         [m] { return m->SetDownloadSpeedLimit(0xFFFFFFFFu); },
         S_OK,
         {"PropertyChanged 9"}},
        {"default upload", [m] { return m->SetUploadSpeedLimit(-1, 0x100000); }, S_FALSE, {}},
        {"upload", [m] { return m->SetUploadSpeedLimit(1, 2); }, S_OK, {"PropertyChanged 10"}},
        {"plugin", [m] { return m->SetPluginId(L"x"); }, S_OK, {}},
        {"null plugin", [m] { return m->SetPluginId(nullptr); }, E_INVALIDARG, {}},
        {"default limit", [m] { return m->SetStartedTaskLimit(5); }, S_FALSE, {}},
        {"limit", [m] { return m->SetStartedTaskLimit(3); }, S_OK, {"PropertyChanged 15"}},
        {"journal", [m] { return m->StartBatchOperationJournal(); }, S_OK, {"PropertyChanged 16"}},
        {"journal again", [m] { return m->StartBatchOperationJournal(); }, S_FALSE, {}},
        {"journal end",
         [m] { return m->EndBatchOperationJournal(); },
         S_FALSE,
         {"PropertyChanged 16"}},
        {"journal end again", [m] { return m->EndBatchOperationJournal(); }, S_FALSE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TakeDebugTraces();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(recorder_->Take(), c.events);
        std::vector<std::wstring> traces;
        for (const std::wstring& trace : platform::TakeDebugTraces()) {
            if (trace.find(L"FireTessaryPropertyChanged") != std::wstring::npos) {
                traces.push_back(trace);
            }
        }
        ASSERT_EQ(traces.size(), c.events.size());
        if (!traces.empty()) {
            EXPECT_EQ(traces[0],
                      L"CTessaryEventFirer::FireTessaryPropertyChanged : ChangedProperty = " +
                          platform::Utf8ToWide(c.events[0].substr(16)));
        }
    }

    BSTR text = nullptr;
    ASSERT_EQ(manager_->GetPluginId(&text), S_OK);
    EXPECT_STREQ(text, L"x");
    SysFreeString(text);
    USHORT first = 0;
    USHORT second = 0;
    ASSERT_EQ(manager_->GetListenPort(&first, &second), S_OK);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 3);
    ULONG limit = 0;
    ASSERT_EQ(manager_->GetDownloadSpeedLimit(&limit), S_OK);
    EXPECT_EQ(limit, 0xFFFFFFFFu);
}

TEST_F(TessaryTest, OutPointersAreCheckedPerSlot) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    BSTR filled = SysAllocString(L"held");
    IUnknown* heldUnknown = manager_.get();
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT expected;
    };
    ITessary* m = manager_.get();
    const std::vector<Case> cases = {
        {"helper null", [m] { return m->GetNetworkSettingAndStatusHelper(nullptr); }, E_INVALIDARG},
        {"helper set", [&] { return m->GetNetworkSettingAndStatusHelper(&heldUnknown); },
         E_INVALIDARG},
        {"helper",
         [m] {
             IUnknown* out = nullptr;
             return m->GetNetworkSettingAndStatusHelper(&out);
         },
         E_FAIL},
        {"path null", [m] { return m->GetStoragePath(nullptr); }, E_INVALIDARG},
        {"version null", [m] { return m->GetProductVersion(nullptr); }, E_INVALIDARG},
        {"version set", [&] { return m->GetProductVersion(&filled); }, E_INVALIDARG},
        {"language set", [&] { return m->GetCurrentLanguage(&filled); }, E_INVALIDARG},
        {"partner set", [&] { return m->GetPartnerId(&filled); }, E_INVALIDARG},
        {"plugin set", [&] { return m->GetPluginId(&filled); }, E_INVALIDARG},
        {"flag null", [m] { return m->GetProductFlag(nullptr); }, E_INVALIDARG},
        {"ports null",
         [m] {
             USHORT port = 0;
             return m->GetListenPort(&port, nullptr);
         },
         E_INVALIDARG},
        {"upload null",
         [m] {
             LONG value = 0;
             return m->GetUploadSpeedLimit(nullptr, &value);
         },
         E_INVALIDARG},
        {"download null", [m] { return m->GetDownloadSpeedLimit(nullptr); }, E_INVALIDARG},
        {"limit null", [m] { return m->GetStartedTaskLimit(nullptr); }, E_INVALIDARG},
        {"peer null", [m] { return m->GetPeerId(nullptr); }, E_INVALIDARG},
        {"upload speed",
         [m] {
             ULONG value = 0;
             return m->GetGlobalUploadSpeed(&value);
         },
         E_NOTIMPL},
        {"refresh", [m] { return m->Refresh(); }, E_NOTIMPL},
        {"parse private null", [m] { return m->ParseGaldrenPrivateUrl(L"galdren://x", nullptr); },
         E_INVALIDARG},
        {"parse private set", [&] { return m->ParseGaldrenPrivateUrl(L"galdren://x", &filled); },
         E_INVALIDARG},
        {"url info null", [m] { return m->CreateUrlInfoSetting(nullptr); }, E_INVALIDARG},
        {"parse url null", [m] { return m->ParseUrl(L"http://a", nullptr); }, E_INVALIDARG},
        {"make url null", [m] { return m->MakeUrl(nullptr, nullptr); }, E_INVALIDARG},
        {"file name set", [&] { return m->ParseFileNameFromUrlPath(L"http://a/b", &filled); },
         E_INVALIDARG},
        {"proxy null", [m] { return m->CreateProxyInfoSetting(nullptr); }, E_INVALIDARG},
        {"create task null",
         [m] {
             IP2spTask* out = nullptr;
             return m->CreateP2spTask(L"u", nullptr, L"p", L"n", L"d", L"", 0, 0, 0, nullptr,
                                      nullptr, 0, 0, &out);
         },
         E_INVALIDARG},
        {"find type 1",
         [m] {
             IP2spTask* out = nullptr;
             return m->FindTask(1, L"u", nullptr, 0, &out);
         },
         E_INVALIDARG},
        {"find null", [m] { return m->FindTask(0, L"u", nullptr, 0, nullptr); }, E_INVALIDARG},
        {"task from id null", [m] { return m->GetTaskFromId(0, 0, nullptr); }, E_INVALIDARG},
        {"task from unknown id",
         [m] {
             ITask* out = nullptr;
             return m->GetTaskFromId(5, 0, &out);
         },
         E_FAIL},
        {"enum null", [m] { return m->EnumTask(0, nullptr); }, E_INVALIDARG},
        {"enum kind 6",
         [m] {
             IEnumTask* out = nullptr;
             return m->EnumTask(6, &out);
         },
         E_INVALIDARG},
        {"transaction null", [m] { return m->CreateStorageTransaction(nullptr); }, E_INVALIDARG},
        {"category manager null", [m] { return m->GetCategoryMgr(nullptr); }, E_INVALIDARG},
        {"destroy null", [m] { return m->DestroyTask(nullptr, 0); }, E_INVALIDARG},
        {"private null", [m] { return m->IsGaldrenPrivateUrl(nullptr); }, E_INVALIDARG},
        {"private bare", [m] { return m->IsGaldrenPrivateUrl(L"galdren://"); }, S_FALSE},
        {"private", [m] { return m->IsGaldrenPrivateUrl(L"GALDREN://x"); }, S_OK},
        {"schema null", [m] { return m->IsSchemaSupported(nullptr); }, E_INVALIDARG},
        {"attach null", [m] { return m->AttachEvent(nullptr); }, E_INVALIDARG},
        {"detach null", [m] { return m->DetachEvent(nullptr); }, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_STREQ(filled, L"held");
    SysFreeString(filled);

    ICategoryMgr* categories = nullptr;
    ASSERT_EQ(manager_->GetCategoryMgr(&categories), S_OK);
    EXPECT_EQ(categories, static_cast<ICategoryMgr*>(manager_->GetCategoryMgrObject()));
    ULONG speed = 1;
    EXPECT_EQ(manager_->GetGlobalDownloadSpeed(&speed), S_OK);
    EXPECT_EQ(speed, 0u);
}

TEST(TessaryShell, ClassFactoryAggregationAndModuleLock) {
    com_ptr<IClassFactory> factory;
    ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()), S_OK);
    const LONG before = TessaryModuleLockCount();

    com_ptr<Recorder> outer(new Recorder);
    IUnknown* outerUnknown = static_cast<ITessaryEvent*>(outer.get());
    void* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(outerUnknown, IID_ITessary, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITessary, nullptr), E_POINTER);

    // Aggregated: the inner unknown answers IUnknown; ITessary's IUnknown goes to the outer.
    com_ptr<IUnknown> inner;
    ASSERT_EQ(factory->CreateInstance(outerUnknown, IID_IUnknown, inner.put_void()), S_OK);
    EXPECT_EQ(TessaryModuleLockCount(), before + 1);
    com_ptr<ITessary> tessary;
    ASSERT_EQ(inner->QueryInterface(IID_ITessary, tessary.put_void()), S_OK);
    com_ptr<IUnknown> identity;
    ASSERT_EQ(tessary->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    EXPECT_EQ(identity.get(), outerUnknown);
    tessary.reset();
    identity.reset();
    inner.reset();
    EXPECT_EQ(TessaryModuleLockCount(), before);

    // Plain: IUnknown and ITessary, nothing else.
    com_ptr<ITessary> plain;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, plain.put_void()), S_OK);
    com_ptr<ICategoryMgr> none;
    EXPECT_EQ(plain->QueryInterface(IID_ICategoryMgr, none.put_void()), E_NOINTERFACE);
    EXPECT_EQ(plain->QueryInterface(IID_ITessary, nullptr), E_POINTER);
}

TEST_F(TessaryTest, AttachAndDetachOverTheFiveLists) {
    com_ptr<FakeView> stranger(new FakeView(1, 1));
    EXPECT_EQ(manager_->AttachEvent(stranger.get()), kNoSinkListConcerned);
    EXPECT_EQ(manager_->DetachEvent(stranger.get()), kNoSinkListConcerned);
    // Twice attached, one entry: one event.
    EXPECT_EQ(manager_->AttachEvent(static_cast<ILoadTaskEvent*>(recorder_.get())), S_OK);
    com_ptr<Recorder> never(new Recorder);
    EXPECT_EQ(manager_->DetachEvent(static_cast<ITessaryEvent*>(never.get())), S_OK);

    // A sink that detaches itself inside Initialized hears that one event only.
    com_ptr<Recorder> leaving(new Recorder);
    leaving->detachFrom = manager_.get();
    ASSERT_EQ(manager_->AttachEvent(static_cast<ITessaryEvent*>(leaving.get())), S_OK);
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    ASSERT_EQ(manager_->SetProductFlag(2), S_OK);
    EXPECT_EQ(leaving->Take(), (std::vector<std::string>{"Initialized"}));
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized", "PropertyChanged 1"}));
}

TEST_F(TessaryTest, LoadTaskReportsCompletionToItsSinkOrToNobody) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    std::size_t rows = 99;
    Object(manager_).SetTaskRowHandler([&](const storage::RecordSet& set, ILoadTaskEvent*, ULONG) {
        rows = set.RowCount();
        return true;
    });
    ASSERT_EQ(manager_->LoadTask(nullptr, 5), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return rows == 0; }, kWait));
    com_ptr<FakeView> notASink(new FakeView(1, 1));
    rows = 99;
    ASSERT_EQ(manager_->LoadTask(notASink.get(), 5), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return rows == 0; }, kWait));

    com_ptr<Recorder> sink(new Recorder);
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 9), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !sink->lines.empty(); }, kWait));
    EXPECT_EQ(sink->Take(), (std::vector<std::string>{"Complete 0 9"}));
}

// Tasks in the manager's table, t0 ... tn with ids 10, 11, ...
class TessaryTaskTest : public TessaryTest {
  protected:
    FakeTask* AddTask(std::wstring url) {
        auto* task = new FakeTask(10 + static_cast<std::int64_t>(tasks_.size()), std::move(url));
        tasks_.emplace_back(static_cast<IManagedTask*>(task));
        g_taskOrder.push_back(task->AsTask());
        Object(manager_).AddTask(task);
        return task;
    }
    std::vector<com_ptr<IManagedTask>> tasks_;
};

TEST_F(TessaryTaskTest, FindTaskPassesOverTasksWithoutUrl) {
    AddTask(L"http://a");
    AddTask(L"");
    FakeTask* match = AddTask(L"http://b");
    match->referenceUrl = L"http://ref";
    IP2spTask* found = nullptr;
    ASSERT_EQ(manager_->FindTask(0, L"http://b", nullptr, 0, &found), S_OK);
    EXPECT_EQ(found, match->AsTask());
    found->Release();
    found = nullptr;
    EXPECT_EQ(manager_->FindTask(0, L"http://b", L"http://other", 0, &found), S_FALSE);
    EXPECT_EQ(manager_->FindTask(0, L"http://B", nullptr, 0, &found), S_FALSE);
    ASSERT_EQ(manager_->FindTask(0, L"http://b", L"http://ref", 0, &found), S_OK);
    found->Release();
    EXPECT_EQ(Object(manager_).NextTaskId(), 13u);
}

TEST_F(TessaryTaskTest, DestroyAndLookUpTasks) {
    FakeTask* task = AddTask(L"http://a");
    ITask* out = nullptr;
    ASSERT_EQ(manager_->GetTaskFromId(10, 0, &out), S_OK);
    EXPECT_EQ(out, static_cast<ITask*>(task->AsTask()));
    out->Release();
    out = nullptr;
    ITask* asTask = task->AsTask();
    EXPECT_EQ(manager_->DestroyTask(asTask, 1), S_OK);
    EXPECT_TRUE(task->destroyed);
    EXPECT_EQ(manager_->GetTaskFromId(10, 0, &out), E_FAIL);
    EXPECT_EQ(manager_->DestroyTask(asTask, 1), S_FALSE);
    task->destroyed = false;
    EXPECT_EQ(manager_->DestroyTask(asTask, 1), E_INVALIDARG);
}

// Hands every entry of `enumerator` out, one Next(1) at a time, as task positions.
std::string Walk(IEnumTask* enumerator) {
    std::vector<ITask*> items;
    for (;;) {
        ITask* item = nullptr;
        ULONG fetched = 0;
        if (enumerator->Next(1, &item, &fetched) != S_OK) {
            EXPECT_EQ(fetched, 0u);
            break;
        }
        items.push_back(item);
        item->Release();
    }
    std::string text;
    for (ITask* item : items) {
        for (std::size_t i = 0; i < g_taskOrder.size(); ++i) {
            if (g_taskOrder[i] == item) {
                text += "t" + std::to_string(i) + " ";
            }
        }
    }
    return text;
}

TEST_F(TessaryTaskTest, EnumTaskByKind) {
    FakeTask* t0 = AddTask(L"a");
    FakeTask* t1 = AddTask(L"b");
    FakeTask* t2 = AddTask(L"c");
    t0->status = kTaskSucceeded;
    t1->background = true;
    t2->status = kTaskSucceeded;
    t2->background = true;
    Object(manager_).AddRunning(t2);
    Object(manager_).AddRunning(t0);
    const std::vector<std::pair<ULONG, std::string>> cases = {
        {0, "t2 t0 "}, {1, "t0 t2 "}, {2, "t0 t1 t2 "}, {3, "t1 t2 "}, {4, "t0 "}, {5, "t0 "},
    };
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(kind);
        com_ptr<IEnumTask> enumerator;
        ASSERT_EQ(manager_->EnumTask(kind, enumerator.put()), S_OK);
        EXPECT_EQ(Walk(enumerator.get()), expected);
    }
    EXPECT_EQ(Object(manager_).RunningCount(), 1u);
}

TEST_F(TessaryTaskTest, EnumeratorNextSkipAndClone) {
    AddTask(L"a");
    AddTask(L"b");
    AddTask(L"c");
    com_ptr<IEnumTask> enumerator;
    ASSERT_EQ(manager_->EnumTask(2, enumerator.put()), S_OK);
    ULONG count = 0;
    ASSERT_EQ(enumerator->GetCount(&count), S_OK);
    EXPECT_EQ(count, 3u);

    ITask* items[3] = {nullptr, nullptr, nullptr};
    ULONG fetched = 7;
    ASSERT_EQ(enumerator->Next(1, items, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    items[0]->Release();

    // A clone continues from the same place; moving it leaves the original alone.
    com_ptr<IEnumTask> clone;
    ASSERT_EQ(enumerator->Clone(clone.put()), S_OK);
    EXPECT_EQ(Walk(clone.get()), "t1 t2 ");

    // A filled slot refuses the whole call.
    items[0] = g_taskOrder[0];
    EXPECT_EQ(enumerator->Next(2, items, &fetched), E_INVALIDARG);
    items[0] = nullptr;
    EXPECT_EQ(enumerator->Next(0, items, &fetched), E_INVALIDARG);
    EXPECT_EQ(enumerator->Next(1, items, nullptr), E_INVALIDARG);

    // Three asked, two left.
    ASSERT_EQ(enumerator->Next(3, items, &fetched), kEnumEnd);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(items[0], g_taskOrder[1]);
    EXPECT_EQ(items[1], g_taskOrder[2]);
    EXPECT_EQ(items[2], nullptr);
    items[0]->Release();
    items[1]->Release();

    ASSERT_EQ(enumerator->Reset(), S_OK);
    EXPECT_EQ(enumerator->Skip(2), S_OK);
    EXPECT_EQ(Walk(enumerator.get()), "t2 ");
    ASSERT_EQ(enumerator->Reset(), S_OK);
    EXPECT_EQ(enumerator->Skip(4), kEnumEnd);
    EXPECT_EQ(Walk(enumerator.get()), "");
    IEnumTask* filled = enumerator.get();
    EXPECT_EQ(enumerator->Clone(&filled), E_INVALIDARG);
    EXPECT_EQ(enumerator->Clone(nullptr), E_INVALIDARG);
}

TEST(Enumerators, KeepTheirItemsAlive) {
    com_ptr<CEnumCategoryView> views = CEnumCategoryView::Create();
    ASSERT_TRUE(views);
    ULONG id = 0;
    {
        com_ptr<FakeView> view(new FakeView(42, 2));
        views->Append(view.get());
    }
    ICategoryView* out = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(views->Next(1, &out, &fetched), S_OK);
    ASSERT_EQ(out->GetId(&id), S_OK);
    EXPECT_EQ(id, 42u);
    out->Release();
    ULONG count = 0;
    EXPECT_EQ(views->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    com_ptr<CEnumCategory> categories = CEnumCategory::Create();
    com_ptr<FakeCategory> category(new FakeCategory);
    categories->Append(category.get());
    com_ptr<IEnumCategory> copy;
    ASSERT_EQ(categories->Clone(copy.put()), S_OK);
    ASSERT_EQ(copy->GetCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(TessaryTaskTest, StartedTaskLimitStartsAndStopsInListOrder) {
    CTessary& object = Object(manager_);
    FakeTask* a = AddTask(L"a");
    FakeTask* b = AddTask(L"b");
    FakeTask* c = AddTask(L"c");
    FakeTask* d = AddTask(L"d");
    ASSERT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
    object.EnqueueWaiting(a);
    object.EnqueueWaiting(b);
    object.EnqueueWaiting(c);
    object.EnqueueWaiting(a);
    EXPECT_EQ(a->status, kTaskStartWaiting);
    b->acceptsStart = false;
    // Two more: a starts, b refuses (it fails and leaves the queue) and uses up the second
    // try; c keeps waiting.
    ASSERT_EQ(manager_->SetStartedTaskLimit(3), S_OK);
    EXPECT_EQ(a->starts, 1);
    EXPECT_EQ(b->starts, 1);
    EXPECT_EQ(b->status, kTaskFailed);
    EXPECT_EQ(c->starts, 0);
    EXPECT_EQ(object.RunningCount(), 1u);

    d->background = true;
    object.AddRunning(d);
    ASSERT_EQ(manager_->SetStartedTaskLimit(4), S_OK);
    EXPECT_EQ(object.RunningCount(), 2u);  // c; b is not tried again
    EXPECT_EQ(b->starts, 1);
    EXPECT_EQ(c->starts, 1);

    // Lowering to 0 stops the foreground tasks and leaves the background one running.
    ASSERT_EQ(manager_->SetStartedTaskLimit(0), S_OK);
    EXPECT_EQ(a->stops, 1);
    EXPECT_EQ(c->stops, 1);
    EXPECT_EQ(d->stops, 0);
    EXPECT_EQ(a->status, kTaskStartWaiting);
    EXPECT_EQ(object.RunningCount(), 0u);
    EXPECT_FALSE(object.RemoveRunning(a));
    EXPECT_TRUE(object.RemoveRunning(d));
}

TEST_F(TessaryTaskTest, TickPollsSumsSpeedAndStartsWaitingTasks) {
    CTessary& object = Object(manager_);
    DWORD now = 20000;
    object.SetTickSource([&] { return now; });
    FakeTask* running = AddTask(L"a");
    FakeTask* finished = AddTask(L"b");
    FakeTask* waiting = AddTask(L"c");
    running->status = kTaskStarted;
    running->speed = 300;
    finished->status = 6;
    object.AddRunning(running);
    object.AddRunning(finished);
    object.EnqueueWaiting(waiting);
    waiting->speed = 0;

    object.Tick();
    EXPECT_EQ(running->polls, (std::vector<bool>{true}));
    EXPECT_EQ(finished->polls, (std::vector<bool>{true}));
    ULONG speed = 0;
    ASSERT_EQ(manager_->GetGlobalDownloadSpeed(&speed), S_OK);
    EXPECT_EQ(speed, 300u);
    EXPECT_EQ(waiting->starts, 1);
    EXPECT_EQ(object.RunningCount(), 2u);

    now += 10000;  // not more than 10000 ms: no full poll
    object.Tick();
    EXPECT_EQ(running->polls, (std::vector<bool>{true, false}));
    now += 1;
    object.Tick();
    EXPECT_EQ(running->polls, (std::vector<bool>{true, false, true}));
}

TEST_F(TessaryTest, TimerRunsTheTick) {
    CTessary& object = Object(manager_);
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    int ticks = 0;
    object.SetTickSource([&] {
        ++ticks;
        return GetTickCount();
    });
    ASSERT_TRUE(PumpUntil([&] { return ticks >= 1; }, kWait));
}

TEST(TessaryIds, TimeStampsCountWithinASecond) {
    com_ptr<ITessary> manager;
    EXPECT_EQ(testing::CreateTessary(manager), S_OK);
    CTessary& object = Object(manager);
    const std::uint64_t first = object.NextTimeStamp();
    const std::uint64_t second = object.NextTimeStamp();
    if ((first >> 24) == (second >> 24)) {
        EXPECT_EQ(second & 0xFFFFFF, (first & 0xFFFFFF) + 1);
    } else {
        EXPECT_EQ(second & 0xFFFFFF, 0u);
    }
    EXPECT_EQ(object.NextTaskId(), 0u);
    EXPECT_EQ(object.NextTaskId(), 1u);
}

// A transaction that counts its steps.
class CountingTransaction final : public platform::com_object<IStorageTransaction> {
  public:
    STDMETHODIMP Begin() override {
        ++begins;
        begun = true;
        return S_OK;
    }
    STDMETHODIMP IsBegun() override { return begun ? S_OK : S_FALSE; }
    STDMETHODIMP Commit() override {
        ++commits;
        begun = false;
        return S_OK;
    }
    STDMETHODIMP Rollback() override { return E_NOTIMPL; }
    int begins = 0;
    int commits = 0;
    bool begun = false;
};

// The owner seen by a category manager under test: a journal and nothing else.
class JournalOwner final : public ITessaryInternal {
  public:
    CommandHub* GetCommandHub() override { return nullptr; }
    platform::com_ptr<IManagedTask> FindManagedTask(std::uint64_t) override { return {}; }
    void CollectTasksOfCategory(std::int32_t,
                                std::vector<platform::com_ptr<IManagedTask>>&) override {}
    BatchOperationJournal* GetBatchOperationJournal() override { return &journal; }
    const wchar_t* GetCurrentUserName() override { return nullptr; }
    const std::string& GetCurrentAccountPassword() override { return password; }
    BatchOperationJournal journal;
    std::string password;
};

class JournalTest : public ::testing::Test {
  protected:
    JournalTest() : categories_(&owner_), recorder_(new Recorder) {
        owner_.journal.SetTickSource([this] { return now_; });
        owner_.journal.SetTransactionFactory([this](IStorageTransaction** out) {
            ++made_;
            *out = transaction_.get();
            (*out)->AddRef();
            return S_OK;
        });
        owner_.journal.SetCategoryMgr(&categories_);
        EXPECT_EQ(categories_.AttachEvent(static_cast<ICategoryViewEvent*>(recorder_.get())), S_OK);
        for (ULONG id = 0; id < 3; ++id) {
            views_.emplace_back(new FakeView(id, 1));
        }
        for (int i = 0; i < 3; ++i) {
            tasks_.emplace_back(new FakeTask(i, L"u"));
            g_taskOrder.push_back(tasks_.back()->AsTask());
        }
        platform::TakeDebugTraces();
    }
    ~JournalTest() override {
        // The category manager goes before the owner's journal.
        owner_.journal.SetCategoryMgr(nullptr);
        g_taskOrder.clear();
    }

    ITask* Task(int i) { return tasks_[i]->AsTask(); }
    ICategoryView* View(int i) { return views_[i].get(); }
    void Insert(int view, std::vector<int> tasks) {
        std::vector<ITask*> items;
        for (int t : tasks) {
            items.push_back(Task(t));
        }
        categories_.NotifyViewTaskInserted(View(view), items.data(),
                                           static_cast<ULONG>(items.size()));
    }

    JournalOwner owner_;
    CCategoryMgr categories_;
    com_ptr<Recorder> recorder_;
    com_ptr<CountingTransaction> transaction_{new CountingTransaction};
    int made_ = 0;
    DWORD now_ = 1000;
    std::vector<com_ptr<FakeView>> views_;
    std::vector<com_ptr<FakeTask>> tasks_;
};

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
    EXPECT_EQ(journal.End(), S_FALSE);  // nothing recorded
    ASSERT_EQ(journal.Start(), 0);
    // Nothing recorded yet: an unread-count change fires at once.
    categories_.NotifyViewUserUnreadTaskCountChanged(View(0));
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Unread 0"}));

    Insert(2, {0});
    Insert(1, {1});
    Insert(2, {2, 1});
    EXPECT_EQ(journal.Start(), 1);  // keeps what was recorded
    categories_.NotifyViewUserUnreadTaskCountChanged(View(1));
    categories_.NotifyViewUserUnreadTaskCountChanged(View(1));
    categories_.NotifyViewTaskSelectedChanged(View(2));
    std::vector<ITask*> removed = {Task(0)};
    categories_.NotifyViewTaskRemoved(View(0), removed.data(), 1);
    com_ptr<FakeCategory> category(new FakeCategory);
    categories_.NotifyCategoryTaskInserted(category.get(), removed.data(), 1);
    EXPECT_TRUE(recorder_->Take().empty());
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(transaction_->begins, 1);
    EXPECT_EQ(transaction_->commits, 0);

    ASSERT_EQ(journal.End(), S_OK);
    EXPECT_EQ(transaction_->commits, 1);
    std::vector<std::string> delivered = recorder_->Take();
    ASSERT_EQ(delivered.size(), 6u);
    // Views are taken in pointer order, which the test does not choose.
    std::sort(delivered.begin(), delivered.begin() + 2);
    EXPECT_EQ(delivered,
              (std::vector<std::string>{"ViewTaskInserted 1 t1", "ViewTaskInserted 2 t0 t2 t1",
                                        "CategoryTaskInserted t0", "ViewTaskRemoved 0 t0",
                                        "Selected 2", "Unread 1"}));
    EXPECT_FALSE(journal.IsStarted());
    EXPECT_EQ(journal.End(), S_FALSE);

    // The next batch begins the same transaction again.
    ASSERT_EQ(journal.Start(), 0);
    Insert(0, {0});
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(transaction_->begins, 2);
}

TEST_F(JournalTest, AChangeAfterFiveSecondsFlushesFirst) {
    BatchOperationJournal& journal = owner_.journal;
    ASSERT_EQ(journal.Start(), 0);
    Insert(0, {0});
    now_ += 5000;
    Insert(0, {1});  // exactly 5000 ms: recorded, no flush
    EXPECT_TRUE(recorder_->Take().empty());
    now_ += 5001;
    Insert(1, {2});  // flushes everything, this change included, and starts again
    std::vector<std::string> delivered = recorder_->Take();
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered,
              (std::vector<std::string>{"ViewTaskInserted 0 t0 t1", "ViewTaskInserted 1 t2"}));
    EXPECT_TRUE(journal.IsStarted());
    EXPECT_EQ(journal.KindMask(), 0u);
    EXPECT_EQ(journal.End(), S_FALSE);
}

TEST_F(JournalTest, RefusedKindsAndAMissingCategoryManager) {
    BatchOperationJournal& journal = owner_.journal;
    ASSERT_EQ(journal.Start(), 0);
    EXPECT_EQ(journal.RecordViewChange(View(0), nullptr, 0, 4), 0);
    EXPECT_EQ(journal.Record(View(0), 1), 0);
    ASSERT_EQ(journal.RecordViewChange(View(0), nullptr, 0, 1), 1);
    journal.SetCategoryMgr(nullptr);
    EXPECT_EQ(journal.End(), E_FAIL);
    EXPECT_TRUE(journal.IsStarted());
    journal.SetCategoryMgr(&categories_);
    EXPECT_EQ(journal.End(), S_OK);
}

TEST(CategoryMgr, LifeEventsIdSeedsAndNoRootAfterShutDown) {
    JournalOwner owner;
    CCategoryMgr categories(&owner);
    com_ptr<Recorder> recorder(new Recorder);
    ASSERT_EQ(categories.AttachEvent(static_cast<ICategoryMgrEvent*>(recorder.get())), S_OK);
    com_ptr<FakeCategory> stranger(new FakeCategory);
    EXPECT_EQ(categories.AttachEvent(stranger.get()), kNoSinkListConcerned);
    ASSERT_EQ(categories.Initialize(), S_OK);
    ASSERT_EQ(categories.Uninitialize(), S_OK);
    EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"MgrInitialized", "MgrUninitializing",
                                                          "MgrUninitialized"}));
    EXPECT_EQ(categories.DetachEvent(static_cast<ICategoryMgrEvent*>(recorder.get())), S_OK);
    EXPECT_EQ(categories.AddRef(), 0u);
    ICategory* root = nullptr;
    EXPECT_EQ(categories.GetRootCategory(&root), E_FAIL);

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
    EXPECT_EQ(manager_->CreateStorageTransaction(&filled), E_INVALIDARG);
    EXPECT_EQ(transaction->Commit(), E_FAIL);
    EXPECT_EQ(transaction->Rollback(), E_FAIL);
    EXPECT_EQ(transaction->IsBegun(), S_FALSE);

    // A rolled-back import leaves no row; a committed one stays.
    ASSERT_EQ(transaction->Begin(), S_OK);
    EXPECT_EQ(transaction->Begin(), E_FAIL);
    EXPECT_EQ(transaction->IsBegun(), S_OK);
    ASSERT_EQ(manager_->ImportDownloadedTask(L"http://h/1", L"", L"C:\\d", L"1", L"", 0, 1), S_OK);
    ASSERT_EQ(transaction->Rollback(), S_OK);
    ASSERT_EQ(transaction->Begin(), S_OK);
    ASSERT_EQ(manager_->ImportDownloadedTask(L"http://h/2", L"", L"C:\\d", L"2", L"", 0, 1), S_OK);
    // Releasing a begun transaction commits it.
    transaction.reset();
    Drain();
    testing::BoundFile file(HostFile());
    EXPECT_EQ(file.Rows(L"SELECT Url FROM TaskBase"), (Rows{{L"http://h/2"}}));
}

TEST(TransactionCommands, AnswerTheirIdsAndRefuseHandleZero) {
    std::unique_ptr<TransactionCommand> command;
    EXPECT_EQ(TransactionCommand::Create(TransactionStep::kBegin, 0, command), E_INVALIDARG);
    EXPECT_EQ(command, nullptr);
    TransactionCommand fresh(TransactionStep::kCommit);
    EXPECT_EQ(fresh.Handle(), 1u);
    EXPECT_EQ(fresh.SetHandle(0), E_INVALIDARG);
    EXPECT_EQ(fresh.Handle(), 1u);
    const std::vector<std::pair<TransactionStep, GUID>> cases = {
        {TransactionStep::kBegin, TransactionCommand::kBeginClassId},
        {TransactionStep::kCommit, TransactionCommand::kCommitClassId},
        {TransactionStep::kRollback, TransactionCommand::kRollbackClassId},
    };
    for (const auto& [step, id] : cases) {
        ASSERT_EQ(TransactionCommand::Create(step, 3, command), S_OK);
        EXPECT_TRUE(command->IsKindOf(id));
        EXPECT_TRUE(command->IsKindOf(kTaskDbQueueId));
        EXPECT_TRUE(command->IsKindOf(storage::IID_ISerialCommand));
        EXPECT_FALSE(command->IsKindOf(kEngineQueueId));
    }
}

// A task file another connection holds locked: Initialize waits for a short lock and then
// opens as usual, and tells a lock held past its wait apart from other failures.
TEST_F(TessaryTest, ATaskFileLockedElsewhereIsWaitedForThenTold) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;
        HRESULT expected;
    };
    const Case cases[] = {
        {"held for a moment", std::chrono::milliseconds(1500), S_OK},
        {"held past the wait", std::chrono::milliseconds(kTaskDbBusyWaitMs + 2500), kTaskDbBusy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::UseProgramFolderSqlite();
        // The manager lets go of the binding when it shuts down: the holder keeps its own
        // copies of the entry points (the library itself stays loaded).
        const SqliteApi& api = SqliteApi::Instance();
        const auto open16 = api.open16;
        const auto exec = api.exec;
        const auto close = api.close;
        const std::u16string path = storage::ToUtf16(platform::Utf8ToWide(HostFile()));
        std::atomic<bool> locked{false};
        std::thread holder([&] {
            sqlite3* db = nullptr;
            ASSERT_EQ(open16(path.c_str(), &db), 0);
            locked = exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == 0;
            std::this_thread::sleep_for(c.hold);
            exec(db, "COMMIT", nullptr, nullptr, nullptr);
            close(db);
        });
        while (!locked) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(manager_->Initialize(kFolder, 0), c.expected);
        holder.join();
        manager_->Uninitialize(0);
    }
}

}  // namespace
}  // namespace download

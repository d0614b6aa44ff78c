// The manager's engine settings reach a recording engine double (Strathmere.dll beside the
// program, all 40 names) in submission order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "download/core/taskdb/command_hub.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/doubles/binding_support.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "support/task_db_fixture.h"
#include "support/tessary_support.h"

// Drives a task manager made by testing::CreateTessary against an engine double that records each
// engine call as text, then checks the calls the engine saw and the task states, counts, category
// views and database rows that follow. The EngineTaskTest fixture initialises the manager with its
// download interface and scripts the double's answers: state, sizes, file flag, name and result.
// It advances the manager by hand with Tick() and with PumpUntil, which pumps messages until a
// condition holds or its timeout passes. Engine calls arrive asynchronously, so WaitForCall moves
// new log texts into seen_ and searches everything gathered since the last clear; tests clear
// seen_ before waiting for a call they expect anew. To check that a call did not happen, several
// tests submit SetProductFlag afterwards and wait for its call, since commands reach the engine in
// submission order.
DOWNLOAD_BINDING_ENVIRONMENT;

namespace download {
namespace {

// Save folder handed to every Initialize; the read-only test also builds the TaskDb.dat path from
// it.
constexpr wchar_t kFolder[] = L"C:\\data";

// ASSERT_* cannot be used in a function that returns a value, so a failed creation is only
// recorded and the caller may get an empty pointer.
platform::com_ptr<ITessary> MakeManager() {
    platform::com_ptr<ITessary> manager;
    EXPECT_EQ(testing::CreateTessary(manager), S_OK);
    return manager;
}

TEST(TessaryEngine, SettingsReachTheEngineAndStopFollowsAStart) {
    testing::UseProgramFolderSqlite();
    // Makes the data folder that StoredValidSize and the row-editing tests later open TaskDb.dat
    // from.
    std::filesystem::create_directories(testing::BindingEnvironment::Folder() + "/../data");
    platform::com_ptr<ITessary> manager = MakeManager();
    doubles::Log* log = nullptr;

    // Without a start the stop command binds the engine and calls nothing.
    ASSERT_EQ(manager->Initialize(kFolder, 0), S_OK);
    ASSERT_EQ(manager->Uninitialize(0), S_OK);
    // The log is fetched only after the stop command has bound the engine, as SetUp also binds
    // before fetching it.
    log = testing::EngineLog();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->TakeTexts().empty());

    // After a start the stop command submitted by Uninitialize still reaches the engine.
    char peer[16] = {};
    // GetPeerId runs before the second Initialize, and its call is the first one logged; the 16
    // bytes carry no terminator, so they are compared with an explicit length.
    ASSERT_EQ(manager->GetPeerId(peer), S_OK);
    EXPECT_EQ(std::string(peer, 16), "0123456789ABCDEF");
    ASSERT_EQ(manager->Initialize(kFolder, 0), S_OK);
    ASSERT_EQ(manager->InitializeDownloadInterface(), S_OK);
    // The two values reach the engine differently, as the expected log shows: 1023 arrives as
    // set_speed_limit(0), and the all-ones value as cancel_speed_limit().
    ASSERT_EQ(manager->SetDownloadSpeedLimit(1023), S_OK);
    ASSERT_EQ(manager->SetDownloadSpeedLimit(0xFFFFFFFFu), S_OK);
    // The two arguments reach the engine in swapped order: (10,20) is logged as
    // set_upload_speed_limit(20,10).
    ASSERT_EQ(manager->SetUploadSpeedLimit(10, 20), S_OK);
    ASSERT_EQ(manager->SetProductFlag(3), S_OK);
    ASSERT_EQ(manager->Uninitialize(0), S_OK);
    // TakeTexts empties the log, so this list holds only the calls made after the empty check that
    // followed the first Uninitialize.
    EXPECT_EQ(log->TakeTexts(),
              (std::vector<std::string>{"get_peer_id(16)", "init(null)", "set_speed_limit(0)",
                                        "cancel_speed_limit()", "set_upload_speed_limit(20,10)",
                                        "set_product_flag(3)", "uninit()"}));
}

// A manager with its download interface on, driven by hand: each Tick() polls the running
// tasks, and the test pumps messages until the engine queue's answers are in.
class EngineTaskTest : public ::testing::Test {
  protected:
    // The manager is initialised with its download interface before the doubles are bound and
    // their log is fetched. The scripted state and result are then reset, because the double
    // outlives a single test. TakeTexts drops whatever setup itself logged, so each test starts
    // from an empty log.
    void SetUp() override {
        testing::UseProgramFolderSqlite();
        std::filesystem::create_directories(testing::BindingEnvironment::Folder() + "/../data");
        manager_ = MakeManager();
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        ASSERT_EQ(manager_->InitializeDownloadInterface(), S_OK);
        // The engine queue binds the engine on its first command: the doubles are bound here
        // as well, so that a test run alone finds their log.
        EngineApi::Instance().Load();
        log_ = testing::EngineLog();
        ASSERT_NE(log_, nullptr);
        Script(2, 0, 0, 0);
        log_->result = 0;
        log_->TakeTexts();
    }
    // The double and its log outlive the test, so TearDown puts back the scripted state and the
    // result. The name set by EngineName is not reset here, so tests that change it set it again
    // before they end.
    void TearDown() override {
        manager_->Uninitialize(0);
        Script(2, 0, 0, 0);
        log_->result = 0;
    }

    // Gives access to the concrete manager for Tick, RunningCount, Hub, SetTickSource and the
    // category manager; it relies on CreateTessary handing back a CTessary.
    CTessary& Object() { return *static_cast<CTessary*>(manager_.get()); }
    // All four fields change under one hold of the log's lock, so a reader that takes the same
    // lock sees either all old or all new values.
    void Script(std::int32_t state, std::uint64_t size, std::uint64_t received,
                std::uint32_t created) {
        const std::lock_guard<std::mutex> hold(log_->lock);
        log_->state = state;
        log_->fileSize = size;
        log_->received = received;
        log_->fileCreated = created;
    }
    void EngineName(const char* name) {
        const std::lock_guard<std::mutex> hold(log_->lock);
        log_->fileName = name;
    }
    // Tasks made here share URL, reference and folder and differ only by name. Each is committed
    // at once, the step every test takes before Start.
    platform::com_ptr<IP2spTask> Create(const wchar_t* name) {
        platform::com_ptr<IP2spTask> task;
        EXPECT_EQ(
            manager_->CreateP2spTask(L"http://h/f", L"http://ref", L"C:\\data\\dl", name, L"",
                                     nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        EXPECT_EQ(task->Commit(), S_OK);
        return task;
    }
    // status starts at 0, so a failing GetStatus reads as 0 rather than as garbage.
    static ULONG StatusOf(IP2spTask* task) {
        ULONG status = 0;
        task->GetStatus(&status);
        return status;
    }
    // Pumps until the engine has seen a call starting with `prefix`.
    bool WaitForCall(const std::string& prefix) {
        // Texts are moved out of the log into seen_ on each check, and the search covers all of
        // seen_. A matching call gathered earlier and not yet cleared therefore satisfies the wait
        // at once.
        return platform::testing::PumpUntil(
            [&] {
                for (const auto& call : log_->TakeTexts()) {
                    seen_.push_back(call);
                }
                for (const auto& call : seen_) {
                    if (call.rfind(prefix, 0) == 0) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::milliseconds(10000));
    }
    // Pumps until every engine command asked so far is answered and its answer applied.
    bool EngineAnswered() {
        // True once the hub holds no command of the engine queue's kind. Tests call it after
        // WaitForCall so that the answer to that call has also been applied before they read the
        // task.
        return platform::testing::PumpUntil(
            [&] { return !Object().Hub().HasCommandOfKind(kEngineQueueId); },
            std::chrono::milliseconds(10000));
    }
    // False if the status is not reached within 10 seconds; callers wrap it in ASSERT_TRUE or
    // EXPECT_TRUE.
    bool WaitForStatus(IP2spTask* task, ULONG status) {
        return platform::testing::PumpUntil([&] { return StatusOf(task) == status; },
                                            std::chrono::milliseconds(10000));
    }
    // Yields 0 when no status detail is available, which a waiting PumpUntil treats like any size
    // that does not match yet.
    static ULONGLONG ValidSizeOf(IP2spTask* task) {
        platform::com_ptr<ITaskStatusDetail> detail;
        ULONGLONG valid = 0;
        if (task->GetStatusDetail(detail.put()) == S_OK) {
            detail->GetTotalReceiveValidSize(&valid);
        }
        return valid;
    }
    // The task's row as the database file holds it (the manager uninitialised).
    static std::wstring StoredValidSize(IP2spTask* task) {
        // Reads the row straight from TaskDb.dat by the task's id. The value comes back as text,
        // so callers compare it with strings such as L"300".
        LONGLONG id = 0;
        task->GetId(&id);
        testing::BoundFile file(testing::BindingEnvironment::Folder() + "/../data/TaskDb.dat");
        return file.Scalar(L"SELECT TotalReceiveValidSize FROM TaskBase WHERE TaskId=" +
                           std::to_wstring(id));
    }
    // The call of the engine log that starts with `prefix`, or empty.
    std::string SeenCall(const std::string& prefix) const {
        // Returns the earliest matching call gathered. The empty string on no match makes the
        // caller's rfind check fail.
        for (const auto& call : seen_) {
            if (call.rfind(prefix, 0) == 0) {
                return call;
            }
        }
        return {};
    }

    // Initializes the manager again (after the test changed the file) and loads its tasks.
    std::vector<platform::com_ptr<ITask>> Restart() {
        // Both initialisation steps are repeated after an Uninitialize. LoadTask then feeds each
        // stored task to the sink, and the pump waits for Complete so the returned list holds
        // every loaded task.
        EXPECT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        EXPECT_EQ(manager_->InitializeDownloadInterface(), S_OK);
        // Keeps a reference to each task handed to ItemLoaded and flags the end of loading; the
        // HRESULT passed to Complete is ignored.
        class Sink final : public platform::com_object<ILoadTaskEvent> {
          public:
            STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask* loaded) override {
                tasks.emplace_back(loaded);
                return S_OK;
            }
            STDMETHODIMP Complete(ITessary*, HRESULT, ULONG) override {
                complete = true;
                return S_OK;
            }
            std::vector<platform::com_ptr<ITask>> tasks;
            bool complete = false;
        };
        // Held through a com_ptr so it lives as long as the test uses its results; the static_cast
        // picks the ILoadTaskEvent pointer explicitly.
        platform::com_ptr<Sink> sink(new Sink);
        EXPECT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        EXPECT_TRUE(platform::testing::PumpUntil([&] { return sink->complete; },
                                                 std::chrono::milliseconds(10000)));
        return sink->tasks;
    }

    platform::com_ptr<ITessary> manager_;
    // Owned by the engine double, not by the fixture; set in SetUp and never freed here.
    doubles::Log* log_ = nullptr;
    // Calls gathered by WaitForCall; they stay across waits until a test clears them.
    std::vector<std::string> seen_;
};

// A start stays pending until a poll confirms it, and a second Start while pending still returns
// S_OK. Once the task is started, Start answers S_FALSE.
TEST_F(EngineTaskTest, StartPollAndCompletion) {
    platform::com_ptr<IP2spTask> task = Create(L"file.bin");
    ASSERT_EQ(task->Start(), S_OK);
    EXPECT_EQ(StatusOf(task.get()), TS_StartPending);
    EXPECT_EQ(task->Start(), S_OK) << "pending is not started yet";
    ASSERT_TRUE(WaitForCall("start_task("));
    // The pending task already holds its place in the running count before any Tick.
    EXPECT_EQ(Object().RunningCount(), 1u);

    Object().Tick();
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Started));
    EXPECT_EQ(task->Start(), S_FALSE);

    // Completion at the first poll that reports sizes keeps them.
    Script(11, 1000, 1000, 1);
    // Cleared so the delete_task wait below matches only a call made after completion.
    seen_.clear();
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    // After success the engine task is deleted, and the sizes are read only after that deletion,
    // showing they survive it.
    ASSERT_TRUE(WaitForCall("delete_task("));
    LONGLONG completed = 0;
    EXPECT_EQ(task->GetCompletionTime(&completed), S_OK);
    EXPECT_NE(completed, 0);
    platform::com_ptr<ITaskStatusDetail> detail;
    ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
    ULONGLONG valid = 0;
    ULONGLONG size = 0;
    detail->GetTotalReceiveValidSize(&valid);
    detail->GetResourceSize(&size);
    EXPECT_EQ(valid, 1000u);
    EXPECT_EQ(size, 1000u);
    Object().Tick();
    EXPECT_EQ(Object().RunningCount(), 0u);
}

// Writes each view event with the view it concerns.
class ViewEvents final : public platform::com_object<ICategoryViewEvent> {
  public:
    // Only insert, remove and unread-count events are recorded; the others return S_OK without a
    // trace, which keeps the expected sequences short.
    STDMETHODIMP Initialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitializing(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskInserted(ICategoryView* view, ITask**, ULONG) override {
        return Add(view, "TaskInserted");
    }
    STDMETHODIMP TaskRemoving(ICategoryView* view, ITask**, ULONG) override {
        return Add(view, "TaskRemoving");
    }
    STDMETHODIMP TaskRemoved(ICategoryView* view, ITask**, ULONG) override {
        return Add(view, "TaskRemoved");
    }
    STDMETHODIMP TaskMoving(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskMoved(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskSorted(ICategoryView*, ULONG) override { return S_OK; }
    STDMETHODIMP UnreadTaskCountChanged(ICategoryView* view) override {
        return Add(view, "UnreadTaskCountChanged");
    }
    STDMETHODIMP TaskSelectedChanged(ICategoryView*) override { return S_OK; }
    STDMETHODIMP ActiveChanged(ICategoryView*) override { return S_OK; }

    // Filters the shared list by view and keeps the order in which the events arrived.
    std::vector<std::string> Of(ICategoryView* view) const {
        std::vector<std::string> out;
        for (const auto& [of, event] : events) {
            if (of == view) {
                out.push_back(event);
            }
        }
        return out;
    }
    std::vector<std::pair<ICategoryView*, std::string>> events;

  private:
    // Records the pair and always reports success.
    HRESULT Add(ICategoryView* view, const char* event) {
        events.emplace_back(view, event);
        return S_OK;
    }
};

// The task is placed in a child category and watched through that category's views and the
// aggregate views. Only the events caused by completion are compared.
TEST_F(EngineTaskTest, AFinishedTaskLeavesTheDownloadingViewsForTheFinishedOnes) {
    ICategoryMgr* categories = Object().GetCategoryMgrObject();
    platform::com_ptr<ViewEvents> events(new ViewEvents);
    ASSERT_EQ(categories->AttachEvent(static_cast<ICategoryViewEvent*>(events.get())), S_OK);
    platform::com_ptr<ICategory> root;
    ASSERT_EQ(categories->GetRootCategory(root.put()), S_OK);
    platform::com_ptr<ICategory> music;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, music.put()), S_OK);
    platform::com_ptr<ICategoryView> downloading;
    ASSERT_EQ(music->CreateView(1, downloading.put()), S_OK);
    platform::com_ptr<ICategoryView> finished;
    ASSERT_EQ(music->GetView(2, finished.put()), S_OK);
    platform::com_ptr<ICategoryView> allDownloading;
    ASSERT_EQ(categories->GetAggregateCategoryView(1, allDownloading.put()), S_OK);
    platform::com_ptr<ICategoryView> allFinished;
    ASSERT_EQ(categories->GetAggregateCategoryView(2, allFinished.put()), S_OK);

    platform::com_ptr<IP2spTask> task = Create(L"song.mp3");
    ITask* moving[] = {task.get()};
    ASSERT_EQ(music->InsertTask(moving, 1), S_OK);
    platform::com_ptr<ICategory> holder;
    ASSERT_EQ(task->GetCategory(holder.put()), S_OK);
    EXPECT_EQ(holder.get(), music.get());
    ULONG count = 0;
    downloading->GetTaskCount(&count);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForCall("start_task("));
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Started));
    // Cleared after the start, so the insert and the start's own events are not compared.
    events->events.clear();

    Script(11, 1000, 1000, 1);
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    // Each downloading view sees TaskRemoving and TaskRemoved with an unread-count change between
    // them. Each finished view sees one insert followed by a count change.
    const std::vector<std::string> left = {"TaskRemoving", "UnreadTaskCountChanged", "TaskRemoved"};
    const std::vector<std::string> entered = {"TaskInserted", "UnreadTaskCountChanged"};
    EXPECT_EQ(events->Of(downloading.get()), left);
    EXPECT_EQ(events->Of(allDownloading.get()), left);
    EXPECT_EQ(events->Of(finished.get()), entered);
    EXPECT_EQ(events->Of(allFinished.get()), entered);
    ULONG unread = 0;
    // The finished task counts as unread in its finished view: one task, one unread.
    finished->GetUserUnreadTaskCount(&unread);
    EXPECT_EQ(unread, 1u);
    platform::com_ptr<ITask> shown;
    ASSERT_EQ(finished->GetTask(0, shown.put()), S_OK);
    EXPECT_EQ(shown.get(), static_cast<ITask*>(task.get()));

    // Destroyed, it leaves every view and its category.
    ASSERT_EQ(manager_->DestroyTask(task.get(), 0), S_OK);
    // count is reused from above; both finished views drop to 0 once the task is destroyed.
    finished->GetTaskCount(&count);
    EXPECT_EQ(count, 0u);
    allFinished->GetTaskCount(&count);
    EXPECT_EQ(count, 0u);
    // holder still refers to music from the earlier check; it is released before asking again.
    holder = nullptr;
    EXPECT_EQ(task->GetCategory(holder.put()), E_FAIL);
    // Detached before the test ends, so the category manager keeps no reference to the sink.
    categories->DetachEvent(static_cast<ICategoryViewEvent*>(events.get()));
}

// A move into a category the task file cannot store changes nothing: the task stays where it
// was, in its views and in the file.
TEST_F(EngineTaskTest, AMoveIntoACategoryTheTaskFileRefusesChangesNothing) {
    ICategoryMgr* categories = Object().GetCategoryMgrObject();
    platform::com_ptr<ICategory> root;
    ASSERT_EQ(categories->GetRootCategory(root.put()), S_OK);
    platform::com_ptr<ICategory> music;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, music.put()), S_OK);
    platform::com_ptr<ICategoryView> downloading;
    ASSERT_EQ(music->CreateView(1, downloading.put()), S_OK);
    platform::com_ptr<IP2spTask> task = Create(L"song.mp3");
    const std::wstring file = std::wstring(kFolder) + L"\\TaskDb.dat";
    // A read-only TaskDb.dat makes the category change fail to store. The insert is checked with
    // EXPECT rather than ASSERT, so the next line always sets the attribute back.
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    ITask* moving[] = {task.get()};
    EXPECT_EQ(music->InsertTask(moving, 1), E_ACCESSDENIED);
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    platform::com_ptr<ICategory> holder;
    // The result of GetCategory is not checked: any category other than music passes, including
    // none.
    task->GetCategory(holder.put());
    EXPECT_NE(holder.get(), music.get());
    // count starts at 1, so an untouched value fails the check against 0.
    ULONG count = 1;
    downloading->GetTaskCount(&count);
    EXPECT_EQ(count, 0u);
}

TEST_F(EngineTaskTest, StopReachesStoppedThroughTheEngine) {
    platform::com_ptr<IP2spTask> task = Create(L"stop.bin");
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForCall("start_task("));
    // Scripted before Stop, so the poll that follows the stop_task call already reads this state.
    Script(10, 0, 0, 0);
    ASSERT_EQ(task->Stop(), S_OK);
    EXPECT_EQ(StatusOf(task.get()), TS_StopPending);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
    ASSERT_TRUE(WaitForCall("stop_task("));
    // A stopped task gives its place back.
    EXPECT_EQ(Object().RunningCount(), 0u);

    // Without an engine task a stop sends nothing.
    seen_.clear();
    // Both gathered and still-logged calls are dropped, so the check below sees only what follows
    // the second Stop.
    log_->TakeTexts();
    EXPECT_EQ(task->Stop(), S_OK);
    // A marker command: once its call is seen, any stop_task caused by the Stop above would
    // already be in seen_.
    ASSERT_EQ(manager_->SetProductFlag(7), S_OK);
    ASSERT_TRUE(WaitForCall("set_product_flag(7)"));
    for (const auto& call : seen_) {
        EXPECT_NE(call.rfind("stop_task(", 0), 0u) << call;
    }
}

// With a limit of 1, a second foreground start waits and returns S_FALSE. Background tasks ignore
// the limit and are not counted in RunningCount.
TEST_F(EngineTaskTest, LimitQueuesForegroundTasksAndBackgroundSkipsIt) {
    ASSERT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
    platform::com_ptr<IP2spTask> first = Create(L"a.bin");
    platform::com_ptr<IP2spTask> second = Create(L"b.bin");
    platform::com_ptr<IP2spTask> third = Create(L"c.bin");
    ASSERT_EQ(first->Start(), S_OK);
    EXPECT_EQ(second->Start(), S_FALSE);
    EXPECT_EQ(StatusOf(second.get()), TS_StartWaiting);
    EXPECT_EQ(second->Start(), S_FALSE);
    // A waiting task stops at once.
    EXPECT_EQ(second->Stop(), S_OK);
    EXPECT_EQ(StatusOf(second.get()), TS_Stopped);
    // A background task starts although the limit is reached.
    ASSERT_EQ(third->SetBackground(TRUE), S_OK);
    EXPECT_EQ(third->Start(), S_OK);
    EXPECT_EQ(StatusOf(third.get()), TS_StartPending);
    // Still 1: the pending background task takes no place.
    EXPECT_EQ(Object().RunningCount(), 1u);

    // A waiting task turning background starts at once although the limit is reached.
    EXPECT_EQ(second->Start(), S_FALSE);
    EXPECT_EQ(second->SetBackground(TRUE), S_OK);
    EXPECT_EQ(StatusOf(second.get()), TS_StartPending);
    EXPECT_EQ(Object().RunningCount(), 1u);

    // The started background task turning foreground finds no place and waits.
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(second.get(), TS_Started));
    EXPECT_EQ(second->SetBackground(FALSE), S_OK);
    EXPECT_EQ(StatusOf(second.get()), TS_StartWaiting);
    // first still holds the only place, so second goes back to waiting and the count stays at 1.
    EXPECT_EQ(Object().RunningCount(), 1u);
}

// Follows RunningCount while starts are still pending, before any Tick turns a task to TS_Started.
TEST_F(EngineTaskTest, TheCountFollowsAPendingStartIntoTheBackgroundAndBack) {
    ASSERT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
    platform::com_ptr<IP2spTask> first = Create(L"a.bin");
    platform::com_ptr<IP2spTask> second = Create(L"b.bin");
    ASSERT_EQ(first->Start(), S_OK);
    ASSERT_EQ(StatusOf(first.get()), TS_StartPending);
    // Made background while its start is pending, the task gives its place up.
    ASSERT_EQ(first->SetBackground(TRUE), S_OK);
    EXPECT_EQ(Object().RunningCount(), 0u);
    ASSERT_EQ(second->Start(), S_OK);
    EXPECT_EQ(StatusOf(second.get()), TS_StartPending);
    EXPECT_EQ(Object().RunningCount(), 1u);
    // Back and forth while pending: the place follows the task.
    ASSERT_EQ(second->SetBackground(TRUE), S_OK);
    EXPECT_EQ(Object().RunningCount(), 0u);
    ASSERT_EQ(second->SetBackground(FALSE), S_OK);
    EXPECT_EQ(Object().RunningCount(), 1u);
    EXPECT_EQ(StatusOf(second.get()), TS_StartPending);
    // Foreground again with no place left: it waits, and the count stays.
    ASSERT_EQ(first->SetBackground(FALSE), S_OK);
    EXPECT_EQ(StatusOf(first.get()), TS_StartWaiting);
    EXPECT_EQ(Object().RunningCount(), 1u);
    // The place freed by the second one goes to the first.
    ASSERT_EQ(second->Stop(), S_OK);
    // Stop frees the place at once, and the tick hands it to first, the only waiting task.
    Object().Tick();
    EXPECT_EQ(StatusOf(first.get()), TS_StartPending);
    EXPECT_EQ(Object().RunningCount(), 1u);
}

TEST_F(EngineTaskTest, AQueuedTaskThatStartsOverKeepsTheLimitAndAStopKeepsItStopped) {
    // A first run creates the file, which cannot be continued (no temporary files).
    platform::com_ptr<IP2spTask> over = Create(L"over.bin");
    // Scripted before the first run as 10 of 100 received with the file created, so the stopped
    // task holds a created file.
    Script(2, 100, 10, 1);
    ASSERT_EQ(over->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(over.get(), TS_Started));
    ASSERT_EQ(over->Stop(), S_OK);
    ASSERT_TRUE(WaitForStatus(over.get(), TS_Stopped));

    ASSERT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
    platform::com_ptr<IP2spTask> first = Create(L"first.bin");
    platform::com_ptr<IP2spTask> last = Create(L"last.bin");
    ASSERT_EQ(first->Start(), S_OK);
    // over was stopped, so like last it now waits behind first.
    EXPECT_EQ(over->Start(), S_FALSE);
    EXPECT_EQ(last->Start(), S_FALSE);
    ASSERT_EQ(first->Stop(), S_OK);
    // The freed place goes to the task that starts over, and to nobody else.
    Object().Tick();
    // Of the two waiting tasks, only over, which was queued first, gets the single freed place.
    EXPECT_EQ(StatusOf(over.get()), TS_StartPending);
    EXPECT_EQ(StatusOf(last.get()), TS_StartWaiting);
    EXPECT_EQ(Object().RunningCount(), 1u);

    // Stopped, it stays stopped while the place goes on to the next task.
    ASSERT_EQ(over->Stop(), S_OK);
    ASSERT_TRUE(WaitForStatus(over.get(), TS_Stopped));
    // The tick after over's stop hands the place to last, and a second tick shows over is not
    // queued again.
    Object().Tick();
    EXPECT_EQ(StatusOf(last.get()), TS_StartPending);
    Object().Tick();
    EXPECT_EQ(StatusOf(over.get()), TS_Stopped);
    EXPECT_EQ(Object().RunningCount(), 1u);
}

TEST_F(EngineTaskTest, StartRightAfterStopRunsOnceTheStopIsThrough) {
    platform::com_ptr<IP2spTask> task = Create(L"twice.bin");
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Started));
    ASSERT_EQ(task->Stop(), S_OK);
    // While the stop is pending, a start is accepted but reported as S_FALSE.
    EXPECT_EQ(task->Start(), S_FALSE);
    EXPECT_EQ(StatusOf(task.get()), TS_StopPending);
    // The stop's poll drops the engine task; the start makes a new one and runs.
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Started));
    EXPECT_EQ(Object().RunningCount(), 1u);
    // No Tick here: the wait below reaches TS_Succeeded by pumping alone.
    Script(11, 10, 10, 1);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));

    // A stop after the start cancels it.
    platform::com_ptr<IP2spTask> other = Create(L"cancelled.bin");
    Script(2, 0, 0, 0);
    ASSERT_EQ(other->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(other.get(), TS_Started));
    ASSERT_EQ(other->Stop(), S_OK);
    // The second Stop drops the start that followed the first one, so the task ends stopped and a
    // later tick does not revive it.
    EXPECT_EQ(other->Start(), S_FALSE);
    ASSERT_EQ(other->Stop(), S_OK);
    ASSERT_TRUE(WaitForStatus(other.get(), TS_Stopped));
    Object().Tick();
    EXPECT_EQ(StatusOf(other.get()), TS_Stopped);
}

TEST_F(EngineTaskTest, StopAndShutDownWriteTheLastPolledSizes) {
    // A clock that stands still: after this tick no poll is a full one (one that saves).
    Object().SetTickSource([frozen = GetTickCount()] { return frozen; });
    Object().Tick();
    Script(2, 1000, 0, 1);
    platform::com_ptr<IP2spTask> stopped = Create(L"stopped.bin");
    platform::com_ptr<IP2spTask> running = Create(L"running.bin");
    ASSERT_EQ(stopped->Start(), S_OK);
    ASSERT_EQ(running->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(stopped.get(), TS_Started));
    ASSERT_TRUE(WaitForStatus(running.get(), TS_Started));
    // Received moves to 300 only after both tasks have started. A stored 300 can then come only
    // from the last polled sizes written at stop and at shutdown.
    Script(2, 1000, 300, 1);
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] { return ValidSizeOf(stopped.get()) == 300 && ValidSizeOf(running.get()) == 300; },
        std::chrono::milliseconds(10000)));
    ASSERT_EQ(stopped->Stop(), S_OK);
    ASSERT_TRUE(WaitForStatus(stopped.get(), TS_Stopped));
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    // Selected again before the database file is opened directly, as in the other tests that read
    // the file after Uninitialize.
    testing::UseProgramFolderSqlite();
    EXPECT_EQ(StoredValidSize(stopped.get()), L"300");
    EXPECT_EQ(StoredValidSize(running.get()), L"300");
    // Initialised again so that TearDown's Uninitialize meets an initialised manager.
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
}

TEST_F(EngineTaskTest, DeletingAnUnfinishedTaskTellsTheEngineBothWordsOfItsSize) {
    // Above 4 GiB, a quarter downloaded.
    constexpr std::uint64_t kSize = 0x200000064ull;
    platform::com_ptr<IP2spTask> task = Create(L"quarter.bin");
    Script(2, kSize, kSize / 4, 1);
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return ValidSizeOf(task.get()) == kSize / 4; },
                                             std::chrono::milliseconds(10000)));
    ASSERT_EQ(task->Stop(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
    // Cleared after the stop, so the wait and SeenCall below look only at calls made by the
    // destroy.
    seen_.clear();
    platform::com_ptr<ITask> plain;
    // DestroyTask takes an ITask, so that interface is fetched first; the second argument is 1, as
    // in the other destroys that expect the engine to hear of the deletion.
    ASSERT_EQ(task->QueryInterface(IID_ITask, plain.put_void()), S_OK);
    ASSERT_EQ(manager_->DestroyTask(plain.get(), 1), S_OK);
    ASSERT_TRUE(WaitForCall("notify_del_uncomp_task("));
    // URL, reference URL, percentage, first cid byte, cid size, size low and high words.
    EXPECT_EQ(
        SeenCall("notify_del_uncomp_task(")
            .rfind("notify_del_uncomp_task(\"http://h/f\"/10,\"http://ref\"/10,25,0,20,100,2,", 0),
        0u)
        << SeenCall("notify_del_uncomp_task(");
}

TEST_F(EngineTaskTest, DestroyWithTheDeleteFlagAsksTheEngineToDeleteTheFile) {
    platform::com_ptr<IP2spTask> task = Create(L"gone.bin");
    ASSERT_EQ(task->Start(), S_OK);
    // Scripted after Start but before the tick, so the first poll already reports completion.
    Script(11, 10, 10, 1);
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    seen_.clear();
    platform::com_ptr<ITask> plain;
    ASSERT_EQ(task->QueryInterface(IID_ITask, plain.put_void()), S_OK);
    // The result of the destroy is not checked; only the file-deletion call is awaited.
    manager_->DestroyTask(plain.get(), 1);
    ASSERT_TRUE(WaitForCall("notify_hub_deleted("));
}

TEST_F(EngineTaskTest, RefusedCreateAndEngineFailureEndFailed) {
    platform::com_ptr<IP2spTask> refused = Create(L"refused.bin");
    // With the double's result set to -1 the engine refuses the task, and the start ends in
    // TS_Failed without a Tick.
    log_->result = -1;
    refused->Start();
    ASSERT_TRUE(WaitForStatus(refused.get(), TS_Failed));
    // Reset before the tick so later tasks are not refused; the tick then shows the failed task
    // holds no place.
    log_->result = 0;
    Object().Tick();
    EXPECT_EQ(Object().RunningCount(), 0u);

    platform::com_ptr<IP2spTask> failing = Create(L"failing.bin");
    ASSERT_EQ(failing->Start(), S_OK);
    ASSERT_TRUE(WaitForCall("start_task("));
    // The failing state is reported on the next poll, and the code is read through
    // GetFailureErrorCode once the status is TS_Failed.
    Script(12, 0, 0, 0);
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(failing.get(), TS_Failed));
    ULONG code = 0;
    EXPECT_EQ(failing->GetFailureErrorCode(&code), S_OK);
    EXPECT_EQ(code, 1002u);
}

TEST_F(EngineTaskTest, ConfigureSendsTheTaskSettingsInOrder) {
    platform::com_ptr<IP2spTask> task;
    // The data buffer "abc" of length 3 reaches set_addition_info, and the cookie "k=v" reaches
    // set_cookie. Logged strings carry their length after a slash: 9 for named.bin and 3 for each
    // of these.
    char data[] = "abc";
    ASSERT_EQ(manager_->CreateP2spTask(L"http://h/f", L"", L"C:\\data\\dl", L"c.bin", L"", L"k=v",
                                       FALSE, 0, FALSE, nullptr, data, 3, 0, task.put()),
              S_OK);
    ASSERT_EQ(task->Commit(), S_OK);
    // Renamed after creation, so the engine sees named.bin and never c.bin in the calls that carry
    // a name.
    ASSERT_EQ(task->SetFileName(L"named.bin", 0, FALSE), S_OK);
    ASSERT_EQ(task->SetOriginRequestHeader(L"X-A: 1"), S_OK);
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForCall("start_task("));
    // Each expected call (its name and a part of its arguments), in this order, among the
    // calls the engine saw.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"create_new_task(", "\"named.bin\"/9"},
        {"set_task_type(", ",1073741823)"},
        {"set_complete_file_name(", "\"named.bin\"/9"},
        {"query_task_info(", ""},
        {"set_file_name(", "\"named.bin\"/9"},
        {"set_cookie(", "\"k=v\"/3"},
        {"set_addition_info(", "record,\"abc\"/3,terminated"},
        {"start_task(", ""},
    };
    // Matches the expected calls as an ordered subsequence. at advances only when the next
    // expected call is found, so calls in between are skipped, but a call out of order leaves at
    // short.
    std::size_t at = 0;
    for (const std::string& call : seen_) {
        if (at < expected.size() && call.rfind(expected[at].first, 0) == 0 &&
            call.find(expected[at].second) != std::string::npos) {
            ++at;
        }
    }
    // std::min keeps the index in range, and at names the first expected call that was not found.
    EXPECT_EQ(at, expected.size())
        << "missing " << expected[std::min(at, expected.size() - 1)].first;
}

TEST_F(EngineTaskTest, ScriptedAnswersMapOntoTheTask) {
    // Reaches the P2SP detail through the task's status detail; neither call's result is checked.
    auto detailOf = [](IP2spTask* task) {
        platform::com_ptr<ITaskStatusDetail> detail;
        task->GetStatusDetail(detail.put());
        platform::com_ptr<IP2spTaskStatusDetail> p2sp;
        detail->QueryInterface(IID_IP2spTaskStatusDetail, p2sp.put_void());
        return p2sp;
    };
    // The BSTR is freed after copying, and a null name becomes an empty string.
    auto nameOf = [](IP2spTask* task) {
        BSTR name = nullptr;
        task->GetName(&name);
        std::wstring text = name != nullptr ? name : L"";
        SysFreeString(name);
        return text;
    };
    // Creates, commits and starts a task and waits for TS_Started under whatever script is in
    // force.
    auto started = [&](const wchar_t* url, const wchar_t* name) {
        platform::com_ptr<IP2spTask> task;
        EXPECT_EQ(manager_->CreateP2spTask(url, L"", L"C:\\data\\dl", name, L"", nullptr, FALSE, 0,
                                           FALSE, nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        task->Commit();
        EXPECT_EQ(task->Start(), S_OK);
        EXPECT_TRUE(WaitForStatus(task.get(), TS_Started));
        return task;
    };
    {
        SCOPED_TRACE("state 10 without a stop leaves the status");
        Script(2, 0, 0, 0);
        platform::com_ptr<IP2spTask> task = started(L"http://h/a", L"a.bin");
        // The state changes only once the task is running. The delete_task seen on the next poll
        // shows the engine task was dropped, yet without a Stop the task keeps TS_Started.
        Script(10, 0, 0, 0);
        seen_.clear();
        Object().Tick();
        ASSERT_TRUE(WaitForCall("delete_task("));
        // Waits until that poll's answer is applied, so the status read next reflects it.
        ASSERT_TRUE(EngineAnswered());
        EXPECT_EQ(StatusOf(task.get()), TS_Started);
        task->Stop();
    }
    {
        SCOPED_TRACE("rtsp counts one resource while running, none once finished");
        Script(2, 100, 0, 0);
        // The URL's scheme is written in upper case, and the task still counts one resource while
        // it runs.
        platform::com_ptr<IP2spTask> task = started(L"RTSP://h/s", L"s.bin");
        auto detail = detailOf(task.get());
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] {
                ULONG count = 0;
                detail->GetUsingResourceCount(&count);
                return count == 1;
            },
            std::chrono::milliseconds(10000)));
        Script(11, 100, 100, 1);
        ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
        // count starts at 7, so an unchanged value fails the check against 0.
        ULONG count = 7;
        detail->GetUsingResourceCount(&count);
        EXPECT_EQ(count, 0u);
    }
    {
        SCOPED_TRACE("the engine's name, then the task's stem with the engine's extension");
        Script(2, 0, 0, 0);
        // The engine's name replaces the task's name on a poll. After SetFileName the task keeps
        // its own stem, mine, and takes the extension iso from the engine's name.
        EngineName("eng.iso");
        platform::com_ptr<IP2spTask> task = started(L"http://h/n", L"n.bin");
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return nameOf(task.get()) == L"eng.iso"; },
                                                 std::chrono::milliseconds(10000)));
        ASSERT_EQ(task->SetFileName(L"mine.bin", 0, FALSE), S_OK);
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return nameOf(task.get()) == L"mine.iso"; },
                                                 std::chrono::milliseconds(10000)));
        // Names that leave the folder are not taken.
        for (const char* bad : {"..", "a\\b", "c:d"}) {
            EngineName(bad);
            // Two polls after the change: the second surely read the new name.
            for (int poll = 0; poll < 2; ++poll) {
                // Each round drops old texts and waits for a fresh query_task_info, so the second
                // round's call was certainly made after the name changed.
                log_->TakeTexts();
                seen_.clear();
                ASSERT_TRUE(WaitForCall("query_task_info("));
            }
            // The answer to that query is applied before the name is read, and each refused name
            // leaves mine.iso in place.
            ASSERT_TRUE(EngineAnswered());
            EXPECT_EQ(nameOf(task.get()), L"mine.iso") << bad;
        }
        EngineName("nnnn");
        task->Stop();
    }
}

TEST_F(EngineTaskTest, NoBytesWithinTheRetryTimeStopsAndFails) {
    platform::com_ptr<IP2spTask> task = Create(L"quiet.bin");
    ASSERT_EQ(task->SetRetryTime(2), S_OK);
    // The start time is taken before Start. The test expects a retry time of 2 to give at least
    // 2000 ms before the failure; the unsigned difference of DWORD ticks stays correct across a
    // wrap.
    const DWORD began = GetTickCount();
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Started));
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Failed));
    EXPECT_GE(GetTickCount() - began, 2000u);
    ASSERT_TRUE(WaitForCall("stop_task("));
    // The running count gets its own 5-second wait, since the task leaves it only once the stop
    // has gone through.
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return Object().RunningCount() == 0; },
                                             std::chrono::milliseconds(5000)));
}

TEST_F(EngineTaskTest, LimitTwoOfFourAndALowerLimit) {
    ASSERT_EQ(manager_->SetStartedTaskLimit(2), S_OK);
    std::vector<platform::com_ptr<IP2spTask>> tasks;
    for (const wchar_t* name : {L"1.bin", L"2.bin", L"3.bin", L"4.bin"}) {
        tasks.push_back(Create(name));
    }
    EXPECT_EQ(tasks[0]->Start(), S_OK);
    EXPECT_EQ(tasks[1]->Start(), S_OK);
    EXPECT_EQ(tasks[2]->Start(), S_FALSE);
    EXPECT_EQ(tasks[3]->Start(), S_FALSE);
    EXPECT_EQ(StatusOf(tasks[2].get()), TS_StartWaiting);
    EXPECT_EQ(StatusOf(tasks[3].get()), TS_StartWaiting);
    // Waits until the second running task is started, so the lower limit below meets started
    // tasks.
    ASSERT_TRUE(WaitForStatus(tasks[1].get(), TS_Started));

    // A lower limit sends one running task back to waiting.
    ASSERT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
    EXPECT_EQ(Object().RunningCount(), 1u);
    int waiting = 0;
    for (const auto& task : tasks) {
        waiting += StatusOf(task.get()) == TS_StartWaiting ? 1 : 0;
    }
    // 3 of 4: the two tasks that never started plus the one sent back.
    EXPECT_EQ(waiting, 3);

    // As places free, the waiting tasks start one by one and all finish.
    Script(11, 10, 10, 1);
    for (const auto& task : tasks) {
        ASSERT_TRUE(
            platform::testing::PumpUntil([&] { return StatusOf(task.get()) == TS_Succeeded; },
                                         std::chrono::milliseconds(20000)));
    }
}

TEST_F(EngineTaskTest, RestartOfAFinishedTaskDeletesItsFileAndFetchesAgain) {
    platform::com_ptr<IP2spTask> task = Create(L"again.bin");
    ASSERT_EQ(task->Start(), S_OK);
    Script(11, 10, 10, 1);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    ASSERT_TRUE(WaitForCall("delete_task("));
    // Set before Restart, so the new run reports no bytes and the engine keeps the name again.bin.
    Script(2, 0, 0, 0);
    EngineName("again.bin");
    log_->TakeTexts();
    seen_.clear();
    EXPECT_EQ(task->Restart(), S_OK);
    EXPECT_EQ(StatusOf(task.get()), TS_StartPending);
    ASSERT_TRUE(WaitForCall("start_task("));
    // The same ordered-subsequence match as in ConfigureSendsTheTaskSettingsInOrder: the old file
    // is deleted before a new engine task is created and started.
    const std::vector<std::string> expected = {"notify_hub_deleted(", "create_new_task(",
                                               "start_task("};
    std::size_t at = 0;
    for (const std::string& call : seen_) {
        if (at < expected.size() && call.rfind(expected[at], 0) == 0) {
            ++at;
        }
    }
    EXPECT_EQ(at, expected.size());
    platform::com_ptr<ITaskStatusDetail> detail;
    ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
    // valid starts at 1, so an untouched value fails; after the restart the received size is back
    // to 0.
    ULONGLONG valid = 1;
    detail->GetTotalReceiveValidSize(&valid);
    EXPECT_EQ(valid, 0u);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Started));
    EngineName("nnnn");
}

TEST_F(EngineTaskTest, DeletingALoadedRowThatLeavesItsFolderDeletesNothing) {
    platform::com_ptr<IP2spTask> task = Create(L"edited.bin");
    ASSERT_EQ(task->Start(), S_OK);
    Script(11, 10, 10, 1);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    LONGLONG id = 0;
    task->GetId(&id);
    // The test's reference is released before Uninitialize, and the task is reached again only
    // through the loaded list.
    task.reset();
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    testing::UseProgramFolderSqlite();
    {
        testing::BoundFile file(testing::BindingEnvironment::Folder() + "/../data/TaskDb.dat");
        // The row's name becomes two dots, a backslash and x, a name that steps out of the save
        // folder.
        ASSERT_TRUE(
            file.Exec("UPDATE TaskBase SET Name='..\\x' WHERE TaskId=" + std::to_string(id)));
    }
    platform::com_ptr<ITask> edited;
    for (const auto& loaded : Restart()) {
        LONGLONG loadedId = 0;
        loaded->GetId(&loadedId);
        if (loadedId == id) {
            edited = loaded;
        }
    }
    ASSERT_TRUE(edited);
    seen_.clear();
    log_->TakeTexts();
    // Destroyed with 1, as in the tests that expect file deletion. The marker below then shows
    // that neither deletion call was sent.
    manager_->DestroyTask(edited.get(), 1);
    ASSERT_EQ(manager_->SetProductFlag(9), S_OK);
    ASSERT_TRUE(WaitForCall("set_product_flag(9)"));
    for (const auto& call : seen_) {
        EXPECT_NE(call.rfind("notify_hub_deleted(", 0), 0u) << call;
        EXPECT_NE(call.rfind("notify_del_uncomp_task(", 0), 0u) << call;
    }
}

// Names that would leave the save folder or hold a control character: refused where they come in,
// and a stored one (an old or hand-edited row) reaches no file on any road that joins it to the
// folder.
TEST_F(EngineTaskTest, NamesThatLeaveTheFolderReachNoFile) {
    // Each case pairs the name passed to the API with the same text written into the row by SQL.
    // The literals hold real control characters, so the row stores them as they are.
    const struct {
        const wchar_t* name;
        const char* stored;  // as written into the row by hand
    } cases[] = {
        {L"..\\..\\victim.bin", "..\\..\\victim.bin"},
        {L"..", ".."},
        {L".", "."},
        {L"", ""},
        {L"a/b.partial", "a/b.partial"},
        {L"C:x.partial", "C:x.partial"},
        // A control character cannot stand in a file name on the target system; a line break
        // would also change what the engine reads back beside the download.
        {L"f\nsize=0.partial", "f\nsize=0.partial"},
        {L"f\r.partial", "f\r.partial"},
        {L"f\t.partial", "f\t.partial"},
        {L"f\x01.partial", "f\x01.partial"},
    };
    // ids keeps the order of cases, so ids[i] is the row that receives cases[i].stored.
    std::vector<LONGLONG> ids;
    for (const auto& c : cases) {
        const std::string shown = platform::WideToUtf8(c.name);
        platform::com_ptr<IP2spTask> task;
        EXPECT_EQ(
            manager_->CreateP2spTask(L"http://h/f", L"", L"C:\\data\\dl", c.name, L"", nullptr,
                                     FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            E_INVALIDARG)
            << shown;
        // Both ways of making a task reject each name with E_INVALIDARG.
        EXPECT_EQ(manager_->ImportDownloadedTask(L"http://h/f", L"", L"C:\\data\\dl", c.name, L"",
                                                 -1, 10),
                  E_INVALIDARG)
            << shown;
        // A stopped task whose file was created ("partial" makes the double's partial file
        // exist, so its start would continue and clean up).
        platform::com_ptr<IP2spTask> named = Create(L"named.partial");
        // The rename is refused too, so the row still holds named.partial until the SQL below
        // writes the name in by hand.
        EXPECT_EQ(named->SetFileName(c.name, 0, TRUE), E_INVALIDARG) << shown;
        LONGLONG id = 0;
        named->GetId(&id);
        ids.push_back(id);
    }
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    testing::UseProgramFolderSqlite();
    {
        testing::BoundFile file(testing::BindingEnvironment::Folder() + "/../data/TaskDb.dat");
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Each row is marked as having a created file, with the Status value 6 and the name
            // from the case, bypassing the checks above.
            ASSERT_TRUE(file.Exec("UPDATE TaskBase SET FileCreated=1, Status=6, Name='" +
                                  std::string(cases[i].stored) +
                                  "' WHERE TaskId=" + std::to_string(ids[i])));
        }
    }
    std::vector<platform::com_ptr<IP2spTask>> edited;
    for (const auto& loaded : Restart()) {
        LONGLONG id = 0;
        loaded->GetId(&id);
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
            platform::com_ptr<IP2spTask> p2sp;
            ASSERT_EQ(loaded->QueryInterface(IID_IP2spTask, p2sp.put_void()), S_OK);
            edited.push_back(p2sp);
        }
    }
    // Loading must hand back every edited row, matched by id.
    ASSERT_EQ(edited.size(), ids.size());
    seen_.clear();
    log_->TakeTexts();
    for (const auto& task : edited) {
        // With a stored name that leaves the folder, each action that would join it to the folder
        // is refused. Destroying with 1 must then not reach the engine either.
        EXPECT_EQ(task->IsContinuable(), S_FALSE);
        EXPECT_EQ(task->ChangeUrl(L"http://h/g", L""), E_FAIL);
        EXPECT_LT(task->Start(), 0);
        EXPECT_EQ(StatusOf(task.get()), TS_Failed);
        platform::com_ptr<ITask> plain;
        ASSERT_EQ(task->QueryInterface(IID_ITask, plain.put_void()), S_OK);
        manager_->DestroyTask(plain.get(), 1);
    }
    // A tick first, so any poll of these tasks has also run before the marker is sent.
    Object().Tick();
    ASSERT_EQ(manager_->SetProductFlag(9), S_OK);
    ASSERT_TRUE(WaitForCall("set_product_flag(9)"));
    // No engine call that creates, tests, deletes or reports a file may appear. The prefix create_
    // covers every creating call, and notify_ covers both deletion notices.
    for (const auto& call : seen_) {
        for (const char* road :
             {"create_", "is_tempfile_exist(", "delete_tempfile(", "notify_", "update_datafile("}) {
            EXPECT_NE(call.rfind(road, 0), 0u) << call;
        }
    }
}

TEST_F(EngineTaskTest, AHandedOverSocketReachesTheEngineAndAForgedOneIsRefused) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    WSAPROTOCOL_INFOW info{};
    // Duplicating the connected client for this same process yields the protocol record the
    // manager accepts as a handed-over socket.
    ASSERT_EQ(WSADuplicateSocketW(client, GetCurrentProcessId(), &info), 0);

    auto create = [&](WSAPROTOCOL_INFOW* handed, platform::com_ptr<IP2spTask>& task) {
        return manager_->CreateP2spTask(L"http://h/s", L"", L"C:\\data\\dl", L"sock.bin", L"",
                                        nullptr, FALSE, 0, FALSE, handed, nullptr, 0, 0,
                                        task.put());
    };
    // Flipping one bit of a provider field gives a record that duplication never produced.
    // Creation refuses it and hands back no task.
    WSAPROTOCOL_INFOW forged = info;
    forged.dwProviderReserved ^= 0x100;
    platform::com_ptr<IP2spTask> refused;
    EXPECT_EQ(create(&forged, refused), E_INVALIDARG);
    EXPECT_FALSE(refused);

    platform::com_ptr<IP2spTask> task;
    ASSERT_EQ(create(&info, task), S_OK);
    // The record was taken: a second task cannot take it again.
    platform::com_ptr<IP2spTask> again;
    EXPECT_EQ(create(&info, again), E_INVALIDARG);
    // No data buffer is passed here, so the set_addition_info call awaited below comes with the
    // handed-over socket.
    ASSERT_EQ(task->Commit(), S_OK);
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForCall("set_addition_info("));
    ASSERT_TRUE(WaitForCall("start_task("));
    // Sockets are closed and Winsock is released only after both engine calls have been seen.
    closesocket(client);
    closesocket(listener);
    WSACleanup();
}

}  // namespace
}  // namespace download

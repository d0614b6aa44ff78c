/*
 * Tests the command hub, which runs submitted commands on worker threads: two serial queues (task
 * database and engine) and a free processor. Each test double records what happened to it in a
 * Journal (names completed, HRESULTs, destructor calls) and a RunLog (run count, thread, start
 * stamp). A RunLog can also signal that a run began and hold the worker on a gate, so a test can
 * keep later commands waiting. Completion callbacks arrive through the owner's message window, so
 * tests pump messages until the journal shows them. The cases cover message registration, routing
 * and thread checks, load absorption, stop behaviour, ordering of engine commands after
 * task-database commands, and a queue used before it is opened.
 */
#include "download/core/taskdb/command_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/core/taskdb/absorbing_load.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tasks/storage_transaction.h"
#include "platform/debug.h"
#include "platform/testing/pump.h"
#include "storage/message_window.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using platform::testing::PumpUntil;
using testing::MakeCommand;

// Upper bound for PumpUntil, long enough for a slow worker while a hang still ends the test.
constexpr auto kWait = std::chrono::milliseconds(10000);

// Manual-reset event created unsignalled: once Set, it stays signalled, so a Wait after the Set
// still returns true; Wait gives up after 10 s and returns false.
struct Event {
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void Set() { SetEvent(handle); }
    bool Wait() { return WaitForSingleObject(handle, 10000) == WAIT_OBJECT_0; }
    HANDLE handle;
};

// What the commands of a test leave behind.
struct Journal {
    // Appended by OnComplete/OnProcessed in the order the completions are delivered.
    std::vector<std::string> processed;
    // Kept parallel to processed only by TestBatch and TestEngineCommand; TestLoad adds no entry,
    // so indices diverge once loads are mixed in.
    std::vector<HRESULT> completions;
    // Atomic because it is bumped from destructors, wherever the hub destroys a command; every
    // double adds one.
    std::atomic<int> deleted{0};
};

// Stamps the order in which commands of both queues began to run.
std::atomic<int> g_runStamp{0};

// What one command saw while it ran.
struct RunLog {
    // Fields written on the worker that runs the command and read by the test thread, hence
    // atomic.
    std::atomic<int> executed{0};
    std::atomic<DWORD> thread{0};
    // Value of g_runStamp when the run began; 0 means never ran, and a smaller stamp means an
    // earlier start across both queues.
    std::atomic<int> stamp{0};
    Event* running = nullptr;
    // Execute waits for this handle first, at most `gateMs`.
    HANDLE gate = nullptr;
    // The ordering test lowers this to 200 ms so a blocker lets go on its own when nothing
    // releases it.
    DWORD gateMs = 10000;
    // Records before signalling `running`, so a test woken by the event already sees the count,
    // stamp and thread; then blocks on the gate, holding this queue's worker.
    void Enter() {
        ++executed;
        stamp = ++g_runStamp;
        thread = GetCurrentThreadId();
        if (running != nullptr) {
            running->Set();
        }
        if (gate != nullptr) {
            WaitForSingleObject(gate, gateMs);
        }
    }
};

// A task-database batch that records its run and its completion.
class TestBatch : public TaskDbBatch {
  public:
    // `run` is optional here; `flags` is what GetFlags reports to the hub, such as
    // storage::kCommandSkipWhenStopping.
    TestBatch(Journal& journal, std::string name, RunLog* run = nullptr, DWORD flags = 0)
        : journal_(journal), name_(std::move(name)), run_(run), flags_(flags) {}
    ~TestBatch() override { ++journal_.deleted; }
    DWORD GetFlags() override { return flags_; }
    BOOL Execute() override {
        if (run_ != nullptr) {
            run_->Enter();
        }
        // Runs the database commands added to the batch, so a write batch really changes the task
        // row.
        return TaskDbBatch::Execute();
    }

  protected:
    // Records the HRESULT the batch was completed with, for example E_ABORT when a stop cut its
    // run short.
    void OnComplete(HRESULT hr) override {
        journal_.processed.push_back(name_);
        journal_.completions.push_back(hr);
    }

  private:
    Journal& journal_;
    std::string name_;
    RunLog* run_;
    DWORD flags_;
};

// A task-database batch whose run fails.
class FailingBatch : public TestBatch {
  public:
    using TestBatch::TestBatch;
    // Still runs the batch, so the write and the RunLog entry happen, but reports failure to the
    // queue.
    BOOL Execute() override {
        TestBatch::Execute();
        return FALSE;
    }
};

// Absorbing load whose kind comes from the constructor; `run` must be non-null because Execute
// dereferences it without a check.
class TestLoad : public AbsorbingLoad {
  public:
    TestLoad(Journal& journal, std::string name, const GUID& kind, RunLog* run)
        : journal_(journal), name_(std::move(name)), kind_(kind), run_(run) {}
    ~TestLoad() override { ++journal_.deleted; }
    const GUID& KindId() const override { return kind_; }
    BOOL Execute() override {
        run_->Enter();
        return AbsorbingLoad::Execute();
    }

  protected:
    // Records no HRESULT, so loads leave Journal::completions untouched.
    void OnComplete(HRESULT /*hr*/) override { journal_.processed.push_back(name_); }

  private:
    Journal& journal_;
    std::string name_;
    GUID kind_;
    RunLog* run_;
};

// Engine command with no work of its own: it records its run and always reports success.
class TestEngineCommand : public EngineCommand {
  public:
    TestEngineCommand(Journal& journal, std::string name, RunLog& run)
        : journal_(journal), name_(std::move(name)), run_(run) {}
    ~TestEngineCommand() override { ++journal_.deleted; }
    // Returns S_OK whatever `hr` was, after recording it.
    HRESULT OnProcessed(HRESULT hr) override {
        journal_.processed.push_back(name_);
        journal_.completions.push_back(hr);
        return S_OK;
    }
    BOOL Execute() override {
        run_.Enter();
        return TRUE;
    }

  private:
    Journal& journal_;
    std::string name_;
    RunLog& run_;
};

// A serial command of a queue the hub does not have.
class StrayCommand : public storage::Command {
  public:
    // A plain storage::Command that is not of the task-database or engine kind, so Submit finds no
    // queue for it.
    StrayCommand(Journal& journal, RunLog& run) : journal_(journal), run_(run) {}
    ~StrayCommand() override { ++journal_.deleted; }
    // Hands the completion result back unchanged.
    HRESULT OnProcessed(HRESULT hr) override { return hr; }
    BOOL Execute() override {
        run_.Enter();
        return TRUE;
    }

  private:
    Journal& journal_;
    RunLog& run_;
};

// Counts OnStopping calls so a test can check that repeated stops notify once.
struct StopCounter : storage::ICommandProcessorListener {
    void OnStopping() override { ++stops; }
    int stops = 0;
};

// The owner: a message window whose messages go to the hub, and the task database.
class Owner final : public storage::ISoftwareMgrAccess, public storage::MessageMap {
  public:
    // The window is created before the hub, so GetMessageWindow already returns a created window
    // when the hub receives this owner.
    Owner(TaskDatabase& database, DWORD stopWaitMs) : database_(database) {
        window.Create();
        hub = std::make_unique<CommandHub>(this, stopWaitMs);
    }
    // The hub goes first while the window still exists; any message that reaches
    // ProcessWindowMessage after this sees a null hub.
    ~Owner() {
        hub.reset();
        window.DestroyIfCreated();
    }
    storage::MessageWindow* GetMessageWindow() override { return &window; }
    storage::Database* GetCatalogueDatabase() override { return &database_; }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override {
        // With no hub the message is left unhandled instead of being forwarded.
        return hub != nullptr &&
               hub->ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
    }

    // The window's message map is this owner, which forwards to the hub.
    storage::MessageWindow window{this};
    std::unique_ptr<CommandHub> hub;

  private:
    TaskDatabase& database_;
};

// A read that runs until it is cut short.
std::unique_ptr<TestBatch> EndlessRead(Journal& journal, RunLog& run) {
    // The recursive query never stops producing rows, so this read ends only when a stop
    // interrupts it; marker 2 is an always-true condition.
    auto endless = std::make_unique<TestBatch>(journal, "endless", &run);
    auto query = std::make_unique<download::Command>(59);
    query->SetMarkerText(1,
                         L"(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                         L"SELECT count(*) FROM c)");
    query->SetMarkerText(2, L"1=1");
    endless->AddCommand(std::move(query));
    return endless;
}

// Each test opens its own task database holding task row 1, named "n", and a matching P2SP row.
class CommandHubTest : public testing::TaskDbTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(Open(db_), S_OK);
        ASSERT_EQ(db_.ExecuteCommand(MakeCommand(0, testing::TaskRow(1, L"n", L"u")).get()), 1);
        ASSERT_EQ(db_.ExecuteCommand(MakeCommand(2, testing::P2spRow(1)).get()), 1);
    }
    // Uses EXPECT rather than ASSERT so the owner is still returned, and later torn down, when
    // Start fails.
    std::unique_ptr<Owner> Started(DWORD stopWaitMs = kCommandStopWaitMs) {
        auto owner = std::make_unique<Owner>(db_, stopWaitMs);
        EXPECT_TRUE(owner->hub->Start());
        return owner;
    }
    // Reads through a separate connection to the host database file, so it only sees values that
    // were written through.
    std::wstring Read(const std::wstring& column) {
        return testing::BoundFile(HostFile())
            .Scalar(L"SELECT " + column + L" FROM TaskBase WHERE TaskId=1");
    }
    TaskDatabase db_;
};

// Each channel's message id must equal what RegisterWindowMessageW returns for its name, which
// yields the same id for the same name throughout the session.
TEST_F(CommandHubTest, RegistersTheMessageNamesOfEachProcessor) {
    auto owner = Started();
    CommandHub& hub = *owner->hub;
    const struct {
        const storage::ProcessorMessageChannel& channel;
        const wchar_t* name;
    } cases[] = {
        {hub.Serial(0)->ResultChannel(),
         L"Velmora.DownloadKernel.SerialCommandProcessor.ResultMessage"
         L"{02900569-90A5-41E9-95DF-8A8EBF2C33C9}"},
        {hub.Serial(0)->ErrorChannel(),
         L"Velmora.DownloadKernel.SerialCommandProcessor.ErrorMessage"
         L"{02900569-90A5-41E9-95DF-8A8EBF2C33C9}"},
        {hub.Serial(1)->ResultChannel(),
         L"Velmora.DownloadKernel.SerialCommandProcessor.ResultMessage"
         L"{7E4CE535-554E-481D-BD0D-4DEAB3E0229D}"},
        {hub.Serial(1)->ErrorChannel(),
         L"Velmora.DownloadKernel.SerialCommandProcessor.ErrorMessage"
         L"{7E4CE535-554E-481D-BD0D-4DEAB3E0229D}"},
        {hub.Free().ResultChannel(), L"Velmora.Tessary.FreeCommandProcessor.ResultMessage"},
        {hub.Free().ErrorChannel(), L"Velmora.Tessary.FreeCommandProcessor.ErrorMessage"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.channel.IsRegistered());
        EXPECT_EQ(c.channel.MessageId(), RegisterWindowMessageW(c.name));
    }
    // No third serial queue exists, so Serial returns null past index 1.
    EXPECT_EQ(hub.Serial(2), nullptr);
    EXPECT_EQ(CommandHub::FreeProcessorId(),
              (GUID{0xCCC03314, 0xB372, 0x4518, {0xA9, 0xFC, 0xD1, 0xE3, 0xC2, 0x1C, 0xA4, 0xC2}}));
}

TEST_F(CommandHubTest, RoutesByQueueAndOwnerThread) {
    auto owner = Started();
    Journal journal;
    RunLog db;
    RunLog engine;
    RunLog stray;
    // Interleaves the two kinds so both queues have work at the same time.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(owner->hub->Submit(std::make_unique<TestBatch>(journal, "db", &db)), S_OK);
        ASSERT_EQ(
            owner->hub->Submit(std::make_unique<TestEngineCommand>(journal, "engine", engine)),
            S_OK);
    }
    // The hub was started on this thread, which becomes the owner thread.
    EXPECT_EQ(CommandHub::OwnerThreadId(), GetCurrentThreadId());
    // A serial command that no queue takes is dropped unrun.
    EXPECT_EQ(owner->hub->Submit(std::make_unique<StrayCommand>(journal, stray)), S_FALSE);
    // The unrouted command is destroyed at once, before any pumping.
    EXPECT_EQ(journal.deleted, 1);

    HRESULT foreign = S_OK;
    // Submitting from a thread other than the owner thread is refused with E_FAIL.
    std::thread worker([&] {
        foreign = owner->hub->Submit(std::make_unique<TestBatch>(journal, "foreign", &db));
    });
    worker.join();
    EXPECT_EQ(foreign, E_FAIL);

    // Only six completions arrive: the stray and the foreign commands never complete.
    ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == 6; }, kWait));
    EXPECT_EQ(db.executed, 3);
    EXPECT_EQ(engine.executed, 3);
    EXPECT_EQ(stray.executed, 0);
    // Each kind ran on its own worker (each RunLog keeps the last thread; the queues never share).
    EXPECT_NE(db.thread, engine.thread);
    EXPECT_NE(db.thread, GetCurrentThreadId());
    EXPECT_NE(engine.thread, GetCurrentThreadId());
    // 3 database batches + 3 engine commands + the stray + the foreign batch, which was also
    // destroyed unrun.
    EXPECT_EQ(journal.deleted, 8);
    // Engine commands never answer the task-database queue.
    RunLog unused;
    TestEngineCommand probe(journal, "probe", unused);
    // Checked on a command that is never submitted, so only its kind is probed.
    EXPECT_FALSE(probe.IsKindOf(kTaskDbQueueId));
}

TEST_F(CommandHubTest, WaitingLoadAbsorbsRepeatsOfItsKindOnly) {
    auto owner = Started();
    Journal journal;
    Event running;
    Event gate;
    RunLog blocker{};
    blocker.running = &running;
    blocker.gate = gate.handle;
    // The blocker holds the task-database worker, so the loads below wait in the queue instead of
    // running.
    ASSERT_EQ(owner->hub->Submit(std::make_unique<TestBatch>(journal, "blocker", &blocker)), S_OK);
    ASSERT_TRUE(running.Wait());

    RunLog a, b, c, d;
    auto first = std::make_unique<TestLoad>(journal, "a", kTaskLoadKind, &a);
    TestLoad* held = first.get();
    auto second = std::make_unique<TestLoad>(journal, "b", kTaskLoadKind, &b);
    TestLoad* absorbed = second.get();
    EXPECT_EQ(owner->hub->Submit(std::move(first)), S_OK);
    // S_FALSE means a waiting load of the same kind took this one in; it will not run on its own.
    EXPECT_EQ(owner->hub->Submit(std::move(second)), S_FALSE);
    // Another kind is not absorbed, and an absorbed load absorbs nothing.
    EXPECT_EQ(owner->hub->Submit(std::make_unique<TestLoad>(journal, "c", kCategoryLoadKind, &c)),
              S_OK);
    auto fourth = std::make_unique<TestLoad>(journal, "d", kTaskLoadKind, &d);
    TestLoad* absorbedToo = fourth.get();
    // Absorbed by the held load `a`, not by `b`, and the load of another kind queued between them
    // does not prevent it.
    EXPECT_EQ(owner->hub->Submit(std::move(fourth)), S_FALSE);
    // Absorbed loads are listed in the order they were submitted.
    EXPECT_EQ(held->Absorbed(), (std::vector<AbsorbingLoad*>{absorbed, absorbedToo}));
    EXPECT_TRUE(absorbed->IsAbsorbed());
    EXPECT_FALSE(held->IsAbsorbed());

    gate.Set();
    ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == 5; }, kWait));
    // Completions follow submission order even for loads that never ran: b between a and c, d
    // after c.
    EXPECT_EQ(journal.processed, (std::vector<std::string>{"blocker", "a", "b", "c", "d"}));
    // Only a and c ran; b and d were completed without running.
    EXPECT_EQ(a.executed + b.executed + c.executed + d.executed, 2);
    EXPECT_EQ(b.executed + d.executed, 0);

    // A running load absorbs nothing.
    Event loadRunning;
    Event loadGate;
    RunLog e{};
    e.running = &loadRunning;
    e.gate = loadGate.handle;
    RunLog f;
    // Once `e` is running it no longer absorbs, so `f` is accepted with S_OK and runs by itself.
    ASSERT_EQ(owner->hub->Submit(std::make_unique<TestLoad>(journal, "e", kTaskLoadKind, &e)),
              S_OK);
    ASSERT_TRUE(loadRunning.Wait());
    EXPECT_EQ(owner->hub->Submit(std::make_unique<TestLoad>(journal, "f", kTaskLoadKind, &f)),
              S_OK);
    loadGate.Set();
    // 7 = the five earlier completions + e + f.
    ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == 7; }, kWait));
    EXPECT_EQ(f.executed, 1);
}

TEST_F(CommandHubTest, StopWritesWhatWaitsAndRunsOnce) {
    auto owner = Started();
    StopCounter counter;
    owner->hub->SetListener(&counter);
    Journal journal;
    Event running;
    RunLog blocker{};
    blocker.running = &running;
    // The blocker ends when the stop begins, so the writes are still waiting then.
    blocker.gate = owner->hub->GetStopEvent();
    ASSERT_EQ(owner->hub->Submit(std::make_unique<TestBatch>(journal, "blocker", &blocker)), S_OK);
    ASSERT_TRUE(running.Wait());

    auto write = std::make_unique<TestBatch>(journal, "write");
    AddTaskTextUpdate(*write, 15, 1, L"written at stop");
    AddTaskTextUpdate(*write, 14, 1, L"D:\\stop");
    ASSERT_EQ(owner->hub->Submit(std::move(write)), S_OK);
    RunLog skipped;
    auto skip =
        std::make_unique<TestBatch>(journal, "skip", &skipped, storage::kCommandSkipWhenStopping);
    AddTaskTextUpdate(*skip, 18, 1, L"never");
    ASSERT_EQ(owner->hub->Submit(std::move(skip)), S_OK);

    owner->hub->Stop();
    // The second Stop finds the hub already stopped and does not notify the listener again.
    owner->hub->Stop();
    EXPECT_EQ(counter.stops, 1);
    // By the time Stop returns, the waiting write is on disk, as a separate connection reads it.
    EXPECT_EQ(Read(L"Name"), L"written at stop");
    EXPECT_EQ(Read(L"SavePath"), L"D:\\stop");
    EXPECT_EQ(Read(L"Description"), L"");
    EXPECT_EQ(skipped.executed, 0);
    // The skipped batch still completes, in queue order after the write.
    EXPECT_EQ(journal.processed, (std::vector<std::string>{"blocker", "write", "skip"}));
    EXPECT_EQ(journal.deleted, 3);
    // Destroying the hub after a stop does not raise a second stop notification.
    owner.reset();
    EXPECT_EQ(counter.stops, 1);
}

TEST_F(CommandHubTest, StopCutsALongStatementShortAndJoinsTheWorker) {
    // Started with a 50 ms stop wait.
    auto owner = Started(50);
    Journal journal;
    Event running;
    RunLog run{};
    run.running = &running;
    auto endless = EndlessRead(journal, run);
    ASSERT_EQ(owner->hub->Submit(std::move(endless)), S_OK);
    // The read must be running before the engine command is queued behind it.
    ASSERT_TRUE(running.Wait());
    // An engine command after it waits for it: cut short, it has had its turn.
    RunLog engine;
    ASSERT_EQ(owner->hub->Submit(std::make_unique<TestEngineCommand>(journal, "engine", engine)),
              S_OK);

    // Stop cuts the endless read short and returns with both serial queues stopped.
    owner->hub->Stop();
    EXPECT_TRUE(owner->hub->Serial(0)->IsStopped());
    EXPECT_TRUE(owner->hub->Serial(1)->IsStopped());
    ASSERT_EQ(journal.processed, (std::vector<std::string>{"endless", "engine"}));
    // Completed with the reason its run met: cut short.
    EXPECT_EQ(journal.completions[0], E_ABORT);
    EXPECT_EQ(engine.executed, 1);
    // The engine command started only after the read had started, even though the read never
    // finished normally.
    EXPECT_GT(engine.stamp, run.stamp);
    EXPECT_EQ(journal.deleted, 2);
    // The database is usable again.
    EXPECT_EQ(Read(L"Name"), L"n");
}

// An engine command acts on files a task's row names: it runs after every task-database command
// submitted before it, however that one ends. The task-database worker is held by a blocker that
// lets go once the engine command runs, or after a short bound (it should not run before).
TEST_F(CommandHubTest, EngineCommandRunsAfterTheTaskDatabaseCommandsBeforeIt) {
    enum class Before { kWrite, kFailingWrite, kEngineFirst, kInOpenTransaction, kWriteAtStop };
    const struct {
        const char* name;
        Before before;
        bool engineFirst;  // the engine command runs before the write
    } cases[] = {
        {"a write", Before::kWrite, false},
        {"a write that fails", Before::kFailingWrite, false},
        {"an engine command submitted before the task-database commands", Before::kEngineFirst,
         true},
        {"a write inside a transaction still open", Before::kInOpenTransaction, false},
        {"a write run by the stop", Before::kWriteAtStop, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = Started();
        CommandHub& hub = *owner->hub;
        Journal journal;
        Event blockerRunning;
        Event engineRunning;
        RunLog blocker{};
        blocker.running = &blockerRunning;
        // Except at stop, the blocker waits for the engine command to start or for 200 ms: an
        // engine command that wrongly overtook the queued write would release it at once,
        // otherwise it times out and the write runs first.
        blocker.gate = c.before == Before::kWriteAtStop ? hub.GetStopEvent() : engineRunning.handle;
        blocker.gateMs = c.before == Before::kWriteAtStop ? 10000 : 200;
        RunLog write;
        RunLog engine{};
        engine.running = &engineRunning;
        if (c.before == Before::kEngineFirst) {
            ASSERT_EQ(hub.Submit(std::make_unique<TestEngineCommand>(journal, "engine", engine)),
                      S_OK);
        }
        ASSERT_EQ(hub.Submit(std::make_unique<TestBatch>(journal, "blocker", &blocker)), S_OK);
        ASSERT_TRUE(blockerRunning.Wait());
        // 0 means this case opened no transaction.
        std::uint32_t transaction = 0;
        if (c.before == Before::kInOpenTransaction) {
            // Opens a transaction through the hub and leaves it open while the write and the
            // engine command are queued.
            transaction = static_cast<std::uint32_t>(db_.AllocTransactionId());
            std::unique_ptr<TransactionCommand> begin;
            ASSERT_EQ(TransactionCommand::Create(TransactionStep::kBegin, transaction, begin),
                      S_OK);
            ASSERT_EQ(hub.Submit(std::move(begin)), S_OK);
        }
        std::unique_ptr<TestBatch> batch;
        if (c.before == Before::kFailingWrite) {
            batch = std::make_unique<FailingBatch>(journal, "write", &write);
        } else {
            batch = std::make_unique<TestBatch>(journal, "write", &write);
        }
        AddTaskTextUpdate(*batch, 15, 1, L"renamed");
        ASSERT_EQ(hub.Submit(std::move(batch)), S_OK);
        if (c.before != Before::kEngineFirst) {
            ASSERT_EQ(hub.Submit(std::make_unique<TestEngineCommand>(journal, "engine", engine)),
                      S_OK);
        }
        if (c.before == Before::kWriteAtStop) {
            // Stop releases the blocker through the stop event and runs the queued write before
            // returning.
            hub.Stop();
        } else {
            ASSERT_TRUE(
                PumpUntil([&] { return engine.executed == 1 && write.executed == 1; }, kWait));
        }
        EXPECT_EQ(write.executed, 1);
        EXPECT_EQ(engine.executed, 1);
        // Only the kEngineFirst case has the engine start first; for example, in the write case
        // the write gets stamp 2 after the blocker's 1 and the engine 3.
        EXPECT_EQ(engine.stamp < write.stamp, c.engineFirst);
        // Commits before teardown so the transaction is not left open.
        if (transaction != 0) {
            std::unique_ptr<TransactionCommand> commit;
            ASSERT_EQ(TransactionCommand::Create(TransactionStep::kCommit, transaction, commit),
                      S_OK);
            ASSERT_EQ(hub.Submit(std::move(commit)), S_OK);
        }
        owner.reset();
        // 3 = blocker, write and engine command; the transaction commands are not counted.
        EXPECT_EQ(journal.deleted, 3);
        if (transaction != 0) {
            db_.FreeTransactionId(transaction);
        }
    }
}

TEST(CommandQueueFailures, UseBeforeOpenIsTracedAndFails) {
    storage::SerialCommandQueue queue;
    // Failure source taken from the hub's settings for the first serial queue, which shapes the
    // trace below.
    queue.SetFailureSource(DownloadHubSettings().serialQueues[0].failureSource);
    // Discards earlier traces so only the Push failure is counted.
    platform::TakeDebugTraces();
    Journal journal;
    RunLog run;
    std::unique_ptr<storage::Command> command = std::make_unique<StrayCommand>(journal, run);
    EXPECT_FALSE(queue.Push(command));
    // A refused Push leaves the command with the caller.
    EXPECT_NE(command, nullptr);
    const auto traces = platform::TakeDebugTraces();
    ASSERT_EQ(traces.size(), 1u);
    const std::wstring prefix =
        L"FALSE not true, detail: m_WaitingCommandCriticalSection was not inited. file: "
        L".\\SerialCommandQueue line: ";
    ASSERT_EQ(traces[0].compare(0, prefix.size(), prefix), 0);
    const std::wstring line = traces[0].substr(prefix.size());
    ASSERT_FALSE(line.empty());
    // The text after the prefix is a line number, digits only.
    EXPECT_EQ(line.find_first_not_of(L"0123456789"), std::wstring::npos);
}

}  // namespace
}  // namespace download

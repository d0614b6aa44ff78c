/*
 * Drives CommandProcessorHub end to end through a real message window. Owner creates the hub with
 * catalogue settings, routes the window's messages back into it and counts result messages.
 * TestCommand records its runs on the worker and its results on the UI thread in a Journal. Most
 * tests hold the worker with a command gated by two events, queue more commands behind it, release
 * it and then pump messages until the expected results arrive. Other cases cover duplicates, stop,
 * failed result posts, the free processor and its timers, writes grouped into one transaction, and
 * the bare SerialCommandQueue under contention.
 */
#include "storage/command_processor_hub.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "storage/catalogue_database.h"
#include "storage/record_set.h"
#include "storage/sqlite_text.h"
#include "storage/tests/support/temp_database.h"

using platform::testing::PumpUntil;
using storage::Command;
using storage::CommandProcessorHub;
using storage::CommandProcessorHubSettings;
using storage::MessageWindow;

namespace {

// Upper bound for every pump, so a hung worker fails the test instead of blocking it.
constexpr auto kWait = std::chrono::milliseconds(10000);

// An event owned by the test.
struct Event {
    // Manual-reset and initially unset, so once Set it stays signalled for every later Wait.
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    void Set() { SetEvent(handle); }
    // Returns false after 10 seconds without a signal, which lets the caller's ASSERT fail rather
    // than hang.
    bool Wait() { return WaitForSingleObject(handle, 10000) == WAIT_OBJECT_0; }
    HANDLE handle;
};

// What the commands of a test record (results on the UI thread, runs on the worker).
struct Journal {
    // Filled only by OnProcessed and read by the test after pumping on its own thread; the
    // counters below are atomic because the worker and the deleting thread change them.
    std::vector<std::string> processed;
    std::vector<HRESULT> results;
    std::atomic<int> executed{0};
    std::atomic<int> deleted{0};
};

class TestCommand : public Command {
  public:
    TestCommand(Journal& journal, std::string name, int priority = 0, DWORD flags = 0)
        : journal_(journal), name_(std::move(name)), flags_(flags) {
        SetPriority(priority);
    }
    // Counts deletions and signals destroyed, so a test can tell when and how often the hub freed
    // a command.
    ~TestCommand() override {
        ++journal_.deleted;
        if (destroyed != nullptr) {
            destroyed->Set();
        }
    }
    HRESULT OnProcessed(HRESULT hr) override {
        journal_.processed.push_back(name_);
        journal_.results.push_back(hr);
        return S_OK;
    }
    DWORD GetFlags() override { return flags_; }
    // Two test commands count as equal when their names match; the duplicate checks rely on this.
    int IsSameAs(Command* other) override {
        auto* o = dynamic_cast<TestCommand*>(other);
        return o != nullptr && o->name_ == name_ ? 1 : 0;
    }
    // Signals running on entry, then blocks on gate if one is set; this is how tests hold the
    // worker with a known command in progress.
    BOOL Execute() override {
        if (running != nullptr) {
            running->Set();
        }
        if (gate != nullptr) {
            gate->Wait();
        }
        ++journal_.executed;
        executedHere = true;
        return TRUE;
    }
    // Records that the hub started the command; serial commands are expected never to get here.
    HRESULT Start() override {
        started = true;
        return S_OK;
    }

    Event* running = nullptr;
    Event* gate = nullptr;
    Event* destroyed = nullptr;
    std::atomic<bool> executedHere{false};
    bool started = false;

  private:
    Journal& journal_;
    std::string name_;
    DWORD flags_;
};

// The owner: a message window whose messages go to the hub, and a database.
class Owner : public storage::ISoftwareMgrAccess, public storage::MessageMap {
  public:
    // The default settings are the catalogue ones, with only the first serial queue's stop wait
    // changed.
    explicit Owner(DWORD stopWaitMs = 5000) : Owner(Settings(stopWaitMs)) {}
    explicit Owner(CommandProcessorHubSettings settings) {
        hub = std::make_unique<CommandProcessorHub>(this, std::move(settings));
        window.Create();
    }
    static CommandProcessorHubSettings Settings(DWORD stopWaitMs) {
        auto settings = CommandProcessorHubSettings::Catalogue();
        settings.serialQueues[0].stopWaitMs = stopWaitMs;
        return settings;
    }
    // The hub is told to stop and then destroyed while the window still exists; only after that is
    // the window destroyed.
    ~Owner() {
        hub->SignalStop();
        hub.reset();
        window.DestroyIfCreated();
    }
    // Setting windowGone makes the hub see no window, which is how tests make a result post fail.
    MessageWindow* GetMessageWindow() override { return windowGone ? nullptr : &window; }
    storage::Database* GetCatalogueDatabase() override { return database; }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override {
        // Messages that arrive while hub is null, during construction or after teardown, are left
        // unhandled.
        if (hub == nullptr) {
            return FALSE;
        }
        // Counts only messages on the serial result channel, so tests can check how many posts
        // carried results.
        if (message == hub->Serial()->ResultChannel().MessageId()) {
            ++resultMessages;
        }
        return hub->ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
    }

    MessageWindow window{this};
    std::unique_ptr<CommandProcessorHub> hub;
    storage::Database* database = nullptr;
    bool windowGone = false;
    int resultMessages = 0;
};

TEST(SerialProcessor, RunsByPriorityThenSubmissionOrder) {
    Owner owner;
    ASSERT_TRUE(owner.hub->Start());
    Journal journal;
    Event running, gate;
    auto* blocker = new TestCommand(journal, "blocker");
    blocker->running = &running;
    blocker->gate = &gate;
    ASSERT_EQ(owner.hub->Submit(blocker), S_OK);
    ASSERT_TRUE(running.Wait());
    // Priorities out of order, with two commands sharing 5, so that ties show submission order.
    const std::pair<const char*, int> commands[] = {
        {"5a", 5}, {"1", 1}, {"5b", 5}, {"0", 0}, {"-10", -10}};
    for (const auto& [name, priority] : commands) {
        ASSERT_EQ(owner.hub->Submit(new TestCommand(journal, name, priority)), S_OK);
    }
    gate.Set();
    ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == 6; }, kWait));
    // Lower values run first: -10, then 0, then 1, and 5a before 5b because it was submitted
    // first. The blocker had already started before the others were queued.
    EXPECT_EQ(journal.processed,
              (std::vector<std::string>{"blocker", "-10", "0", "1", "5a", "5b"}));
    // Every command, the blocker included, is deleted once its result is handed out.
    EXPECT_EQ(journal.deleted, 6);
}

TEST(SerialProcessor, ResultsArriveInBatchesOfOneMessage) {
    Owner owner;
    ASSERT_TRUE(owner.hub->Start());
    Journal journal;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(owner.hub->Submit(new TestCommand(journal, std::to_string(i))), S_OK);
    }
    // The eleventh runs only after the ten results were posted; nothing is pumped meanwhile.
    Event running, gate;
    auto* last = new TestCommand(journal, "last");
    last->running = &running;
    last->gate = &gate;
    ASSERT_EQ(owner.hub->Submit(last), S_OK);
    ASSERT_TRUE(running.Wait());
    ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == 10; }, kWait));
    // All ten finished results came in a single posted message.
    EXPECT_EQ(owner.resultMessages, 1);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(journal.processed[i], std::to_string(i));
    }
    gate.Set();
    ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == 11; }, kWait));
    // The last result needed a second message of its own.
    EXPECT_EQ(owner.resultMessages, 2);
}

TEST(SerialProcessor, DuplicatesFollowTheirFlags) {
    struct Case {
        const char* what;
        DWORD flags;
        const char* newName;
        HRESULT expected;
        bool queued;
    };
    // Each case holds "running" on the worker with a and b waiting, then submits one more command
    // named newName with the same flags. expected is what Submit returns for it, and queued says
    // whether it stays queued. E_PENDING with queued false means the command was dropped and
    // deleted; E_PENDING with queued true means the match was reported but the command kept.
    const Case cases[] = {
        {"equal first waiting, dropped", 0x12, "a", E_PENDING, false},
        {"only the second waiting is equal", 0x12, "b", S_OK, true},
        {"equal current, not compared", 0x14, "running", S_OK, true},
        {"equal current, compared with 0x20", 0x34, "running", E_PENDING, false},
        {"found but kept without 0x10", 0x04, "a", E_PENDING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Owner owner;
        ASSERT_TRUE(owner.hub->Start());
        Journal journal;
        Event running, gate;
        auto* current = new TestCommand(journal, "running", 0, c.flags);
        current->running = &running;
        current->gate = &gate;
        ASSERT_EQ(owner.hub->Submit(current), S_OK);
        ASSERT_TRUE(running.Wait());
        ASSERT_EQ(owner.hub->Submit(new TestCommand(journal, "a", 0, c.flags)), S_OK);
        ASSERT_EQ(owner.hub->Submit(new TestCommand(journal, "b", 0, c.flags)), S_OK);
        EXPECT_EQ(owner.hub->Submit(new TestCommand(journal, c.newName, 0, c.flags)), c.expected);
        // A dropped duplicate is deleted at once.
        EXPECT_EQ(journal.deleted, c.queued ? 0 : 1);
        gate.Set();
        // Running, a and b always report; the fourth reports only if it was queued, since a
        // dropped command never produces a result.
        const std::size_t total = c.queued ? 4 : 3;
        ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == total; }, kWait));
    }
}

TEST(SerialProcessor, StopSkipsOnlyCommandsThatAskForIt) {
    Owner owner;
    ASSERT_TRUE(owner.hub->Start());
    Journal journal;
    Event running, gate;
    auto* blocker = new TestCommand(journal, "blocker");
    blocker->running = &running;
    blocker->gate = &gate;
    ASSERT_EQ(owner.hub->Submit(blocker), S_OK);
    ASSERT_TRUE(running.Wait());
    ASSERT_EQ(owner.hub->Submit(
                  new TestCommand(journal, "skipped", 0, storage::kCommandSkipWhenStopping)),
              S_OK);
    ASSERT_EQ(owner.hub->Submit(new TestCommand(journal, "run")), S_OK);
    // Stop is signalled while both commands still wait, so the skip flag is tested against
    // commands already queued.
    owner.hub->SignalStop();
    gate.Set();
    ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == 3; }, kWait));
    // A skipped command still gets its result, in queue order, only without running.
    EXPECT_EQ(journal.processed, (std::vector<std::string>{"blocker", "skipped", "run"}));
    // Reported without running: only the blocker and "run" executed.
    EXPECT_EQ(journal.executed, 2);
}

TEST(SerialProcessor, FailedOpenCompletesEveryQueuedCommandWithTheFailure) {
    // A catalogue keyed with another key than the settings give.
    platform::testing::ScopedMachine machine;
    // The machine's C drive in the path form the storage calls take.
    const std::wstring data = platform::FromHostPath(machine.DriveC());
    {
        storage::CCatalogueDatabase db;
        ASSERT_TRUE(storage::OpenCatalogue(data, data, db, nullptr).opened);
        // Creates the catalogue under the key the settings give and runs its open hook once; the
        // scope then closes it.
        db.RunOpenHook();
    }
    // Overwrites the Key entry in the catalogue's config.ini, so the next open uses a key that
    // does not match the file.
    WritePrivateProfileStringW(L"Catalogue", L"Key", L"wrong", (data + L"\\config.ini").c_str());
    storage::CCatalogueDatabase db;
    // The catalogue open finds it unreadable at once; opened as it is, its open hook fails.
    const storage::CatalogueOpenResult refused = storage::OpenCatalogue(data, data, db, nullptr);
    EXPECT_FALSE(refused.opened);
    // Under the mismatched key SQLite reports the file as not a database.
    EXPECT_EQ(refused.sqliteResult, SQLITE_NOTADB);
    sqlite3* handle = nullptr;
    ASSERT_EQ(storage::OpenDatabaseFile(refused.path.c_str(), &handle), SQLITE_OK);
    sqlite3_key(handle, "wrong", 5);
    // The Database is opened directly on the keyed handle, so the hub meets the failure in the
    // open hook and not in the catalogue open.
    db.Open(handle, true, storage::kCatalogueStatements, storage::kCatalogueTemplateVariables);

    // A batch with a single record set that only records its completion result.
    struct Query : storage::CommandBatch {
        Query(std::vector<HRESULT>& done) : done_(done) {
            AddRecordSet(new storage::RecordSet(17));
        }
        void OnComplete(HRESULT hr) override { done_.push_back(hr); }
        std::vector<HRESULT>& done_;
    };
    Owner owner;
    owner.database = &db;
    ASSERT_TRUE(owner.hub->Start());
    std::vector<HRESULT> done;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(owner.hub->Submit(new Query(done)), S_OK);
    }
    ASSERT_TRUE(PumpUntil([&] { return done.size() == 3; }, kWait));
    // Each with the reason the open met: the file is no database under that key.
    EXPECT_EQ(done, (std::vector<HRESULT>(3, storage::kStorageNotADatabase)));
    // The processor still takes and answers commands.
    ASSERT_EQ(owner.hub->Submit(new Query(done)), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return done.size() == 4; }, kWait));
    // The failure ends only the commands that met it; the serial worker keeps running.
    EXPECT_FALSE(owner.hub->Serial()->IsStopped());
}

TEST(SerialProcessor, ResultWhosePostFailedIsDeliveredLater) {
    Owner owner;
    ASSERT_TRUE(owner.hub->Start());
    Journal journal;
    // With no window, the first result cannot be posted and stays pending.
    owner.windowGone = true;
    Event running, gate;
    ASSERT_EQ(owner.hub->Submit(new TestCommand(journal, "first")), S_OK);
    auto* second = new TestCommand(journal, "second");
    second->running = &running;
    second->gate = &gate;
    ASSERT_EQ(owner.hub->Submit(second), S_OK);
    ASSERT_TRUE(running.Wait());  // the first result's post has failed by now
    // With the window back, the later post also delivers the pending result, and it still comes
    // first.
    owner.windowGone = false;
    gate.Set();
    ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == 2; }, kWait));
    EXPECT_EQ(journal.processed, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(journal.deleted, 2);
}

TEST(SerialProcessor, StrandedResultsAreHandedOutAtStop) {
    Journal journal;
    {
        Owner owner;
        ASSERT_TRUE(owner.hub->Start());
        // No window, so the only result cannot be posted and is still held when Stop runs.
        owner.windowGone = true;
        ASSERT_EQ(owner.hub->Submit(new TestCommand(journal, "only")), S_OK);
        owner.hub->SignalStop();
        owner.hub->Stop();
        // Stop handed the held result to its command before returning, on this thread, with no
        // pumping.
        EXPECT_EQ(journal.processed, (std::vector<std::string>{"only"}));
    }
    // By the end of the scope the command has been deleted exactly once.
    EXPECT_EQ(journal.deleted, 1);
}

TEST(SerialProcessor, StopInterruptsARunningStatementAndJoinsTheWorker) {
    // A statement that never ends by itself.
    const storage::StatementEntry statements[] = {
        {0,
         L"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
         L"SELECT count(*) FROM c",
         1},
        {1, L"SELECT 1", 1},
        {-1, nullptr, 0},
    };
    storage::testing::TempDatabase file;
    storage::Database db;
    // Open reports whether the handle was taken; the test stops here if it was not.
    ASSERT_TRUE(db.Open(file.OpenHandle(), true, statements, nullptr));

    // Two record sets: the count that never ends, then a trivial select. BeforeRecordSet signals
    // running before each set, so the first signal means the worker is already inside the batch.
    struct Endless : storage::CommandBatch {
        Endless(Event& running, std::vector<HRESULT>& done) : running_(running), done_(done) {
            AddRecordSet(new storage::RecordSet(0));
            AddRecordSet(new storage::RecordSet(1));
        }
        BOOL BeforeRecordSet(RecordSetList::iterator&) override {
            running_.Set();
            return TRUE;
        }
        void OnComplete(HRESULT hr) override { done_.push_back(hr); }
        Event& running_;
        std::vector<HRESULT>& done_;
    };
    std::vector<HRESULT> done;
    Journal journal;
    {
        // A stop wait of 50 ms against a statement that never ends, so the worker can end only if
        // Stop interrupts the statement.
        Owner owner(50);
        owner.database = &db;
        ASSERT_TRUE(owner.hub->Start());
        Event running;
        ASSERT_EQ(owner.hub->Submit(new Endless(running, done)), S_OK);
        ASSERT_EQ(owner.hub->Submit(new TestCommand(journal, "waiting")), S_OK);
        ASSERT_TRUE(running.Wait());
        owner.hub->SignalStop();
        owner.hub->Stop();
        // The worker has ended: the interrupted command failed by its usual path and was
        // handed out before Stop returned; the command behind it was not run.
        EXPECT_TRUE(owner.hub->Serial()->IsStopped());
        // E_ABORT is the interrupted batch's only completion.
        EXPECT_EQ(done, (std::vector<HRESULT>{E_ABORT}));
        EXPECT_EQ(journal.executed, 0);
        // The command behind it was deleted without ever executing.
        EXPECT_EQ(journal.deleted, 1);
        // Submitting after the stop fails and deletes the command.
        EXPECT_EQ(owner.hub->Submit(new TestCommand(journal, "late")), E_FAIL);
        EXPECT_EQ(journal.deleted, 2);
    }
    // Leaving the scope adds no second completion for the interrupted batch.
    EXPECT_EQ(done.size(), 1u);
}

TEST(SerialProcessor, QueueRefusesACommandBeyondItsCountWhileTheWorkerTakes) {
    // The full count refuses a command; a worker taking commands meanwhile must never get one
    // that was refused (the caller deletes it).
    Journal journal;
    Event stop;
    storage::SerialCommandQueue queue;
    // The stop event is never set, so Next ends only when the queue itself gives up.
    ASSERT_TRUE(queue.Open(stop.handle));
    // Filling to kMaxWaiting makes the next push the first one refused.
    for (LONG i = 0; i < storage::SerialCommandQueue::kMaxWaiting; ++i) {
        std::unique_ptr<Command> filler = std::make_unique<TestCommand>(journal, "filler");
        ASSERT_TRUE(queue.Push(filler));
        // An accepted Push takes ownership and nulls the caller's pointer.
        ASSERT_EQ(filler, nullptr);
    }
    std::unique_ptr<Command> over = std::make_unique<TestCommand>(journal, "over");
    EXPECT_FALSE(queue.Push(over));
    EXPECT_NE(over, nullptr) << "a refused command stays the caller's";

    std::vector<Command*> taken;
    std::atomic<bool> done{false};
    // Takes and finishes at most 2000 commands as fast as it can, stopping early if Next returns
    // false.
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) {
            BOOL stopSignalled = FALSE;
            if (!queue.Next(stopSignalled)) {
                break;
            }
            taken.push_back(queue.Current());
            // Each finish frees a place, so the main thread's pushes race against a count that
            // keeps rising and falling.
            queue.FinishCurrent();
        }
        done = true;
    });
    // Each new command goes to the front, where the worker takes next.
    std::vector<std::unique_ptr<Command>> refused;
    // Pushes until the worker is done or 5000 pushes are refused. Refused commands stay alive
    // here, so no taken address can belong to a later allocation that reuses one of theirs.
    while (!done && refused.size() < 5000) {
        std::unique_ptr<Command> command = std::make_unique<TestCommand>(journal, "front", -1);
        if (!queue.Push(command)) {
            refused.push_back(std::move(command));
        }
    }
    worker.join();
    for (const auto& command : refused) {
        // A refused command must never also have been handed to the worker.
        EXPECT_EQ(std::count(taken.begin(), taken.end(), command.get()), 0);
    }
}

TEST(FreeProcessor, StartsKeepsAndFinishesCommands) {
    Owner owner;
    ASSERT_TRUE(owner.hub->Start());
    Journal journal;
    struct FreeCommand : TestCommand {
        using TestCommand::TestCommand;
        // Answers only to the cancelable kind, which HasCommandOfKind finds below and which
        // SignalStop cancels.
        BOOL IsKindOf(const GUID& iid) override { return iid == storage::IID_ICancelableCommand; }
        void Cancel() override { cancelled = true; }
        bool cancelled = false;
    };
    auto* free = new FreeCommand(journal, "free", 0, 0x14);
    ASSERT_EQ(owner.hub->Submit(free), S_OK);
    // Submit starts a free command at once and keeps it among the running ones.
    EXPECT_TRUE(free->started);
    EXPECT_TRUE(owner.hub->Free().IsRunning(free));
    EXPECT_TRUE(owner.hub->HasCommandOfKind(storage::IID_ICancelableCommand));

    // An equal running command absorbs a 0x14 command: not started, not kept, deleted.
    auto* equal = new FreeCommand(journal, "free", 0, 0x14);
    EXPECT_EQ(owner.hub->Submit(equal), E_PENDING);
    EXPECT_EQ(journal.deleted, 1);
    EXPECT_EQ(owner.hub->Free().RunningCount(), 1u);

    // Serial commands never start.
    Event running;
    auto* serial = new TestCommand(journal, "serial");
    serial->running = &running;
    ASSERT_EQ(owner.hub->Submit(serial), S_OK);
    ASSERT_TRUE(running.Wait());
    // It ran on the serial worker, and Start was never called.
    EXPECT_FALSE(serial->started);

    owner.hub->SignalStop();
    // Signalling stop cancels the running cancelable free command.
    EXPECT_TRUE(free->cancelled);
    // A result posted by the command reaches it through the window.
    owner.hub->Free().PostResult(free, S_OK);
    ASSERT_TRUE(PumpUntil([&] { return journal.processed.size() == 2; }, kWait));
    // Delivering its result removed it from the running set.
    EXPECT_EQ(owner.hub->Free().RunningCount(), 0u);
    // Finish refuses a command the free processor never held.
    EXPECT_FALSE(owner.hub->Free().Finish(serial, S_OK, FALSE));
}

TEST(CommandProcessorHub, SubmitTellsACommandStillTheCallersFromOneItDeleted) {
    // One serial queue that takes only commands of its own kind.
    constexpr GUID kOwnKind = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 4}};
    auto settings = Owner::Settings(5000);
    settings.serialQueues[0].queueId = kOwnKind;
    Owner owner(std::move(settings));
    ASSERT_TRUE(owner.hub->Start());
    struct FreeCommand : TestCommand {
        FreeCommand(Journal& journal, HRESULT start)
            : TestCommand(journal, "free"), start_(start) {}
        BOOL IsKindOf(const GUID&) override { return FALSE; }
        HRESULT Start() override { return start_; }
        HRESULT start_;
    };
    const struct {
        const char* what;
        HRESULT start;  // S_OK: a serial command that no queue takes
        HRESULT expected;
        int deleted;
    } cases[] = {
        {"serial command of no queue's kind", S_OK, S_FALSE, 0},
        {"free command whose start answers S_FALSE", S_FALSE, storage::kSubmitDeleted, 1},
        {"free command whose start fails", E_FAIL, E_FAIL, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Journal journal;
        std::unique_ptr<Command> command;
        if (c.start == S_OK) {
            command = std::make_unique<TestCommand>(journal, "s");
        } else {
            command = std::make_unique<FreeCommand>(journal, c.start);
        }
        // Submit takes the pointer by reference so it can leave it set for a command it refuses.
        // kSubmitDeleted separates a command whose Start answered S_FALSE, and which was deleted,
        // from one that was never taken.
        EXPECT_EQ(owner.hub->Submit(command), c.expected);
        EXPECT_EQ(journal.deleted, c.deleted);
        // Still the caller's only when not taken.
        EXPECT_EQ(command != nullptr, c.expected == S_FALSE);
    }
}

TEST(FreeProcessor, TimerClientsShareOneWindowTimerPerInterval) {
    Owner owner;
    ASSERT_TRUE(owner.hub->Start());
    struct Client : storage::TimerClient {
        BOOL IsTimerActive() override { return TRUE; }
        void OnTimer() override { ++ticks; }
        int ticks = 0;
    };
    Client a, b, c;
    auto& free = owner.hub->Free();
    ASSERT_TRUE(free.RegisterTimer(&a, 20));
    ASSERT_TRUE(free.RegisterTimer(&b, 20));
    ASSERT_TRUE(free.RegisterTimer(&c, 30));
    // The two 20 ms clients share one window timer; the 30 ms client needs a second.
    EXPECT_EQ(free.Timers().TimerCount(), 2u);
    ASSERT_TRUE(PumpUntil([&] { return a.ticks > 1 && b.ticks > 1 && c.ticks > 1; }, kWait));
    EXPECT_TRUE(free.UnregisterTimer(&a));
    // Removing a still leaves b on the 20 ms timer.
    EXPECT_EQ(free.Timers().TimerCount(), 2u);
    EXPECT_TRUE(free.UnregisterTimer(&b));
    // With the last 20 ms client gone, its timer goes too.
    EXPECT_EQ(free.Timers().TimerCount(), 1u);
    // A client that is no longer registered cannot be removed again.
    EXPECT_FALSE(free.UnregisterTimer(&b));
}

// Writes waiting one behind the other on a queue that groups them run inside one transaction,
// committed once nothing waits: each in its own savepoint, so one that fails takes back only its
// own row and is told so, while every other is in the file when it is handed back, in order. A
// read, or a write with no wait behind it, runs on its own.
TEST(SerialProcessor, WritesWaitingInTurnReachTheFileInOneTransaction) {
    storage::testing::TempDatabase file;
    sqlite3* handle = file.OpenHandle();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(storage::testing::Exec(handle, "CREATE TABLE t(v INTEGER UNIQUE)"), SQLITE_OK);
    static const storage::StatementEntry kStatements[] = {
        {0, L"INSERT INTO t(v) VALUES(?1)", 0},
        {1, L"SELECT COUNT(*) FROM t", 1},
        {-1, nullptr, 0},
    };
    storage::Database db;
    db.Open(handle, true, kStatements, nullptr);
    db.RunOpenHook();
    int commits = 0;
    // Counts commits on the writer connection, so the test can show the grouped writes shared one.
    sqlite3_commit_hook(
        handle,
        [](void* count) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &commits);
    // A separate connection sees only committed data, so reads through it show what is really in
    // the file.
    sqlite3* reader = file.OpenHandle();
    ASSERT_NE(reader, nullptr);

    struct Write : storage::CommandBatch {
        Write(std::vector<std::pair<int, HRESULT>>& done, sqlite3* reader, int value)
            : done_(done), reader_(reader), value_(value) {
            auto* insert = new storage::RecordSet(0);
            insert->Parameters().Set(0, storage::Variant(value));
            AddRecordSet(insert);
        }
        // Marks the batch as a write, which the grouping queue needs before it gathers the batch
        // with the writes behind it.
        bool WritesFile() override { return true; }
        void OnComplete(HRESULT hr) override {
            done_.emplace_back(value_, hr);
            // Handed back only once its row is in the file another connection reads.
            const std::string where = "SELECT COUNT(*) FROM t WHERE v=" + std::to_string(value_);
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(storage::testing::QueryText(reader_, where.c_str()), "1") << value_;
            }
        }
        std::vector<std::pair<int, HRESULT>>& done_;
        sqlite3* reader_;
        int value_;
    };
    auto settings = Owner::Settings(5000);
    // A group time of a minute means the group closes because nothing waits, not because time ran
    // out.
    settings.serialQueues[0].groupsWrites = true;
    settings.serialQueues[0].writeGroupMs = 60000;
    Owner owner(std::move(settings));
    owner.database = &db;
    ASSERT_TRUE(owner.hub->Start());
    Journal journal;
    Event running, gate;
    auto* first = new TestCommand(journal, "gate");
    first->running = &running;
    first->gate = &gate;
    ASSERT_EQ(owner.hub->Submit(first), S_OK);
    ASSERT_TRUE(running.Wait());
    // While the worker is held, 20 writes wait; the 11th repeats the 5th's value.
    std::vector<std::pair<int, HRESULT>> done;
    for (int i = 0; i < 20; ++i) {
        // Value 4 appears twice, so the 11th write (i == 10) breaks the UNIQUE constraint.
        ASSERT_EQ(owner.hub->Submit(new Write(done, reader, i == 10 ? 4 : i)), S_OK);
    }
    gate.Set();
    ASSERT_TRUE(PumpUntil([&] { return done.size() == 20; }, kWait));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(done[i].first, i == 10 ? 4 : i);
        // Only the duplicate fails; the writes before and after it succeed.
        EXPECT_EQ(SUCCEEDED(done[i].second), i != 10) << i;
    }
    // All twenty writes went in one commit, with the failed one taken back inside it.
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(storage::testing::QueryText(reader, "SELECT COUNT(*) FROM t"), "19");
    // A write alone is committed before it is handed back.
    ASSERT_EQ(owner.hub->Submit(new Write(done, reader, 100)), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return done.size() == 21; }, kWait));
    EXPECT_EQ(done.back().second, S_OK);
    // The lone write took a commit of its own.
    EXPECT_EQ(commits, 2);
    sqlite3_close(reader);
}

}  // namespace

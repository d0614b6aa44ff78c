// The serial processor: one worker thread that runs the commands of its queue one at a time,
// lowest priority value first and equal values in submission order, and posts each one back
// to the user-interface thread. Transaction steps, and the commands submitted while a
// transaction is open, keep their submission order and are never overtaken. Submit, FindEqual and
// Push run on the user-interface thread; Next, Execute and the result post on the worker.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "storage/command_processor.h"
#include "storage/queue_order.h"

namespace storage {

// The waiting, current and finished commands of a serial processor, which it owns. Lock
// order: the waiting lock (which also guards the current command), then the finished lock.
class SerialCommandQueue {
  public:
    static constexpr LONG kMaxWaiting = 0x10000;

    SerialCommandQueue() = default;
    SerialCommandQueue(const SerialCommandQueue&) = delete;
    SerialCommandQueue& operator=(const SerialCommandQueue&) = delete;
    ~SerialCommandQueue() { Close(); }

    // Creates the semaphore; waits will watch `stopEvent` first.
    BOOL Open(HANDLE stopEvent);
    // Queues by priority (a transaction's steps and the commands submitted inside it at the
    // end, and nothing ahead of them) and counts the semaphore up, taking the command out of
    // `command`; false leaves it there, unqueued.
    BOOL Push(std::unique_ptr<Command>& command) EXCLUDES(waitingLock_);
    // Worker: waits for work or the stop event and makes the front command current.
    BOOL Next(BOOL& stopSignalled) EXCLUDES(waitingLock_);
    Command* Current() EXCLUDES(waitingLock_);
    // User-interface thread: asks the current command, if any, to cut its run short;
    // `spareAtStop` spares a command that must run at stop.
    void InterruptCurrent(bool spareAtStop = false) EXCLUDES(waitingLock_);
    // Worker: moves the current command to the end of the finished list.
    void FinishCurrent() EXCLUDES(waitingLock_, finishedLock_);
    // Worker: keeps the current command, which ran, until FinishHeld hands it on.
    void HoldCurrent() EXCLUDES(waitingLock_);
    // Worker: moves a held command to the end of the finished list.
    void FinishHeld(Command* command) EXCLUDES(waitingLock_, finishedLock_);
    // Whether a command waits.
    bool HasWaiting() EXCLUDES(waitingLock_);
    // Deletes the current command, if any.
    void ClearCurrent() EXCLUDES(waitingLock_, finishedLock_);
    // User-interface thread: takes `command` off the finished list; null when it is not there.
    std::unique_ptr<Command> TakeFinished(Command* command) EXCLUDES(finishedLock_);
    // Whether a held command duplicates `newCommand`, by the flags' match rules;
    // `waitingOnly` leaves the current and finished commands out whatever the flags say.
    BOOL FindEqual(Command* newCommand, bool waitingOnly = false)
        EXCLUDES(waitingLock_, finishedLock_);
    // Deletes every held command and closes the semaphore.
    void Close() EXCLUDES(waitingLock_, finishedLock_);

    bool IsOpen() const { return semaphore_ != nullptr; }
    // With a source name, a failed open and a use before it are traced as
    // "FALSE not true, detail: <detail> file: <source> line: <n>".
    void SetFailureSource(std::string source) { failureSource_ = std::move(source); }
    // Calls `visit` for every held command (waiting, current, finished).
    template <typename Visit>
    void ForEach(Visit visit) EXCLUDES(waitingLock_, finishedLock_);

  private:
    static bool Matches(Command* held, Command* newCommand, bool firstWaiting);
    // False (and traced) when the queue is not open.
    bool CheckOpen(int line) const;
    void ReportFailure(const char* detail, int line) const;

    platform::critical_section_object waitingLock_;
    std::list<std::unique_ptr<Command>> waiting_ GUARDED_BY(waitingLock_);
    std::unique_ptr<Command> current_ GUARDED_BY(waitingLock_);
    // Commands that ran and wait for their group of writes to end, in the order they ran.
    std::list<std::unique_ptr<Command>> held_ GUARDED_BY(waitingLock_);
    // Transactions begun and not yet ended, in submission order.
    int openTransactions_ GUARDED_BY(waitingLock_) = 0;
    // The last waiting command that others may not overtake; null when none waits.
    const Command* lastPinned_ GUARDED_BY(waitingLock_) = nullptr;
    platform::critical_section_object finishedLock_;
    std::list<std::unique_ptr<Command>> finished_ GUARDED_BY(finishedLock_);
    HANDLE semaphore_ = nullptr;
    HANDLE waitHandles_[2] = {};
    std::string failureSource_;
};

template <typename Visit>
void SerialCommandQueue::ForEach(Visit visit) {
    platform::object_lock waitingLock(waitingLock_);
    platform::object_lock finishedLock(finishedLock_);
    for (const auto& command : waiting_) {
        visit(command.get());
    }
    if (current_ != nullptr) {
        visit(current_.get());
    }
    for (const auto& command : held_) {
        visit(command.get());
    }
    for (const auto& command : finished_) {
        visit(command.get());
    }
}

// Settings of a serial processor.
struct SerialProcessorSettings {
    // Commands that answer this identifier (besides IID_ISerialCommand) go to this processor;
    // the all-zero identifier takes every serial command.
    GUID queueId = kNullGuid;
    ProcessorMessageNames names;
    // Stop waits this long for the worker, then asks it to abort, interrupts the command it
    // runs and waits for it to end.
    DWORD stopWaitMs = 5000;
    // Duplicates are looked for among the waiting commands only, even for a command that
    // asks for every held one (kCommandMatchAllHeld).
    bool matchWaitingOnly = false;
    // Source name of the queue's failure traces; empty: none.
    std::string failureSource;
    // Once the stop wait is over, Stop drops and interrupts only the commands that need not
    // run at stop (Command::MustRunAtStop) and waits, without a limit, for the others.
    bool drainAtStop = false;
    // A queue whose commands run after every command this one took before them (the hub
    // orders it after that queue, which must be added first); all-zero: none.
    GUID runsAfter = kNullGuid;
    // Writes that wait one behind the other run inside one transaction (a group: see
    // Command::WriteGroupDatabase), committed once no write waits any more, before a command
    // that is no such write runs, or once the group has run for `writeGroupMs`; each write still
    // runs inside its own savepoint, so one that fails takes back only its own work. The
    // commands of a group are handed back, in the order they ran, once it is committed (or
    // lost: then each that had succeeded fails with the group's failure).
    bool groupsWrites = false;
    DWORD writeGroupMs = 200;
};

class SerialCommandProcessor : public CommandProcessorBase {
  public:
    SerialCommandProcessor(CommandProcessorHub* owner, SerialProcessorSettings settings);
    ~SerialCommandProcessor() override;

    // Registers the messages, opens the queue and starts the worker.
    BOOL Start() override;
    // Waits for the worker; after the stop wait it aborts the loop and interrupts the running
    // command (again until the worker ends, as an interrupt only reaches a statement that
    // runs), then joins it. Hands out what it finished, deletes what is left and unregisters
    // the messages.
    void Stop() override;

    bool HoldsCommandOfKind(const GUID& iid) override;
    bool DetachSinkFromCommands(void* sink) override;

    const SerialProcessorSettings& Settings() const { return settings_; }
    // Whether the worker has left its loop.
    bool IsStopped() const;
    // Before Start: this queue's commands run after every command `earlier` took before them.
    void OrderAfter(SerialCommandProcessor& earlier);

  protected:
    HRESULT AcceptCommand(std::unique_ptr<Command>& command, int& duplicates) override;
    // Takes the command off the finished list.
    std::unique_ptr<Command> TakeHandedBack(Command* command) override;

  private:
    struct Worker;
    static unsigned __stdcall ThreadMain(void* argument);

    SerialProcessorSettings settings_;
    // The turns of this queue's commands, when a later queue runs after it.
    std::shared_ptr<QueueOrder> turns_;
    // The turns of the queue this one runs after.
    std::shared_ptr<QueueOrder> after_;
    std::shared_ptr<Worker> worker_;
    HANDLE thread_ = nullptr;
    unsigned threadId_ = 0;
};

}  // namespace storage

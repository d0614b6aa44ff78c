// The serial processor: one worker thread that runs the commands of its queue one at a time,
// lowest priority value first and equal values in submission order, and posts each one back
// to the user-interface thread. Submit, FindEqual and Push run on the user-interface
// thread; Next, Execute and the result post on the worker.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "storage/command_processor.h"

namespace storage {

// The waiting, current and finished commands of a serial processor.
class SerialCommandQueue {
  public:
    static constexpr LONG kMaxWaiting = 0x10000;

    SerialCommandQueue() = default;
    SerialCommandQueue(const SerialCommandQueue&) = delete;
    SerialCommandQueue& operator=(const SerialCommandQueue&) = delete;
    ~SerialCommandQueue() { Close(); }

    // Creates the semaphore and the locks; waits will watch `stopEvent` first.
    BOOL Open(HANDLE stopEvent);
    // Queues by priority and counts the semaphore up; false leaves the command unqueued.
    BOOL Push(Command* command);
    // Worker: waits for work or the stop event and makes the front command current.
    BOOL Next(BOOL& stopSignalled);
    Command* Current();
    // User-interface thread: asks the current command, if any, to cut its run short.
    void InterruptCurrent();
    // Worker: moves the current command to the end of the finished list.
    void FinishCurrent();
    void ClearCurrent();
    BOOL PopFinished(Command*& command);
    // Whether a held command duplicates `newCommand`, by the flags' match rules;
    // `waitingOnly` leaves the current and finished commands out whatever the flags say.
    BOOL FindEqual(Command* newCommand, bool waitingOnly = false);
    // Deletes every waiting and finished command and forgets the current one, keeping the
    // semaphore and the locks.
    void DeleteHeld();
    // Deletes every waiting and finished command, forgets the current one and closes the
    // semaphore and the locks.
    void Close();

    bool IsOpen() const { return semaphore_ != nullptr; }
    // With a source name, a failed open and a use before it are traced as
    // "FALSE not true, detail: <detail> file: <source> line: <n>".
    void SetFailureSource(std::string source) { failureSource_ = std::move(source); }
    // Calls `visit` for every held command (waiting, current, finished).
    template <typename Visit>
    void ForEach(Visit visit);

  private:
    static bool Matches(Command* held, Command* newCommand, bool firstWaiting);
    // False (and traced) when the queue is not open.
    bool CheckOpen(int line) const;
    void ReportFailure(const char* detail, int line) const;

    std::list<Command*> waiting_;
    std::list<Command*> finished_;
    Command* current_ = nullptr;
    HANDLE semaphore_ = nullptr;
    CRITICAL_SECTION waitingLock_{};
    bool waitingLockInited_ = false;
    CRITICAL_SECTION finishedLock_{};
    bool finishedLockInited_ = false;
    HANDLE waitHandles_[2] = {};
    std::string failureSource_;
};

template <typename Visit>
void SerialCommandQueue::ForEach(Visit visit) {
    if (!waitingLockInited_ || !finishedLockInited_) {
        return;
    }
    EnterCriticalSection(&waitingLock_);
    EnterCriticalSection(&finishedLock_);
    for (Command* command : waiting_) {
        visit(command);
    }
    if (current_ != nullptr) {
        visit(current_);
    }
    for (Command* command : finished_) {
        visit(command);
    }
    LeaveCriticalSection(&finishedLock_);
    LeaveCriticalSection(&waitingLock_);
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

  protected:
    HRESULT AcceptCommand(Command* command, int& duplicates, bool& taken) override;
    // Pops the oldest finished command: S_OK when there was one.
    HRESULT BeforeResult(Command* command, HRESULT hr) override;

  private:
    struct Worker;
    static unsigned __stdcall ThreadMain(void* argument);

    SerialProcessorSettings settings_;
    std::shared_ptr<Worker> worker_;
    HANDLE thread_ = nullptr;
    unsigned threadId_ = 0;
};

}  // namespace storage

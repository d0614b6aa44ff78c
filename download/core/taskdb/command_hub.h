// The download manager's command processors: a task-database queue, an engine queue and the
// free processor, built on storage's hub with this library's message names and stop wait.
// Commands are submitted on one thread for the life of the process (the first submitter,
// the user-interface thread); results come back there through the owner's message window.
// An engine command runs only after every task-database command submitted before it has run
// (or failed, or was dropped): a task's row is stored before the engine acts on its files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "storage/command.h"
#include "storage/command_processor_hub.h"

namespace download {

// Queue of the task-database commands (equal to IID_ICommandBase, which every batch answers).
inline constexpr GUID kTaskDbQueueId = storage::IID_ICommandBase;
// Queue of the engine commands.
inline constexpr GUID kEngineQueueId = {
    0x7E4CE535, 0x554E, 0x481D, {0xBD, 0x0D, 0x4D, 0xEA, 0xB3, 0xE0, 0x22, 0x9D}};
// Identifier of the free processor.
inline constexpr GUID kFreeProcessorId = {
    0xCCC03314, 0xB372, 0x4518, {0xA9, 0xFC, 0xD1, 0xE3, 0xC2, 0x1C, 0xA4, 0xC2}};

// How long Stop waits for a queue's worker before it cuts the running command short.
inline constexpr DWORD kCommandStopWaitMs = 10000;

// The hub's settings: the task-database queue, then the engine queue; the serial message
// names end in the queue's identifier as StringFromGUID2 writes it.
storage::CommandProcessorHubSettings DownloadHubSettings(DWORD stopWaitMs = kCommandStopWaitMs);

// A command run on the engine queue's worker.
class EngineCommand : public storage::Command {
  public:
    BOOL IsKindOf(const GUID& iid) override {
        return iid == storage::IID_ISerialCommand || iid == kEngineQueueId;
    }
};

class CommandHub : public storage::CommandProcessorHub {
  public:
    explicit CommandHub(storage::ISoftwareMgrAccess* access, DWORD stopWaitMs = kCommandStopWaitMs);
    ~CommandHub() override;

    // After the owner's message window exists: both queues' workers and the free processor;
    // false (everything stopped) on any failure.
    BOOL Start();
    // Runs the stop steps once per successful start: the waiting commands run except those
    // that skip at stop; a worker still busy after the stop wait has its command cut short
    // and is joined.
    void Stop();

    // The command belongs to the hub from here on. E_FAIL on another thread than the
    // process's submitting thread; S_FALSE for a serial command that no queue takes (it is
    // dropped unrun) and for a load that a waiting one absorbed (queued, handed back
    // unrun); otherwise the processor's answer. A batch that writes is queued (S_OK) or
    // fails, and a write not queued is counted lost by the task database
    // (TaskDatabase::NoteLostWrite).
    HRESULT Submit(std::unique_ptr<storage::Command> command);
    // Whether the task file takes a write of about `bytes` now (TaskDatabase::CheckWrite):
    // S_OK, or the failure a write submitted now would be answered with.
    HRESULT TakesWrites(std::size_t bytes = 0);

    // Any thread: how many changes a live object, a download or a caller's knowledge stands
    // behind were queued so far by Submit: each write of such a row (IsLiveStateWrite) and
    // each read whose rows the caller is told of (ReadsToldTaskRows). A storage transaction
    // compares it at its rollback with its count at its begin.
    std::uint64_t LiveChanges() const { return liveChanges_.load(); }
    // A caller was told of a stored row by an answer that reads no rows back (an import kept
    // out by a task of its URL or file): counted as such a read.
    void NoteToldRow() { ++liveChanges_; }

    static const GUID& FreeProcessorId() { return kFreeProcessorId; }
    // The thread that made the first submission of the process; 0 before it.
    static DWORD OwnerThreadId();

  private:
    bool HasQueueFor(storage::Command& command);

    bool started_ = false;
    std::atomic<std::uint64_t> liveChanges_{0};
};

}  // namespace download

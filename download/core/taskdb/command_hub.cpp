#include "download/core/taskdb/command_hub.h"

#include <atomic>
#include <string>

#include "download/core/taskdb/task_database.h"
#include "download/core/taskdb/task_db_builders.h"
#include "platform/com.h"

namespace download {

namespace {

std::atomic<DWORD> g_ownerThread{0};

// The submitting thread is the first caller's for the life of the process.
bool IsOwnerThread() {
    const DWORD self = GetCurrentThreadId();
    DWORD owner = 0;
    return g_ownerThread.compare_exchange_strong(owner, self) || owner == self;
}

std::wstring GuidText(const GUID& id) {
    wchar_t text[40] = {};
    const int written = StringFromGUID2(id, text, 40);
    return written > 0 ? std::wstring(text) : std::wstring();
}

storage::SerialProcessorSettings Queue(const GUID& id, DWORD stopWaitMs) {
    storage::SerialProcessorSettings settings;
    settings.queueId = id;
    const std::wstring suffix = GuidText(id);
    settings.names = {L"Velmora.DownloadKernel.SerialCommandProcessor.ResultMessage" + suffix,
                      L"Velmora.DownloadKernel.SerialCommandProcessor.ErrorMessage" + suffix};
    settings.stopWaitMs = stopWaitMs;
    settings.matchWaitingOnly = true;
    settings.failureSource = ".\\SerialCommandQueue";
    // The task database's writes were answered for: they run at shut-down however long that
    // takes, where its reads are dropped once the stop wait is over.
    settings.drainAtStop = id == kTaskDbQueueId;
    // Writes that wait one behind the other reach the file in one transaction: one sync of
    // the file for all of them, within a fraction of a second.
    settings.groupsWrites = id == kTaskDbQueueId;
    return settings;
}

// The one place where a command is handed to storage's hub.
// A command no queue takes is freed here, when `command` goes out of scope.
HRESULT SubmitToHub(storage::CommandProcessorHub& hub, std::unique_ptr<storage::Command> command) {
    return hub.storage::CommandProcessorHub::Submit(command);
}

}  // namespace

storage::CommandProcessorHubSettings DownloadHubSettings(DWORD stopWaitMs) {
    storage::CommandProcessorHubSettings settings;
    settings.freeNames = {L"Velmora.Tessary.FreeCommandProcessor.ResultMessage",
                          L"Velmora.Tessary.FreeCommandProcessor.ErrorMessage"};
    settings.serialQueues.push_back(Queue(kTaskDbQueueId, stopWaitMs));
    // An engine command acts on the files a task's row names: it runs after every
    // task-database command submitted before it, so that the row is stored first.
    storage::SerialProcessorSettings engine = Queue(kEngineQueueId, stopWaitMs);
    engine.runsAfter = kTaskDbQueueId;
    settings.serialQueues.push_back(std::move(engine));
    return settings;
}

CommandHub::CommandHub(storage::ISoftwareMgrAccess* access, DWORD stopWaitMs)
    : storage::CommandProcessorHub(access, DownloadHubSettings(stopWaitMs)) {}

CommandHub::~CommandHub() {
    Stop();
    // The owner may be gone by the time the base lets go of its processors.
    SetListener(nullptr);
}

BOOL CommandHub::Start() {
    if (started_) {
        return FALSE;
    }
    started_ = storage::CommandProcessorHub::Start() != FALSE;
    return started_ ? TRUE : FALSE;
}

void CommandHub::Stop() {
    if (!started_) {
        return;
    }
    started_ = false;
    storage::CommandProcessorHub::Stop();
}

DWORD CommandHub::OwnerThreadId() {
    return g_ownerThread.load();
}

bool CommandHub::HasQueueFor(storage::Command& command) {
    for (std::size_t i = 0; Serial(i) != nullptr; ++i) {
        if (command.IsKindOf(Serial(i)->Settings().queueId)) {
            return true;
        }
    }
    return false;
}

HRESULT CommandHub::TakesWrites(std::size_t bytes) {
    auto* database = dynamic_cast<TaskDatabase*>(GetCatalogueDatabase());
    return database != nullptr ? database->CheckWrite(bytes) : S_OK;
}

HRESULT CommandHub::Submit(std::unique_ptr<storage::Command> command) {
    if (command == nullptr) {
        return E_INVALIDARG;
    }
    auto* batch = dynamic_cast<storage::CommandBatch*>(command.get());
    // (A retry of the kept writes carries none of its own.)
    const bool writes = batch != nullptr && batch->WritesFile() && !batch->RecordSets().empty();
    HRESULT hr = S_OK;
    if (!IsOwnerThread()) {
        hr = E_FAIL;
    } else if (writes && FAILED(hr = TakesWrites(TaskDatabase::WriteBytes(*batch)))) {
        // A store that cannot be written (opened so, or made so since), or a disk without
        // room for the batch, would refuse the write on the worker, after its caller heard
        // S_OK: the caller is told now, as Commit tells it.
    } else if (command->IsKindOf(storage::IID_ISerialCommand) && !HasQueueFor(*command)) {
        hr = S_FALSE;
    } else {
        // A write a live object or a download stands behind, or a read whose rows the caller
        // is told of (it may tell of a row a storage transaction open since wrote): counted
        // when queued, in the order the store runs them.
        const bool live =
            batch != nullptr && ((writes && WritesLiveState(*batch)) || ReadsToldTaskRows(*batch));
        hr = SubmitToHub(*this, std::move(command));
        if (hr == E_PENDING) {
            hr = S_FALSE;
        }
        if (live && SUCCEEDED(hr)) {
            ++liveChanges_;
        }
    }
    if (writes && hr != S_OK) {
        // A write that is not queued never reaches the file: a failure, however the
        // processor answered, and counted so that callers that cannot be told now are told
        // by the manager's next answers.
        if (SUCCEEDED(hr)) {
            hr = E_FAIL;
        }
        if (auto* database = dynamic_cast<TaskDatabase*>(GetCatalogueDatabase())) {
            database->NoteLostWrite(hr);
        }
    }
    return hr;
}

}  // namespace download

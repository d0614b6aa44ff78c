// The one object through which an owner runs commands: it routes serial commands to its
// serial processors and the others to the free processor, offers their window messages to
// them and forwards their notices to an optional listener. Lives on the user-interface
// thread; names, queues and stop waits come from its settings so that each library builds
// the framework with its own.
#pragma once

#include <memory>
#include <vector>

#include "storage/command_processor.h"
#include "storage/free_command_processor.h"
#include "storage/message_window.h"
#include "storage/serial_command_processor.h"

namespace storage {

struct CommandProcessorHubSettings {
    ProcessorMessageNames freeNames;
    std::vector<SerialProcessorSettings> serialQueues;

    // The catalogue's framework: one serial queue taking every serial command, 5000 ms stop
    // waits.
    static CommandProcessorHubSettings Catalogue();
};

class CommandProcessorHub : public MessageMap, private IProcessorObserver {
  public:
    explicit CommandProcessorHub(
        ISoftwareMgrAccess* access,
        CommandProcessorHubSettings settings = CommandProcessorHubSettings::Catalogue());
    CommandProcessorHub(const CommandProcessorHub&) = delete;
    CommandProcessorHub& operator=(const CommandProcessorHub&) = delete;
    virtual ~CommandProcessorHub();

    // Adds a serial processor unless one with that identifier exists; before Start.
    bool AddSerialQueue(SerialProcessorSettings settings);
    // After the owner's message window exists: the stop event, then the serial processors,
    // then the free one. Any failure stops everything and gives false.
    BOOL Start();
    // Takes `command` (leaving it null) unless no queue takes it. S_OK queued or started;
    // E_PENDING a duplicate was found; S_FALSE a serial command that no queue takes (not
    // taken: `command` still holds it); kSubmitDeleted a free command whose Start answered
    // S_FALSE (deleted); failures delete the command.
    HRESULT Submit(std::unique_ptr<Command>& command);
    // The same for a caller that holds the command by a plain pointer: taken in every case
    // but S_FALSE, which leaves it to the caller.
    HRESULT Submit(Command* command);
    BOOL HasCommandOfKind(const GUID& iid);
    BOOL DetachSink(void* sink);
    // Sets the stop event and cancels the free commands.
    void SignalStop();
    // Sets the stop event, stops the processors and closes the event; once at a time.
    void Stop();

    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;

    void SetListener(ICommandProcessorListener* listener) { listener_ = listener; }
    MessageWindow* GetMessageWindow() {
        return access_ != nullptr ? access_->GetMessageWindow() : nullptr;
    }
    Database* GetCatalogueDatabase() {
        return access_ != nullptr ? access_->GetCatalogueDatabase() : nullptr;
    }
    HANDLE GetStopEvent() const { return stopEvent_; }
    SerialCommandProcessor* Serial(std::size_t index = 0) {
        return index < serial_.size() ? serial_[index].get() : nullptr;
    }
    FreeCommandProcessor& Free() { return *free_; }

  private:
    // The processor that takes `command`; null when none does.
    CommandProcessorBase* ProcessorFor(Command& command);

    void OnStarted(CommandProcessorBase* processor) override;
    void OnStopping(CommandProcessorBase* processor) override;
    void OnSubmitted(CommandProcessorBase* processor, Command* command, int duplicates) override;
    void OnResult(CommandProcessorBase* processor, Command* command, HRESULT hr) override;
    void OnError(CommandProcessorBase* processor, Command* command) override;

    std::vector<std::unique_ptr<SerialCommandProcessor>> serial_;
    std::unique_ptr<FreeCommandProcessor> free_;
    ISoftwareMgrAccess* access_;
    ICommandProcessorListener* listener_ = nullptr;
    bool stopping_ = false;
    HANDLE stopEvent_ = nullptr;
};

}  // namespace storage

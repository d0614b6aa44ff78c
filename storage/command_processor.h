// What every command processor shares: the owner's access interface, the observer and
// listener notices, the message channels that carry finished and failed commands back to
// the user-interface thread as registered window messages, and `CommandProcessorBase`.
// Processors live on the user-interface thread; only the channels' Post runs on workers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"
#include "storage/command.h"

namespace storage {

// Answer of Submit for a command that was not kept and is already deleted although its
// acceptance did not fail (a free command whose Start answered S_FALSE).
inline constexpr HRESULT kSubmitDeleted = VELMORA_HR(0x00000002u);

class CommandProcessorBase;
class CommandProcessorHub;
class MessageWindow;

// The owner's parts that the processors and commands reach.
class ISoftwareMgrAccess {
  public:
    virtual MessageWindow* GetMessageWindow() = 0;
    virtual Database* GetCatalogueDatabase() = 0;

  protected:
    ~ISoftwareMgrAccess() = default;
};

// The hub's side that both processors report to.
class IProcessorObserver {
  public:
    virtual ~IProcessorObserver() = default;
    virtual void OnStarted(CommandProcessorBase* processor) = 0;
    virtual void OnStopping(CommandProcessorBase* processor) = 0;
    virtual void OnSubmitted(CommandProcessorBase* processor, Command* command, int duplicates) = 0;
    virtual void OnResult(CommandProcessorBase* processor, Command* command, HRESULT hr) = 0;
    virtual void OnError(CommandProcessorBase* processor, Command* command) = 0;
};

// Optional listener of the hub's owner.
class ICommandProcessorListener {
  public:
    virtual ~ICommandProcessorListener() = default;
    virtual void OnStarted() {}
    virtual void OnStopping() {}
    virtual void OnSubmitted(Command* /*command*/, int /*duplicates*/) {}
    virtual void OnResult(Command* /*command*/, HRESULT /*hr*/) {}
    virtual void OnError(Command* /*command*/) {}
};

// A queue of {command, result} items and the registered message that tells the
// user-interface thread to drain it. One window message carries any number of items. An
// item's command is not owned by the channel: its processor holds it until the handler
// takes it back (CommandProcessorBase::TakeHandedBack).
class ProcessorMessageChannel {
  public:
    using Item = std::pair<Command*, HRESULT>;
    // Handler of one item on the user-interface thread; false ends the drain pass.
    using Handler = BOOL (CommandProcessorBase::*)(Command* command, HRESULT hr);

    ProcessorMessageChannel(CommandProcessorBase& owner, Handler handler)
        : owner_(owner), handler_(handler) {}
    ProcessorMessageChannel(const ProcessorMessageChannel&) = delete;
    ProcessorMessageChannel& operator=(const ProcessorMessageChannel&) = delete;
    ~ProcessorMessageChannel() { Unregister(); }

    bool Register(const std::wstring& name);
    // Forgets the message and the lock; items still held are returned for the caller.
    std::vector<Item> Unregister() EXCLUDES(lock_);

    // Any thread: appends the item and posts the message unless one is pending or a drain
    // runs. False when the message could not be posted; the item then stays and the next
    // Post or drain tries again.
    bool Post(Command* command, HRESULT hr) EXCLUDES(lock_);
    // User-interface thread, on the message: handles every item, also those that arrive
    // meanwhile, one at a time from the front. An item waits in the channel until its turn, so
    // a drain run from a handler (a stop's) takes on every item the running one has not
    // reached. -1 when no item was there or an item failed, otherwise 0.
    LRESULT Drain() EXCLUDES(lock_);

    UINT MessageId() const { return messageId_; }
    bool IsRegistered() const { return initialised_; }

  private:
    CommandProcessorBase& owner_;
    Handler handler_;
    UINT messageId_ = 0;
    platform::critical_section_object lock_;
    std::deque<Item> items_ GUARDED_BY(lock_);
    bool draining_ GUARDED_BY(lock_) = false;
    bool messagePending_ GUARDED_BY(lock_) = false;
    bool initialised_ = false;
};

// Registered message names of a processor.
struct ProcessorMessageNames {
    std::wstring result;
    std::wstring error;
};

class CommandProcessorBase {
  public:
    CommandProcessorBase(CommandProcessorHub* owner, ProcessorMessageNames names);
    CommandProcessorBase(const CommandProcessorBase&) = delete;
    CommandProcessorBase& operator=(const CommandProcessorBase&) = delete;
    virtual ~CommandProcessorBase();

    // Map id 0: the result message drains the result channel, the error message the error
    // channel.
    virtual BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                      LRESULT& result, DWORD mapId);
    virtual BOOL Start() = 0;
    virtual void Stop() = 0;

    // User-interface thread: takes the command, sets its owner, asks the processor to accept
    // it and reports it. S_OK when queued or started; E_PENDING when a held command
    // duplicates it (a duplicate that was not kept is deleted); kSubmitDeleted when the
    // acceptance gave another success code; that and any failure delete the command.
    HRESULT Submit(std::unique_ptr<Command> command);

    // Any thread. The command stays its processor's; the pointer only travels with the
    // message.
    bool PostResult(Command* command, HRESULT hr) { return results_.Post(command, hr); }
    bool PostError(Command* command) { return errors_.Post(command, S_OK); }

    // Whether a held command answers `iid`.
    virtual bool HoldsCommandOfKind(const GUID& iid) = 0;
    // Detaches `sink` from every held command; true when a running free command had it.
    virtual bool DetachSinkFromCommands(void* sink) = 0;

    void SetObserver(IProcessorObserver* observer) { observer_ = observer; }
    CommandProcessorHub* GetHub() const { return owner_; }
    MessageWindow* GetMessageWindow() const;
    Database* GetCatalogueDatabase() const;
    HANDLE GetStopEvent() const;
    const ProcessorMessageChannel& ResultChannel() const { return results_; }
    const ProcessorMessageChannel& ErrorChannel() const { return errors_; }

  protected:
    // The processor's own acceptance: a kept command is moved out of `command`; S_OK with
    // `command` still set drops it. `duplicates` tells whether a held command duplicates it.
    virtual HRESULT AcceptCommand(std::unique_ptr<Command>& command, int& duplicates) = 0;
    // User-interface thread, for a command handed back through a channel: the processor
    // gives up its ownership. Null when it does not hold the command.
    virtual std::unique_ptr<Command> TakeHandedBack(Command* command) = 0;
    virtual HRESULT AfterResult(Command* /*command*/, HRESULT /*hr*/, HRESULT /*processed*/) {
        return S_OK;
    }
    virtual void OnErrorReported(Command* /*command*/) {}

    bool RegisterMessages();
    // Unregisters both messages; items still waiting in the channels are handled first so
    // that no command is left behind.
    void UnregisterMessages();

    void NotifyStarted();
    void NotifyStopping();

    BOOL OnResultItem(Command* command, HRESULT hr);
    BOOL OnErrorItem(Command* command, HRESULT hr);

    IProcessorObserver* observer_ = nullptr;

  private:
    CommandProcessorHub* owner_;
    ProcessorMessageNames names_;
    ProcessorMessageChannel results_;
    ProcessorMessageChannel errors_;
};

}  // namespace storage

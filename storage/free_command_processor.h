// The free processor: starts commands at once on the user-interface thread and keeps them
// until they finish (through Finish or a channel), with shared window timers for them.
// Everything here runs on the user-interface thread except the channels' Post.
#pragma once

#include <list>
#include <map>
#include <memory>

#include "storage/command_processor.h"

namespace storage {

// A receiver of timer ticks.
class TimerClient {
  public:
    virtual BOOL IsTimerActive() = 0;
    virtual void OnTimer() = 0;

  protected:
    ~TimerClient() = default;
};

class FreeCommandProcessor;

// Window timers shared by the clients that ask for the same interval.
class CommandTimerSet {
  public:
    explicit CommandTimerSet(FreeCommandProcessor& owner) : owner_(owner) {}

    bool Register(TimerClient* client, UINT intervalMs);
    bool Unregister(TimerClient* client);
    // False when no client uses the timer.
    BOOL OnTimer(UINT_PTR timerId);
    // Kills every timer.
    void Clear();

    std::size_t TimerCount() const { return timerByInterval_.size(); }

  private:
    FreeCommandProcessor& owner_;
    std::multimap<UINT_PTR, TimerClient*> clientsByTimer_;
    std::map<UINT, UINT_PTR> timerByInterval_;
    std::list<std::list<TimerClient*>*> firing_;
};

class FreeCommandProcessor : public CommandProcessorBase {
  public:
    FreeCommandProcessor(CommandProcessorHub* owner, ProcessorMessageNames names);
    ~FreeCommandProcessor() override;

    // WM_TIMER of a known timer goes to the timers, the rest to the channels.
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;
    BOOL Start() override;
    // Kills the timers, unregisters the messages and deletes every running command.
    void Stop() override;
    // Asks every running command that answers IID_ICancelableCommand to stop.
    void CancelCommands();
    // A command reports its end: false when it was not running. E_UNEXPECTED notifies an
    // error, 0xFFFFFFFF nobody, any other value a result. Without `deleteIt` the processor
    // lets go of the command: its pointer may then travel with a posted result, whose
    // handling deletes it.
    BOOL Finish(Command* command, HRESULT hr, BOOL deleteIt);
    BOOL RegisterTimer(TimerClient* client, UINT intervalMs) {
        return timers_.Register(client, intervalMs);
    }
    BOOL UnregisterTimer(TimerClient* client) { return timers_.Unregister(client); }

    // Through the owner's message window; 0 without one.
    UINT_PTR SetTimer(UINT intervalMs);
    BOOL KillTimer(UINT_PTR id);

    bool HoldsCommandOfKind(const GUID& iid) override;
    bool DetachSinkFromCommands(void* sink) override;
    bool IsRunning(Command* command) const { return running_.count(command) != 0; }
    std::size_t RunningCount() const { return running_.size(); }
    const CommandTimerSet& Timers() const { return timers_; }

  protected:
    HRESULT AcceptCommand(std::unique_ptr<Command>& command, int& duplicates) override;
    // A running command stays listed as running until its result was handled.
    std::unique_ptr<Command> TakeHandedBack(Command* command) override;
    HRESULT AfterResult(Command* command, HRESULT hr, HRESULT processed) override;
    void OnErrorReported(Command* command) override;

  private:
    // Removes `command` from the running ones; its ownership, null when it was not running.
    std::unique_ptr<Command> Detach(Command* command, bool& wasRunning);

    // The running commands; an entry whose result is being handled holds null.
    std::map<Command*, std::unique_ptr<Command>> running_;
    CommandTimerSet timers_;
};

}  // namespace storage

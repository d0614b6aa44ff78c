// Hidden message-only window that hands every message it receives to one message-map
// object (map id 0), and arms timers whose ids it draws from its own `zu::HandleTable`. The
// window, its procedure and its timers belong to the thread that called Create; other
// threads only post messages to Handle().
#pragma once

#include "platform/win32.h"
#include "utility/handle_table.h"

namespace storage {

// Receiver of a window's messages: returns TRUE with `result` set when it handled one.
class MessageMap {
  public:
    virtual BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                      LRESULT& result, DWORD mapId) = 0;

  protected:
    ~MessageMap() = default;
};

class MessageWindow {
  public:
    // `maxTimerIds` lowers the id table's limit (tests fill it).
    explicit MessageWindow(MessageMap* messageMap,
                           std::uint32_t maxTimerIds = zu::HandleTable::kMaxSlots);
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;
    // Does not destroy the window (call DestroyIfCreated first); a window still held is cut
    // off from this object so its later messages go to the system procedure.
    virtual ~MessageWindow();

    // Makes the window (class "ATL:Message", a superclass of "Message", under HWND_MESSAGE).
    bool Create();
    // Arms a timer on the window; `id` 0 draws a fresh id. Returns the timer id, or 0 when no
    // id could be had or the timer could not be armed.
    UINT_PTR SetTimer(UINT elapseMs, UINT_PTR id, TIMERPROC timerProc = nullptr);
    // Releases `id` from the id table and kills the timer of that id.
    BOOL KillTimer(UINT_PTR id);
    // Destroys the window when one is held; 1 when none is.
    BOOL DestroyIfCreated();

    HWND Handle() const { return hwnd_; }

  private:
    static LRESULT CALLBACK StartWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;
    MessageMap* messageMap_;
    zu::HandleTable timerIds_;
};

}  // namespace storage

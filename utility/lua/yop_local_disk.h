// "yop.storage.local_disk": Lua tables kept in files under the profiles folder (typed
// bencoding, optionally enciphered with AES-128), read and written on the user-interface
// thread or on a worker thread per request whose completion comes back through a hidden
// window. Lua is touched only on the user-interface thread.
#pragma once

#include "platform/win32.h"

namespace yop::storage {

// The hidden window (titled "yop.local_disk.window", owned by the desktop, never shown) that
// brings worker completions to the thread that created it: message 1025 carries the request.
class local_window {
  public:
    static constexpr UINT kCompletionMessage = WM_USER + 1;
    using completion = void (*)(WPARAM wparam, LPARAM lparam);

    explicit local_window(completion on_complete) : on_complete_(on_complete) {}
    local_window(const local_window&) = delete;
    local_window& operator=(const local_window&) = delete;

    virtual BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                      LRESULT& result, DWORD map_id = 0);
    // Destroys the window when it is still there.
    virtual ~local_window();
    virtual WNDPROC GetWindowProc();
    virtual void OnFinalMessage(HWND hwnd);

    // Creates the hidden window; false when that fails.
    bool create();
    HWND hwnd() const { return hwnd_; }

  private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    completion on_complete_;
    HWND hwnd_ = nullptr;
};

}  // namespace yop::storage

// The main window object of the program: a hidden message-only window that receives the
// hand-over of a second instance's command line, the hand-over block, the key/value map of the
// latest command line and the Lua listeners told of each hand-over. One per process,
// user-interface thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/app/shared_memory.h"
#include "luabridge/lua_callbacks.h"
#include "platform/win32.h"

inline constexpr wchar_t kAppWindowClass[] = L"kelvane_wnd_application_class_name";
inline constexpr wchar_t kAppWindowTitle[] = L"kelvane_wnd_application_title_name";
inline constexpr wchar_t kHandOverMessage[] = L"bring_prev_wnd_to_top";
inline constexpr wchar_t kHandOverBlockName[] = L"kelvane_{4A8DE050-2E5D-48e1-BE1A-530D53C1FEF6}";

class CAppWindow {
  public:
    static CAppWindow* GetInstance();
    ~CAppWindow();
    CAppWindow(const CAppWindow&) = delete;
    CAppWindow& operator=(const CAppWindow&) = delete;

    HWND GetWindow() const { return window_; }
    CSharedMemory& GetSharedMemory() { return sharedMemory_; }

    // Replaces the map with the switches of the command line (null or empty: unchanged).
    void ParseCommandLine(const wchar_t* commandLine);
    // The value of the switch or an empty string.
    std::wstring GetCmdLineValue(const std::wstring& name) const;

    // Takes ownership of the callback; returns its cookie (counting from 1).
    unsigned AttachListener(CLuaAppNotifyCallback* callback);
    bool DetachListener(unsigned cookie);

    // Handler of the registered hand-over message: takes one handed-over command line out of
    // the block into the map, then calls every listener with 1.
    void OnHandOver();

  private:
    CAppWindow();
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
    CSharedMemory sharedMemory_;
    // Shared so that a listener told of a hand-over stays alive while it runs, even when it
    // detaches itself.
    struct Listener {
        unsigned cookie;
        std::shared_ptr<CLuaAppNotifyCallback> callback;
    };
    std::vector<Listener> listeners_;
    unsigned nextCookie_ = 1;
    std::map<std::wstring, std::wstring> commandLine_;
};

// The registered hand-over message (same number in every process).
UINT HandOverMessage();

// How a second instance's hand-over ended.
enum class HandOverResult {
    kHandedOver,     // the command line (if any) is in the block and the message is posted
    kTextNotStored,  // the text does not fit or the block cannot be made: only the message
                     // is posted, so the running instance still tells its listeners
    kNoWindow,       // no window of the running instance came within the wait
    kBlockFull,      // the running instance freed no slot within the wait; nothing posted
};

// The default of the wait for the running instance's window and for a free slot; the
// environment variable VELMORA_HANDOVER_WAIT_MS sets another (milliseconds).
inline constexpr DWORD kHandOverWaitMs = 5000;
DWORD HandOverWaitMs();

// Second instance: waits up to `waitMs` for the running instance's window (it may still be
// starting), writes the non-empty command line into the hand-over block (waiting up to
// `waitMs` for a free slot) and posts the hand-over message.
HandOverResult HandOverToRunningInstance(const wchar_t* commandLine, DWORD waitMs);

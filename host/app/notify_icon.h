// The program's icon in the notification area: a hidden window that receives the icon's
// mouse messages, the icon data, and the Lua handlers told of each of them; also the start-up
// flag that says whether the main window is shown. Lua global object
// "Velmora.Galdren.NotifyIcon". User-interface thread only.
#pragma once

#include <string>

#include "luabridge/lua_event_handler_list.h"
#include "luabridge/lua_registration.h"
#include "platform/unique_gdi.h"
#include "platform/win32.h"

class CNotifyIcon {
  public:
    static constexpr UINT kCallbackMessage = WM_USER + 1;

    static CNotifyIcon* GetInstance();
    ~CNotifyIcon();
    CNotifyIcon(const CNotifyIcon&) = delete;
    CNotifyIcon& operator=(const CNotifyIcon&) = delete;

    void Init(WORD iconId, const wchar_t* tip, const wchar_t* secondTip);
    // Destroys the window, removes the icon and frees the Lua handlers. Start-up calls it
    // when the message loop has ended, while the Lua state and the notification area still
    // exist (the instance itself lives until the process ends).
    void Close();
    // Adds the icon once.
    void Show();
    void Hide();
    void ShowTip(bool on);
    void SetIconHandle(HICON icon, const wchar_t* tip);
    // An .ico file's icon at 16 x 16 (the previous one is destroyed); a missing or unreadable
    // file changes nothing; null goes back to the default icon.
    void SetIconFile(const wchar_t* path, const wchar_t* tip);
    void SetMainFrameVisible(bool visible) { mainFrameVisible_ = visible; }
    bool GetMainFrameVisible() const { return mainFrameVisible_; }

    // Keeps the Lua function at the stack index; returns its cookie (counting from 1), or 0
    // when the value is not a function.
    int Attach(lua_State* L, int index);
    // Tells each attached function, in attach order, of one icon message: the callback message
    // number, wParam (the icon id) and lParam (the mouse message).
    void CallHandlers(WPARAM wParam, LPARAM lParam);

    static void Register(ZULRT_ENV env);

  private:
    CNotifyIcon();
    void CreateHiddenWindow();
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
    NOTIFYICONDATAW data_ = {};
    CLuaEventHandlerList handlers_;
    WORD iconId_ = 0;
    std::wstring secondTip_;
    std::wstring tip_;
    std::wstring tooltip_;
    HICON defaultIcon_ = nullptr;  // a resource icon, kept for the process
    platform::unique_icon customIcon_;
    std::wstring customIconPath_;
    bool added_ = false;
    bool mainFrameVisible_ = true;
};

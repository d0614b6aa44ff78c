/*
 * Exposes the one notification-area icon to Lua. Each Lua method resolves the singleton through
 * Self and forwards to a CNotifyIcon member. Show creates a hidden window. Its WindowProc routes
 * the icon's callback messages to the attached Lua handlers and calls Show again when the taskbar
 * is recreated. Init must run before Show, because Show loads the default icon from Init's
 * resource id and copies the first tip into the tooltip.
 */
#include "host/app/notify_icon.h"

#include "platform/utf.h"
#include "zulrt.h"

namespace {

const char kClassName[] = "Velmora.Galdren.NotifyIcon.Class";
constexpr wchar_t kWindowClass[] = L"kelvane_notify_icon_window";

UINT TaskbarCreatedMessage() {
    // Registered once, on the first call. The constructor calls this so the message is registered
    // before any window exists.
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

// Each method below returns without effect when this gives null.
CNotifyIcon* Self(lua_State* L) {
    return LuaTestSelf<CNotifyIcon>(L, kClassName);
}

int Attach(lua_State* L) {
    CNotifyIcon* icon = Self(L);
    if (icon == nullptr) {
        return 0;
    }
    // Pushes the cookie from the handler list, which is 0 when argument 2 is not a function.
    lua_pushinteger(L, icon->Attach(L, 2));
    return 1;
}
int Show(lua_State* L) {
    if (CNotifyIcon* icon = Self(L)) {
        icon->Show();
    }
    return 0;
}
int Hide(lua_State* L) {
    if (CNotifyIcon* icon = Self(L)) {
        icon->Hide();
    }
    return 0;
}
int ShowNotifyIconTip(lua_State* L) {
    if (CNotifyIcon* icon = Self(L)) {
        icon->ShowTip(lua_toboolean(L, 2) != 0);
    }
    return 0;
}
int SetIcon(lua_State* L) {
    CNotifyIcon* icon = Self(L);
    if (icon == nullptr) {
        return 0;
    }
    // A nil icon argument takes the null-path route of SetIconFile: the default icon with the
    // second tip.
    if (lua_isnil(L, 2)) {
        icon->SetIconFile(nullptr, nullptr);
        return 0;
    }
    // A non-string third argument gives an empty tip, and SetIconHandle then clears NIF_TIP.
    const std::wstring tip =
        lua_type(L, 3) == LUA_TSTRING ? platform::Utf8ToWide(lua_tostring(L, 3)) : L"";
    if (lua_type(L, 2) == LUA_TNUMBER) {
        // A number is taken as a raw HICON value. SetIconHandle stores it without putting it in
        // customIcon_, unlike the file route.
        icon->SetIconHandle(reinterpret_cast<HICON>(static_cast<INT_PTR>(luaL_checkinteger(L, 2))),
                            tip.c_str());
    } else {
        // A value lua_tostring cannot convert gives an empty path. That path is not null, so it
        // goes to the file check rather than back to the default icon.
        const char* file = lua_tostring(L, 2);
        icon->SetIconFile(platform::Utf8ToWide(file ? file : "").c_str(), tip.c_str());
    }
    return 0;
}
int GetMainFrameVisible(lua_State* L) {
    CNotifyIcon* icon = Self(L);
    if (icon == nullptr) {
        return 0;
    }
    lua_pushboolean(L, icon->GetMainFrameVisible() ? 1 : 0);
    return 1;
}

// Method table for the Lua class, ended by the all-null entry.
const LuaMethodEntry kMethods[] = {
    {"Attach", Attach, nullptr},   {"Show", Show, nullptr},
    {"Hide", Hide, nullptr},       {"ShowNotifyIconTip", ShowNotifyIconTip, nullptr},
    {"SetIcon", SetIcon, nullptr}, {"GetMainFrameVisible", GetMainFrameVisible, nullptr},
    {nullptr, nullptr, nullptr},
};

// The global object resolves to the process-wide singleton.
void* Accessor(void*) {
    return CNotifyIcon::GetInstance();
}

}  // namespace

CNotifyIcon* CNotifyIcon::GetInstance() {
    // Function-local static: created on first use and destroyed at process exit, where the
    // destructor runs Close again.
    static CNotifyIcon instance;
    return &instance;
}

CNotifyIcon::CNotifyIcon() {
    data_.cbSize = 936;
    data_.uCallbackMessage = kCallbackMessage;
    // Called only so that the TaskbarCreated message is registered up front.
    TaskbarCreatedMessage();
}

CNotifyIcon::~CNotifyIcon() {
    Close();
}

void CNotifyIcon::Close() {
    // IsWindow skips a handle that has already been destroyed.
    if (window_ != nullptr && IsWindow(window_)) {
        DestroyWindow(window_);
    }
    window_ = nullptr;
    // The delete is tried only when NIM_MODIFY succeeds, that is, when the shell still holds the
    // icon.
    if (added_ && Shell_NotifyIconW(NIM_MODIFY, &data_)) {
        Shell_NotifyIconW(NIM_DELETE, &data_);
    }
    added_ = false;
    // Releases the Lua registry references while the Lua state still exists.
    handlers_.Clear();
    customIcon_.reset();
    customIconPath_.clear();
}

void CNotifyIcon::Init(WORD iconId, const wchar_t* tip, const wchar_t* secondTip) {
    iconId_ = iconId;
    tip_ = tip ? tip : L"";
    secondTip_ = secondTip ? secondTip : L"";
}

void CNotifyIcon::CreateHiddenWindow() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &CNotifyIcon::WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr,
                              nullptr, instance, nullptr);
}

void CNotifyIcon::Show() {
    // Once the icon has been added, later calls return at once, so the window and the NIM_ADD
    // happen once.
    if (added_) {
        return;
    }
    tooltip_ = tip_;
    // Loaded once at 16 x 16 from the resource id set by Init, and kept for the process (Close
    // does not destroy it).
    if (defaultIcon_ == nullptr) {
        defaultIcon_ = static_cast<HICON>(LoadImageW(
            GetModuleHandleW(nullptr), MAKEINTRESOURCEW(iconId_), IMAGE_ICON, 16, 16, 0));
    }
    CreateHiddenWindow();
    // uFlags is OR-ed, so flags set earlier by ShowTip or SetIconHandle stay set.
    data_.uFlags |= NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data_.hWnd = window_;
    data_.uID = iconId_;
    data_.uCallbackMessage = kCallbackMessage;
    data_.hIcon = defaultIcon_;
    // szTip receives at most 127 characters plus the terminator.
    lstrcpynW(data_.szTip, tooltip_.c_str(), 128);
    Shell_NotifyIconW(NIM_ADD, &data_);
    added_ = true;
}

void CNotifyIcon::Hide() {
    // As in Close, the delete is tried only when the modify shows the icon is still there.
    if (Shell_NotifyIconW(NIM_MODIFY, &data_)) {
        Shell_NotifyIconW(NIM_DELETE, &data_);
    }
}

void CNotifyIcon::ShowTip(bool on) {
    data_.uFlags |= NIF_TIP;
    // Turning the tip off blanks szTip but keeps tooltip_, so turning it on restores the text.
    lstrcpynW(data_.szTip, on ? tooltip_.c_str() : L"", 128);
    Shell_NotifyIconW(NIM_MODIFY, &data_);
}

void CNotifyIcon::SetIconHandle(HICON icon, const wchar_t* tip) {
    // Ensures the icon has been added before it is modified.
    Show();
    // A null handle falls back to the default icon, and the second tip then replaces any tip
    // given.
    if (icon == nullptr) {
        icon = defaultIcon_;
        tip = secondTip_.c_str();
    }
    data_.hIcon = icon;
    // A null tip leaves the current szTip text in place.
    if (tip != nullptr) {
        lstrcpynW(data_.szTip, tip, 128);
    }
    // The flags follow what was set. For example, SetIcon(file) with no third argument passes L"",
    // so NIF_TIP is cleared and the modify carries no tip.
    if (icon != nullptr) {
        data_.uFlags |= NIF_ICON;
    } else {
        data_.uFlags &= ~NIF_ICON;
    }
    if (tip != nullptr && tip[0] != 0) {
        data_.uFlags |= NIF_TIP;
    } else {
        data_.uFlags &= ~NIF_TIP;
    }
    Shell_NotifyIconW(NIM_MODIFY, &data_);
}

void CNotifyIcon::SetIconFile(const wchar_t* path, const wchar_t* tip) {
    if (path == nullptr) {
        // A null path goes back to the default icon and the second tip. The custom icon and its
        // path are kept.
        SetIconHandle(defaultIcon_, secondTip_.c_str());
        return;
    }
    if (!PathFileExistsW(path)) {
        return;
    }
    // Loaded at 16 x 16 from the file. A file that does not load as an icon gives null, and
    // nothing changes.
    HICON icon = static_cast<HICON>(LoadImageW(nullptr, path, IMAGE_ICON, 16, 16, LR_LOADFROMFILE));
    if (icon == nullptr) {
        return;
    }
    // Destroys the previous custom icon, and only after the new one has loaded.
    customIcon_.reset(icon);
    customIconPath_ = path;
    SetIconHandle(icon, tip ? tip : L"");
}

int CNotifyIcon::Attach(lua_State* L, int index) {
    return handlers_.Attach(L, index);
}

void CNotifyIcon::CallHandlers(WPARAM wParam, LPARAM lParam) {
    // Each handler is held for its call: one may attach or remove handlers while it runs.
    for (const std::shared_ptr<CLuaEvent>& handler : handlers_.Handlers()) {
        lua_State* L = handler->GetState();
        // A handler removed during this loop has had Clear called, so its state is null and it is
        // skipped.
        if (L == nullptr) {
            continue;
        }
        // The stack top is restored after each call, whatever the call leaves on the stack.
        const int top = lua_gettop(L);
        handler->Push();
        lua_pushinteger(L, kCallbackMessage);
        lua_pushinteger(L, static_cast<lua_Integer>(wParam));
        lua_pushinteger(L, static_cast<lua_Integer>(lParam));
        // Three arguments and no results: the callback message, wParam and lParam.
        ZULRT_LuaCall(L, 3, 0, L"CLuaEvent::Call");
        lua_settop(L, top);
    }
}

LRESULT CALLBACK CNotifyIcon::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The shell sends the icon's mouse messages to the hidden window with this number.
    if (message == kCallbackMessage) {
        GetInstance()->CallHandlers(wParam, lParam);
        return 0;
    }
    // The check against 0 keeps a failed registration, which yields 0, from matching.
    if (message == TaskbarCreatedMessage() && message != 0) {
        GetInstance()->Show();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void CNotifyIcon::Register(ZULRT_ENV env) {
    // Registers the accessor under the global name with this class's method table.
    RegisterLuaGlobalObject(
        env, {Accessor, nullptr, "Velmora.Galdren.NotifyIcon", kClassName, kMethods, nullptr});
}

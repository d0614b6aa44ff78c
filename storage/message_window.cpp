/*
 * Makes a hidden message-only window whose class copies the system "Message" class under this
 * module, and routes its messages to a MessageMap. Create registers that class once per process
 * under a lock. It then leaves the object in a thread-local slot, where the window's first message
 * finds it. StartWindowProc binds the object through GWLP_USERDATA and switches the window to
 * WindowProc. Both procedures hand messages to Dispatch, which falls back to the base class
 * procedure and unbinds on WM_NCDESTROY.
 */
#include "storage/message_window.h"

#include <mutex>

#ifndef CS_GLOBALCLASS
// The flag is cleared from the copied style, so the class stays private to this module.
#define CS_GLOBALCLASS 0x4000
#endif

namespace storage {
namespace {

constexpr wchar_t kBaseClass[] = L"Message";
constexpr wchar_t kClassName[] = L"ATL:Message";

// The registered class, made once per process.
struct WindowClass {
    ATOM atom = 0;
    WNDPROC superProc = nullptr;
};

// The object whose window the calling thread is creating; read by the first message.
thread_local MessageWindow* tCreating = nullptr;

}  // namespace

MessageWindow::MessageWindow(MessageMap* messageMap, std::uint32_t maxTimerIds)
    : messageMap_(messageMap), timerIds_(maxTimerIds) {}

// With user data cleared, WindowProc finds no object and sends later messages to the base
// procedure.
MessageWindow::~MessageWindow() {
    if (hwnd_ != nullptr && IsWindow(hwnd_)) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    }
}

namespace {

std::mutex& ClassLock() {
    static std::mutex lock;
    return lock;
}

WindowClass& RegisteredClass() {
    static WindowClass cls;
    return cls;
}

// The module this code is linked into: its class is its own, apart from another module's copy.
HINSTANCE OwnModule() {
    HMODULE module = nullptr;
    // Looking up the module by an address inside it gives this module, not the process executable;
    // the refcount is left alone, so nothing needs freeing.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&RegisteredClass), &module)) {
        return nullptr;
    }
    return module;
}

}  // namespace

bool MessageWindow::Create() {
    WindowClass registered;
    const HINSTANCE module = OwnModule();
    {
        std::lock_guard<std::mutex> guard(ClassLock());
        WindowClass& cls = RegisteredClass();
        if (cls.atom == 0) {
            WNDCLASSEXW base{};
            base.cbSize = sizeof base;
            // A null instance asks for the system class; when it is missing nothing is cached, so
            // a later Create tries again.
            if (!GetClassInfoExW(nullptr, kBaseClass, &base)) {
                return false;
            }
            WNDCLASSEXW existing{};
            existing.cbSize = sizeof existing;
            // Stored before either branch, so a class found already registered still has a
            // fallback procedure.
            cls.superProc = base.lpfnWndProc;
            // On success the call returns the class atom, so an existing registration of this
            // module is reused rather than registered twice.
            if (const BOOL atom = GetClassInfoExW(module, kClassName, &existing)) {
                cls.atom = static_cast<ATOM>(atom);
            } else {
                WNDCLASSEXW copy = base;
                copy.cbSize = sizeof copy;
                copy.lpfnWndProc = &MessageWindow::StartWindowProc;
                copy.hInstance = module;
                copy.style &= ~static_cast<UINT>(CS_GLOBALCLASS);
                copy.lpszClassName = kClassName;
                cls.atom = RegisterClassExW(&copy);
            }
            if (cls.atom == 0) {
                return false;
            }
        }
        // A copy is taken so the window is created without holding the lock.
        registered = cls;
    }
    // Creation sends messages on this thread before CreateWindowExW returns; the first one reaches
    // StartWindowProc and takes this object.
    tCreating = this;
    const HWND hwnd = CreateWindowExW(0, MAKEINTATOM(registered.atom), nullptr, 0, 0, 0, 0, 0,
                                      HWND_MESSAGE, nullptr, module, nullptr);
    // Cleared in case no message consumed the slot.
    tCreating = nullptr;
    if (hwnd == nullptr) {
        return false;
    }
    hwnd_ = hwnd;
    return true;
}

LRESULT CALLBACK MessageWindow::StartWindowProc(HWND hwnd, UINT message, WPARAM wParam,
                                                LPARAM lParam) {
    MessageWindow* self = tCreating;
    // A window of this class created with no object pending only gets the base behaviour.
    if (self == nullptr) {
        return CallWindowProcW(RegisteredClass().superProc, hwnd, message, wParam, lParam);
    }
    tCreating = nullptr;
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // Later messages find the object through user data instead of the thread-local slot.
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MessageWindow::WindowProc));
    return self->Dispatch(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK MessageWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return CallWindowProcW(RegisteredClass().superProc, hwnd, message, wParam, lParam);
    }
    return self->Dispatch(hwnd, message, wParam, lParam);
}

LRESULT MessageWindow::Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (messageMap_ != nullptr &&
        messageMap_->ProcessWindowMessage(hwnd, message, wParam, lParam, result, 0)) {
        return result;
    }
    const WNDPROC superProc = RegisteredClass().superProc;
    result = CallWindowProcW(superProc, hwnd, message, wParam, lParam);
    // The base procedure has run first, so the binding is dropped only after the window's last
    // message is handled.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        if (hwnd_ == hwnd) {
            hwnd_ = nullptr;
        }
    }
    return result;
}

UINT_PTR MessageWindow::SetTimer(UINT elapseMs, UINT_PTR id, TIMERPROC timerProc) {
    bool drawn = false;
    if (id == 0) {
        std::uint32_t fresh = 0;
        // A nonzero answer means the table has no free id; the timer is then not armed and 0 is
        // returned.
        if (timerIds_.Alloc(0, fresh) != 0) {
            return 0;
        }
        id = fresh;
        drawn = true;
    }
    const UINT_PTR result = ::SetTimer(hwnd_, id, elapseMs, timerProc);
    if (result == 0 && drawn) {
        // Nothing was armed: the id goes back instead of staying drawn for ever.
        timerIds_.Free(static_cast<std::uint32_t>(id));
    }
    return result;
}

BOOL MessageWindow::KillTimer(UINT_PTR id) {
    timerIds_.Free(static_cast<std::uint32_t>(id));
    return ::KillTimer(hwnd_, id);
}

BOOL MessageWindow::DestroyIfCreated() {
    if (hwnd_ == nullptr) {
        return 1;
    }
    const BOOL result = DestroyWindow(hwnd_);
    // Cleared whatever DestroyWindow answers, so a second call returns 1.
    hwnd_ = nullptr;
    return result;
}

}  // namespace storage

// Window classes and windows: registration, creation and destruction, window data and text,
// visibility, and finding windows of this and other processes.
#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/posix/internal/window_state.h"

namespace platform::detail {
namespace {

// Copies at most size - 1 characters and then a terminator, and reports the count without the
// terminator. With "hello" and size 3 the buffer gets "he" and copied is 2. A null buffer or a
// size of 0 or less writes nothing and reports 0.
void CopyText(const std::wstring& text, LPWSTR buffer, int size, int* copied) {
    *copied = 0;
    if (buffer == nullptr || size <= 0) {
        return;
    }
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
    *copied = static_cast<int>(n);
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    // Atom-form names are rejected, as are empty names, so every registered class has a real
    // string name.
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) ||
        lpwcx->lpszClassName == nullptr || lpwcx->cbWndExtra < 0 || lpwcx->cbClsExtra < 0 ||
        (!IsAtomName(lpwcx->lpszClassName) && lpwcx->lpszClassName[0] == L'\0') ||
        IsAtomName(lpwcx->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    EnsureSystemClasses();
    MutexLock guard(WindowTable().lock);
    // A name is taken once per module, and once among the application's global classes.
    const HINSTANCE owner = ClassInstance(lpwcx->hInstance);
    const bool global = (lpwcx->style & CS_GLOBALCLASS) != 0;
    for (const auto& existing : WindowTable().classes) {
        if (existing->system || !MatchesClass(*existing, lpwcx->lpszClassName)) {
            continue;
        }
        const bool existingGlobal = (existing->info.style & CS_GLOBALCLASS) != 0;
        // Owners are compared after ClassInstance normalises them. Two global classes also clash
        // even when their modules differ. System classes were skipped above, so the application
        // may shadow them.
        if (ClassInstance(existing->info.hInstance) == owner || (global && existingGlobal)) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    auto cls = std::make_shared<WindowClass>();
    cls->name = lpwcx->lpszClassName;
    cls->info = *lpwcx;
    // The stored info points at the class's own name, so the caller's string need not outlive the
    // registration. The menu name is dropped.
    cls->info.lpszClassName = cls->name.c_str();
    cls->info.lpszMenuName = nullptr;
    // Atoms are handed out in sequence. If the increment leaves nextAtom at 0, counting restarts
    // at 0xC000, so the next class is not given 0, which callers read as failure.
    cls->atom = WindowTable().nextAtom++;
    if (WindowTable().nextAtom == 0) {
        WindowTable().nextAtom = 0xC000;
    }
    // A class of the application is found before a system class of the same name.
    WindowTable().classes.insert(WindowTable().classes.begin(), cls);
    return cls->atom;
}

// Only converts to the extended form; every check happens in RegisterClassExW. The small icon
// stays null from the value-initialised struct.
ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (lpWndClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXW ex{};
    ex.cbSize = sizeof ex;
    ex.style = lpWndClass->style;
    ex.lpfnWndProc = lpWndClass->lpfnWndProc;
    ex.cbClsExtra = lpWndClass->cbClsExtra;
    ex.cbWndExtra = lpWndClass->cbWndExtra;
    ex.hInstance = lpWndClass->hInstance;
    ex.hIcon = lpWndClass->hIcon;
    ex.hCursor = lpWndClass->hCursor;
    ex.hbrBackground = lpWndClass->hbrBackground;
    ex.lpszMenuName = lpWndClass->lpszMenuName;
    ex.lpszClassName = lpWndClass->lpszClassName;
    return RegisterClassExW(&ex);
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
    if (lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MutexLock guard(WindowTable().lock);
    auto& classes = WindowTable().classes;
    // The loop confirms that the resolved class is in the list. A system class, or a name that
    // resolves to nothing, ends with ERROR_CLASS_DOES_NOT_EXIST.
    const auto found = FindClassLocked(lpClassName, hInstance);
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        if (*it == found && !found->system) {
            // A class cannot go while windows made from it are still counted.
            if ((*it)->windows > 0) {
                SetLastError(ERROR_CLASS_HAS_WINDOWS);
                return FALSE;
            }
            classes.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
    if (lpszClass == nullptr || lpwcx == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    EnsureSystemClasses();
    auto cls = FindClass(lpszClass, hInstance);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpwcx = cls->info;
    // The stored info keeps the caller's original cbSize, so it is reset to this struct's size.
    // The class atom is the success value.
    lpwcx->cbSize = sizeof(WNDCLASSEXW);
    return static_cast<BOOL>(cls->atom);
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                            DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                            HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    if (lpClassName == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    EnsureSystemClasses();
    auto cls = FindClass(lpClassName, hInstance);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // A parent of HWND_MESSAGE makes a message-only window with no parent, and a null or desktop
    // parent makes a top-level window.
    const bool messageOnly = hWndParent == HWND_MESSAGE;
    HWND parent = nullptr;
    if (!messageOnly && hWndParent != nullptr && hWndParent != DesktopHandle()) {
        if (!IsWindow(hWndParent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        parent = hWndParent;
    }
    // WS_CHILD needs a real parent window.
    if ((dwStyle & WS_CHILD) != 0 && parent == nullptr && !messageOnly) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }
    // The window belongs to the calling thread, and its messages go to that thread's queue.
    const auto& queue = CurrentQueue();
    if (!queue) {
        return nullptr;  // the thread's queue has ended: no window can belong to it
    }
    auto window = std::make_shared<Window>();
    window->cls = cls;
    // The procedure is atomic so SetWindowLongPtrW can swap it while other threads read it.
    window->proc.store(cls->info.lpfnWndProc, std::memory_order_relaxed);
    window->parent = parent;
    window->instance = hInstance;
    window->messageOnly = messageOnly;
    window->threadId = queue->threadId;
    window->queue = queue;
    window->runtimeFolder = platform::RuntimeFolder();
    {
        MutexLock guard(WindowTable().lock);
        // Extra bytes start zeroed and are sized by cbWndExtra. GetWindowLong and SetWindowLong
        // reach them through non-negative indices.
        window->extra.assign(static_cast<std::size_t>(cls->info.cbWndExtra), 0);
        window->style = dwStyle;
        window->exStyle = dwExStyle;
        // Only child windows take their id from hMenu.
        window->id = (dwStyle & WS_CHILD) != 0 ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
        // Handles combine the process id with an index. The index is searched round-robin from
        // nextIndex, wrapping past the limit back to 1 and making at most limit + 1 tries. With a
        // limit of 3 and nextIndex at 3, the search tries 3 and then 1.
        const std::uint32_t limit = MaxHandleIndex();
        for (std::uint32_t tries = 0; tries <= limit; ++tries) {
            std::uint32_t index = WindowTable().nextIndex;
            WindowTable().nextIndex = index >= limit ? 1 : index + 1;
            HWND candidate = MakeHandle(CurrentProcessId(), index);
            if (WindowTable().windows.count(reinterpret_cast<std::uintptr_t>(candidate)) == 0) {
                window->handle = candidate;
                break;
            }
        }
        // When every index is in use, the handle keeps its initial null.
        if (window->handle == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // The window is registered and counted before any message is sent, so handlers can find it
        // and UnregisterClassW refuses the class meanwhile.
        WindowTable().windows[reinterpret_cast<std::uintptr_t>(window->handle)] = window;
        cls->windows++;
    }
    EnsureEndpoint();
    HWND hwnd = window->handle;

    CREATESTRUCTW create{};
    create.lpCreateParams = lpParam;
    create.hInstance = hInstance;
    create.hMenu = hMenu;
    create.hwndParent = hWndParent;
    create.cx = nWidth;
    create.cy = nHeight;
    create.x = X;
    create.y = Y;
    create.style = static_cast<LONG>(dwStyle);
    create.lpszName = lpWindowName;
    create.lpszClass = lpClassName;
    create.dwExStyle = dwExStyle;
    // When WM_NCCREATE returns 0, creation is undone without WM_DESTROY: only WM_NCDESTROY is
    // sent, the table entry is removed and the class count is restored.
    if (CallProc(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0) {
        CallProc(window, WM_NCDESTROY, 0, 0);
        MutexLock guard(WindowTable().lock);
        RemoveWindowLocked(hwnd);
        cls->windows--;
        return nullptr;
    }
    // When WM_CREATE returns -1, the window goes through the full DestroyWindow path, including
    // its children.
    if (CallProc(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    // A handler may already have destroyed the window during WM_NCCREATE or WM_CREATE.
    if (!IsWindow(hwnd)) {
        return nullptr;  // destroyed while being created
    }
    // Visibility is set only after the creation messages, so the window is not visible while they
    // run.
    if ((dwStyle & WS_VISIBLE) != 0) {
        MutexLock guard(WindowTable().lock);
        window->visible = true;
    }
    Republish(window->runtimeFolder);
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return FALSE;
    }
    // Only the thread that created the window may destroy it. This also means CurrentQueue below
    // is the window's own queue.
    if (window->threadId != CurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        MutexLock guard(WindowTable().lock);
        // The flag makes nested or repeated calls return TRUE at once. It also keeps the window
        // out of the child scan and out of FindWindowExW.
        if (window->destroying) {
            return TRUE;
        }
        window->destroying = true;
        window->visible = false;
        if (WindowTable().foreground == hWnd) {
            WindowTable().foreground = nullptr;
        }
    }
    Republish(window->runtimeFolder);
    {
        // Timers for the window are dropped so none fire after it is gone.
        const auto& queue = CurrentQueue();
        if (queue) {
            MutexLock guard(queue->lock);
            auto& timers = queue->timers;
            timers.erase(std::remove_if(timers.begin(), timers.end(),
                                        [&](const Timer& t) { return t.hwnd == hWnd; }),
                         timers.end());
        }
    }
    // WM_DESTROY reaches the parent before any child is destroyed.
    CallProc(window, WM_DESTROY, 0, 0);
    // Children are gathered under the lock but destroyed after it is released, because
    // DestroyWindow sends messages and takes the lock itself. The recursion destroys grandchildren
    // first.
    std::vector<HWND> children;
    {
        MutexLock guard(WindowTable().lock);
        for (auto& [value, other] : WindowTable().windows) {
            if (other->parent == hWnd && !other->destroying) {
                children.push_back(other->handle);
            }
        }
    }
    for (HWND child : children) {
        DestroyWindow(child);
    }
    // WM_NCDESTROY comes last, after all children are gone. Only then is the handle freed and the
    // class count reduced.
    CallProc(window, WM_NCDESTROY, 0, 0);
    {
        MutexLock guard(WindowTable().lock);
        RemoveWindowLocked(hWnd);
        window->cls->windows--;
    }
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    if (hWnd == nullptr) {
        return FALSE;
    }
    if (hWnd == DesktopHandle()) {
        return TRUE;
    }
    // IsLocal decides from the handle alone whether to look in this process's table or among other
    // processes' windows.
    if (IsLocal(hWnd)) {
        return FindLocalWindow(hWnd) ? TRUE : FALSE;
    }
    return FindRemoteWindow(hWnd) ? TRUE : FALSE;
}

// Named indices set fields directly. Non-negative indices are byte offsets into the extra bytes.
// Read-only indices such as GWLP_HINSTANCE are negative, so they fail in the default branch.
LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return 0;
    }
    MutexLock guard(WindowTable().lock);
    LONG_PTR previous = 0;
    switch (nIndex) {
        case GWLP_USERDATA:
            previous = window->userData;
            window->userData = dwNewLong;
            break;
        case GWLP_WNDPROC:
            previous = reinterpret_cast<LONG_PTR>(window->proc.exchange(
                reinterpret_cast<WNDPROC>(dwNewLong), std::memory_order_acq_rel));
            break;
        case GWLP_ID:
            previous = window->id;
            window->id = dwNewLong;
            break;
        case GWL_STYLE:
            previous = window->style;
            window->style = static_cast<DWORD>(dwNewLong);
            break;
        case GWL_EXSTYLE:
            previous = window->exStyle;
            window->exStyle = static_cast<DWORD>(dwNewLong);
            break;
        default:
            // The whole value must fit. With an 8-byte LONG_PTR and 16 extra bytes, offsets 0 to 8
            // are accepted and 9 fails. memcpy allows unaligned offsets.
            if (nIndex < 0 ||
                static_cast<std::size_t>(nIndex) + sizeof(LONG_PTR) > window->extra.size()) {
                SetLastError(ERROR_INVALID_INDEX);
                return 0;
            }
            std::memcpy(&previous, window->extra.data() + nIndex, sizeof previous);
            std::memcpy(window->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
            break;
    }
    // A previous value of 0 is told apart from failure by the last error.
    SetLastError(0);
    return previous;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return 0;
    }
    MutexLock guard(WindowTable().lock);
    switch (nIndex) {
        case GWLP_USERDATA:
            return window->userData;
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(window->proc.load(std::memory_order_acquire));
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(window->instance);
        case GWLP_HWNDPARENT:
            return reinterpret_cast<LONG_PTR>(window->parent);
        case GWLP_ID:
            return window->id;
        case GWL_STYLE:
            // Visibility lives in its own field and is merged in here. Setting WS_VISIBLE through
            // SetWindowLongPtrW therefore does not show the window.
            return static_cast<LONG_PTR>(window->style | (window->visible ? WS_VISIBLE : 0));
        case GWL_EXSTYLE:
            return window->exStyle;
        default:
            if (nIndex < 0 ||
                static_cast<std::size_t>(nIndex) + sizeof(LONG_PTR) > window->extra.size()) {
                SetLastError(ERROR_INVALID_INDEX);
                return 0;
            }
            LONG_PTR value;
            std::memcpy(&value, window->extra.data() + nIndex, sizeof value);
            return value;
    }
}

// Non-negative indices address a 4-byte LONG in the extra bytes, so a LONG fits where a LONG_PTR
// might not. For example, with 4 extra bytes offset 0 works here but fails in the LONG_PTR
// version.
LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    if (nIndex >= 0) {
        auto window = LocalWindowOrError(hWnd);
        if (!window) {
            return 0;
        }
        MutexLock guard(WindowTable().lock);
        if (static_cast<std::size_t>(nIndex) + sizeof(LONG) > window->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG previous;
        std::memcpy(&previous, window->extra.data() + nIndex, sizeof previous);
        std::memcpy(window->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
        SetLastError(0);
        return previous;
    }
    // Negative indices go to the LONG_PTR version. The new value is sign-extended, and the
    // previous value is truncated to LONG.
    return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
    if (nIndex >= 0) {
        auto window = LocalWindowOrError(hWnd);
        if (!window) {
            return 0;
        }
        MutexLock guard(WindowTable().lock);
        if (static_cast<std::size_t>(nIndex) + sizeof(LONG) > window->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG value;
        std::memcpy(&value, window->extra.data() + nIndex, sizeof value);
        return value;
    }
    return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex));
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    // The buffer is emptied first, so every failure path still leaves a valid empty string.
    if (lpString != nullptr && nMaxCount > 0) {
        lpString[0] = L'\0';
    }
    if (auto window = FindLocalWindow(hWnd)) {
        // On the owning thread, the text comes through the window procedure, so a handler for
        // WM_GETTEXT decides the result.
        if (window->threadId == CurrentThreadId()) {
            return static_cast<int>(CallProc(window, WM_GETTEXT,
                                             static_cast<WPARAM>(std::max(nMaxCount, 0)),
                                             reinterpret_cast<LPARAM>(lpString)));
        }
        // Other threads read the stored text directly instead of calling into the owning thread.
        std::wstring text;
        {
            MutexLock guard(WindowTable().lock);
            text = window->text;
        }
        int copied;
        CopyText(text, lpString, nMaxCount, &copied);
        return copied;
    }
    // For a window of another process, the published title is used.
    if (auto remote = FindRemoteWindow(hWnd)) {
        int copied;
        CopyText(remote->title, lpString, nMaxCount, &copied);
        return copied;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
    if (auto window = FindLocalWindow(hWnd)) {
        if (window->threadId == CurrentThreadId()) {
            return static_cast<int>(CallProc(window, WM_GETTEXTLENGTH, 0, 0));
        }
        MutexLock guard(WindowTable().lock);
        return static_cast<int>(window->text.size());
    }
    if (auto remote = FindRemoteWindow(hWnd)) {
        return static_cast<int>(remote->title.size());
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return FALSE;
    }
    LRESULT result = 0;
    // SendAny with INFINITE waits for the owning thread, so any thread may set the text. The
    // handler's result decides success.
    if (!SendAny(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString), INFINITE, &result)) {
        return FALSE;
    }
    return result != 0 ? TRUE : FALSE;
}

// The handle is checked before the buffer, so an unknown window reports
// ERROR_INVALID_WINDOW_HANDLE even when the buffer is missing.
int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    std::wstring name;
    if (auto window = FindLocalWindow(hWnd)) {
        name = window->cls->name;
    } else if (auto remote = FindRemoteWindow(hWnd)) {
        name = remote->className;
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpClassName == nullptr || nMaxCount <= 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    int copied;
    CopyText(name, lpClassName, nMaxCount, &copied);
    return copied;
}

// Every command other than SW_HIDE shows the window. The return value is the visibility before the
// call.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return FALSE;
    }
    bool previous;
    {
        MutexLock guard(WindowTable().lock);
        previous = window->visible;
        window->visible = nCmdShow != SW_HIDE;
    }
    // Republishing happens only when visibility actually changes.
    if (previous != (nCmdShow != SW_HIDE)) {
        Republish(window->runtimeFolder);
    }
    return previous ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    if (auto window = FindLocalWindow(hWnd)) {
        MutexLock guard(WindowTable().lock);
        return window->visible ? TRUE : FALSE;
    }
    if (auto remote = FindRemoteWindow(hWnd)) {
        return remote->visible ? TRUE : FALSE;
    }
    return FALSE;
}

// Nothing is painted; the result is only whether the handle is valid.
BOOL WINAPI UpdateWindow(HWND hWnd) {
    return IsWindow(hWnd);
}

// Only records the handle, which may belong to another process. DestroyWindow clears it for local
// windows.
BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    if (!IsWindow(hWnd)) {
        return FALSE;
    }
    MutexLock guard(WindowTable().lock);
    WindowTable().foreground = hWnd;
    return TRUE;
}

HWND WINAPI GetForegroundWindow() {
    MutexLock guard(WindowTable().lock);
    return WindowTable().foreground;
}

HWND WINAPI GetDesktopWindow() {
    return DesktopHandle();
}

HWND WINAPI GetParent(HWND hWnd) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return nullptr;
    }
    MutexLock guard(WindowTable().lock);
    return window->parent;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    DWORD thread = 0;
    if (auto window = FindLocalWindow(hWnd)) {
        thread = window->threadId;
    } else if (auto remote = FindRemoteWindow(hWnd)) {
        thread = remote->threadId;
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId != nullptr) {
        *lpdwProcessId = HandleProcess(hWnd);
    }
    return thread;
}

HWND WINAPI FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass,
                          LPCWSTR lpszWindow) {
    const bool messageOnly = hWndParent == HWND_MESSAGE;
    if (hWndParent != nullptr && !messageOnly && hWndParent != DesktopHandle()) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // only top-level and message-only windows are listed
        return nullptr;
    }
    std::vector<WindowRecord> candidates;
    {
        MutexLock guard(WindowTable().lock);
        // Candidates are this process's top-level windows that are not being destroyed, including
        // message-only ones. They are sorted by handle index so the order stays stable between
        // calls, and other processes' windows follow them.
        std::vector<std::shared_ptr<Window>> local;
        for (auto& [value, window] : WindowTable().windows) {
            if (!window->destroying && window->parent == nullptr) {
                local.push_back(window);
            }
        }
        std::sort(local.begin(), local.end(), [](const auto& a, const auto& b) {
            return HandleIndex(a->handle) < HandleIndex(b->handle);
        });
        for (auto& window : local) {
            WindowRecord record;
            record.hwnd = window->handle;
            record.messageOnly = window->messageOnly;
            record.className = window->cls->name;
            record.title = window->text;
            candidates.push_back(std::move(record));
        }
    }
    for (auto& record : ReadOtherProcessesWindows()) {
        candidates.push_back(std::move(record));
    }
    // Records are skipped up to and including hWndChildAfter. If that handle is not among the
    // candidates, nothing is found.
    bool started = hWndChildAfter == nullptr;
    for (auto& record : candidates) {
        if (!started) {
            started = record.hwnd == hWndChildAfter;
            continue;
        }
        // A null or desktop parent lists only ordinary windows, while HWND_MESSAGE lists only
        // message-only ones.
        if (record.messageOnly != messageOnly) {
            continue;
        }
        if (lpszClass != nullptr) {
            // An atom is resolved to a class name with no instance, and that name is then compared
            // without case.
            if (IsAtomName(lpszClass)) {
                auto cls = FindClass(lpszClass, nullptr);
                if (!cls || !EqualNoCase(cls->name, record.className)) {
                    continue;
                }
            } else if (!EqualNoCase(record.className, lpszClass)) {
                continue;
            }
        }
        // Titles are compared exactly, with case.
        if (lpszWindow != nullptr && record.title != lpszWindow) {
            continue;
        }
        return record.hwnd;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    return FindWindowExW(nullptr, nullptr, lpClassName, lpWindowName);
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
        case WM_NCCREATE: {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            // Stores the initial title unless it is in atom form. Returning TRUE lets creation go
            // on.
            if (auto window = FindLocalWindow(hWnd); window && create != nullptr &&
                                                     create->lpszName != nullptr &&
                                                     !IsAtomName(create->lpszName)) {
                MutexLock guard(WindowTable().lock);
                window->text = create->lpszName;
            }
            return TRUE;
        }
        case WM_SETTEXT: {
            auto window = FindLocalWindow(hWnd);
            if (!window) {
                return FALSE;
            }
            {
                MutexLock guard(WindowTable().lock);
                // A null string clears the title.
                window->text = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : L"";
            }
            Republish(window->runtimeFolder);
            return TRUE;
        }
        case WM_GETTEXT: {
            auto window = FindLocalWindow(hWnd);
            if (!window) {
                return 0;
            }
            std::wstring text;
            {
                MutexLock guard(WindowTable().lock);
                text = window->text;
            }
            int copied;
            // For WM_GETTEXT, wParam is the buffer size in characters, terminator included.
            CopyText(text, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam), &copied);
            return copied;
        }
        case WM_GETTEXTLENGTH: {
            auto window = FindLocalWindow(hWnd);
            if (!window) {
                return 0;
            }
            MutexLock guard(WindowTable().lock);
            return static_cast<LRESULT>(window->text.size());
        }
        // The default reaction to WM_CLOSE is to destroy the window.
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        default:
            return 0;
    }
}

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                               LPARAM lParam) {
    // A null previous procedure yields 0 without calling anything.
    if (lpPrevWndFunc == nullptr) {
        return 0;
    }
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

}  // extern "C"

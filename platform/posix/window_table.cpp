// The window table of the process: windows by handle, window classes, the per-thread cache of
// the last window looked up, and the list other processes read.
#include <algorithm>
#include <mutex>

#include "platform/errors.h"
#include "platform/posix/internal/window_state.h"
#include "platform/process.h"

namespace platform::detail {

WindowState& WindowTable() {
    static auto* state = new WindowState;  // lives to process exit, past static destructors
    return *state;
}

namespace {

// Removes a window from the table.
void RemoveWindowAt(std::unordered_map<std::uintptr_t, std::shared_ptr<Window>>::iterator it)
    REQUIRES(WindowTable().lock) {
    WindowTable().windows.erase(it);
    WindowTable().removals.fetch_add(1, std::memory_order_release);
}

// Each thread keeps the window it last looked up, so that posting to and dispatching for the
// same window again takes no lock. The entry is reached through a plain pointer so that it
// stays usable, or is known to be gone, whatever order the thread's storage is destroyed in.
thread_local WindowEntry* t_lastWindow = nullptr;
thread_local bool t_lastWindowClosed = false;
struct LastWindowGuard {
    ~LastWindowGuard() {
        delete t_lastWindow;
        t_lastWindow = nullptr;
        t_lastWindowClosed = true;
    }
};
thread_local LastWindowGuard t_lastWindowGuard;

}  // namespace

bool IsLocal(HWND hwnd) {
    return HandleProcess(hwnd) == CurrentProcessId();
}

HWND DesktopHandle() {
    return MakeHandle(0, 1);
}

void RemoveWindowLocked(HWND hwnd) {
    auto it = WindowTable().windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    if (it != WindowTable().windows.end()) {
        RemoveWindowAt(it);
    }
}

const WindowEntry* LookupLocalWindow(HWND hwnd, WindowEntry& fallback) {
    if (hwnd == nullptr || !IsLocal(hwnd)) {
        return nullptr;
    }
    WindowEntry* entry = t_lastWindow;
    if (entry != nullptr && entry->hwnd == hwnd &&
        entry->removals == WindowTable().removals.load(std::memory_order_acquire)) {
        return entry;
    }
    if (entry == nullptr) {
        if (t_lastWindowClosed) {
            entry = &fallback;
        } else {
            entry = t_lastWindow = new WindowEntry;
            static_cast<void>(&t_lastWindowGuard);  // arms the guard for this thread
        }
    }
    std::shared_ptr<Window> window;
    {
        MutexLock guard(WindowTable().lock);
        auto it = WindowTable().windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
        if (it == WindowTable().windows.end()) {
            return nullptr;
        }
        window = it->second;
        entry->removals = WindowTable().removals.load(std::memory_order_relaxed);
    }
    entry->hwnd = hwnd;
    entry->queue = window->queue.lock();
    entry->window = std::move(window);
    return entry;
}

std::shared_ptr<Window> FindLocalWindow(HWND hwnd) {
    WindowEntry fallback;
    const WindowEntry* entry = LookupLocalWindow(hwnd, fallback);
    return entry != nullptr ? entry->window : nullptr;
}

std::shared_ptr<Window> LocalWindowOrError(HWND hwnd) {
    auto window = FindLocalWindow(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    return window;
}

std::optional<WindowRecord> FindRemoteWindow(HWND hwnd) {
    if (hwnd == nullptr || IsLocal(hwnd) || HandleProcess(hwnd) == 0) {
        return std::nullopt;
    }
    for (auto& record : ReadProcessWindows(HandleProcess(hwnd))) {
        if (record.hwnd == hwnd) {
            return record;
        }
    }
    return std::nullopt;
}

void Republish(const std::string& folder) {
    // One writer at a time, so an older snapshot never replaces a newer one.
    static std::mutex publishing;
    std::lock_guard<std::mutex> order(publishing);
    std::vector<WindowRecord> records;
    {
        MutexLock guard(WindowTable().lock);
        for (auto& [value, window] : WindowTable().windows) {
            if (window->runtimeFolder != folder || window->destroying) {
                continue;
            }
            WindowRecord record;
            record.hwnd = window->handle;
            record.threadId = window->threadId;
            record.messageOnly = window->messageOnly;
            record.visible = window->visible;
            record.className = window->cls->name;
            record.title = window->text;
            records.push_back(std::move(record));
        }
    }
    PublishWindows(folder, records);
}

void DestroyThreadWindows(DWORD threadId) {
    std::vector<std::string> folders;
    {
        MutexLock guard(WindowTable().lock);
        auto& windows = WindowTable().windows;
        for (auto it = windows.begin(); it != windows.end();) {
            if (it->second->threadId == threadId) {
                it->second->cls->windows--;
                folders.push_back(it->second->runtimeFolder);
                auto removed = it++;
                RemoveWindowAt(removed);
            } else {
                ++it;
            }
        }
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (auto& folder : folders) {
        Republish(folder);
    }
}

bool MatchesClass(const WindowClass& cls, LPCWSTR name) {
    if (IsAtomName(name)) {
        return cls.atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    }
    return EqualNoCase(cls.name, name);
}

HINSTANCE ClassInstance(HINSTANCE instance) {
    return instance != nullptr ? instance : GetModuleHandleW(nullptr);
}

std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name, HINSTANCE instance) {
    // As Windows looks a class up: the module's own classes, then the application's global
    // classes, then the system's. An atom names one class.
    const HINSTANCE owner = ClassInstance(instance);
    std::shared_ptr<WindowClass> global;
    std::shared_ptr<WindowClass> system;
    for (auto& cls : WindowTable().classes) {
        if (!MatchesClass(*cls, name)) {
            continue;
        }
        if (IsAtomName(name)) {
            return cls;
        }
        if (cls->system) {
            system = system ? system : cls;
        } else if ((cls->info.style & CS_GLOBALCLASS) != 0) {
            global = global ? global : cls;
        } else if (ClassInstance(cls->info.hInstance) == owner) {
            return cls;
        }
    }
    return global ? global : system;
}

std::shared_ptr<WindowClass> FindClass(LPCWSTR name, HINSTANCE instance) {
    MutexLock guard(WindowTable().lock);
    return FindClassLocked(name, instance);
}

void EnsureSystemClasses() {
    MutexLock guard(WindowTable().lock);
    if (!WindowTable().classes.empty()) {
        return;
    }
    auto message = std::make_shared<WindowClass>();
    message->name = L"Message";
    message->atom = 0x8000;  // system classes have atoms below 0xC000
    message->system = true;
    message->info.cbSize = sizeof(WNDCLASSEXW);
    message->info.lpfnWndProc = DefWindowProcW;
    message->info.lpszClassName = message->name.c_str();
    WindowTable().classes.push_back(message);
}

LRESULT CallProc(const Window& window, UINT message, WPARAM wParam, LPARAM lParam) {
    const WNDPROC proc = window.proc.load(std::memory_order_acquire);
    return proc != nullptr ? proc(window.handle, message, wParam, lParam) : 0;
}

LRESULT CallProc(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam,
                 LPARAM lParam) {
    return CallProc(*window, message, wParam, lParam);
}

}  // namespace platform::detail

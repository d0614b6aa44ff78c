// In-memory shell state: the notification area, the folder dialog, item id lists and change
// notifications. Everything here is process-wide and guarded by one lock.
#include <cstring>
#include <mutex>

#include "platform/shell.h"

namespace {

// Every member is read or written only while lock is held, by the platform:: accessors and the
// shell entry points below.
struct ShellState {
    std::mutex lock;
    std::vector<platform::TrayIcon> icons;
    // The folder SHBrowseForFolderW returns. When empty, the dialog behaves as cancelled and null
    // is returned.
    std::optional<std::wstring> dialogAnswer;
    std::optional<platform::FolderDialogCall> lastDialog;
    int dialogCalls = 0;
    // Event ids given to SHChangeNotify, in call order.
    std::vector<LONG> changes;
};

ShellState& State() {
    static ShellState state;
    return state;
}

std::wstring BoundedText(const WCHAR* text, std::size_t capacity) {
    std::size_t length = 0;
    // Stops at capacity, so a fixed-size field with no terminator is read only within its bounds.
    while (length < capacity && text[length] != L'\0') {
        ++length;
    }
    return std::wstring(text, length);
}

bool SameIcon(const platform::TrayIcon& icon, const NOTIFYICONDATAW& data) {
    // With NIF_GUID, icons match by GUID alone. Otherwise only icons added without a GUID can
    // match, by window and id.
    if (data.uFlags & NIF_GUID) {
        return icon.guid == data.guidItem;
    }
    return icon.guid == GUID_NULL && icon.hwnd == data.hWnd && icon.id == data.uID;
}

void Apply(platform::TrayIcon& icon, const NOTIFYICONDATAW& data) {
    // Only fields whose NIF_ flag is set change, so NIM_MODIFY can update a single field.
    if (data.uFlags & NIF_MESSAGE)
        icon.callbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON)
        icon.icon = data.hIcon;
    if (data.uFlags & NIF_TIP)
        icon.tip = BoundedText(data.szTip, 128);
    if (data.uFlags & NIF_STATE) {
        // Only masked bits change: state 0b01, mask 0b10 and dwState 0b10 give 0b11.
        icon.state = (icon.state & ~data.dwStateMask) | (data.dwState & data.dwStateMask);
    }
    if (data.uFlags & NIF_INFO) {
        icon.info = BoundedText(data.szInfo, 256);
        icon.infoTitle = BoundedText(data.szInfoTitle, 64);
        icon.infoFlags = data.dwInfoFlags;
    }
}

// The path an item id list of the layer holds, or false for any other list.
bool PathOf(PCIDLIST_ABSOLUTE pidl, std::wstring& path) {
    if (pidl == nullptr) {
        return false;
    }
    USHORT cb;
    // The first USHORT is the list's byte size, counting itself and the path's terminator. memcpy
    // reads it without assuming alignment.
    std::memcpy(&cb, pidl, sizeof cb);
    // A size with no room for the header plus one character, as for an empty path, is rejected.
    if (cb <= sizeof(USHORT) + sizeof(wchar_t)) {
        return false;
    }
    // The count excludes the terminator: with a 4-byte wchar_t, cb 22 gives (22 - 2) / 4 - 1 = 4
    // characters.
    const std::size_t units = (cb - sizeof(USHORT)) / sizeof(wchar_t) - 1;
    path.resize(units);
    std::memcpy(path.data(), reinterpret_cast<const BYTE*>(pidl) + sizeof(USHORT),
                units * sizeof(wchar_t));
    return true;
}

}  // namespace

namespace platform {

std::vector<TrayIcon> TrayIcons() {
    std::lock_guard<std::mutex> guard(State().lock);
    // Returns a copy, so callers can read it after the lock is released.
    return State().icons;
}

void SetFolderDialogAnswer(std::optional<std::wstring> folder) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().dialogAnswer = std::move(folder);
}

std::optional<FolderDialogCall> LastFolderDialogCall() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().lastDialog;
}

int FolderDialogCallCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().dialogCalls;
}

std::vector<LONG> ShellChangeNotifications() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().changes;
}

void ResetShellState() {
    std::lock_guard<std::mutex> guard(State().lock);
    State().icons.clear();
    State().dialogAnswer.reset();
    State().lastDialog.reset();
    State().dialogCalls = 0;
    State().changes.clear();
}

}  // namespace platform

extern "C" {

BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData) {
    if (lpData == nullptr) {
        return FALSE;
    }
    // The matching icon is looked up once under the lock, and every message reuses that result.
    std::lock_guard<std::mutex> guard(State().lock);
    auto& icons = State().icons;
    auto it = icons.begin();
    while (it != icons.end() && !SameIcon(*it, *lpData)) {
        ++it;
    }
    switch (dwMessage) {
        case NIM_ADD: {
            // Adding an icon that already matches an existing one fails.
            if (it != icons.end()) {
                return FALSE;
            }
            platform::TrayIcon icon;
            icon.hwnd = lpData->hWnd;
            icon.id = lpData->uID;
            if (lpData->uFlags & NIF_GUID) {
                icon.guid = lpData->guidItem;
            }
            Apply(icon, *lpData);
            icons.push_back(icon);
            return TRUE;
        }
        case NIM_MODIFY:
            if (it == icons.end()) {
                return FALSE;
            }
            Apply(*it, *lpData);
            return TRUE;
        case NIM_DELETE:
            if (it == icons.end()) {
                return FALSE;
            }
            icons.erase(it);
            return TRUE;
        case NIM_SETFOCUS:
            // Focus only reports whether the icon exists.
            return it != icons.end();
        case NIM_SETVERSION:
            if (it == icons.end()) {
                return FALSE;
            }
            it->version = lpData->uVersion;
            return TRUE;
        default:
            return FALSE;
    }
}

PIDLIST_ABSOLUTE WINAPI ILCreateFromPathW(PCWSTR pszPath) {
    if (pszPath == nullptr) {
        return nullptr;
    }
    // Layout: a USHORT size, the path with its terminator, then a zero USHORT ending the list.
    // With a 4-byte wchar_t, "C:\a" gives cb 2 + 5 * 4 = 22 and 24 allocated bytes.
    const std::size_t units = std::wcslen(pszPath) + 1;
    const std::size_t cb = sizeof(USHORT) + units * sizeof(wchar_t);
    // The byte size must fit in the USHORT header.
    if (cb > 0xFFFF) {
        return nullptr;
    }
    auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(cb + sizeof(USHORT)));
    if (bytes == nullptr) {
        return nullptr;
    }
    const USHORT size = static_cast<USHORT>(cb);
    const USHORT end = 0;
    std::memcpy(bytes, &size, sizeof size);
    std::memcpy(bytes + sizeof(USHORT), pszPath, units * sizeof(wchar_t));
    std::memcpy(bytes + cb, &end, sizeof end);
    return reinterpret_cast<PIDLIST_ABSOLUTE>(bytes);
}

void WINAPI ILFree(PIDLIST_RELATIVE pidl) {
    // Pairs with the CoTaskMemAlloc in ILCreateFromPathW.
    CoTaskMemFree(pidl);
}

BOOL WINAPI SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath) {
    if (pszPath == nullptr) {
        return FALSE;
    }
    // The output is emptied first, so it holds defined text on every failure.
    pszPath[0] = L'\0';
    std::wstring path;
    if (!PathOf(pidl, path) || path.size() >= MAX_PATH) {
        return FALSE;
    }
    std::wcscpy(pszPath, path.c_str());
    return TRUE;
}

PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderW(LPBROWSEINFOW lpbi) {
    if (lpbi == nullptr) {
        return nullptr;
    }
    std::optional<std::wstring> answer;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        platform::FolderDialogCall call;
        call.owner = lpbi->hwndOwner;
        call.title = lpbi->lpszTitle != nullptr ? lpbi->lpszTitle : L"";
        call.flags = lpbi->ulFlags;
        // A root list that PathOf rejects leaves call.root empty.
        PathOf(lpbi->pidlRoot, call.root);
        State().lastDialog = call;
        ++State().dialogCalls;
        // The answer is copied so the lock is released before the callback runs. std::mutex is not
        // recursive, so a callback that re-enters these functions could not otherwise take it.
        answer = State().dialogAnswer;
    }
    // The dialog has no window here; the callback still sees its initialisation.
    if (lpbi->lpfn != nullptr) {
        lpbi->lpfn(nullptr, BFFM_INITIALIZED, 0, lpbi->lParam);
    }
    if (!answer) {
        return nullptr;
    }
    if (lpbi->pszDisplayName != nullptr) {
        std::wstring name = *answer;
        // The display name is the last component: "C:\Data\Sub\" gives "Sub", while a drive root
        // such as "C:\" stays whole.
        while (name.size() > 3 && name.back() == L'\\') {
            name.pop_back();
        }
        const std::size_t slash = name.find_last_of(L'\\');
        if (slash != std::wstring::npos && name.size() > 3) {
            name = name.substr(slash + 1);
        }
        if (name.size() >= MAX_PATH)
            name.resize(MAX_PATH - 1);
        std::wcscpy(lpbi->pszDisplayName, name.c_str());
    }
    // The caller owns the returned list and releases it with ILFree.
    return ILCreateFromPathW(answer->c_str());
}

void WINAPI SHChangeNotify(LONG wEventId, UINT, LPCVOID, LPCVOID) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().changes.push_back(wEventId);
}

}  // extern "C"

/*
 * Wraps the shell's folder browser. The constructor fills a BROWSEINFOW that points back at this
 * object, SetInitialFolder prepares the path the callback selects when the dialog opens, and
 * Browse shows the dialog and turns the chosen item list into a file-system path. The block holds
 * pointers to title_, displayName_ and this, so the object must not move while Browse runs.
 */
#include "host/shell/folder_dialog.h"

CFolderDialog::CFolderDialog(const std::wstring& title, UINT flags) : title_(title) {
    info_.hwndOwner = nullptr;
    info_.pidlRoot = nullptr;
    info_.pszDisplayName = displayName_;
    info_.lpszTitle = title_.c_str();
    info_.ulFlags = flags;
    info_.lpfn = &CFolderDialog::Callback;
    // The static Callback receives this pointer as its data argument, which is how it reaches the
    // object.
    info_.lParam = reinterpret_cast<LPARAM>(this);
}

std::wstring CFolderDialog::TrimInitialFolder(std::wstring folder) {
    // Example: if C:\a exists but C:\a\b\c does not, the loop drops "\c", then "\b", and returns
    // "C:\a\". An empty input has no backslash and comes back as "\".
    while (!PathFileExistsW(folder.c_str())) {
        const std::size_t slash = folder.rfind(L'\\');
        if (slash == std::wstring::npos) {
            break;
        }
        folder.erase(slash);
    }
    if (folder.empty() || folder.back() != L'\\') {
        folder += L'\\';
    }
    return folder;
}

void CFolderDialog::SetInitialFolder(const std::wstring& folder) {
    initialFolder_ = TrimInitialFolder(folder);
    expand_ = true;
}

bool CFolderDialog::Browse(std::wstring& chosen) {
    if (info_.hwndOwner == nullptr) {
        info_.hwndOwner = GetActiveWindow();
    }
    chosen_[0] = L'\0';
    result_.reset();
    result_.reset(SHBrowseForFolderW(&info_));
    if (!result_) {
        return false;
    }
    if ((info_.ulFlags & BIF_RETURNONLYFSDIRS) != 0 &&
        !SHGetPathFromIDListW(result_.get(), chosen_)) {
        return false;
    }
    chosen = chosen_;
    return true;
}

int CALLBACK CFolderDialog::Callback(HWND hwnd, UINT message, LPARAM, LPARAM data) {
    auto* self = reinterpret_cast<CFolderDialog*>(data);
    self->hwnd_ = hwnd;
    int result = 0;
    if (message == BFFM_INITIALIZED && hwnd != nullptr) {
        // The string is a member, so the pointer stays valid while the dialog handles the message.
        const auto path = reinterpret_cast<LPARAM>(self->initialFolder_.c_str());
        SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, path);
        if (self->expand_ && (self->info_.ulFlags & BIF_NEWDIALOGSTYLE) != 0) {
            SendMessageW(hwnd, BFFM_SETEXPANDED, TRUE, path);
        }
    } else if (message == BFFM_VALIDATEFAILEDW) {
        result = 1;  // an invalid name was typed: the dialog stays open
    }
    self->hwnd_ = nullptr;
    return result;
}

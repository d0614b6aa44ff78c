#include "shell/folder_dialog.h"

CFolderDialog::CFolderDialog(const std::wstring& title, UINT flags) : m_title(title) {
    m_info.hwndOwner = nullptr;
    m_info.pidlRoot = nullptr;
    m_info.pszDisplayName = m_displayName;
    m_info.lpszTitle = m_title.c_str();
    m_info.ulFlags = flags;
    m_info.lpfn = &CFolderDialog::Callback;
    m_info.lParam = reinterpret_cast<LPARAM>(this);
}

std::wstring CFolderDialog::TrimInitialFolder(std::wstring folder) {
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
    m_initialFolder = TrimInitialFolder(folder);
    m_expand = true;
}

bool CFolderDialog::Browse(std::wstring& chosen) {
    if (m_info.hwndOwner == nullptr) {
        m_info.hwndOwner = GetActiveWindow();
    }
    m_chosen[0] = L'\0';
    m_result.reset();
    m_result.reset(SHBrowseForFolderW(&m_info));
    if (!m_result) {
        return false;
    }
    if ((m_info.ulFlags & BIF_RETURNONLYFSDIRS) != 0 &&
        !SHGetPathFromIDListW(m_result.get(), m_chosen)) {
        return false;
    }
    chosen = m_chosen;
    return true;
}

int CALLBACK CFolderDialog::Callback(HWND hwnd, UINT message, LPARAM, LPARAM data) {
    auto* self = reinterpret_cast<CFolderDialog*>(data);
    self->m_hwnd = hwnd;
    int result = 0;
    if (message == BFFM_INITIALIZED && hwnd != nullptr) {
        const auto path = reinterpret_cast<LPARAM>(self->m_initialFolder.c_str());
        SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, path);
        if (self->m_expand && (self->m_info.ulFlags & BIF_NEWDIALOGSTYLE) != 0) {
            SendMessageW(hwnd, BFFM_SETEXPANDED, TRUE, path);
        }
    } else if (message == BFFM_VALIDATEFAILEDW) {
        result = 1;  // an invalid name was typed: the dialog stays open
    }
    self->m_hwnd = nullptr;
    return result;
}

// The folder dialog of the shell object: its browse block, the initial folder and the item
// list of the last browse. User-interface thread.
#pragma once

#include <memory>
#include <string>

#include "platform/win32.h"

class CFolderDialog {
  public:
    CFolderDialog(const std::wstring& title, UINT flags);

    // Takes the initial folder: cut back at backslashes until it names something that exists,
    // then given a trailing backslash. Selected (and expanded) when the dialog opens.
    void SetInitialFolder(const std::wstring& folder);
    const std::wstring& InitialFolder() const { return m_initialFolder; }

    // Shows the dialog; true with the chosen folder on OK, false on cancel.
    bool Browse(std::wstring& chosen);

    static std::wstring TrimInitialFolder(std::wstring folder);

  private:
    static int CALLBACK Callback(HWND hwnd, UINT message, LPARAM lParam, LPARAM data);

    struct ItemListFree {
        void operator()(ITEMIDLIST* list) const { CoTaskMemFree(list); }
    };

    std::wstring m_title;
    wchar_t m_displayName[MAX_PATH] = {};
    BROWSEINFOW m_info{};
    std::wstring m_initialFolder;
    bool m_expand = false;
    std::unique_ptr<ITEMIDLIST, ItemListFree> m_result;
    wchar_t m_chosen[MAX_PATH] = {};
    HWND m_hwnd = nullptr;  // known only during a callback
};

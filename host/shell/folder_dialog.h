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
    const std::wstring& InitialFolder() const { return initialFolder_; }

    // Shows the dialog; true with the chosen folder on OK, false on cancel.
    bool Browse(std::wstring& chosen);

    static std::wstring TrimInitialFolder(std::wstring folder);

  private:
    static int CALLBACK Callback(HWND hwnd, UINT message, LPARAM lParam, LPARAM data);

    struct ItemListFree {
        void operator()(ITEMIDLIST* list) const { CoTaskMemFree(list); }
    };

    std::wstring title_;
    wchar_t displayName_[MAX_PATH] = {};
    BROWSEINFOW info_{};
    std::wstring initialFolder_;
    bool expand_ = false;
    std::unique_ptr<ITEMIDLIST, ItemListFree> result_;
    wchar_t chosen_[MAX_PATH] = {};
    HWND hwnd_ = nullptr;  // known only during a callback
};

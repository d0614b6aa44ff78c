// The context-menu handler of shortcut files: one item that starts the main program to
// uninstall the software behind the chosen shortcut. Created by the shell on its thread
// (apartment threaded) and used there.
#pragma once

#include <string>
#include <vector>

#include "platform/com_object.h"
#include "platform/shell_ext.h"
#include "platform/unique_gdi.h"
#include "platform/win32.h"

// {556C0F6A-341A-4A2D-98E7-795E0715C375}
DEFINE_GUID(CLSID_SwShellContextMenu, 0x556C0F6A, 0x341A, 0x4A2D, 0x98, 0xE7, 0x79, 0x5E, 0x07,
            0x15, 0xC3, 0x75);

class CSwShellContextMenu final : public platform::com_object<IShellExtInit, IContextMenu> {
  public:
    CSwShellContextMenu();

    // Takes the selected file when exactly one is selected.
    STDMETHODIMP Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY programKey) override;
    // Adds the item when the product's settings ask for it and the main program exists.
    STDMETHODIMP QueryContextMenu(HMENU menu, UINT position, UINT firstId, UINT lastId,
                                  UINT flags) override;
    // Starts the main program with the shortcut's name.
    STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO* info) override;
    STDMETHODIMP GetCommandString(UINT_PTR command, UINT type, UINT* reserved, CHAR* name,
                                  UINT size) override;

    // The menu bitmap beside the main program for a Windows major version.
    static std::wstring MenuBitmapPath(const std::wstring& programPath, DWORD majorVersion);
    // The shortcut's name: the file name without folder and without its last extension.
    static std::wstring ShortcutName(const std::wstring& path);

  private:
    ~CSwShellContextMenu() override;

    wchar_t m_path[MAX_PATH] = {};
    // The menu bitmaps handed to the shell's menus, deleted with the handler.
    std::vector<platform::unique_bitmap> m_bitmaps;
};

/*
 * Implements the shortcut files' context-menu handler. Initialize copies the path of a single
 * selected file out of the CF_HDROP data into m_path. QueryContextMenu reads the current user's
 * product settings and inserts one item, whose optional mark bitmap is kept in m_bitmaps.
 * InvokeCommand reads the settings again and starts the configured program, passing the name taken
 * from m_path. Settings are read afresh on each call, and the constructor and destructor hold the
 * module lock that DllCanUnloadNow checks.
 */
#include "shellext/caddow/shell_context_menu.h"

#include <utility>

#include "platform/unique_handle.h"
#include "product/company.h"
#include "shellext/caddow/module.h"

namespace {

constexpr wchar_t kMenuText[] = L"强力卸载此软件";
constexpr REGSAM kProductKeyAccess = 0x2001F;

std::wstring ProductKeyPath() {
    return std::wstring(L"Software\\") + kCompanyName + L"\\Kelvane";
}

// A string value (REG_SZ or REG_EXPAND_SZ) of at most `chars` - 1 characters; empty when the
// value is missing, has another type or is longer.
std::wstring ReadString(HKEY key, const wchar_t* name, DWORD chars) {
    // The size passed in is in bytes: chars of 260 allow 520 bytes.
    std::wstring buffer(chars, L'\0');
    DWORD type = 0;
    DWORD bytes = chars * sizeof(wchar_t);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    // The stored data may or may not end in a zero. For example, "1" stored with its zero is 4
    // bytes, which gives 2 characters, and c_str() then cuts at the zero to give "1". Never more
    // than chars - 1 characters are kept.
    buffer.resize(std::min<std::size_t>(bytes / sizeof(wchar_t), chars - 1));
    return std::wstring(buffer.c_str());  // up to the first zero
}

struct ProductSettings {
    std::wstring showMenu;
    std::wstring programPath;
    bool opened = false;
};

ProductSettings ReadSettings() {
    ProductSettings settings;
    platform::unique_hkey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ProductKeyPath().c_str(), 0, kProductKeyAccess,
                      key.put()) != ERROR_SUCCESS) {
        // opened stays false, and both strings stay empty, when the key cannot be opened.
        return settings;
    }
    settings.opened = true;
    // A missing or non-string value reads as empty, and an empty value never equals "1".
    settings.showMenu = ReadString(key.get(), L"ShowRightButtonMenu", MAX_PATH);
    settings.programPath = ReadString(key.get(), L"Path", 1024);
    return settings;
}

// Owns a medium handed out by a data object.
class ScopedMedium {
  public:
    ScopedMedium() = default;
    // Releases the medium on every return path of Initialize after GetData has filled it.
    ~ScopedMedium() { ReleaseStgMedium(&medium); }
    ScopedMedium(const ScopedMedium&) = delete;
    ScopedMedium& operator=(const ScopedMedium&) = delete;
    STGMEDIUM medium{};
};

}  // namespace

CSwShellContextMenu::CSwShellContextMenu() {
    CaddowLockModule();
}

CSwShellContextMenu::~CSwShellContextMenu() {
    CaddowUnlockModule();
}

STDMETHODIMP CSwShellContextMenu::Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY) {
    // With no data or no CF_HDROP, m_path keeps its earlier content and the call still succeeds.
    if (data == nullptr) {
        return S_OK;
    }
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    ScopedMedium medium;
    if (FAILED(data->GetData(&format, &medium.medium))) {
        return S_OK;
    }
    if (GlobalLock(medium.medium.hGlobal) == nullptr) {
        return E_INVALIDARG;
    }
    const HDROP drop = medium.medium.hGlobal;
    // 0xFFFFFFFF asks for the file count. With two or more files, m_path stays empty and the
    // shortcut name comes out empty.
    if (DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0) == 1) {
        DragQueryFileW(drop, 0, m_path, MAX_PATH - 1);
    }
    GlobalUnlock(medium.medium.hGlobal);
    return S_OK;
}

std::wstring CSwShellContextMenu::MenuBitmapPath(const std::wstring& programPath,
                                                 DWORD majorVersion) {
    // Copies at most 1023 characters and then strips the file name. For example, C:\K\K.exe with
    // major version 6 gives C:\K\Uninstall_Win7.bmp, and 5 gives C:\K\Uninstall_XP.bmp.
    wchar_t folder[1024] = {};
    lstrcpynW(folder, programPath.c_str(), 1024);
    PathRemoveFileSpecW(folder);
    return std::wstring(folder) +
           (majorVersion >= 6 ? L"\\Uninstall_Win7.bmp" : L"\\Uninstall_XP.bmp");
}

STDMETHODIMP CSwShellContextMenu::QueryContextMenu(HMENU menu, UINT position, UINT firstId, UINT,
                                                   UINT flags) {
    // A default-only query adds nothing and reports zero items.
    if ((flags & CMF_DEFAULTONLY) != 0) {
        return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);
    }
    const ProductSettings settings = ReadSettings();
    // The value must be exactly "1": "1 " or "01" hide the item.
    if (!settings.opened || settings.showMenu != L"1" ||
        !PathFileExistsW(settings.programPath.c_str())) {
        return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);
    }
    // The bitmap beside the main program marks the item in both check states; the handler
    // keeps it until it is released (the menu does not own it).
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version)) {
        // A failed query counts as version 0, which picks the XP bitmap.
        version.dwMajorVersion = 0;
    }
    const std::wstring bitmapPath = MenuBitmapPath(settings.programPath, version.dwMajorVersion);
    platform::unique_bitmap bitmap;
    if (PathFileExistsW(bitmapPath.c_str())) {
        // If the file does not load, the bitmap stays empty and the item is inserted without a
        // mark.
        bitmap.reset(static_cast<HBITMAP>(
            LoadImageW(nullptr, bitmapPath.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE)));
    }
    // A writable copy of the text, because dwTypeData is a non-const pointer.
    wchar_t text[sizeof(kMenuText) / sizeof(wchar_t)] = {};
    lstrcpynW(text, kMenuText, static_cast<int>(sizeof(kMenuText) / sizeof(wchar_t)));
    MENUITEMINFOW item{};
    item.cbSize = sizeof(item);
    item.fMask = MIIM_STATE | MIIM_ID | MIIM_CHECKMARKS | MIIM_STRING;
    item.fType = MFT_STRING;
    item.fState = 0;
    // The only command offset is 0, which is the one InvokeCommand accepts.
    item.wID = firstId;
    item.dwTypeData = text;
    item.hbmpChecked = bitmap.get();
    item.hbmpUnchecked = bitmap.get();
    if (!InsertMenuItemW(menu, position, TRUE, &item)) {
        return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);
    }
    // The bitmap is kept only once the item exists. Otherwise unique_bitmap deletes it at the end
    // of this call.
    if (bitmap) {
        m_bitmaps.push_back(std::move(bitmap));
    }
    // The code 1 is the number of command ids used.
    return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 1);
}

std::wstring CSwShellContextMenu::ShortcutName(const std::wstring& path) {
    // For C:\D\a.b.lnk this gives a.b. A path without a backslash, or a file name without a dot,
    // gives an empty name.
    const std::size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) {
        return {};
    }
    const std::wstring file = path.substr(slash + 1);
    const std::size_t dot = file.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : file.substr(0, dot);
}

STDMETHODIMP CSwShellContextMenu::InvokeCommand(CMINVOKECOMMANDINFO* info) {
    // Only an integer verb equal to offset 0 is accepted. String verbs, other offsets and a null
    // info all give E_INVALIDARG.
    if (info == nullptr || !IS_INTRESOURCE(info->lpVerb) ||
        reinterpret_cast<ULONG_PTR>(info->lpVerb) != 0) {
        return E_INVALIDARG;
    }
    const std::wstring name = ShortcutName(m_path);
    // Here only the program's existence is checked, not ShowRightButtonMenu.
    const ProductSettings settings = ReadSettings();
    if (!settings.opened || !PathFileExistsW(settings.programPath.c_str())) {
        return S_OK;
    }
    // The main program splits its command line by the Windows rules: a name with blanks is
    // quoted so that it arrives whole.
    const std::wstring parameters =
        L"-starttype:shellcontextmenu -lnkname:" +
        (name.empty() ? std::wstring(L"\"\"") : platform::QuoteCommandLineArgument(name));
    ShellExecuteW(nullptr, L"open", settings.programPath.c_str(), parameters.c_str(), nullptr,
                  SW_SHOW);
    return S_OK;
}

STDMETHODIMP CSwShellContextMenu::GetCommandString(UINT_PTR, UINT, UINT*, CHAR*, UINT) {
    return E_NOTIMPL;
}

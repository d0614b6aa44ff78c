// Storage media, CF_HDROP file lists and popup menus.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell_ext.h"
#include "platform/utf.h"

namespace {

// Releases storage media, reads file names out of a CF_HDROP global block, and keeps popup menus
// as item vectors in a process-wide table keyed by generated handles. Each menu call takes the
// table mutex and looks the handle up first, failing with ERROR_INVALID_MENU_HANDLE when it is
// unknown. Items are found by position or command id through FindItem, filled from MENUITEMINFOW
// by ApplyInfo on insert, and copied back field by field on query. DestroyMenu also destroys the
// submenus of the items it removes.
struct MenuItem {
    UINT type = MFT_STRING;
    UINT state = 0;
    UINT id = 0;
    HMENU subMenu = nullptr;
    HBITMAP checked = nullptr;
    HBITMAP unchecked = nullptr;
    ULONG_PTR data = 0;
    std::wstring text;
    HBITMAP item = nullptr;
};

// next feeds CreatePopupMenu's handles; starting at 1 keeps the first handle non-null.
struct MenuTable {
    std::mutex lock;
    std::map<HMENU, std::vector<MenuItem>> menus;
    ULONG_PTR next = 1;
};

// A function-local static, built on first use; C++ makes that first construction thread-safe.
MenuTable& Menus() {
    static MenuTable table;
    return table;
}

// The item a position or command id names; null when there is none.
MenuItem* FindItem(std::vector<MenuItem>& items, UINT item, BOOL byPosition) {
    // A position is a plain index; an id search returns the first item with that id.
    if (byPosition) {
        return item < items.size() ? &items[item] : nullptr;
    }
    for (auto& entry : items) {
        if (entry.id == item) {
            return &entry;
        }
    }
    return nullptr;
}

void ApplyInfo(MenuItem& item, const MENUITEMINFOW& info) {
    // Only fields the mask names are set; MIIM_TYPE sets both type and text, like MIIM_FTYPE and
    // MIIM_STRING together.
    if (info.fMask & (MIIM_FTYPE | MIIM_TYPE)) {
        item.type = info.fType;
    }
    if (info.fMask & MIIM_STATE) {
        item.state = info.fState;
    }
    if (info.fMask & MIIM_ID) {
        item.id = info.wID;
    }
    if (info.fMask & MIIM_SUBMENU) {
        item.subMenu = info.hSubMenu;
    }
    if (info.fMask & MIIM_CHECKMARKS) {
        item.checked = info.hbmpChecked;
        item.unchecked = info.hbmpUnchecked;
    }
    if (info.fMask & MIIM_DATA) {
        item.data = info.dwItemData;
    }
    // Separators keep no text; type is applied first, so a separator type in the same info already
    // blocks it. A null string stores an empty one.
    if ((info.fMask & (MIIM_STRING | MIIM_TYPE)) && (item.type & MFT_SEPARATOR) == 0) {
        item.text = info.dwTypeData != nullptr ? info.dwTypeData : L"";
    }
    if (info.fMask & MIIM_BITMAP) {
        item.item = info.hbmpItem;
    }
}

bool ValidInfoSize(UINT size) {
    // Accepts the full structure or the shorter one that ends before hbmpItem; GetMenuItemInfoW
    // leaves hbmpItem untouched for the shorter size.
    return size == sizeof(MENUITEMINFOW) || size == offsetof(MENUITEMINFOW, hbmpItem);
}

}  // namespace

extern "C" void WINAPI ReleaseStgMedium(LPSTGMEDIUM pmedium) {
    if (pmedium == nullptr) {
        return;
    }
    // A release object takes over the freeing; otherwise only an HGLOBAL medium is freed here.
    if (pmedium->pUnkForRelease != nullptr) {
        pmedium->pUnkForRelease->Release();
    } else if (pmedium->tymed == TYMED_HGLOBAL && pmedium->hGlobal != nullptr) {
        GlobalFree(pmedium->hGlobal);
    }
    // The medium is reset, so releasing it again does nothing.
    pmedium->tymed = TYMED_NULL;
    pmedium->hGlobal = nullptr;
    pmedium->pUnkForRelease = nullptr;
}

extern "C" UINT WINAPI DragQueryFileW(HDROP hDrop, UINT iFile, LPWSTR lpszFile, UINT cch) {
    // The block is trusted no further than its own size: every name must end inside it.
    const SIZE_T size = GlobalSize(hDrop);
    const auto* base = static_cast<const BYTE*>(GlobalLock(hDrop));
    if (base == nullptr || size < sizeof(DROPFILES)) {
        if (base != nullptr) {
            GlobalUnlock(hDrop);
        }
        return 0;
    }
    DROPFILES header;
    std::memcpy(&header, base, sizeof(header));
    std::vector<std::wstring> names;
    // Names start at the header's pFiles offset; an offset at or past the end gives an empty list.
    SIZE_T at = header.pFiles;
    while (at < size) {
        std::wstring name;
        bool ended = false;
        if (header.fWide) {
            // Wide names are WCHAR strings, as the code that built the block wrote them.
            for (; at + sizeof(wchar_t) <= size; at += sizeof(wchar_t)) {
                // Units are read through memcpy, so an odd pFiles offset is not dereferenced
                // misaligned.
                wchar_t unit;
                std::memcpy(&unit, base + at, sizeof(wchar_t));
                if (unit == L'\0') {
                    at += sizeof(wchar_t);
                    ended = true;
                    break;
                }
                name.push_back(unit);
            }
        } else {
            std::string bytes;
            for (; at < size; ++at) {
                if (base[at] == 0) {
                    ++at;
                    ended = true;
                    break;
                }
                bytes.push_back(static_cast<char>(base[at]));
            }
            name = platform::Utf8ToWide(bytes);
        }
        // An unterminated name, or the empty name that marks the end of the list, stops the walk.
        if (!ended || name.empty()) {
            break;
        }
        names.push_back(std::move(name));
    }
    GlobalUnlock(hDrop);
    // 0xFFFFFFFF asks for the count: a block with two names returns 2.
    if (iFile == 0xFFFFFFFFu) {
        return static_cast<UINT>(names.size());
    }
    if (iFile >= names.size()) {
        return 0;
    }
    const std::wstring& name = names[iFile];
    if (lpszFile == nullptr) {
        // Without a buffer the name's length without the zero is returned.
        return static_cast<UINT>(name.size());
    }
    if (cch == 0) {
        return 0;
    }
    // At most cch - 1 characters plus the zero: a 10-character name with cch 5 copies 4 and
    // returns 4.
    const std::size_t copied = std::min<std::size_t>(name.size(), cch - 1);
    std::wmemcpy(lpszFile, name.c_str(), copied);
    lpszFile[copied] = L'\0';
    return static_cast<UINT>(copied);
}

extern "C" HMENU WINAPI CreatePopupMenu() {
    MenuTable& table = Menus();
    std::lock_guard hold(table.lock);
    // Menu handles are small numbers of their own, never addresses.
    auto menu = reinterpret_cast<HMENU>((table.next++ << 4) | 0x4);
    // operator[] creates the empty item list that makes the handle valid.
    table.menus[menu];
    return menu;
}

extern "C" BOOL WINAPI DestroyMenu(HMENU hMenu) {
    MenuTable& table = Menus();
    std::vector<HMENU> subMenus;
    {
        std::lock_guard hold(table.lock);
        auto it = table.menus.find(hMenu);
        if (it == table.menus.end()) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        for (const auto& item : it->second) {
            if (item.subMenu != nullptr) {
                subMenus.push_back(item.subMenu);
            }
        }
        // The entry is erased before the submenus are destroyed, and that happens outside the lock
        // because DestroyMenu takes it again; a submenu already gone just returns FALSE.
        table.menus.erase(it);
    }
    for (HMENU sub : subMenus) {
        DestroyMenu(sub);
    }
    return TRUE;
}

extern "C" int WINAPI GetMenuItemCount(HMENU hMenu) {
    MenuTable& table = Menus();
    std::lock_guard hold(table.lock);
    auto it = table.menus.find(hMenu);
    if (it == table.menus.end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(it->second.size());
}

extern "C" BOOL WINAPI InsertMenuItemW(HMENU hmenu, UINT item, BOOL fByPosition,
                                       LPCMENUITEMINFOW lpmi) {
    if (lpmi == nullptr || !ValidInfoSize(lpmi->cbSize)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MenuTable& table = Menus();
    std::lock_guard hold(table.lock);
    auto it = table.menus.find(hmenu);
    if (it == table.menus.end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    auto& items = it->second;
    // An id that is not found also appends.
    std::size_t at = items.size();
    if (fByPosition) {
        at = std::min<std::size_t>(item, items.size());  // past the end appends
    } else {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].id == item) {
                at = i;
                break;
            }
        }
    }
    MenuItem entry;
    ApplyInfo(entry, *lpmi);
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    return TRUE;
}

extern "C" BOOL WINAPI GetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPosition,
                                        LPMENUITEMINFOW lpmii) {
    if (lpmii == nullptr || !ValidInfoSize(lpmii->cbSize)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MenuTable& table = Menus();
    std::lock_guard hold(table.lock);
    auto it = table.menus.find(hmenu);
    if (it == table.menus.end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    const MenuItem* entry = FindItem(it->second, item, fByPosition);
    if (entry == nullptr) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    const UINT mask = lpmii->fMask;
    if (mask & (MIIM_FTYPE | MIIM_TYPE)) {
        lpmii->fType = entry->type;
    }
    if (mask & MIIM_STATE) {
        lpmii->fState = entry->state;
    }
    if (mask & MIIM_ID) {
        lpmii->wID = entry->id;
    }
    if (mask & MIIM_SUBMENU) {
        lpmii->hSubMenu = entry->subMenu;
    }
    if (mask & MIIM_CHECKMARKS) {
        lpmii->hbmpChecked = entry->checked;
        lpmii->hbmpUnchecked = entry->unchecked;
    }
    if (mask & MIIM_DATA) {
        lpmii->dwItemData = entry->data;
    }
    // hbmpItem exists only in the full-size structure.
    if (mask & MIIM_BITMAP && lpmii->cbSize == sizeof(MENUITEMINFOW)) {
        lpmii->hbmpItem = entry->item;
    }
    if (mask & (MIIM_STRING | MIIM_TYPE)) {
        // The text's length without the zero; copied (cut to cch - 1) when a buffer is given.
        if (lpmii->dwTypeData != nullptr && lpmii->cch > 0) {
            // The copied length, without the zero, replaces cch; without a buffer cch gets the
            // full text length.
            const std::size_t copied = std::min<std::size_t>(entry->text.size(), lpmii->cch - 1);
            std::wmemcpy(lpmii->dwTypeData, entry->text.c_str(), copied);
            lpmii->dwTypeData[copied] = L'\0';
            lpmii->cch = static_cast<UINT>(copied);
        } else {
            lpmii->cch = static_cast<UINT>(entry->text.size());
        }
    }
    return TRUE;
}

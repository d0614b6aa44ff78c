// CF_HDROP file lists in global memory, storage media and popup menus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/shell_ext.h"
#include "platform/win32.h"

namespace {

// A CF_HDROP block of wide names; `terminated` false leaves off the list's final zero and the
// last name's own.
HGLOBAL DropBlock(const std::wstring& names, bool terminated = true) {
    // Copied because the block's text is adjusted here and the caller's string stays const.
    std::wstring text = names;
    if (terminated) {
        text.push_back(L'\0');
    } else {
        text.pop_back();
    }
    // GHND gives movable, zeroed memory sized for the header plus every character of the adjusted
    // text; names start right after the header.
    HGLOBAL block = GlobalAlloc(GHND, sizeof(DROPFILES) + text.size() * sizeof(wchar_t));
    auto* header = static_cast<DROPFILES*>(GlobalLock(block));
    // pFiles is the byte offset of the first name from the block's start, here directly after the
    // header.
    header->pFiles = sizeof(DROPFILES);
    // Marks the names as UTF-16, which the wide query reads.
    header->fWide = TRUE;
    std::memcpy(header + 1, text.data(), text.size() * sizeof(wchar_t));
    GlobalUnlock(block);
    return block;
}

TEST(ShellExtTest, DragQueryFileCountsCopiesAndCuts) {
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = DropBlock(std::wstring(L"C:\\a.lnk\0C:\\My Tool.lnk\0", 25));
    // The HDROP is the same handle as the global block, so freeing the medium frees both.
    HDROP drop = medium.hGlobal;
    // Index 0xFFFFFFFF asks for the number of names rather than a name.
    EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 2u);
    // A null buffer returns the name's length without its terminator: "C:\My Tool.lnk" is 14
    // characters.
    EXPECT_EQ(DragQueryFileW(drop, 1, nullptr, 0), 14u);
    wchar_t name[8] = {};
    // An 8-character buffer takes 7 characters plus the terminator, and the return counts only the
    // 7 copied.
    EXPECT_EQ(DragQueryFileW(drop, 1, name, 8), 7u);
    EXPECT_STREQ(name, L"C:\\My T");
    // Index 2 is past the two names, so nothing is copied and 0 comes back.
    EXPECT_EQ(DragQueryFileW(drop, 2, name, 8), 0u);
    // ReleaseStgMedium frees the block and clears hGlobal, so the handle must not be freed again.
    ReleaseStgMedium(&medium);
    EXPECT_EQ(medium.hGlobal, nullptr);

    // A name that runs to the end of the block is not a name.
    HGLOBAL cut = DropBlock(std::wstring(L"C:\\a.lnk\0C:\\b", 13), false);
    EXPECT_EQ(DragQueryFileW(cut, 0xFFFFFFFFu, nullptr, 0), 1u);
    // This block never went into a medium, so it is freed directly.
    GlobalFree(cut);
}

TEST(ShellExtTest, PopupMenuItems) {
    HMENU menu = CreatePopupMenu();
    wchar_t first[] = L"First";
    wchar_t second[] = L"Second";
    MENUITEMINFOW item{};
    item.cbSize = sizeof(item);
    item.fMask = MIIM_ID | MIIM_STRING;
    item.wID = 7;
    item.dwTypeData = first;
    ASSERT_TRUE(InsertMenuItemW(menu, 0, TRUE, &item));
    item.wID = 8;
    item.dwTypeData = second;
    // Inserting by position 0 again puts "Second" ahead of "First", so position 0 now holds ID 8.
    ASSERT_TRUE(InsertMenuItemW(menu, 0, TRUE, &item));  // before the first
    EXPECT_EQ(GetMenuItemCount(menu), 2);

    wchar_t text[4] = {};
    MENUITEMINFOW read{};
    read.cbSize = sizeof(read);
    read.fMask = MIIM_ID | MIIM_STRING;
    read.dwTypeData = text;
    // A cch of 4 holds 3 characters plus the terminator, which gives "Sec".
    read.cch = 4;
    ASSERT_TRUE(GetMenuItemInfoW(menu, 0, TRUE, &read));
    EXPECT_EQ(read.wID, 8u);
    EXPECT_STREQ(text, L"Sec");
    read.dwTypeData = nullptr;
    // FALSE looks the item up by command ID 7; with no buffer, cch returns the length of "First",
    // which is 5.
    ASSERT_TRUE(GetMenuItemInfoW(menu, 7, FALSE, &read));
    EXPECT_EQ(read.cch, 5u);
    EXPECT_FALSE(GetMenuItemInfoW(menu, 9, FALSE, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MENU_ITEM_NOT_FOUND));

    EXPECT_TRUE(DestroyMenu(menu));
    // After destruction the handle is invalid, so the count is -1 and the last error names the
    // handle.
    EXPECT_EQ(GetMenuItemCount(menu), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
}

}  // namespace

// The tray icon's Lua handlers, told of icon messages as the notification area sends them.
#include "host/app/notify_icon.h"

#include <sys/stat.h>

#include "host/shell/icon_renderer.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

// Gives each test a Lua environment and a scoped machine, so tray entries and windows belong to
// the test's own machine.
class NotifyIconTest : public LuaFixture {
  protected:
    platform::testing::ScopedMachine machine;
};

// Attach returns the handler's number: 1 and 2 for the functions, 0 for the string. The second
// handler raises an error, and later messages must still reach both handlers.
TEST_F(NotifyIconTest, HandlersRunInAttachOrderWithTheIconMessage) {
    CNotifyIcon::Register(env_);
    CNotifyIcon* icon = CNotifyIcon::GetInstance();
    // Id 128 is the one the search below looks for among the tray entries.
    icon->Init(128, L"VelmoraKelvane", L"");
    ASSERT_TRUE(Run(R"(
        seen = ''
        local icon = ZUGetObject('Velmora.Galdren.NotifyIcon')
        first = icon:Attach(function(m, w, l) seen = seen .. 'a' .. m .. ',' .. w .. ',' .. l .. ' ' end)
        refused = icon:Attach('not a function')
        second = icon:Attach(function(m, w, l) seen = seen .. 'b' .. l .. ' ' error('ignored') end)
        icon:Show())"));
    EXPECT_EQ(GlobalText("first"), "1");
    EXPECT_EQ(GlobalText("refused"), "0");
    EXPECT_EQ(GlobalText("second"), "2");

    HWND window = nullptr;
    UINT message = 0;
    // Takes the window and callback message of the entry with id 128; if several matched, the last
    // one would win.
    for (const platform::TrayIcon& added : platform::TrayIcons()) {
        if (added.id == 128) {
            window = added.hwnd;
            message = added.callbackMessage;
        }
    }
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(message, 1025u);
    // A marker pushed before dispatch; the stack check after the two sends shows the handlers,
    // even the one that raised, left the stack balanced.
    lua_pushstring(L_, "kept");
    // The second argument becomes w and the mouse message becomes l, so 514 and 517 in `seen` are
    // the values of WM_LBUTTONUP and WM_RBUTTONUP.
    EXPECT_EQ(SendMessageW(window, message, 128, WM_LBUTTONUP), 0);
    EXPECT_EQ(SendMessageW(window, message, 128, WM_RBUTTONUP), 0);
    EXPECT_EQ(lua_gettop(L_), 1);  // each call restores the stack
    EXPECT_EQ(GlobalText("seen"), "a1025,128,514 b514 a1025,128,517 b517 ");

    // Close must remove the tray entry and destroy its window.
    icon->Close();
    EXPECT_TRUE(platform::TrayIcons().empty());
    EXPECT_FALSE(IsWindow(window));
}

// The icon the notification area shows for id 128, or null.
HICON TrayImage() {
    // Returns the first entry with id 128, matching the single icon these tests create.
    for (const platform::TrayIcon& added : platform::TrayIcons()) {
        if (added.id == 128) {
            return added.icon;
        }
    }
    return nullptr;
}

int IconWidth(HICON icon) {
    ICONINFO info = {};
    // GetIconInfo hands back bitmap copies the caller must delete, so both are deleted after the
    // width is read. A failure gives 0, as does an icon with no colour bitmap, because bm stays
    // zeroed.
    if (!GetIconInfo(icon, &info)) {
        return 0;
    }
    BITMAP bm = {};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return bm.bmWidth;
}

// Show uses the program icon, and SetIcon replaces it from a file. A missing file or a FIFO keeps
// the current image, and SetIcon(nil) brings back the exact handle Show used.
TEST_F(NotifyIconTest, ShowUsesTheProgramIconAndSetIconChangesItFromFiles) {
    CNotifyIcon::Register(env_);
    CNotifyIcon* icon = CNotifyIcon::GetInstance();
    icon->Init(128, L"VelmoraKelvane", L"second");
    // An icon file of this test program's own icon, written at 32 bits.
    HICON own = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(128), IMAGE_ICON, 16, 16, 0));
    ASSERT_NE(own, nullptr);
    const std::wstring file = platform::FromHostPath(machine.DriveC()) + L"\\tray.ico";
    ASSERT_TRUE(WriteIconFile(&own, 1, file.c_str(), 32));
    DestroyIcon(own);

    ASSERT_TRUE(Run("ZUGetObject('Velmora.Galdren.NotifyIcon'):Show()"));
    const HICON shown = TrayImage();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(IconWidth(shown), 16);

    std::string utf8(file.begin(), file.end());
    // The [[ ]] long-bracket string keeps the path's backslashes literal in the Lua source.
    ASSERT_TRUE(Run(
        ("ZUGetObject('Velmora.Galdren.NotifyIcon'):SetIcon([[" + utf8 + "]], 'tip')").c_str()));
    const HICON fromFile = TrayImage();
    // A new handle is in place, though its width matches the program icon's.
    EXPECT_NE(fromFile, shown);
    EXPECT_EQ(IconWidth(fromFile), 16);

    ASSERT_TRUE(Run("ZUGetObject('Velmora.Galdren.NotifyIcon'):SetIcon([[C:\\none.ico]], 'x')"));
    EXPECT_EQ(TrayImage(), fromFile);
    // A FIFO is no icon file: refused at once, never waited on.
    ASSERT_EQ(mkfifo((machine.DriveC() + "/fifo.ico").c_str(), 0600), 0);
    ASSERT_TRUE(Run("ZUGetObject('Velmora.Galdren.NotifyIcon'):SetIcon([[C:\\fifo.ico]], 'x')"));
    EXPECT_EQ(TrayImage(), fromFile);

    ASSERT_TRUE(Run("ZUGetObject('Velmora.Galdren.NotifyIcon'):SetIcon(nil)"));
    EXPECT_EQ(TrayImage(), shown);
    icon->Close();
}

}  // namespace

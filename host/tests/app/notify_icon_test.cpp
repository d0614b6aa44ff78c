// The tray icon's Lua handlers, told of icon messages as the notification area sends them.
#include "app/notify_icon.h"

#include "platform/win32.h"
#include "support/lua_fixture.h"
#include "testing/scoped_machine.h"

namespace {

class NotifyIconTest : public LuaFixture {
  protected:
    platform::testing::ScopedMachine machine;
};

TEST_F(NotifyIconTest, HandlersRunInAttachOrderWithTheIconMessage) {
    CNotifyIcon::Register(env_);
    CNotifyIcon* icon = CNotifyIcon::GetInstance();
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
    for (const platform::TrayIcon& added : platform::TrayIcons()) {
        if (added.id == 128) {
            window = added.hwnd;
            message = added.callbackMessage;
        }
    }
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(message, 1025u);
    lua_pushstring(L_, "kept");
    EXPECT_EQ(SendMessageW(window, message, 128, WM_LBUTTONUP), 0);
    EXPECT_EQ(SendMessageW(window, message, 128, WM_RBUTTONUP), 0);
    EXPECT_EQ(lua_gettop(L_), 1);  // each call restores the stack
    EXPECT_EQ(GlobalText("seen"), "a1025,128,514 b514 a1025,128,517 b517 ");

    icon->Close();
    EXPECT_TRUE(platform::TrayIcons().empty());
    EXPECT_FALSE(IsWindow(window));
}

}  // namespace

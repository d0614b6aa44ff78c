/*
 * Tests MessageWindow, which creates a window of the shared class ATL:Message and passes its
 * messages to a MessageMap with map id 0, leaving what the map declines to the default procedure.
 * RecordingMap logs each call. Sent messages return the map's result directly, while posted ones
 * and timer ticks arrive only as the thread's queue is pumped, which the tests wait for with
 * PumpUntil and a 5 second limit. Timer ids come from a table whose size the constructor bounds,
 * and a window that outlives its object is checked too.
 */
#include "storage/message_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "platform/testing/pump.h"

using platform::testing::PumpUntil;
using storage::MessageMap;
using storage::MessageWindow;
using namespace std::chrono_literals;

namespace {

// Records what reaches it; handles WM_USER-based messages and timers.
class RecordingMap : public MessageMap {
  public:
    // Records each call's handle and map id. WM_TIMER counts a tick for its id and returns TRUE.
    // WM_USER to WM_USER + 99 records n * 1000 + lParam, so WM_USER + 2 with 5 becomes 2005, and
    // sets result 42. Everything else, WM_DESTROY included once noted, returns FALSE.
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override {
        lastHwnd = hwnd;
        mapIds.push_back(mapId);
        if (message == WM_TIMER) {
            ++ticks[wParam];
            return TRUE;
        }
        if (message == WM_DESTROY) {
            destroyed = true;
        }
        if (message >= WM_USER && message < WM_USER + 100) {
            received.push_back(static_cast<int>(message - WM_USER) * 1000 +
                               static_cast<int>(lParam));
            result = 42;
            return TRUE;
        }
        return FALSE;
    }

    HWND lastHwnd = nullptr;
    std::vector<DWORD> mapIds;
    std::vector<int> received;
    std::map<UINT_PTR, int> ticks;
    bool destroyed = false;
};

}  // namespace

TEST(MessageWindow, MessagesReachTheMessageMapWithMapIdZero) {
    RecordingMap map;
    MessageWindow window(&map);
    ASSERT_TRUE(window.Create());
    const HWND hwnd = window.Handle();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(IsWindow(hwnd));
    // The sent message is handled inside SendMessageW, so 2005 is recorded before the posted 1007,
    // which waits for the pump.
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 2, 0, 5), 42);
    ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 0, 7));
    ASSERT_TRUE(PumpUntil([&] { return map.received.size() == 2; }, 5s));
    EXPECT_EQ(map.received, (std::vector<int>{2005, 1007}));
    EXPECT_EQ(map.lastHwnd, hwnd);
    for (DWORD id : map.mapIds) {
        EXPECT_EQ(id, 0u);
    }
    // Unhandled messages go on to the superclass procedure.
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 500, 0, 0), 0);

    // A second window shares the registered class.
    RecordingMap otherMap;
    MessageWindow other(&otherMap);
    ASSERT_TRUE(other.Create());
    EXPECT_NE(other.Handle(), hwnd);
    wchar_t name[32] = {};
    GetClassNameW(other.Handle(), name, 32);
    EXPECT_STREQ(name, L"ATL:Message");

    // DestroyIfCreated destroys the window, so the map sees WM_DESTROY, and it clears Handle;
    // called again on the gone window, it still returns 1.
    EXPECT_TRUE(window.DestroyIfCreated());
    EXPECT_TRUE(map.destroyed);
    EXPECT_EQ(window.Handle(), nullptr);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(window.DestroyIfCreated(), 1);
    EXPECT_TRUE(other.DestroyIfCreated());
}

TEST(MessageWindow, TimersDrawIdsFromTheTable) {
    RecordingMap map;
    // The second argument bounds the timer table at two ids. The first SetTimer(5, 0) returns
    // 0x01000000 and the second 1; a third arms nothing, while an explicit id of 77 is armed as
    // given.
    MessageWindow window(&map, 2);
    ASSERT_TRUE(window.Create());
    const UINT_PTR first = window.SetTimer(5, 0);
    EXPECT_EQ(first, 0x01000000u);
    ASSERT_TRUE(PumpUntil([&] { return map.ticks[first] >= 2; }, 5s));

    const UINT_PTR second = window.SetTimer(5, 0);
    EXPECT_EQ(second, 1u);
    EXPECT_EQ(window.SetTimer(5, 0), 0u) << "full table: nothing armed";

    // An id the table does not hold still kills the Windows timer of that id.
    EXPECT_EQ(window.SetTimer(5, 77), 77u);
    ASSERT_TRUE(PumpUntil([&] { return map.ticks[77] >= 1; }, 5s));
    EXPECT_TRUE(window.KillTimer(77));
    EXPECT_TRUE(window.KillTimer(first));
    // Counts are taken after both kills. Waiting for three more ticks of second then shows that
    // the killed timers stopped.
    const int ticks77 = map.ticks[77];
    const int ticksFirst = map.ticks[first];
    const int ticksSecond = map.ticks[second];
    ASSERT_TRUE(PumpUntil([&] { return map.ticks[second] >= ticksSecond + 3; }, 5s));
    EXPECT_EQ(map.ticks[77], ticks77);
    EXPECT_EQ(map.ticks[first], ticksFirst);

    // The killed id's slot comes back with its next generation.
    EXPECT_EQ(window.SetTimer(5, 0), 0x02000000u);
    EXPECT_TRUE(window.KillTimer(second));
    EXPECT_TRUE(window.KillTimer(0x02000000u));
    EXPECT_TRUE(window.DestroyIfCreated());
}

// The window outlives its MessageWindow: its messages reach no map and return 0, and the bare
// handle is destroyed with DestroyWindow.
TEST(MessageWindow, ObjectGoneBeforeItsWindowIsHarmless) {
    RecordingMap map;
    HWND hwnd = nullptr;
    {
        MessageWindow window(&map);
        ASSERT_TRUE(window.Create());
        hwnd = window.Handle();
    }
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 1, 0, 0), 0) << "goes to the system procedure";
    EXPECT_TRUE(map.received.empty());
    EXPECT_TRUE(DestroyWindow(hwnd));
}

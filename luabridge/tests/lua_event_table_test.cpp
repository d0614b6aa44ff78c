#include "luabridge/lua_event_table.h"

#include <memory>

#include "luabridge/lua_event_sink.h"
#include "luabridge/testing/lua_fixture.h"

namespace {

// Ids 0, 1 and 4 (2 and 3 have no event); a later descriptor with a name in other case
// takes the place of the first.
const LuaEventDescriptor kEvents[] = {
    {0, L"OnInstalled"}, {1, L"OnRemoved"}, {4, L"OnChanged"}, {1, L"ONREMOVED"}, {-1, nullptr}};

class EventTableTest : public LuaFixture {
  protected:
    // Attaches through Lua, as a Lua method would: table:Attach(event, function).
    std::uint32_t Attach(CLuaEventTable& table, const char* event, const char* tag) {
        Push(event);
        const std::string function = std::string("function(v) log = log .. '") + tag + "' .. v end";
        Push(function.c_str());
        const std::uint32_t cookie = table.AttachFromLua(L_, -2);
        lua_pop(L_, 2);
        return cookie;
    }
    std::string Fire(CLuaEventTable& table, int id) {
        Run("log = ''");
        table.Fire(id, id);
        return GlobalText("log");
    }
};

TEST_F(EventTableTest, CallOrderIsAParameter) {
    CLuaEventTable newest(kEvents);
    CLuaEventTable attached(kEvents, LuaEventOrder::AttachOrder);
    for (CLuaEventTable* table : {&newest, &attached}) {
        Attach(*table, "0", "A");
        Attach(*table, "0", "B");
        Attach(*table, "0", "C");
    }
    EXPECT_EQ(Fire(newest, 0), "C0B0A0");
    EXPECT_EQ(Fire(attached, 0), "A0B0C0");
}

TEST_F(EventTableTest, AttachByIdOrNameInAnyCase) {
    CLuaEventTable table(kEvents);
    EXPECT_EQ(Attach(table, "'oninstalled'", "n"), 0x01000000u);  // slot 0, generation 1
    EXPECT_EQ(Attach(table, "1", "i"), 1u);
    EXPECT_EQ(Attach(table, "'4'", "s"), 2u);  // a numeric string is an id
    EXPECT_EQ(Attach(table, "'OnRemoved'", "r"), 3u);
    EXPECT_EQ(table.AttachedCount(), 4u);
    EXPECT_EQ(Fire(table, 0), "n0");
    EXPECT_EQ(Fire(table, 1), "r1i1");
    EXPECT_EQ(Fire(table, 4), "s4");
    EXPECT_EQ(table.FindByName(L"onremoved")->Descriptor()->name, std::wstring(L"ONREMOVED"));
    EXPECT_EQ(table.Fire(2, 0), 0);
    EXPECT_EQ(table.Fire(-1, 0), 0);
    EXPECT_EQ(table.Fire(5, 0), 0);
    EXPECT_EQ(lua_gettop(L_), 0);
}

TEST_F(EventTableTest, UnknownEventsAndNonFunctionsAttachNothing) {
    CLuaEventTable table(kEvents);
    for (const char* event : {"2", "-1", "99", "'NoSuchEvent'"}) {
        SCOPED_TRACE(event);
        EXPECT_EQ(Attach(table, event, "x"), 0u);
    }
    Push("0");
    Push("'not a function'");
    EXPECT_EQ(table.AttachFromLua(L_, 1), 0u);
    lua_settop(L_, 0);
    EXPECT_EQ(table.AttachedCount(), 0u);

    // A direct attach by name of an unknown event does not leave the pushed copy behind.
    Push("function() end");
    EXPECT_EQ(table.AttachByName(L_, L"Unknown", CLuaHostCallbackBase::kNoReference), 0u);
    EXPECT_EQ(lua_gettop(L_), 0);

    // An event that is neither a number nor a string, or a number beyond 32 bits (never
    // wrapped onto event 0), raises the argument error.
    for (const char* event : {"{}", "4294967296", "-4294967296", "0/0"}) {
        SCOPED_TRACE(event);
        Push(event);
        Push("function() end");
        lua_pushcfunction(L_, [](lua_State* L) {
            static CLuaEventTable raising(kEvents);
            lua_pushinteger(L, raising.AttachFromLua(L, 1));
            return 1;
        });
        lua_insert(L_, 1);
        EXPECT_NE(ZULRT_LuaCall(L_, 2, 1, L"attach"), 0);
        EXPECT_EQ(lua_gettop(L_), 0);
    }
}

TEST_F(EventTableTest, DetachByCookieOnceAndStaleCookiesAreRefused) {
    CLuaEventTable table(kEvents, LuaEventOrder::AttachOrder);
    const std::uint32_t a = Attach(table, "0", "A");
    const std::uint32_t b = Attach(table, "'OnInstalled'", "B");
    EXPECT_EQ(table.Detach(a), 1);
    EXPECT_EQ(table.Detach(a), 0);
    EXPECT_EQ(Fire(table, 0), "B0");
    // Slot 0 comes back with a new generation; the old cookie does not detach the new one.
    const std::uint32_t c = Attach(table, "0", "C");
    EXPECT_EQ(c, 0x02000000u);
    EXPECT_EQ(table.Detach(a), 0);
    EXPECT_EQ(Fire(table, 0), "B0C0");
    lua_pushinteger(L_, static_cast<lua_Integer>(b));
    EXPECT_EQ(table.DetachFromLua(L_, -1), 1);
    lua_pushinteger(L_, 0);
    EXPECT_EQ(table.DetachFromLua(L_, -1), 0);
    // Numbers beyond 32 bits are no cookie: cut, they would name C.
    for (const lua_Number beyond : {4294967296.0 + c, -4294967296.0 + c, 1e300}) {
        lua_pushnumber(L_, beyond);
        EXPECT_EQ(table.DetachFromLua(L_, -1), 0) << beyond;
    }
    lua_settop(L_, 0);
    EXPECT_EQ(table.Detach(0x00FFFFFFu), 0);
    EXPECT_EQ(table.AttachedCount(), 1u);
}

TEST_F(EventTableTest, FullCookieTableAttachesNothing) {
    CLuaEventTable table(kEvents, LuaEventOrder::NewestFirst, 2);
    EXPECT_NE(Attach(table, "0", "A"), 0u);
    EXPECT_NE(Attach(table, "0", "B"), 0u);
    EXPECT_EQ(Attach(table, "0", "C"), 0u);
    EXPECT_EQ(table.AttachedCount(), 2u);
    EXPECT_EQ(Fire(table, 0), "B0A0");
}

// Detaching from inside a firing: the detached function is skipped for the rest of that
// firing and deleted only after it.
CLuaEventTable* g_table = nullptr;
int DetachFromLua(lua_State* L) {
    lua_pushinteger(L, g_table->DetachFromLua(L, 1));
    return 1;
}

TEST_F(EventTableTest, FunctionDetachedDuringFiringIsNotCalledAfterwards) {
    CLuaEventTable table(kEvents, LuaEventOrder::AttachOrder);
    g_table = &table;
    lua_register(L_, "Detach", DetachFromLua);
    Push("1");
    Push("function(v) log = log .. 'D' .. Detach(victim) end");
    ASSERT_NE(table.AttachFromLua(L_, 1), 0u);
    lua_settop(L_, 0);
    const std::uint32_t victim = Attach(table, "1", "V");
    ASSERT_TRUE(Run(("victim = " + std::to_string(victim)).c_str()));
    EXPECT_EQ(Fire(table, 1), "D1");  // V was detached before its turn
    EXPECT_EQ(Fire(table, 1), "D0");
    EXPECT_EQ(table.AttachedCount(), 1u);
    g_table = nullptr;
}

TEST_F(EventTableTest, ErrorInOneFunctionDoesNotStopTheOthers) {
    CLuaEventTable table(kEvents, LuaEventOrder::AttachOrder);
    Attach(table, "4", "A");
    Push("4");
    Push("function() error('broken listener') end");
    table.AttachFromLua(L_, 1);
    lua_settop(L_, 0);
    Attach(table, "4", "C");
    EXPECT_EQ(Fire(table, 4), "A4C4");
    EXPECT_EQ(lua_gettop(L_), 0);
    EXPECT_EQ(Errors().size(), 1u);
}

// Functions kept from a state end with it, on a state of its own: the table detaches them, a
// sink's holder lets its function go, and a table that ended before the state is not touched
// at the close.
TEST(EventTableStateTest, FunctionsOfAClosedStateAreLetGo) {
    lua_State* L = luaL_newstate();
    CLuaEventTable table(kEvents, LuaEventOrder::AttachOrder);
    CLuaEventSink sink(kEvents);
    auto early = std::make_unique<CLuaEventTable>(kEvents);
    for (CLuaEventTable* kept : {&table, &table, early.get()}) {
        lua_pushinteger(L, 0);
        luaL_loadstring(L, "x = 1");
        EXPECT_NE(kept->AttachFromLua(L, 1), 0u);
        lua_settop(L, 0);
    }
    luaL_loadstring(L, "y = 1");
    ASSERT_TRUE(sink.AttachFromLua(L, 1));
    lua_settop(L, 0);
    early.reset();
    lua_close(L);

    EXPECT_EQ(table.AttachedCount(), 0u);
    EXPECT_EQ(table.GetCallbacks(0)->Callbacks().size(), 0u);
    EXPECT_EQ(table.Fire(0, 1), 1);  // nothing of the closed state is called
    EXPECT_FALSE(sink.Fire(0, 1));
    EXPECT_EQ(sink.GetHolder(0)->GetState(), nullptr);
}

}  // namespace

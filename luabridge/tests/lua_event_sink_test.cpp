/*
 * Tests CLuaEventSink, which binds Lua functions to the events named in a descriptor list: a plain
 * function answers id 0 only, a table supplies functions by integer key or by exact name, and any
 * other value attaches nothing. FireAll fires ids 0 to 3, passing each id as the argument, so the
 * log shows which functions ran and for which ids.
 */
#include "luabridge/lua_event_sink.h"

#include "luabridge/testing/lua_fixture.h"

namespace {

// Ids 0, 1 and 3; id 2 has no event.
const LuaEventDescriptor kEvents[] = {
    {0, L"OnComplete"}, {1, L"OnProgress"}, {3, L"OnError"}, {-1, nullptr}};

class EventSinkTest : public LuaFixture {
  protected:
    // Fires every event with its id and returns what the functions recorded.
    std::string FireAll(CLuaEventSink& sink) {
        Run("log = ''");
        // Id 2 has no descriptor, so firing it never adds to the log.
        for (int id : {0, 1, 2, 3}) {
            sink.Fire(id, id);
        }
        return GlobalText("log");
    }
};

TEST_F(EventSinkTest, PlainFunctionAnswersEventZeroOnly) {
    CLuaEventSink sink(kEvents);
    Push("function(id) log = log .. 'f' .. id end");
    EXPECT_TRUE(sink.AttachFromLua(L_, -1));
    // Attaching takes a reference to the function and leaves the pushed value on the stack.
    EXPECT_EQ(lua_gettop(L_), 1);
    EXPECT_EQ(FireAll(sink), "f0");
    EXPECT_FALSE(sink.Fire(1, 1));  // no function: no Lua call
}

TEST_F(EventSinkTest, TableKeysByIdWinOverNamesAndNamesMatchExactly) {
    CLuaEventSink sink(kEvents);
    Push(R"({
        OnComplete = function(id) log = log .. 'name' .. id end,
        [1] = function(id) log = log .. 'index' .. id end,
        onprogress = function(id) log = log .. 'wrongcase' .. id end,
        OnError = function(id) log = log .. 'name' .. id end,
        [3] = 'not a function',
    })");
    EXPECT_TRUE(sink.AttachFromLua(L_, 1));
    EXPECT_EQ(lua_gettop(L_), 1);
    // The log shows key 1 answering id 0 ahead of the OnComplete name; lowercase onprogress
    // matches no event, and OnError answers id 3 by name.
    EXPECT_EQ(FireAll(sink), "index0name3");

    // A second table replaces only the events it names.
    Push("{ [2] = function(id) log = log .. 'second' .. id end }");
    EXPECT_TRUE(sink.AttachFromLua(L_, -1));
    // As the log shows, key 2 answers id 1, and the functions for ids 0 and 3 are kept.
    EXPECT_EQ(FireAll(sink), "index0second1name3");
}

TEST_F(EventSinkTest, OtherValuesChangeNothing) {
    CLuaEventSink sink(kEvents);
    Push("function(id) log = log .. 'kept' .. id end");
    ASSERT_TRUE(sink.AttachFromLua(L_, -1));
    for (const char* value : {"42", "'text'", "nil", "true"}) {
        SCOPED_TRACE(value);
        Push(value);
        EXPECT_FALSE(sink.AttachFromLua(L_, -1));
        lua_pop(L_, 1);
    }
    EXPECT_EQ(FireAll(sink), "kept0");
    // Neither id 2, which has no descriptor, nor id 9, which is outside the list, can be set.
    EXPECT_FALSE(sink.SetById(L_, 2, 1));
    EXPECT_FALSE(sink.SetById(L_, 9, 1));
    EXPECT_EQ(sink.GetHolder(3)->GetName(), std::wstring(L"OnError"));
}

TEST_F(EventSinkTest, ErrorInAnEventLeavesTheStackAsFound) {
    CLuaEventSink sink(kEvents);
    Push("{ OnComplete = function() error('sink failed') end }");
    ASSERT_TRUE(sink.AttachFromLua(L_, -1));
    // A Lua error makes Fire return false; the stack is restored and the error is reported once
    // with the host callback context.
    EXPECT_FALSE(sink.Fire(0));
    EXPECT_EQ(lua_gettop(L_), 1);  // the table the test pushed
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].context, CLuaHostCallbackBase::kContext);
}

}  // namespace

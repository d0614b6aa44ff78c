/*
 * Tests a Lua-backed IDispatch object from both sides: Lua registers functions and fires events,
 * while COM callers resolve names, invoke those functions and attach event sinks. The fixture
 * registers the factory and class, keeps the factory in the Lua global `factory`, and Make creates
 * objects in Lua globals and reads back their IDispatch pointers. The helpers build VARIANTs and
 * pass arguments in reversed COM order. FakeSink records every Invoke it receives, so the tests
 * can check what FireEvent sent. The last two tests check the variant conversions on a bare Lua
 * state of their own.
 */
#include "luabridge/lua_dispatch_object.h"

#include <string>
#include <vector>

#include "luabridge/lua_variant.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/win32.h"

namespace {

// A COM caller's event sink: records each call and answers a preset result.
class FakeSink : public IDispatch {
  public:
    // One recorded Invoke; each argument is stored as text so tests can compare whole argument
    // lists at once.
    struct Call {
        DISPID id;
        WORD flags;
        LCID lcid;
        std::vector<std::wstring> arguments;  // rgvarg order, as text
    };

    // Hands out itself for IUnknown and IDispatch and counts the reference, so a test can tell
    // from refs whether the dispatch object kept the sink.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Never deletes, because each sink lives on the test's stack; refs starts at 1 for that owner,
    // so 2 means the dispatch object holds it and 1 means it let go.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_FAIL; }
    // Converts the arguments in rgvarg array order, so arguments[0] is rgvarg[0]; the call is
    // recorded before the answer is written, and the result is always S_OK.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO*, UINT*) override {
        Call call{id, flags, lcid, {}};
        for (UINT i = 0; i < params->cArgs; ++i) {
            VARIANT text;
            VariantInit(&text);
            // Converting into a separate VARIANT leaves the caller's argument untouched;
            // VARIANT_ALPHABOOL turns a boolean into "True" or "False" instead of a number, and a
            // failed conversion is recorded as "?".
            VariantChangeType(&text, &params->rgvarg[i], VARIANT_ALPHABOOL, VT_BSTR);
            call.arguments.push_back(text.vt == VT_BSTR ? text.bstrVal : L"?");
            VariantClear(&text);
        }
        calls.push_back(call);
        // With no preset answer, or no result slot from the caller, the result is left as the
        // caller set it.
        if (!answer.empty() && result != nullptr) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(answer.c_str());
        }
        return S_OK;
    }

    ULONG refs = 1;
    std::wstring answer;
    std::vector<Call> calls;
};

// Allocates a BSTR owned by the returned VARIANT; Call clears it after Invoke.
VARIANT Text(const wchar_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}
VARIANT Int(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
// Takes no reference on the sink, so this VARIANT must not be cleared: VariantClear would Release
// a reference it never took.
VARIANT Dispatch(IDispatch* sink) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = sink;
    return v;
}

class DispatchTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        // Both registrations must come before the script, which calls ZUGetObject to reach the
        // factory.
        CLuaDispatchObject::RegisterFactory(env_);
        CLuaDispatchObject::RegisterClass(env_);
        ASSERT_TRUE(Run("factory = ZUGetObject('Velmora.LuaDispatchFactory')"));
    }
    void TearDown() override {
        // Clears the two globals that Make fills and runs a full collection while the state is
        // still open, so the objects are finalized and drop the sinks they hold.
        Run("obj, other = nil, nil");
        lua_gc(L_, LUA_GCCOLLECT, 0);
        LuaFixture::TearDown();
    }

    // Makes a dispatch object in the Lua global `global` and gives its IDispatch.
    IDispatch* Make(const char* global) {
        // The test takes no reference of its own on the pointer; it stays valid only while the Lua
        // global keeps the object alive.
        const std::string text = std::string(global) + " = factory:CreateLuaDispatch()";
        EXPECT_TRUE(Run(text.c_str()));
        const std::string get = std::string(global) + ":GetDispatch()";
        Push(get.c_str());
        auto* dispatch = static_cast<IDispatch*>(lua_touserdata(L_, -1));
        lua_pop(L_, 1);
        return dispatch;
    }
    HRESULT Id(IDispatch* object, const wchar_t* name, DISPID& id) {
        // Copied because GetIDsOfNames takes a non-const LPOLESTR array.
        std::wstring copy = name;
        LPOLESTR names[] = {copy.data()};
        return object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    }
    // Invokes with the arguments in COM order (last argument first).
    HRESULT Call(IDispatch* object, DISPID id, std::vector<VARIANT> reversed, VARIANT* result) {
        // Passes no named arguments and a null rgvarg when there are none; the vector is taken by
        // value so this helper owns the arguments and frees them after Invoke.
        DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                             static_cast<UINT>(reversed.size()), 0};
        const HRESULT hr =
            object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
        for (VARIANT& v : reversed) {
            // Dispatch arguments are skipped because Dispatch() took no reference to release.
            if (v.vt != VT_DISPATCH) {
                VariantClear(&v);
            }
        }
        return hr;
    }
    HRESULT Attach(IDispatch* object, const wchar_t* name, FakeSink* sink, VARIANT* cookie) {
        // In reversed order the last entry is the first argument, so this calls AttachEvent(name,
        // sink) and writes the cookie into `cookie`.
        return Call(object, CLuaDispatchObject::kAttachEvent, {Dispatch(sink), Text(name)}, cookie);
    }
};

TEST_F(DispatchTest, LuaFunctionsAndEventsReachCOMCallersBothWays) {
    IDispatch* object = Make("obj");
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(Run(R"(
        cookie = obj:RegisterFunction('Join', function(a, b, c)
            seen = type(a) .. ' ' .. type(b) .. ' ' .. type(c)
            return a .. ',' .. tostring(b) .. ',' .. c
        end))"));
    // The first registration on a new object returns cookie 1.
    EXPECT_EQ(GlobalText("cookie"), "1");
    DISPID id = 0;
    ASSERT_EQ(Id(object, L"Join", id), S_OK);
    // Registered functions get ids from kFirstFunctionId up, apart from the built-in ids 1 to 3
    // checked in NameResolutionAndIds.
    EXPECT_GE(id, CLuaDispatchObject::kFirstFunctionId);

    CLuaVariant result;
    // Reversed {3, true, "first"} reaches Lua as ("first", true, 3), so seen records "string
    // boolean number" and the joined string comes back as a BSTR.
    ASSERT_EQ(Call(object, id,
                   {Int(3),
                    [] {
                        VARIANT v;
                        VariantInit(&v);
                        v.vt = VT_BOOL;
                        v.boolVal = VARIANT_TRUE;
                        return v;
                    }(),
                    Text(L"first")},
                   result.get()),
              S_OK);
    EXPECT_EQ(GlobalText("seen"), "string boolean number");
    ASSERT_EQ(result.type(), VT_BSTR);
    EXPECT_STREQ(result.get()->bstrVal, L"first,true,3");

    // A C++ sink: Lua's arguments arrive unreversed (rgvarg[0] = first), the sink's answer
    // comes back to Lua.
    FakeSink sink;
    sink.answer = L"handled";
    CLuaVariant cookie;
    ASSERT_EQ(Attach(object, L"Changed", &sink, cookie.get()), S_OK);
    ASSERT_EQ(cookie.type(), VT_I4);
    EXPECT_GT(cookie.get()->lVal, 0);
    // Attaching took one reference on the sink.
    EXPECT_EQ(sink.refs, 2u);
    // FireEvent passes Lua's arguments unreversed, with the DISPID, flags and locale checked
    // below; the sink's BSTR answer becomes the Lua result.
    ASSERT_TRUE(Run("answer = obj:FireEvent('Changed', 'a', 2, true)"));
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].id, 0);
    EXPECT_EQ(sink.calls[0].flags, DISPATCH_METHOD);
    EXPECT_EQ(sink.calls[0].lcid, 0x400u);
    EXPECT_EQ(sink.calls[0].arguments, (std::vector<std::wstring>{L"a", L"2", L"True"}));
    EXPECT_EQ(GlobalText("answer"), "handled");
    // Another name (or case) reaches no sink.
    ASSERT_TRUE(Run("none = obj:FireEvent('changed', 1)"));
    EXPECT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(GlobalText("none"), "<none>");

    // Dropping the Lua object releases the sinks.
    Run("obj = nil");
    // Collecting the object drops the reference taken at attach time.
    lua_gc(L_, LUA_GCCOLLECT, 0);
    EXPECT_EQ(sink.refs, 1u);
}

TEST_F(DispatchTest, NameResolutionAndIds) {
    IDispatch* a = Make("obj");
    IDispatch* b = Make("other");
    // Registering a name twice on one object keeps a single id, the same name on two objects gets
    // different ids, and a non-function value still creates the name.
    ASSERT_TRUE(Run(R"(
        obj:RegisterFunction('Run', function() end)
        obj:RegisterFunction('Run', function() end)
        other:RegisterFunction('Run', function() end)
        obj:RegisterFunction('NotAFunction', 42))"));
    DISPID first = 0, second = 0, again = 0, id = 0;
    ASSERT_EQ(Id(a, L"Run", first), S_OK);
    ASSERT_EQ(Id(b, L"Run", second), S_OK);
    EXPECT_NE(first, second);
    ASSERT_TRUE(Run("obj:RegisterFunction('Run', function() end)"));
    ASSERT_EQ(Id(a, L"Run", again), S_OK);
    EXPECT_EQ(again, first);
    EXPECT_EQ(Id(a, L"NotAFunction", id), S_OK);  // the name resolves with no handler

    const struct {
        const wchar_t* name;
        HRESULT hr;
        DISPID id;
    } cases[] = {
        {L"attachevent", S_OK, 1}, {L"DETACHEVENT", S_OK, 2}, {L"UnregisterFunction", S_OK, 3},
        {L"run", E_FAIL, 0},       {L"Missing", E_FAIL, 0},
    };
    for (const auto& c : cases) {
        DISPID got = 0;
        EXPECT_EQ(Id(a, c.name, got), c.hr) << c.name;
        if (c.hr == S_OK) {
            EXPECT_EQ(got, c.id) << c.name;
        }
    }
    UINT count = 0;
    EXPECT_EQ(a->GetTypeInfoCount(&count), E_NOTIMPL);
    // An id that neither the built-ins nor any registration gave out fails the Invoke.
    EXPECT_EQ(Call(a, 9999, {}, nullptr), E_FAIL);
}

TEST_F(DispatchTest, FailuresGiveEFailAndNoResult) {
    IDispatch* object = Make("obj");
    ASSERT_TRUE(Run(R"(
        calls = 0
        obj:RegisterFunction('Ok', function(x) calls = calls + 1 return 'ok' end)
        obj:RegisterFunction('Bad', function() error('handler failed') end)
        obj:RegisterFunction('Table', function() return {} end))"));
    DISPID ok = 0, bad = 0, table = 0;
    ASSERT_EQ(Id(object, L"Ok", ok), S_OK);
    ASSERT_EQ(Id(object, L"Bad", bad), S_OK);
    ASSERT_EQ(Id(object, L"Table", table), S_OK);

    // Whatever the caller left on the Lua stack is not taken for a failed handler's result.
    lua_pushstring(L_, "caller's value");
    CLuaVariant result;
    EXPECT_EQ(Call(object, bad, {}, result.get()), E_FAIL);
    EXPECT_EQ(result.type(), VT_EMPTY);
    EXPECT_EQ(lua_gettop(L_), 1);
    lua_settop(L_, 0);
    ASSERT_EQ(Errors().size(), 1u);
    // The handler's Lua error is reported once, with the context shown.
    EXPECT_EQ(Errors()[0].context, L"CLuaEvent::Call");

    // A table result has no VARIANT form, so the call fails and writes no result.
    EXPECT_EQ(Call(object, table, {}, result.get()), E_FAIL);
    EXPECT_EQ(result.type(), VT_EMPTY);

    // An argument that does not convert calls no handler.
    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    date.date = 40000.0;
    EXPECT_EQ(Call(object, ok, {date}, result.get()), E_FAIL);
    EXPECT_EQ(GlobalText("calls"), "0");
    EXPECT_EQ(result.type(), VT_EMPTY);
}

TEST_F(DispatchTest, SeveralHandlersAndUnregistering) {
    IDispatch* object = Make("obj");
    ASSERT_TRUE(Run(R"(
        order = ''
        first = obj:RegisterFunction('Go', function() order = order .. 'a' return 'from a' end)
        second = obj:RegisterFunction('Go', function() order = order .. 'b' return 'from b' end)
        third = obj:RegisterFunction('Go', function() order = order .. 'c' end))"));
    // Cookies count up by one with each registration, so the third is 3.
    EXPECT_EQ(GlobalText("third"), "3");
    DISPID go = 0;
    ASSERT_EQ(Id(object, L"Go", go), S_OK);
    // Each result replaces the one before (the earlier text is freed); a nil result keeps it.
    CLuaVariant result;
    // Handlers run in registration order a, b, c; c returns nil, so b's text is the final result.
    ASSERT_EQ(Call(object, go, {}, result.get()), S_OK);
    EXPECT_EQ(GlobalText("order"), "abc");
    ASSERT_EQ(result.type(), VT_BSTR);
    EXPECT_STREQ(result.get()->bstrVal, L"from b");

    ASSERT_TRUE(Run("order = '' obj:UnregisterFunction('Go', second)"));
    ASSERT_EQ(Call(object, go, {}, nullptr), S_OK);
    EXPECT_EQ(GlobalText("order"), "ac");
    // Cookies beyond 32 bits name no handler: cut, they would name the third or all of them.
    ASSERT_TRUE(
        Run("order = '' obj:UnregisterFunction('Go', 2^32 + third) "
            "obj:UnregisterFunction('Go', 2^32)"));
    ASSERT_EQ(Call(object, go, {}, nullptr), S_OK);
    EXPECT_EQ(GlobalText("order"), "ac");

    // All handlers of the name go; the name still resolves and answers S_OK with no call.
    ASSERT_TRUE(Run("order = '' obj:UnregisterFunction('Go')"));
    DISPID still = 0;
    ASSERT_EQ(Id(object, L"Go", still), S_OK);
    EXPECT_EQ(still, go);
    CLuaVariant none;
    EXPECT_EQ(Call(object, go, {}, none.get()), S_OK);
    EXPECT_EQ(GlobalText("order"), "");
    EXPECT_EQ(none.type(), VT_EMPTY);
    // Cookies keep counting after the list was emptied.
    ASSERT_TRUE(Run("fourth = obj:RegisterFunction('Go', function() end)"));
    EXPECT_EQ(GlobalText("fourth"), "4");

    // The COM form of UnregisterFunction, and a handler that unregisters itself and the
    // next one while it runs.
    ASSERT_TRUE(Run(R"(
        order = ''
        obj:RegisterFunction('Self', function() order = order .. 'x' obj:UnregisterFunction('Self') end)
        obj:RegisterFunction('Self', function() order = order .. 'y' end))"));
    DISPID self = 0;
    ASSERT_EQ(Id(object, L"Self", self), S_OK);
    EXPECT_EQ(Call(object, self, {}, nullptr), S_OK);
    EXPECT_EQ(GlobalText("order"), "x");
    // The COM form takes the name as text; an integer name or a missing argument fails.
    EXPECT_EQ(Call(object, CLuaDispatchObject::kUnregisterFunction, {Text(L"Go")}, nullptr), S_OK);
    EXPECT_EQ(Call(object, CLuaDispatchObject::kUnregisterFunction, {Int(1)}, nullptr), E_FAIL);
    EXPECT_EQ(Call(object, CLuaDispatchObject::kUnregisterFunction, {}, nullptr), E_FAIL);
}

TEST_F(DispatchTest, SinksAttachAndDetach) {
    IDispatch* object = Make("obj");
    FakeSink one, two, three;

    // Wrong shapes are refused and keep nothing.
    VARIANT nullSink = Dispatch(nullptr);
    const struct {
        const char* what;
        std::vector<VARIANT> reversed;
    } refused[] = {
        {"sink of type VT_I4", {Int(5), Text(L"E")}},
        {"null sink", {nullSink, Text(L"E")}},
        {"name that is no text", {Dispatch(&one), Int(7)}},
        {"one argument", {Text(L"E")}},
    };
    for (const auto& r : refused) {
        CLuaVariant cookie;
        EXPECT_EQ(Call(object, CLuaDispatchObject::kAttachEvent, r.reversed, cookie.get()), E_FAIL)
            << r.what;
        EXPECT_EQ(cookie.type(), VT_EMPTY) << r.what;
    }
    // The refused attach that had &one as its sink kept no reference.
    EXPECT_EQ(one.refs, 1u);

    CLuaVariant c1, c2;
    ASSERT_EQ(Attach(object, L"E", &one, c1.get()), S_OK);
    ASSERT_EQ(Attach(object, L"E", &two, c2.get()), S_OK);
    // With no result slot the attach still succeeds, but the caller gets no cookie.
    ASSERT_EQ(Attach(object, L"E", &three, nullptr), S_OK);  // cookie 0
    // Cookies are handed out consecutively.
    EXPECT_EQ(c2.get()->lVal, c1.get()->lVal + 1);
    ASSERT_TRUE(Run("obj:FireEvent('E', 1)"));
    EXPECT_EQ(one.calls.size() + two.calls.size() + three.calls.size(), 3u);

    // By cookie; the cookie as text is changed to a number.
    VARIANT byText = Text(std::to_wstring(c2.get()->lVal).c_str());
    EXPECT_EQ(Call(object, CLuaDispatchObject::kDetachEvent, {byText, Text(L"E")}, nullptr), S_OK);
    EXPECT_EQ(two.refs, 1u);
    EXPECT_EQ(one.refs, 2u);
    // Three arguments is not an accepted form.
    EXPECT_EQ(Call(object, CLuaDispatchObject::kDetachEvent, {Text(L"E"), Text(L"E"), Text(L"E")},
                   nullptr),
              E_FAIL);
    // Cookie 0 removes every sink of the name.
    EXPECT_EQ(Call(object, CLuaDispatchObject::kDetachEvent, {Int(0), Text(L"E")}, nullptr), S_OK);
    EXPECT_EQ(one.refs, 1u);
    EXPECT_EQ(three.refs, 1u);

    ASSERT_EQ(Attach(object, L"F", &one, nullptr), S_OK);
    // With only the name, every sink of F is detached.
    EXPECT_EQ(Call(object, CLuaDispatchObject::kDetachEvent, {Text(L"F")}, nullptr), S_OK);
    EXPECT_EQ(one.refs, 1u);
    ASSERT_EQ(Attach(object, L"G", &one, nullptr), S_OK);
    // The Lua method detaches by name in the same way.
    ASSERT_TRUE(Run("obj:DetachEvent('G')"));
    EXPECT_EQ(one.refs, 1u);
}

TEST_F(DispatchTest, FireEventStopsAtAValueThatDoesNotConvert) {
    IDispatch* object = Make("obj");
    FakeSink sink;
    sink.answer = L"x";
    ASSERT_EQ(Attach(object, L"E", &sink, nullptr), S_OK);
    // The table argument cannot be converted, so no sink is called and `a` gets nothing. In the
    // second call conversion stops at nil: the sink is called once with just "1", and its answer
    // "x" comes back.
    ASSERT_TRUE(Run("a = obj:FireEvent('E', {}) b = obj:FireEvent('E', 1, nil, 2)"));
    EXPECT_EQ(GlobalText("a"), "<none>");
    ASSERT_EQ(sink.calls.size(), 1u);  // only the call before nil, with one argument
    EXPECT_EQ(sink.calls[0].arguments, std::vector<std::wstring>{L"1"});
    EXPECT_EQ(GlobalText("b"), "x");
    // Methods with another self give nothing.
    ASSERT_TRUE(Run("c = obj.FireEvent(factory, 'E')"));
    EXPECT_EQ(sink.calls.size(), 1u);
    Run("obj = nil");
    lua_gc(L_, LUA_GCCOLLECT, 0);
    EXPECT_EQ(sink.refs, 1u);
}

// Numeric types become Lua numbers; CY is fixed point with four decimals, so 15000 gives 1.5;
// UTF-16 text becomes UTF-8 and a null BSTR becomes ""; dates, errors, 64-bit integers, dispatch
// and byref values are refused.
TEST(LuaVariant, VariantToLua) {
    lua_State* L = luaL_newstate();
    DECIMAL dec{};
    dec.scale = 1;
    dec.Lo64 = 25;
    struct Case {
        VARTYPE vt;
        void (*fill)(VARIANT&);
        const char* lua;  // tostring of the pushed value, null = does not convert
    };
    const Case cases[] = {
        {VT_I2, [](VARIANT& v) { v.iVal = -2; }, "-2"},
        {VT_I4, [](VARIANT& v) { v.lVal = 70000; }, "70000"},
        {VT_R4, [](VARIANT& v) { v.fltVal = 0.5f; }, "0.5"},
        {VT_R8, [](VARIANT& v) { v.dblVal = 2.25; }, "2.25"},
        {VT_CY, [](VARIANT& v) { v.cyVal.int64 = 15000; }, "1.5"},
        {VT_I1, [](VARIANT& v) { v.cVal = -1; }, "-1"},
        {VT_UI1, [](VARIANT& v) { v.bVal = 255; }, "255"},
        {VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }, "65535"},
        {VT_UI4, [](VARIANT& v) { v.ulVal = 4000000000u; }, "4000000000"},
        {VT_INT, [](VARIANT& v) { v.intVal = -9; }, "-9"},
        {VT_UINT, [](VARIANT& v) { v.uintVal = 9; }, "9"},
        {VT_BOOL, [](VARIANT& v) { v.boolVal = 1; }, "true"},
        {VT_BOOL, [](VARIANT& v) { v.boolVal = 0; }, "false"},
        {VT_BSTR, [](VARIANT& v) { v.bstrVal = SysAllocString(L"\u00e9t\u00e9"); },
         "\xc3\xa9t\xc3\xa9"},
        {VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; }, ""},
        {VT_EMPTY, [](VARIANT&) {}, nullptr},
        {VT_NULL, [](VARIANT&) {}, nullptr},
        {VT_DATE, [](VARIANT& v) { v.date = 1.0; }, nullptr},
        {VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; }, nullptr},
        {VT_I8, [](VARIANT& v) { v.llVal = 1; }, nullptr},
        {VT_UI8, [](VARIANT& v) { v.ullVal = 1; }, nullptr},
        {VT_DISPATCH, [](VARIANT& v) { v.pdispVal = nullptr; }, nullptr},
        {static_cast<VARTYPE>(VT_I4 | VT_BYREF), [](VARIANT& v) { v.plVal = nullptr; }, nullptr},
    };
    for (const Case& c : cases) {
        CLuaVariant v;
        v.get()->vt = c.vt;
        c.fill(*v.get());
        const int top = lua_gettop(L);
        // The result of each push must match whether the case expects a value.
        const bool pushed = LuaPushVariant(L, *v.get());
        EXPECT_EQ(pushed, c.lua != nullptr) << c.vt;
        if (pushed && c.lua != nullptr) {
            // The Lua standard libraries are loaded only when tostring is first needed, since
            // luaL_newstate opens none.
            lua_getglobal(L, "tostring");
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                luaL_openlibs(L);
                lua_getglobal(L, "tostring");
            }
            lua_pushvalue(L, -2);
            lua_call(L, 1, 1);
            EXPECT_STREQ(lua_tostring(L, -1), c.lua) << c.vt;
        }
        // Drops the pushed value and the tostring result, so each case starts from the same stack.
        lua_settop(L, top);
    }
    {
        // A scale of 1 with a value of 25 means 25 / 10^1 = 2.5.
        CLuaVariant decimal;
        decimal.get()->decVal = dec;
        decimal.get()->vt = VT_DECIMAL;
        ASSERT_TRUE(LuaPushVariant(L, *decimal.get()));
        EXPECT_DOUBLE_EQ(lua_tonumber(L, -1), 2.5);
    }
    lua_close(L);
}

// Booleans become VT_BOOL, numbers VT_R8 and strings BSTR; nil, tables, functions and userdata are
// refused.
TEST(LuaVariant, LuaToVariant) {
    lua_State* L = luaL_newstate();
    lua_pushboolean(L, 1);                               // 1
    lua_pushnumber(L, 1.5);                              // 2
    lua_pushstring(L, "\xc3\xa9t\xc3\xa9");              // 3
    lua_pushnil(L);                                      // 4
    lua_newtable(L);                                     // 5
    lua_pushcfunction(L, [](lua_State*) { return 0; });  // 6
    lua_newuserdata(L, 4);                               // 7

    CLuaVariant v;
    ASSERT_TRUE(LuaToVariant(L, 1, v.get()));
    EXPECT_EQ(v.type(), VT_BOOL);
    EXPECT_EQ(v.get()->boolVal, VARIANT_TRUE);
    ASSERT_TRUE(LuaToVariant(L, 2, v.get()));
    EXPECT_EQ(v.type(), VT_R8);
    EXPECT_EQ(v.get()->dblVal, 1.5);
    // Text over text: the first is freed (the leak checker sees it otherwise).
    ASSERT_TRUE(LuaToVariant(L, 3, v.get()));
    ASSERT_TRUE(LuaToVariant(L, 3, v.get()));
    EXPECT_EQ(v.type(), VT_BSTR);
    EXPECT_STREQ(v.get()->bstrVal, L"\u00e9t\u00e9");
    for (int index : {4, 5, 6, 7}) {
        EXPECT_FALSE(LuaToVariant(L, index, v.get())) << index;
        // A refused value leaves the target VARIANT unchanged.
        EXPECT_EQ(v.type(), VT_BSTR) << index;  // left as it was
    }
    ASSERT_TRUE(LuaToVariant(L, 2, v.get()));  // a number over text frees the text
    EXPECT_EQ(v.type(), VT_R8);
    lua_close(L);
}

}  // namespace

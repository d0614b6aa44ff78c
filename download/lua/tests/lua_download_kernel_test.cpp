// The kernel class's event attach methods over a counting fake of the core, and over the real
// core; its peer-id method.
#include "download/lua/lua_download_kernel.h"

#include <gtest/gtest.h>

#include <memory>

#include "download/lua/tessary_exports.h"
#include "luabridge/testing/lua_fixture.h"
#include "support/fake_tessary.h"

namespace download {
namespace {

using testing::FakeTessary;

class KernelTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        ZU_DKLH_RegisterToEnv(env_);
        SetKernel("k", &kernel_);
    }
    void SetKernel(const char* name, CLuaDownloadKernel* kernel) {
        ZULRT_PushZUObject(L_, kKernelClass, kernel);
        lua_setglobal(L_, name);
    }
    // The results of a Lua call, as text: "a,b" ("" for none).
    std::string Results(const char* call) {
        const std::string text = std::string("results = table.concat({") + call + "}, ',')";
        return Run(text.c_str()) ? GlobalText("results") : "<error>";
    }

  public:  // reached from the Lua functions of a test
    FakeTessary fake_;
    // The kernel's sinks hold references into the Lua state: the kernel goes first.
    void TearDown() override {
        owned_.reset();
        LuaFixture::TearDown();
    }
    std::unique_ptr<CLuaDownloadKernel> owned_ = std::make_unique<CLuaDownloadKernel>(&fake_);
    CLuaDownloadKernel& kernel_ = *owned_;
};

// The cookies read as a generation in the top byte over a slot number. Slot 0 is handed out as
// 0x01000000, and slots 1 and 2 as 1 and 2. The name 'statuschanged', the number 0 and the text
// '0' all reach the same event, whose callback list grows to three. The core still sees one attach
// of the one task sink.
TEST_F(KernelTest, CookiesByNameOrNumberAndTheCoreAttachedOnce) {
    ASSERT_TRUE(Run("f = function() end"));
    EXPECT_EQ(Results("k:AttachTaskEvent('statuschanged', f)"), "0,16777216");  // 0x01000000
    EXPECT_EQ(Results("k:AttachTaskEvent(0, f)"), "0,1");
    EXPECT_EQ(Results("k:AttachTaskEvent('0', f)"), "0,2");
    EXPECT_EQ(fake_.attaches, 1);
    ASSERT_EQ(fake_.sinks.size(), 1u);
    EXPECT_EQ(fake_.sinks[0], static_cast<IUnknown*>(&kernel_.TaskEvents()));
    EXPECT_EQ(kernel_.TaskEvents().Events().GetCallbacks(0)->Callbacks().size(), 3u);

    // A freed slot comes back with its next generation; a cookie detaches once.
    EXPECT_EQ(Results("k:DetachTaskEvent(1)"), "0");
    // A cookie already detached gives no values at all, not an error code.
    EXPECT_EQ(Results("k:DetachTaskEvent(1)"), "");
    // The freed slot 1 comes back one generation on, as 0x01000001, so the stale cookie 1 can no
    // longer reach the new callback.
    EXPECT_EQ(Results("k:AttachTaskEvent('NameChanged', f)"), "0,16777217");
    EXPECT_EQ(fake_.attaches, 1);

    for (const char* cookie : {"16777216", "2", "16777217"}) {
        EXPECT_EQ(Results((std::string("k:DetachTaskEvent(") + cookie + ")").c_str()), "0");
        // Only the detach that empties the sink, the last of the three, reaches the core. The
        // earlier ones only drop a callback.
        EXPECT_EQ(fake_.detaches, std::string(cookie) == "16777217" ? 1 : 0) << cookie;
    }
    EXPECT_EQ(kernel_.TaskEvents().Events().AttachedCount(), 0u);
    EXPECT_TRUE(fake_.sinks.empty());
}

TEST_F(KernelTest, NothingAttachedGivesNoValuesAndLeavesTheCoreAlone) {
    ASSERT_TRUE(Run("f = function() end"));
    // An unknown name, a number outside the event range, a handler that is no function, or a
    // missing handler all answer nothing. So do unknown cookies, including 0 and a text.
    const char* calls[] = {
        "k:AttachEvent('NoSuchEvent', f)",
        "k:AttachEvent(4, f)",
        "k:AttachEvent(-1, f)",
        "k:AttachEvent('Initialized', 5)",
        "k:AttachEvent('Initialized')",
        "k:DetachEvent(0)",
        "k:DetachEvent(12345)",
        "k:DetachEvent('x')",
    };
    for (const char* call : calls) {
        EXPECT_EQ(Results(call), "") << call;
    }
    EXPECT_EQ(fake_.attaches, 0);
    EXPECT_EQ(fake_.detaches, 0);
    // An event that is neither a number nor a text is the runtime's argument error.
    EXPECT_FALSE(Run("k:AttachEvent({}, f)"));
    // Called with a dot, the kernel's place holds the number 5, and the call raises rather than
    // answering nothing.
    EXPECT_FALSE(Run("k.AttachEvent(5, 'Initialized', f)"));
    EXPECT_EQ(fake_.attaches, 0);
}

TEST_F(KernelTest, CoreFailuresComeBackAlone) {
    ASSERT_TRUE(Run("f = function() end"));
    fake_.attachResult = E_FAIL;
    // E_FAIL, as a signed 32-bit number, comes back with no cookie, and the callback is not kept.
    EXPECT_EQ(Results("k:AttachP2spTaskEvent('UrlChanged', f)"), "-2147467259");
    EXPECT_EQ(kernel_.P2spTaskEvents().Events().AttachedCount(), 0u);
    fake_.attachResult = S_OK;
    EXPECT_EQ(Results("k:AttachP2spTaskEvent('UrlChanged', f)"), "0,16777216");
    fake_.detachResult = E_INVALIDARG;
    // A core failure on detach also comes back as it is, here E_INVALIDARG.
    EXPECT_EQ(Results("k:DetachP2spTaskEvent(16777216)"), "-2147024809");

    // A kernel object without a core answers E_FAIL alone.
    CLuaDownloadKernel empty(nullptr);
    SetKernel("none", &empty);
    EXPECT_EQ(Results("none:AttachEvent('Initialized', f)"), "-2147467259");
    EXPECT_EQ(Results("none:DetachEvent(16777216)"), "-2147467259");
}

// Each attach/detach pair has its own sink and cookie table. So every pair's first cookie is
// 0x01000000, and its detach takes exactly its own sink off the core.
TEST_F(KernelTest, EachPairUsesItsOwnSink) {
    ASSERT_TRUE(Run("f = function() end"));
    const struct {
        const char* attach;
        const char* detach;
        IUnknown* sink;
    } pairs[] = {
        {"AttachEvent", "DetachEvent", &kernel_.KernelEvents()},
        {"AttachTaskEvent", "DetachTaskEvent", &kernel_.TaskEvents()},
        {"AttachTaskStatusDetailEvent", "DetachTaskStatusDetailEvent",
         &kernel_.TaskStatusDetailEvents()},
        {"AttachP2spTaskEvent", "DetachP2spTaskEvent", &kernel_.P2spTaskEvents()},
        {"AttachP2spTaskStatusDetailEvent", "DetachP2spTaskStatusDetailEvent",
         &kernel_.P2spTaskStatusDetailEvents()},
    };
    for (const auto& pair : pairs) {
        const std::string attach = std::string("k:") + pair.attach + "(0, f)";
        EXPECT_EQ(Results(attach.c_str()), "0,16777216") << pair.attach;
        ASSERT_EQ(fake_.sinks.size(), 1u);
        EXPECT_EQ(fake_.sinks.back(), pair.sink) << pair.attach;
        const std::string detach = std::string("k:") + pair.detach + "(16777216)";
        EXPECT_EQ(Results(detach.c_str()), "0") << pair.detach;
        EXPECT_TRUE(fake_.sinks.empty());
    }
}

TEST_F(KernelTest, PeerIdAndNetworkHelper) {
    ASSERT_TRUE(Run("code, id = k:GetPeerId() code2, id2 = k:GetPeerId(0)"));
    EXPECT_EQ(GlobalText("code"), "0");
    EXPECT_EQ(GlobalText("code2"), "0");
    // Both forms, with and without an argument, answer a 16-character id.
    EXPECT_EQ(GlobalText("id").size(), 16u);
    EXPECT_EQ(GlobalText("id2").size(), 16u);
    // This method answers no values at all.
    EXPECT_EQ(Results("k:GetNetworkSettingAndStatusHelper()"), "");
}

TEST_F(KernelTest, AsynchronousForm) {
    lua_pushlightuserdata(L_, this);
    // The closure carries the fixture as its upvalue. The callbacks below can then reach the
    // kernel and the fake from a plain C function.
    lua_pushcclosure(
        L_,
        [](lua_State* L) -> int {
            auto* test = static_cast<KernelTest*>(lua_touserdata(L, lua_upvalueindex(1)));
            // Arguments 2 and 3 are read as the handler and the cookie. The first lambda makes the
            // sink on demand, and the second hands it to the core.
            return LuaCallAsync(
                L, 2, 3,
                [test] { return CreateOperationSink<CLuaLoadTaskCallback>(&test->kernel_); },
                [test](IUnknown* sink, ULONG cookie) {
                    return test->fake_.LoadTask(sink, cookie);
                });
        },
        1);
    lua_setglobal(L_, "load");
    // With no handler and no cookie the core is still called once, and it receives no sink.
    EXPECT_EQ(Results("load(k)"), "0");
    EXPECT_EQ(fake_.loads, 1);
    EXPECT_FALSE(fake_.loadSink);
    // Neither a function nor a table: no values, no core call; a missing cookie raises.
    EXPECT_EQ(Results("load(k, 5, 1)"), "");
    EXPECT_FALSE(Run("load(k, function() end)"));
    EXPECT_EQ(fake_.loads, 1);

    EXPECT_EQ(Results("load(k, {Complete = function(obj, hr, c) log = hr .. ',' .. c end}, 9)"),
              "0");
    ASSERT_EQ(fake_.loads, 2);
    EXPECT_EQ(fake_.loadCookie, 9u);
    platform::com_ptr<ILoadTaskEvent> sink;
    ASSERT_EQ(fake_.loadSink.query(IID_ILoadTaskEvent, sink), S_OK);
    // Dropping the fake's reference leaves the queried pointer as the only one. Release below then
    // shows the count reaching zero.
    fake_.loadSink.reset();
    // S_FALSE reaches the Lua handler as 1, and the cookie arrives unchanged, as 9.
    EXPECT_EQ(sink->Complete(&fake_, S_FALSE, 9), S_OK);
    EXPECT_EQ(GlobalText("log"), "1,9");
    EXPECT_EQ(sink->Release(), 0u);  // the method gave its reference back
    // The reference was already given back by hand; detaching keeps the smart pointer from
    // releasing it a second time.
    sink.detach();
}

// The process's kernel over the real core.
class RealKernelTest : public LuaFixture {};

TEST_F(RealKernelTest, PropertyChangesReachLuaUntilTheLastDetach) {
    ZU_DKLH_RegisterToEnv(env_);
    ITessary* core = nullptr;
    // The exported getter hands over a reference, which the adopting pointer below takes without
    // adding one.
    ASSERT_TRUE(ZU_DKLH_GetTessary(&core));
    const platform::com_ptr<ITessary> owned = platform::com_ptr<ITessary>::adopt(core);
    ASSERT_TRUE(Run(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        seen = ""
        _, a = k:AttachEvent("PropertyChanged", function(obj, id)
            local kernel = getmetatable(obj) == getmetatable(k) and "" or "?"
            seen = seen .. "a" .. id .. kernel .. ";"
        end)
        _, b = k:AttachEvent(3, function(obj, id)
            seen = seen .. "b" .. id .. ";"
            k:DetachEvent(b)  -- detaches itself and finishes
            seen = seen .. "b done;"
        end))"));
    // Each change of the limit raises the kernel's property event. The first change runs a, then
    // b; b detaches itself from inside its own call and still runs to its end. The second change
    // reaches only a.
    ASSERT_EQ(core->SetStartedTaskLimit(7), S_OK);
    ASSERT_EQ(core->SetStartedTaskLimit(8), S_OK);
    EXPECT_EQ(GlobalText("seen"), "a15;b15;b done;a15;");
    // Both functions went through one sink: the last detach takes it off the core.
    ASSERT_TRUE(Run("r = k:DetachEvent(a)"));
    EXPECT_EQ(GlobalText("r"), "0");
    ASSERT_TRUE(Run("seen = ''"));
    ASSERT_EQ(core->SetStartedTaskLimit(9), S_OK);
    EXPECT_EQ(GlobalText("seen"), "");
    // The process's kernel is left with no attached callbacks, so the sink is off the core.
    EXPECT_EQ(CLuaDownloadKernel::Existing()->KernelEvents().Events().AttachedCount(), 0u);
}

}  // namespace
}  // namespace download

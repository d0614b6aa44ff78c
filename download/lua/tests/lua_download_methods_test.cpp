// The kernel class's methods over the core's slots, and the task and status-detail classes,
// over counting fakes that record what the core was given.
#include <gtest/gtest.h>

#include <memory>

#include <map>
#include <string>

#include "download/lua/lua_download_kernel.h"
#include "download/lua/lua_task_classes.h"
#include "download/lua/lua_tessary_classes.h"
#include "download/lua/tessary_exports.h"
#include "luabridge/testing/lua_fixture.h"
#include "support/fake_tessary.h"

namespace download {
namespace {

using testing::Counted;
using testing::FakeCategory;
using testing::FakeTask;
using testing::StubP2spTask;

BSTR NewText(const wchar_t* text) {
    return SysAllocString(text);
}

// A kernel that records what the slots of this file's tests receive.
class RecordingTessary : public testing::FakeTessary {
  public:
    // Returned by every slot this class overrides.
    HRESULT result = S_OK;
    BSTR text = nullptr;  // handed out by the text getters (a copy each time)
    // Handed out by FindTask, GetTaskFromId and CreateP2spTask, with one added reference per call.
    IP2spTask* task = nullptr;
    // Counts the text getters, OutTask, DestroyTask and ImportDownloadedTask. A zero proves the
    // binding refused a call before reaching the core.
    int calls = 0;
    std::wstring url, referenceUrl, name;
    // The starting value 99 lets a recorded type 0 show that FindTask was really called.
    ULONG type = 99, idLow = 0, idHigh = 0;
    LONG value = 0, flag = 0;
    LONGLONG size = 0;
    void* data1 = nullptr;
    void* data2 = nullptr;
    // Starts at -1 so that a 0 written by CreateP2spTask can be told apart from no call.
    LONG length = -1;
    BOOL flag1 = FALSE, flag2 = FALSE;
    ITask* destroyed = nullptr;

    // The fake owns text; each getter hands out its own copy, which the caller frees.
    ~RecordingTessary() { SysFreeString(text); }

    // A fresh copy on every call, so that each caller can free its own text. The text goes out
    // even when the result is a failure.
    HRESULT Out(BSTR* out) {
        ++calls;
        *out = text != nullptr ? SysAllocString(text) : nullptr;
        return result;
    }
    template <class I>
    HRESULT OutTask(I** out) {
        ++calls;
        *out = task;
        if (task != nullptr) {
            task->AddRef();
        }
        return result;
    }
    STDMETHODIMP GetStoragePath(BSTR* out) override { return Out(out); }
    STDMETHODIMP GetProductVersion(BSTR* out) override { return Out(out); }
    // Fixed ports at both ends of the unsigned 16-bit range show how each one reaches Lua.
    STDMETHODIMP GetListenPort(USHORT* a, USHORT* b) override {
        *a = 65535;
        *b = 80;
        return result;
    }
    STDMETHODIMP SetListenPort(USHORT a, USHORT b) override {
        value = a;
        flag = b;
        return result;
    }
    STDMETHODIMP IsGaldrenPrivateUrl(const wchar_t* u) override {
        url = u;
        return result;
    }
    STDMETHODIMP FindTask(ULONG t, const wchar_t* u, const wchar_t* r, LONG v,
                          IP2spTask** out) override {
        type = t;
        url = u;
        referenceUrl = r;
        value = v;
        return OutTask(out);
    }
    STDMETHODIMP GetTaskFromId(ULONG low, ULONG high, ITask** out) override {
        idLow = low;
        idHigh = high;
        return OutTask(out);
    }
    STDMETHODIMP DestroyTask(ITask* t, LONG f) override {
        ++calls;
        destroyed = t;
        flag = f;
        return result;
    }
    STDMETHODIMP ImportDownloadedTask(const wchar_t* u, const wchar_t*, const wchar_t*,
                                      const wchar_t* n, const wchar_t*, LONG category,
                                      LONGLONG resourceSize) override {
        ++calls;
        url = u;
        name = n;
        value = category;
        size = resourceSize;
        return result;
    }
    // The name is recorded joined to the cookie with '|', so one string checks both. With no
    // cookie from Lua it reads "f|", so the binding passes empty text there.
    STDMETHODIMP CreateP2spTask(const wchar_t* u, const wchar_t* r, const wchar_t*,
                                const wchar_t* n, const wchar_t*, const wchar_t* cookie, BOOL f1,
                                LONG level, BOOL f2, void* d1, void* d2, LONG len, LONG open,
                                IP2spTask** out) override {
        url = u;
        referenceUrl = r;
        name = std::wstring(n) + L"|" + cookie;
        flag1 = f1;
        value = level;
        flag2 = f2;
        data1 = d1;
        data2 = d2;
        length = len;
        flag = open;
        return OutTask(out);
    }
};

// A task that keeps its user data and answers the getters these tests read.
struct RecordingTask : FakeTask {
    // Returned by GetCid, SetUserData and GetCookie.
    HRESULT result = S_OK;
    // Owns every stored variant; the destructor clears them.
    std::map<std::wstring, VARIANT> data;
    GUID lastGuid = GUID_NULL;
    // A non-null start value, so that a null written by SetProxy can be seen.
    IProxyInfo* proxy = reinterpret_cast<IProxyInfo*>(1);
    ULONG proxySlots = 0;
    BYTE cid[20] = {};

    ~RecordingTask() {
        for (auto& [key, value] : data) {
            VariantClear(&value);
        }
    }
    // A key seen for the first time gets a zeroed VARIANT, which is VT_EMPTY, so clearing it does
    // nothing. A stored text is copied so the map owns it apart from the caller's variant.
    STDMETHODIMP SetUserData(REFGUID guid, const wchar_t* key, const VARIANT* value) override {
        lastGuid = guid;
        VARIANT& slot = data[key];
        VariantClear(&slot);
        slot = *value;
        if (V_VT(value) == VT_BSTR) {
            V_BSTR(&slot) = SysAllocString(V_BSTR(value));
        }
        return result;
    }
    // A missing key answers E_INVALIDARG. A found text is copied so that the caller may clear what
    // it gets.
    STDMETHODIMP GetUserData(REFGUID guid, const wchar_t* key, VARIANT* out) override {
        lastGuid = guid;
        const auto it = data.find(key);
        if (it == data.end()) {
            return E_INVALIDARG;
        }
        *out = it->second;
        if (V_VT(out) == VT_BSTR) {
            V_BSTR(out) = SysAllocString(V_BSTR(&it->second));
        }
        return S_OK;
    }
    // All 20 bytes are copied even when result is a failure.
    STDMETHODIMP GetCid(BYTE* out) override {
        std::copy(std::begin(cid), std::end(cid), out);
        return result;
    }
    // Empty text, which the binding leaves out of its results.
    STDMETHODIMP GetUrl(BSTR* out) override {
        *out = NewText(L"");
        return S_OK;
    }
    STDMETHODIMP GetName(BSTR* out) override {
        *out = NewText(L"f.bin");
        return S_OK;
    }
    STDMETHODIMP GetCookie(BSTR* out) override {
        *out = nullptr;
        return result;
    }
    STDMETHODIMP GetId(LONGLONG* id) override {
        *id = 42;
        return S_OK;
    }
    // Both values are recorded as given, including a null proxy.
    STDMETHODIMP SetProxy(ULONG slots, IProxyInfo* p) override {
        proxySlots = slots;
        proxy = p;
        return S_OK;
    }
    STDMETHODIMP GetStatusDetail(ITaskStatusDetail** out) override;
    ITaskStatusDetail* detail = nullptr;
};

// A task that is no P2SP task.
struct PlainTask : Counted<StubP2spTask, ITask> {};

// Only the base interface is answered here, so its derived object is absent. The fixed values, and
// the mix of success, E_FAIL, E_NOTIMPL and S_FALSE, let each getter's rule show in Lua.
struct FakeStatusDetail : Counted<IP2spTaskStatusDetail, ITaskStatusDetail> {
    ITask* task = nullptr;
    // With no task set it answers E_FAIL with a null pointer, and Lua gets the code alone.
    STDMETHODIMP GetTask(ITask** out) override {
        *out = task;
        if (task != nullptr) {
            task->AddRef();
        }
        return task != nullptr ? S_OK : E_FAIL;
    }
    STDMETHODIMP GetReceiveSize(ULONGLONG* out) override {
        *out = 8388608;
        return S_OK;
    }
    STDMETHODIMP GetSendSize(ULONGLONG*) override { return E_FAIL; }
    STDMETHODIMP GetTotalReceiveValidSize(ULONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTotalSendSize(ULONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDownloadSpeed(ULONG* out) override {
        *out = 4096;
        return S_OK;
    }
    STDMETHODIMP GetUploadSpeed(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetResourceSize(ULONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP IsFileCreated() override { return S_FALSE; }
    STDMETHODIMP GetDownloadingPeriod(ULONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetRemainderPeriod(ULONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP IsOriginResourceUsed() override { return S_OK; }
    STDMETHODIMP IsOriginResourceSupportRange() override { return S_FALSE; }
    STDMETHODIMP GetUsingResourceCount(ULONG* out) override {
        *out = 3;
        return S_OK;
    }
    STDMETHODIMP GetAdditionalResourceCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTotalResourceCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetServerResourceCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP IsCidReceived() override { return S_FALSE; }
    STDMETHODIMP IsGcidReceived() override { return S_FALSE; }
};
// A P2SP status detail asked for its derived interface answers it.
struct FakeP2spStatusDetail : FakeStatusDetail {
    // Adds the derived interface to what the base answers, so the binding's derived-object lookup
    // finds it.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IP2spTaskStatusDetail) {
            *object = static_cast<IP2spTaskStatusDetail*>(this);
            AddRef();
            return S_OK;
        }
        return FakeStatusDetail::QueryInterface(riid, object);
    }
};

// Hands out detail with an added reference, or E_FAIL with null.
STDMETHODIMP RecordingTask::GetStatusDetail(ITaskStatusDetail** out) {
    *out = detail;
    if (detail != nullptr) {
        detail->AddRef();
    }
    return detail != nullptr ? S_OK : E_FAIL;
}

class MethodsTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        ZU_DKLH_RegisterToEnv(env_);
        ZULRT_PushZUObject(L_, kKernelClass, &kernel_);
        lua_setglobal(L_, "k");
    }
    template <class Holder>
    void SetHeld(const char* name, typename Holder::Interface* object, const char* className) {
        LuaPushHolder<Holder>(L_, object, className);
        lua_setglobal(L_, name);
    }
    // The results of a Lua call, as text ("nil" for nil, "u" for a userdata, "<error>" when
    // the call raised): "a,b".
    std::string Once(const std::string& call) {
        // Packing with select('#') keeps trailing nils, so "0,nil" can be told from "0". A
        // userdata is reduced to 'u', since its address changes from run to run.
        const std::string text =
            "local function pack(...) return {n = select('#', ...), ...} end "
            "local r = pack(" +
            call +
            ") local s = {} "
            "for i = 1, r.n do local v = r[i] "
            "s[i] = type(v) == 'userdata' and 'u' or tostring(v) end "
            "results = table.concat(s, ',')";
        return Run(text.c_str()) ? GlobalText("results") : "<error>";
    }

    // Outlive the Lua state, which releases what it still holds when the test ends.
    RecordingTessary fake_;
    // The kernel's sinks hold references into the Lua state: the kernel goes first.
    void TearDown() override {
        // The kernel is reset before the fixture's own teardown closes the Lua state.
        owned_.reset();
        LuaFixture::TearDown();
    }
    std::unique_ptr<CLuaDownloadKernel> owned_ = std::make_unique<CLuaDownloadKernel>(&fake_);
    CLuaDownloadKernel& kernel_ = *owned_;
    RecordingTask task_;
    PlainTask plain_;
    // A task the core fake hands out, whose reference count shows that each Lua object released
    // what it took.
    FakeTask p2spTask_;
    FakeCategory category_;
    testing::FakeUnknown proxy_;
    FakeStatusDetail plainDetail_;
    FakeP2spStatusDetail p2spDetail_;
};

// Kernel

TEST_F(MethodsTest, TextResultsFollowTheirRule) {
    fake_.result = E_FAIL;
    // On failure, GetStoragePath gives the code alone, while GetProductVersion gives the code and
    // an empty text.
    EXPECT_EQ(Once("k:GetStoragePath()"), "-2147467259");
    EXPECT_EQ(Once("k:GetProductVersion()"), "-2147467259,");
    fake_.result = S_OK;
    fake_.text = NewText(L"C:\\data\\");
    EXPECT_EQ(Once("k:GetStoragePath()"), "0,C:\\data\\");
    EXPECT_EQ(Once("k:GetListenPort()"), "0,65535,80");
    // 65536 + 81 fits 32 bits and then keeps only its low 16 bits as a port, which gives 81.
    EXPECT_EQ(Once("k:SetListenPort(8080, 65536 + 81)"), "0");
    EXPECT_EQ(fake_.value, 8080);
    EXPECT_EQ(fake_.flag, 81);
    // A required integer or text that is missing is the runtime's argument error.
    EXPECT_EQ(Once("k:SetListenPort(1)"), "<error>");
    EXPECT_EQ(Once("k:SetProductVersion({})"), "<error>");
    EXPECT_EQ(Once("k:IsGaldrenPrivateUrl('galdren://x')"), "0");
    EXPECT_EQ(fake_.url, L"galdren://x");

    // A kernel object without a core answers E_FAIL alone.
    CLuaDownloadKernel empty(nullptr);
    ZULRT_PushZUObject(L_, kKernelClass, &empty);
    lua_setglobal(L_, "none");
    // Getters, setters and asynchronous calls alike answer E_FAIL alone, E_FAIL being -2147467259
    // as a signed 32-bit number.
    for (const char* call : {"none:GetStoragePath()", "none:Initialize('C:\\\\d')",
                             "none:FindTask(0, 'u', 'r')", "none:LoadTask()"}) {
        EXPECT_EQ(Once(call), "-2147467259") << call;
    }
}

TEST_F(MethodsTest, FindTaskAndTaskFromId) {
    fake_.task = &p2spTask_;
    // Only type 0 is passed on. Type 1 gives no values, and the core is never called.
    EXPECT_EQ(Once("k:FindTask(1, 'http://a/', '')"), "");
    EXPECT_EQ(fake_.calls, 0);
    // The UTF-8 bytes for é reach the core as the single UTF-16 character U+00E9.
    EXPECT_EQ(Once("k:FindTask(0, 'http://a/\xc3\xa9', 'http://r/')"), "0,u");
    EXPECT_EQ(fake_.type, 0u);
    EXPECT_EQ(fake_.url, L"http://a/\u00e9");
    EXPECT_EQ(fake_.referenceUrl, L"http://r/");
    ASSERT_TRUE(Run("_, found = k:FindTask(0, 'u', 'r', 3)"));
    EXPECT_EQ(fake_.value, 3);
    // The task found is a Task object (its base-class methods answer, P2SP ones are absent).
    EXPECT_EQ(Once("found:GetId()"), "-2147467263,0");  // the value even after a failure
    EXPECT_EQ(Once("type(found.GetCookie)"), "nil");

    // The number is truncated to 8589934597, then split into its low word 5 and its high word 2.
    EXPECT_EQ(Once("k:GetTaskFromId(8589934597.7)"), "0,u");  // 2^33 + 5
    EXPECT_EQ(fake_.idLow, 5u);
    EXPECT_EQ(fake_.idHigh, 2u);
    fake_.task = nullptr;
    fake_.result = E_FAIL;
    // With a failure and a null task, only the code comes back.
    EXPECT_EQ(Once("k:GetTaskFromId(1)"), "-2147467259");
    EXPECT_EQ(Once("k:GetTaskFromId('x')"), "<error>");
    ASSERT_TRUE(Run("found = nil collectgarbage()"));
    // The count back at zero shows that each Lua task object released the reference OutTask added.
    EXPECT_EQ(p2spTask_.refs, 0);
}

TEST_F(MethodsTest, ImportAndDestroy) {
    EXPECT_EQ(Once("k:ImportDownloadedTask('u', 'r', 'p', 'n', 'd', 3, -1)"), "0");
    EXPECT_EQ(fake_.name, L"n");
    EXPECT_EQ(fake_.value, 3);
    EXPECT_EQ(fake_.size, -1);  // widened with its sign
    // 4294967295 is taken as an unsigned 32-bit value whose bits are those of -1. So it too is
    // widened to -1.
    EXPECT_EQ(Once("k:ImportDownloadedTask('u', 'r', 'p', 'n', 'd', 3, 4294967295)"), "0");
    EXPECT_EQ(fake_.size, -1);
    EXPECT_EQ(Once("k:ImportDownloadedTask('u', 'r', 'p', 'n', 'd', 3)"), "<error>");

    SetHeld<CLuaTaskHolder>("t", &p2spTask_, kTaskClass);
    // The same core task is pushed once as a Task object and once as a P2SP task object.
    SetHeld<CLuaTaskHolder>("p", &p2spTask_, kP2spTaskClass);
    EXPECT_EQ(Once("k:DestroyTask(t, 1)"), "0");
    EXPECT_EQ(fake_.destroyed, static_cast<ITask*>(&p2spTask_));
    EXPECT_EQ(fake_.flag, 1);
    // A P2SP task object goes as it is, or as its base object.
    fake_.destroyed = nullptr;
    EXPECT_EQ(Once("k:DestroyTask(p, 1)"), "0");
    EXPECT_EQ(fake_.destroyed, static_cast<ITask*>(&p2spTask_));
    fake_.destroyed = nullptr;
    EXPECT_EQ(Once("k:DestroyTask(p:GetBasedObject(), 0)"), "0");
    EXPECT_EQ(fake_.destroyed, static_cast<ITask*>(&p2spTask_));
}

TEST_F(MethodsTest, CreateP2spTaskPassesThirteenValues) {
    fake_.task = &p2spTask_;
    // With only five arguments, the rest go as defaults: an empty cookie, FALSE flags, null
    // buffers and a length of 0.
    EXPECT_EQ(Once("k:CreateP2spTask('http://h/f', 'http://r/', 'C:\\\\dl', 'f', 'd')"), "0,u");
    EXPECT_EQ(fake_.url, L"http://h/f");
    EXPECT_EQ(fake_.name, L"f|");
    EXPECT_EQ(fake_.data1, nullptr);
    EXPECT_EQ(fake_.length, 0);
    ASSERT_TRUE(
        Run("_, made = k:CreateP2spTask('u', 'r', 'p', 'n', 'd', 'c=1', true, 2, 1, "
            "nil, nil, nil, 5)"));
    EXPECT_EQ(fake_.name, L"n|c=1");
    EXPECT_TRUE(fake_.flag1);
    EXPECT_EQ(fake_.value, 2);
    EXPECT_TRUE(fake_.flag2);
    EXPECT_EQ(fake_.flag, 5);
    // The new task is a P2SP task object.
    EXPECT_EQ(Once("made:GetCookie()"), "-2147467263,");  // E_NOTIMPL and the empty text

    // Handed-over buffers: full userdata only, the length bounded by the buffer's own size.
    void* socket = lua_newuserdata(L_, 628);
    lua_setglobal(L_, "socket");
    void* buffer = lua_newuserdata(L_, 16);
    lua_setglobal(L_, "buffer");
    const char* call = "k:CreateP2spTask('u', 'r', 'p', 'n', 'd', nil, false, 0, false, ";
    // A 628-byte socket block and a length equal to the 16-byte buffer pass through unchanged.
    EXPECT_EQ(Once(std::string(call) + "socket, buffer, 16)"), "0,u");
    EXPECT_EQ(fake_.data1, socket);
    EXPECT_EQ(fake_.data2, buffer);
    EXPECT_EQ(fake_.length, 16);
    const struct {
        const char* tail;
        const char* results;
    } cases[] = {
        {"socket, buffer, 17)", "-2147024809"},
        {"socket, buffer, -1)", "-2147024809"},
        {"socket, 'text', 16)", "0,u"},
        {"1, buffer, 0)", "0,u"},
        {"socket, buffer)", "<error>"},
        // A socket block smaller than the protocol-information record the core reads.
        {"buffer, buffer, 16)", "-2147024809"},
    };
    for (const auto& c : cases) {
        // Reset before each case, so that only what that call writes is seen.
        fake_.length = -1;
        fake_.data2 = nullptr;
        EXPECT_EQ(Once(std::string(call) + c.tail), c.results) << c.tail;
    }
    // A string given for the buffer passes no buffer and no length.
    ASSERT_TRUE(Run((std::string(call) + "socket, 'text', 16)").c_str()));
    EXPECT_EQ(fake_.data2, nullptr);
    EXPECT_EQ(fake_.length, 0);
    // A number in the socket's place passes no socket, yet the buffer and its length still go.
    ASSERT_TRUE(Run((std::string(call) + "1, buffer, 4)").c_str()));
    EXPECT_EQ(fake_.data1, nullptr);
    EXPECT_EQ(fake_.data2, buffer);
    EXPECT_EQ(fake_.length, 4);
    // A URL that is no text raises before the core is called.
    fake_.url.clear();
    EXPECT_EQ(Once("k:CreateP2spTask({}, 'r', 'p', 'n', 'd')"), "<error>");
    EXPECT_TRUE(fake_.url.empty());
    ASSERT_TRUE(Run("made = nil collectgarbage()"));
    // The task handed to made is released once made is collected.
    EXPECT_EQ(p2spTask_.refs, 0);
}

TEST_F(MethodsTest, NumbersOutsideThe32BitRangeAreArgumentErrors) {
    const struct {
        const char* call;
        const char* results;
    } cases[] = {
        {"k:SetListenPort(2^40, 1)", "<error>"},
        {"k:SetListenPort(2^32, 1)", "<error>"},
        {"k:SetListenPort(1, -2^31 - 1)", "<error>"},
        {"k:SetListenPort(0/0, 1)", "<error>"},
        {"k:CreateP2spTask('u', 'r', 'p', 'n', 'd', nil, false, 2^40)", "<error>"},
        {"k:AttachEvent(2^40 + 3, function() end)", "<error>"},
        {"k:AttachEvent('1099511627779', function() end)", "<error>"},
        {"k:DetachEvent(2^40 + 1)", "<error>"},
        {"k:LoadTask(function() end, 2^40)", "<error>"},
    };
    // SetListenPort writes value, so a value still at 7 shows that none of these calls reached the
    // core.
    fake_.value = 7;
    for (const auto& c : cases) {
        EXPECT_EQ(Once(c.call), c.results) << c.call;
    }
    EXPECT_EQ(fake_.value, 7);  // no truncated value reached the core
    // The ends of the range pass, signed or unsigned (a port keeps its 16 bits).
    EXPECT_EQ(Once("k:SetListenPort(2^32 - 1, -2^31)"), "0");
    EXPECT_EQ(fake_.value, 65535);
    EXPECT_EQ(fake_.flag, 0);
}

// Task

TEST_F(MethodsTest, UserDataVariants) {
    SetHeld<CLuaTaskHolder>("t", &task_, kTaskClass);
    const char* guid = "'{01234567-89AB-CDEF-0123-456789ABCDEF}'";
    const struct {
        const char* value;
        VARTYPE type;
        double number;
    } cases[] = {
        {"3", VT_I8, 3},       {"2.99995", VT_I8, 3}, {"-2.99995", VT_I8, -3}, {"2.5", VT_R8, 2.5},
        {"true", VT_EMPTY, 0}, {"nil", VT_EMPTY, 0},  {"'x'", VT_BSTR, 0},
    };
    for (const auto& c : cases) {
        const std::string call = std::string("t:SetUserData(") + guid + ", 'k', " + c.value + ")";
        ASSERT_EQ(Once(call), "0") << c.value;
        const VARIANT& stored = task_.data[L"k"];
        EXPECT_EQ(V_VT(&stored), c.type) << c.value;
        if (c.type == VT_I8) {
            EXPECT_EQ(V_I8(&stored), static_cast<LONGLONG>(c.number)) << c.value;
        } else if (c.type == VT_R8) {
            EXPECT_EQ(V_R8(&stored), c.number) << c.value;
        }
    }
    // The first field and the last byte of the parsed GUID match the text.
    EXPECT_EQ(task_.lastGuid.Data1, 0x01234567u);
    EXPECT_EQ(task_.lastGuid.Data4[7], 0xEF);
    // Back to Lua: text, numbers; another variant type gives nil; a missing key nil after the
    // negative code.
    EXPECT_EQ(Once(std::string("t:GetUserData(") + guid + ", 'k')"), "0,x");
    // An empty GUID text is accepted; the call answers 0.
    ASSERT_EQ(Once("t:SetUserData('', 'n', 2.5)"), "0");
    EXPECT_EQ(Once("t:GetUserData('', 'n')"), "0,2.5");
    ASSERT_EQ(Once("t:SetUserData('', 'i', 7)"), "0");
    EXPECT_EQ(Once("t:GetUserData('', 'i')"), "0,7");
    ASSERT_EQ(Once("t:SetUserData('', 'b', false)"), "0");
    // false was stored as an empty variant, which comes back as nil.
    EXPECT_EQ(Once("t:GetUserData('', 'b')"), "0,nil");
    EXPECT_EQ(Once("t:GetUserData('', 'missing')"), "-2147024809,nil");
    // A GUID text that does not parse is the null GUID, never stray memory.
    task_.lastGuid.Data1 = 1;
    ASSERT_EQ(Once("t:SetUserData('not a guid', 'k', 1)"), "0");
    EXPECT_TRUE(task_.lastGuid == GUID_NULL);
    // A table in the GUID's place gives the null GUID. The number 5 as a key is stored under the
    // text "5".
    ASSERT_EQ(Once("t:SetUserData({}, 5, 1)"), "0");
    EXPECT_TRUE(task_.lastGuid == GUID_NULL);
    EXPECT_EQ(V_VT(&task_.data[L"5"]), VT_I8);
}

TEST_F(MethodsTest, TaskResultsAndDerivedObjects) {
    SetHeld<CLuaTaskHolder>("t", &task_, kTaskClass);
    SetHeld<CLuaTaskHolder>("plain", &plain_, kTaskClass);
    task_.result = E_FAIL;
    // On failure the CID comes back as the code and an empty text.
    EXPECT_EQ(Once("t:GetCid()"), "-2147467259,");
    task_.result = S_OK;
    for (int i = 0; i < 20; ++i) {
        task_.cid[i] = static_cast<BYTE>(i * 13);
    }
    // Each byte is i * 13, written as two uppercase hex digits: 0, 13, 26 … give 00, 0D, 1A … over
    // 40 characters.
    EXPECT_EQ(Once("t:GetCid()"), "0,000D1A2734414E5B6875828F9CA9B6C3D0DDEAF7");
    EXPECT_EQ(Once("t:GetUrl()"), "0");  // an empty text is left out
    EXPECT_EQ(Once("t:GetName()"), "0,f.bin");
    // The stub answers E_NOTIMPL, which comes back alone.
    EXPECT_EQ(Once("plain:GetName()"), "-2147467263");
    EXPECT_EQ(Once("t:GetId()"), "0,42");

    // A plain task has no derived object; a P2SP task's derived object answers both classes.
    EXPECT_EQ(Once("plain:GetDerivedObject()"), "");
    ASSERT_TRUE(Run("p = t:GetDerivedObject()"));
    EXPECT_EQ(Once("p:GetId()"), "0,42");
    EXPECT_EQ(Once("p:GetCookie()"), "0,");
    EXPECT_EQ(Once("p:GetBasedObject():GetId()"), "0,42");
    // P2SP methods check their object; base methods given another value return nothing.
    EXPECT_EQ(Once("p.GetCookie(t)"), "<error>");
    // A base method whose object is a number, or the kernel, answers nothing rather than raising.
    EXPECT_EQ(Once("t.GetId(5)"), "");
    EXPECT_EQ(Once("t.GetId(k)"), "");
    ASSERT_TRUE(Run("collectgarbage()"));
    // t and p each hold one reference; the base object made above was already collected.
    EXPECT_EQ(task_.refs, 2);
    ASSERT_TRUE(Run("p = nil collectgarbage()"));
    EXPECT_EQ(task_.refs, 1);
}

TEST_F(MethodsTest, SetProxyTakesProxyObjectsOrNil) {
    SetHeld<CLuaTaskHolder>("t", &task_, kTaskClass);
    SetHeld<CLuaCategoryHolder>("c", &category_, kCategoryClass);
    SetHeld<CLuaProxyInfoHolder>("proxy", &proxy_, kProxyInfoClass);
    // A category object or a text in the proxy's place raises, and the task is not called.
    EXPECT_EQ(Once("t:SetProxy(3, c)"), "<error>");
    EXPECT_EQ(Once("t:SetProxy(3, 'x')"), "<error>");
    EXPECT_EQ(task_.proxySlots, 0u);
    // A missing proxy passes null with the given slots.
    EXPECT_EQ(Once("t:SetProxy(3)"), "0");
    EXPECT_EQ(task_.proxySlots, 3u);
    EXPECT_EQ(task_.proxy, nullptr);
    // A proxy object whose core object is no proxy information passes null too.
    task_.proxySlots = 0;
    EXPECT_EQ(Once("t:SetProxy(1, proxy)"), "0");
    EXPECT_EQ(task_.proxySlots, 1u);
    EXPECT_EQ(task_.proxy, nullptr);
    // The slot count is required, so nil there raises.
    EXPECT_EQ(Once("t:SetProxy(nil, nil)"), "<error>");
}

// Status details

TEST_F(MethodsTest, StatusDetails) {
    task_.detail = &plainDetail_;
    SetHeld<CLuaTaskHolder>("t", &task_, kP2spTaskClass);
    ASSERT_TRUE(Run("_, d = t:GetStatusDetail()"));
    // The detail handed over by GetStatusDetail is held once by d.
    EXPECT_EQ(plainDetail_.refs, 1);
    // With no task, E_FAIL comes back alone.
    EXPECT_EQ(Once("d:GetTask()"), "-2147467259");
    plainDetail_.task = &task_;
    EXPECT_EQ(Once("d:GetTask()"), "0,u");
    EXPECT_EQ(Once("d:GetReceiveSize()"), "0,8388608");
    // A failing size getter still gives the value, 0, after the code.
    EXPECT_EQ(Once("d:GetSendSize()"), "-2147467259,0");
    EXPECT_EQ(Once("d:GetDownloadSpeed()"), "0,4096");
    // S_FALSE comes back as 1.
    EXPECT_EQ(Once("d:IsFileCreated()"), "1");
    // The plain detail answers only the base interface, so it has no derived object.
    EXPECT_EQ(Once("d:GetDerivedObject()"), "");

    task_.detail = &p2spDetail_;
    ASSERT_TRUE(Run("_, d2 = t:GetStatusDetail() p2 = d2:GetDerivedObject()"));
    EXPECT_EQ(Once("p2:GetUsingResourceCount()"), "0,3");
    EXPECT_EQ(Once("p2:IsOriginResourceUsed()"), "0");
    EXPECT_EQ(Once("p2:GetReceiveSize()"), "0,8388608");
    EXPECT_EQ(Once("p2:GetBasedObject():GetDownloadSpeed()"), "0,4096");
    // A P2SP detail method given the base detail object raises.
    EXPECT_EQ(Once("p2.GetUsingResourceCount(d2)"), "<error>");
    ASSERT_TRUE(Run("d = nil d2 = nil p2 = nil collectgarbage()"));
    // After collection both details are back at zero references, so every Lua object released what
    // it took.
    EXPECT_EQ(plainDetail_.refs, 0);
    EXPECT_EQ(p2spDetail_.refs, 0);
}

}  // namespace
}  // namespace download

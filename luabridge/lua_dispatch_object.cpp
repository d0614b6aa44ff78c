/*
 * Gives Lua an IDispatch object whose methods are Lua functions and whose events go to COM sinks.
 * Lua makes one through the factory's CreateLuaDispatch, and the userdata holds one COM reference,
 * which __gc gives back. RegisterFunction attaches a Lua handler under a name and gives that name
 * a DISPID the first time. A COM caller resolves the name with GetIDsOfNames, and Invoke routes
 * the id through InvokeFunction to the name's handlers. COM callers attach and detach sinks
 * through the reserved AttachEvent and DetachEvent, and Lua's FireEvent calls every sink of a
 * name.
 */
#include "luabridge/lua_dispatch_object.h"

#include <algorithm>
#include <climits>
#include <new>

#include "luabridge/lua_registration.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace {

// Each Lua method checks its self argument against one of these class names, so a factory object
// cannot be used as a dispatch object or the other way round.
const char kFactoryClass[] = "Velmora.LuaDispatchFactory.Class";
const char kObjectClass[] = "Velmora.LuaDispatch.Class";

// Process-wide counters; the objects live on the user-interface thread only.
DISPID g_nextFunctionId = CLuaDispatchObject::kFirstFunctionId;
// Cookies start at 1 because DetachSinks reads 0 as every sink of the name. A sink attached
// without a result slot is stored with cookie 0, so only a detach by name removes it.
LONG g_nextSinkCookie = 1;

// A null BSTR gives empty text; the stored length keeps any embedded zeros.
std::wstring BstrText(BSTR text) {
    return text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// The text of a name argument; false when it is not a BSTR.
bool NameArgument(const VARIANT& argument, std::wstring& name) {
    if (argument.vt != VT_BSTR) {
        return false;
    }
    name = BstrText(argument.bstrVal);
    return true;
}

// Raises a Lua error when the argument is neither a string nor a number; the UTF-8 is widened with
// its full length, embedded zeros included.
std::wstring LuaText(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, index, &length);
    return platform::Utf8ToWide(std::string_view(text, length));
}

// Keeps the object alive for the rest of a call that may run Lua or sinks, either of which
// can drop the last other reference.
class CallGuard {
  public:
    explicit CallGuard(CLuaDispatchObject* object) : object_(object) {}

  private:
    platform::com_ptr<CLuaDispatchObject> object_;
};

// Lua methods

CLuaDispatchObject* Self(lua_State* L) {
    // Null when argument 1 is not a dispatch object, or when __gc has already cleared it.
    return LuaTestSelf<CLuaDispatchObject>(L, kObjectClass);
}

int CreateLuaDispatch(lua_State* L) {
    if (LuaTestSelf(L, kFactoryClass) == nullptr) {
        return 0;
    }
    CLuaDispatchObject* object = CLuaDispatchObject::Create();
    if (object == nullptr) {
        return 0;
    }
    // The userdata's reference, given back by "__gc".
    object->AddRef();
    // On a failed push the stack is put back and the reference taken for the userdata is given
    // back, so no reference leaks.
    const int top = lua_gettop(L);
    if (ZULRT_PushZUObject(L, kObjectClass, object) != 0) {
        lua_settop(L, top);
        object->Release();
        return 0;
    }
    return 1;
}

int Collect(lua_State* L) {
    if (CLuaDispatchObject* object = Self(L)) {
        // Cleared first, so that a method reaching the userdata afterwards finds no object.
        *static_cast<void**>(lua_touserdata(L, 1)) = nullptr;
        object->Release();
    }
    return 0;
}

int GetDispatch(lua_State* L) {
    CLuaDispatchObject* object = Self(L);
    if (object == nullptr) {
        return 0;
    }
    platform::com_ptr<IDispatch> dispatch;
    // The reference that query adds is dropped when dispatch leaves scope, so the light userdata
    // pushed carries none of its own.
    if (FAILED(platform::com_ptr<CLuaDispatchObject>(object).query(IID_IDispatch, dispatch))) {
        return 0;
    }
    // Valid while the Lua object lives: the userdata holds a reference of its own.
    lua_pushlightuserdata(L, dispatch.get());
    return 1;
}

int RegisterFunction(lua_State* L) {
    CLuaDispatchObject* object = Self(L);
    if (object == nullptr) {
        return 0;
    }
    const std::wstring name = LuaText(L, 2);
    // Argument 3 is the handler; the cookie that comes back lets UnregisterFunction later remove
    // just that handler.
    lua_pushinteger(L, object->RegisterFunction(L, name, 3));
    return 1;
}

int UnregisterFunction(lua_State* L) {
    CLuaDispatchObject* object = Self(L);
    if (object == nullptr) {
        return 0;
    }
    const std::wstring name = LuaText(L, 2);
    // No cookie: every handler of the name. One out of range names none (-1), never all (0).
    int cookie = 0;
    if (!lua_isnone(L, 3)) {
        // Raises a Lua error for a non-number before the cookie is read.
        luaL_checknumber(L, 3);
        cookie = static_cast<int>(LuaCookieArg(L, 3, INT_MAX));
    }
    object->UnregisterFunction(name, cookie);
    return 0;
}

int DetachEvent(lua_State* L) {
    CLuaDispatchObject* object = Self(L);
    if (object == nullptr) {
        return 0;
    }
    object->DetachEvents(LuaText(L, 2));
    return 0;
}

int FireEvent(lua_State* L) {
    CLuaDispatchObject* object = Self(L);
    if (object == nullptr) {
        return 0;
    }
    const std::wstring name = LuaText(L, 2);
    std::vector<CLuaVariant> arguments;
    // Arguments run from index 3 up to the first none or nil, so FireEvent(name, 1, nil, 2) passes
    // only 1. A failed conversion returns nothing before any sink is called.
    for (int index = 3; !lua_isnoneornil(L, index); ++index) {
        arguments.emplace_back();
        if (!LuaToVariant(L, index, arguments.back().get())) {
            return 0;
        }
    }
    CLuaVariant result;
    object->FireEvent(name, arguments, result.get());
    if (result.type() != VT_EMPTY && LuaPushVariant(L, *result.get())) {
        return 1;
    }
    return 0;
}

// Each method table ends with an all-null entry.
const LuaMethodEntry kFactoryMethods[] = {
    {"CreateLuaDispatch", CreateLuaDispatch, nullptr},
    {nullptr, nullptr, nullptr},
};

const LuaMethodEntry kObjectMethods[] = {
    {"__gc", Collect, nullptr},
    {"GetDispatch", GetDispatch, nullptr},
    {"RegisterFunction", RegisterFunction, nullptr},
    {"UnregisterFunction", UnregisterFunction, nullptr},
    {"DetachEvent", DetachEvent, nullptr},
    {"FireEvent", FireEvent, nullptr},
    {nullptr, nullptr, nullptr},
};

// The factory keeps no state: its Lua object needs only a non-null pointer.
struct CLuaDispatchFactory {};

}  // namespace

// The object

CLuaDispatchObject* CLuaDispatchObject::Create() {
    // nothrow, so an allocation failure gives null, which CreateLuaDispatch checks.
    return new (std::nothrow) CLuaDispatchObject();
}

// Each handler list is cleared before the maps drop it.
CLuaDispatchObject::~CLuaDispatchObject() {
    for (auto& [name, handlers] : handlers_) {
        handlers->Clear();
    }
    handlers_.clear();
    sinks_.clear();
    functionIds_.clear();
}

STDMETHODIMP CLuaDispatchObject::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CLuaDispatchObject::AddRef() {
    return ++references_;
}

STDMETHODIMP_(ULONG) CLuaDispatchObject::Release() {
    // The count is kept in a local so that nothing of the object is read after delete this.
    const ULONG count = --references_;
    if (count == 0) {
        delete this;
    }
    return count;
}

STDMETHODIMP CLuaDispatchObject::GetTypeInfoCount(UINT*) {
    // No type information is offered; callers have to resolve names through GetIDsOfNames.
    return E_NOTIMPL;
}

STDMETHODIMP CLuaDispatchObject::GetTypeInfo(UINT, LCID, ITypeInfo**) {
    return E_NOTIMPL;
}

STDMETHODIMP CLuaDispatchObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                               DISPID* ids) {
    // Only names[0] is resolved, and any further names are ignored. The reserved names match
    // without regard to case and are checked first, so "attachevent" gives kAttachEvent even if a
    // function of that name is registered.
    if (names == nullptr || count == 0 || names[0] == nullptr || ids == nullptr) {
        return E_FAIL;
    }
    static const struct {
        const wchar_t* name;
        DISPID id;
    } kReserved[] = {{L"AttachEvent", kAttachEvent},
                     {L"DetachEvent", kDetachEvent},
                     {L"UnregisterFunction", kUnregisterFunction}};
    for (const auto& reserved : kReserved) {
        if (_wcsicmp(names[0], reserved.name) == 0) {
            ids[0] = reserved.id;
            return S_OK;
        }
    }
    const auto it = functionIds_.find(names[0]);
    if (it == functionIds_.end()) {
        return E_FAIL;
    }
    ids[0] = it->second;
    return S_OK;
}

STDMETHODIMP CLuaDispatchObject::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params,
                                        VARIANT* result, EXCEPINFO*, UINT*) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    // Null params count as a call with no arguments. Flags and named arguments are ignored, and
    // any id that is not reserved goes to InvokeFunction.
    DISPPARAMS& call = params != nullptr ? *params : none;
    if (call.cArgs > 0 && call.rgvarg == nullptr) {
        return E_FAIL;
    }
    const CallGuard guard(this);
    switch (id) {
        case kAttachEvent:
            return AttachSink(call, result);
        case kDetachEvent:
            return DetachSinks(call);
        case kUnregisterFunction: {
            std::wstring name;
            if (call.cArgs != 1 || !NameArgument(call.rgvarg[0], name)) {
                return E_FAIL;
            }
            // Cookie 0 clears every handler of the name.
            UnregisterFunction(name, 0);
            return S_OK;
        }
        default:
            return InvokeFunction(id, call, result);
    }
}

// COM passes arguments last first: rgvarg[1] is the name and rgvarg[0] the sink. A cookie is
// issued only when the caller gives a result slot.
HRESULT CLuaDispatchObject::AttachSink(DISPPARAMS& params, VARIANT* result) {
    std::wstring name;
    if (params.cArgs != 2 || !NameArgument(params.rgvarg[1], name)) {
        return E_FAIL;
    }
    const VARIANT& sink = params.rgvarg[0];
    if (sink.vt != VT_DISPATCH || sink.pdispVal == nullptr) {
        return E_FAIL;
    }
    LONG cookie = 0;
    if (result != nullptr) {
        cookie = g_nextSinkCookie++;
        VariantClear(result);
        result->vt = VT_I4;
        result->lVal = cookie;
    }
    sinks_.push_back({std::move(name), cookie, platform::com_ptr<IDispatch>(sink.pdispVal)});
    return S_OK;
}

// With one argument, every sink of the name goes. With two, the second is converted to a 4-byte
// integer, so the text "7" names cookie 7, and 0 again means every sink of the name.
HRESULT CLuaDispatchObject::DetachSinks(DISPPARAMS& params) {
    std::wstring name;
    if (params.cArgs == 1) {
        if (!NameArgument(params.rgvarg[0], name)) {
            return E_FAIL;
        }
        DetachEvents(name);
        return S_OK;
    }
    if (params.cArgs != 2 || !NameArgument(params.rgvarg[1], name)) {
        return E_FAIL;
    }
    CLuaVariant cookie;
    if (FAILED(VariantChangeType(cookie.get(), &params.rgvarg[0], 0, VT_I4))) {
        return E_FAIL;
    }
    if (cookie.get()->lVal == 0) {
        DetachEvents(name);
        return S_OK;
    }
    // Sinks are released after the list is settled: a sink's release may call back in.
    std::vector<Sink> removed;
    for (auto it = sinks_.begin(); it != sinks_.end();) {
        if (it->name == name && it->cookie == cookie.get()->lVal) {
            removed.push_back(std::move(*it));
            it = sinks_.erase(it);
        } else {
            ++it;
        }
    }
    return S_OK;
}

HRESULT CLuaDispatchObject::InvokeFunction(DISPID id, DISPPARAMS& params, VARIANT* result) {
    // The name is found again by a linear search of the id map. For a call f(a, b), rgvarg is [b,
    // a] and cArgs is 2, so i = 0 copies rgvarg[1], which is a. A failed copy becomes VT_ERROR
    // with its HRESULT, so later arguments keep their positions.
    const auto it = std::find_if(functionIds_.begin(), functionIds_.end(),
                                 [id](const auto& entry) { return entry.second == id; });
    if (it == functionIds_.end()) {
        return E_FAIL;
    }
    const std::wstring name = it->first;
    // COM passes the last argument first; the handlers get them in call order.
    std::vector<CLuaVariant> arguments(params.cArgs);
    for (UINT i = 0; i < params.cArgs; ++i) {
        VARIANT* copy = arguments[i].get();
        const HRESULT hr = VariantCopy(copy, &params.rgvarg[params.cArgs - 1 - i]);
        if (FAILED(hr)) {
            VariantClear(copy);
            copy->vt = VT_ERROR;
            copy->scode = hr;
        }
    }
    CLuaVariant value;
    if (!CallHandlers(name, arguments, value.get())) {
        return E_FAIL;
    }
    // The caller's result is cleared and replaced only when the handlers gave a non-empty value.
    if (result != nullptr && value.type() != VT_EMPTY) {
        VariantClear(result);
        if (FAILED(VariantCopy(result, value.get()))) {
            return E_FAIL;
        }
    }
    return S_OK;
}

int CLuaDispatchObject::RegisterFunction(lua_State* L, const std::wstring& name, int index) {
    // The list is created on first use. A name keeps its DISPID for the life of the process, since
    // unregistering clears handlers but leaves functionIds_, so the name still resolves
    // afterwards.
    std::unique_ptr<CLuaEventHandlerList>& handlers = handlers_[name];
    if (!handlers) {
        handlers = std::make_unique<CLuaEventHandlerList>();
    }
    const int cookie = handlers->Attach(L, index);
    if (functionIds_.try_emplace(name, g_nextFunctionId).second) {
        ++g_nextFunctionId;
    }
    return cookie;
}

void CLuaDispatchObject::UnregisterFunction(const std::wstring& name, int cookie) {
    const auto it = handlers_.find(name);
    if (it == handlers_.end()) {
        return;
    }
    if (cookie == 0) {
        it->second->Clear();
    } else {
        it->second->Remove(cookie);
    }
}

bool CLuaDispatchObject::CallHandlers(const std::wstring& name,
                                      const std::vector<CLuaVariant>& arguments, VARIANT* result) {
    const CallGuard guard(this);
    const auto it = handlers_.find(name);
    // A name with no handler list is passed on as a null list, and CLuaEvent::Call decides the
    // outcome.
    return CLuaEvent::Call(it != handlers_.end() ? it->second.get() : nullptr, arguments, result);
}

void CLuaDispatchObject::FireEvent(const std::wstring& name, std::vector<CLuaVariant>& arguments,
                                   VARIANT* result) {
    const CallGuard guard(this);
    // The sinks of the name as they are now, each held for its call: a sink may detach
    // itself or others while it runs.
    std::vector<platform::com_ptr<IDispatch>> sinks;
    for (const Sink& sink : sinks_) {
        if (sink.name == name) {
            sinks.push_back(sink.sink);
        }
    }
    // Lua order, not reversed: rgvarg[0] is the first Lua argument.
    std::vector<VARIANT> values;
    // These are shallow copies: arguments still owns what they point at, so they are never cleared
    // here.
    values.reserve(arguments.size());
    for (CLuaVariant& argument : arguments) {
        values.push_back(*argument.get());
    }
    for (const platform::com_ptr<IDispatch>& sink : sinks) {
        DISPPARAMS params = {values.empty() ? nullptr : values.data(), nullptr,
                             static_cast<UINT>(values.size()), 0};
        CLuaVariant answer;
        // The HRESULT is ignored. A later sink's non-empty answer replaces an earlier one, and
        // ownership moves to result by a plain copy followed by VariantInit, so answer frees
        // nothing twice.
        sink->Invoke(0, IID_NULL, 0x400, DISPATCH_METHOD, &params, answer.get(), nullptr, nullptr);
        if (answer.type() != VT_EMPTY && result != nullptr) {
            VariantClear(result);
            *result = *answer.get();
            VariantInit(answer.get());
        }
    }
}

void CLuaDispatchObject::DetachEvents(const std::wstring& name) {
    // removed is released on return, after sinks_ is settled, for the same reason as in
    // DetachSinks.
    std::vector<Sink> removed;
    for (auto it = sinks_.begin(); it != sinks_.end();) {
        if (it->name == name) {
            removed.push_back(std::move(*it));
            it = sinks_.erase(it);
        } else {
            ++it;
        }
    }
}

void CLuaDispatchObject::RegisterFactory(ZULRT_ENV env) {
    // The factory is published as a global object; RegisterClass supplies the methods that
    // instances it creates will use.
    RegisterLuaGlobalObject(
        env, {LuaGlobalInstance<CLuaDispatchFactory>, nullptr, "Velmora.LuaDispatchFactory",
              kFactoryClass, kFactoryMethods, nullptr});
}

void CLuaDispatchObject::RegisterClass(ZULRT_ENV env) {
    RegisterLuaClass(env, kObjectClass, kObjectMethods);
}

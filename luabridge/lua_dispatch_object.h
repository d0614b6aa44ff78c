// Automation objects made by Lua code for COM callers: Lua registers named functions that a
// COM caller resolves and invokes, and fires named events to the IDispatch sinks that COM
// callers attach. Lua global object "Velmora.LuaDispatchFactory" and class
// "Velmora.LuaDispatch.Class". User-interface thread only.
#pragma once

#include <lua.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "luabridge/lua_event_handler_list.h"
#include "luabridge/lua_variant.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "zulrt.h"

class CLuaDispatchObject final : public IDispatch {
  public:
    // Reserved dispatch ids of the sink and unregistration names.
    static constexpr DISPID kAttachEvent = 1;
    static constexpr DISPID kDetachEvent = 2;
    static constexpr DISPID kUnregisterFunction = 3;
    // Dispatch ids of registered functions start here.
    static constexpr DISPID kFirstFunctionId = 10;

    // A new object with no reference yet (the caller takes the first); null without memory.
    static CLuaDispatchObject* Create();

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IDispatch
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                               DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;

    // Adds the Lua function at the stack index as a handler of the name and gives the name a
    // dispatch id when it has none. Returns the handler's cookie (0 when it is no function).
    int RegisterFunction(lua_State* L, const std::wstring& name, int index);
    // Removes one handler of the name, or all of them for cookie 0. The name keeps its id.
    void UnregisterFunction(const std::wstring& name, int cookie);
    // Calls the name's handlers in order with the arguments (first argument first); each one's
    // result replaces the previous one in `result` (when given). False when an argument or a
    // result does not convert or a handler fails; a failed handler sets no result.
    bool CallHandlers(const std::wstring& name, const std::vector<CLuaVariant>& arguments,
                      VARIANT* result);
    // Invokes every sink attached under the name (exact case) with the arguments in the order
    // given (rgvarg[0] = first); `result` gets the last sink's non-empty result.
    void FireEvent(const std::wstring& name, std::vector<CLuaVariant>& arguments, VARIANT* result);
    // Removes every sink attached under the name (exact case).
    void DetachEvents(const std::wstring& name);

    // Lua registration: the factory object and the class of the objects it makes.
    static void RegisterFactory(ZULRT_ENV env);
    static void RegisterClass(ZULRT_ENV env);

  private:
    struct Sink {
        std::wstring name;
        LONG cookie;
        platform::com_ptr<IDispatch> sink;
    };

    CLuaDispatchObject() = default;
    ~CLuaDispatchObject();

    HRESULT AttachSink(DISPPARAMS& params, VARIANT* result);
    HRESULT DetachSinks(DISPPARAMS& params);
    HRESULT InvokeFunction(DISPID id, DISPPARAMS& params, VARIANT* result);

    ULONG references_ = 0;
    std::map<std::wstring, DISPID> functionIds_;
    std::map<std::wstring, std::unique_ptr<CLuaEventHandlerList>> handlers_;
    std::vector<Sink> sinks_;
};

// The IDispatch part of a COM-style object whose interface derives from IDispatch but is driven
// through its own methods only (com_object.h gives the IUnknown part):
//
//   class Thing final : public platform::dispatch_object<IThing> { ... };
#pragma once

#include <type_traits>

#include "platform/com_object.h"

namespace platform {

// Answers IDispatch as `First`; has no type information and no names to invoke. Further
// interfaces are answered as com_object answers them.
template <class First, class... Rest>
class dispatch_object : public com_object<First, Rest...> {
    static_assert(std::is_base_of_v<IDispatch, First>,
                  "dispatch_object lists an interface derived from IDispatch first");

  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        return com_object<First, Rest...>::QueryInterface(
            riid == IID_IDispatch ? VELMORA_UUIDOF(First) : riid, object);
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) {
            *count = 0;
        }
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

  protected:
    dispatch_object() = default;
    ~dispatch_object() override = default;
};

}  // namespace platform

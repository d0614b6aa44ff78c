/*
 * Converts VARIANTs to Lua values and back for dispatch calls. LuaPushVariant sends every listed
 * numeric type through VariantChangeType to a double, text as UTF-8 and VT_BOOL as a boolean.
 * LuaToVariant writes into an existing VARIANT and clears it only when the new value needs another
 * type or owns memory.
 */
#include "luabridge/lua_variant.h"

#include <string>

#include "platform/utf.h"

bool LuaPushVariant(lua_State* L, const VARIANT& value) {
    switch (value.vt) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_INT:
        case VT_UINT: {
            CLuaVariant number;
            // The converted copy lives in a CLuaVariant, so it is cleared on return; when
            // conversion fails nothing is pushed.
            if (FAILED(VariantChangeType(number.get(), &value, 0, VT_R8))) {
                return false;
            }
            lua_pushnumber(L, number.get()->dblVal);
            return true;
        }
        case VT_BSTR: {
            // The length comes from SysStringLen, so embedded nulls are kept; a null BSTR is
            // pushed as an empty string.
            const std::string text = value.bstrVal != nullptr
                                         ? platform::WideToUtf8(std::wstring_view(
                                               value.bstrVal, SysStringLen(value.bstrVal)))
                                         : std::string();
            lua_pushlstring(L, text.data(), text.size());
            return true;
        }
        case VT_BOOL:
            lua_pushboolean(L, value.boolVal != 0 ? 1 : 0);
            return true;
        default:
            return false;
    }
}

bool LuaToVariant(lua_State* L, int index, VARIANT* target) {
    switch (lua_type(L, index)) {
        case LUA_TBOOLEAN:
            // A target that is already VT_BOOL or VT_R8 owns no memory, so it is overwritten
            // without clearing.
            if (target->vt != VT_BOOL) {
                VariantClear(target);
                target->vt = VT_BOOL;
            }
            target->boolVal = lua_toboolean(L, index) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return true;
        case LUA_TNUMBER:
            if (target->vt != VT_R8) {
                VariantClear(target);
                target->vt = VT_R8;
            }
            target->dblVal = lua_tonumber(L, index);
            return true;
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            const std::wstring wide = platform::Utf8ToWide(std::string_view(text, length));
            // The BSTR is allocated before the target is cleared, so a failed allocation leaves
            // the target with its old value.
            BSTR bstr = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
            if (bstr == nullptr) {
                return false;
            }
            // An earlier value (another handler's text, say) is released, not overwritten.
            VariantClear(target);
            target->vt = VT_BSTR;
            target->bstrVal = bstr;
            return true;
        }
        default:
            return false;
    }
}

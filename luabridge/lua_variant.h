// Conversions between Lua values and VARIANTs for the dispatch objects' calls in both
// directions. User-interface thread only.
#pragma once

#include <lua.hpp>

#include "platform/com.h"

// Pushes the Lua form of a VARIANT: numbers of every numeric type (through VT_R8), VT_BSTR as
// UTF-8 text, VT_BOOL as a boolean. Any other type pushes nothing and answers false.
bool LuaPushVariant(lua_State* L, const VARIANT& value);

// Writes the VARIANT form of the Lua value at the index: a boolean as VT_BOOL, a number as
// VT_R8, a string as VT_BSTR. Any other type leaves the target as it was and answers false.
bool LuaToVariant(lua_State* L, int index, VARIANT* target);

// A VARIANT cleared when it goes.
class CLuaVariant {
  public:
    CLuaVariant() { VariantInit(&value_); }
    ~CLuaVariant() { VariantClear(&value_); }
    CLuaVariant(const CLuaVariant&) = delete;
    CLuaVariant& operator=(const CLuaVariant&) = delete;
    CLuaVariant(CLuaVariant&& other) noexcept : value_(other.value_) { VariantInit(&other.value_); }
    CLuaVariant& operator=(CLuaVariant&& other) noexcept {
        if (this != &other) {
            VariantClear(&value_);
            value_ = other.value_;
            VariantInit(&other.value_);
        }
        return *this;
    }

    VARIANT* get() { return &value_; }
    const VARIANT* get() const { return &value_; }
    VARTYPE type() const { return value_.vt; }

  private:
    VARIANT value_;
};

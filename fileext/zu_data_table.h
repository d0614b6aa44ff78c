// The opener's link to the data component (zu_data.dll): its counted loader and its data
// tables, which become Lua tables. Main thread only.
#pragma once

#include <lua.hpp>

#include <string>

#include "platform/com_ptr.h"
#include "platform/win32.h"
#include "zudata.h"

// Loads the module once for the process; a later call only counts one more user. True when
// the module is loaded.
bool LoadZuDataDll(const wchar_t* path);
// The loaded module, or null.
HMODULE ZuDataModule();
// An object of the class from the loaded module's class factory. False when `object` is null,
// the module is not loaded, or no object came back.
bool CreateObjectFromZuData(REFCLSID classId, REFIID interfaceId, void** object);

// One data table: named items (fields), items by index (array entries) and one value.
class ZuDataTable {
  public:
    // A new, empty table of the data component; false when it cannot be made.
    bool Create();
    bool IsValid() const { return static_cast<bool>(table_); }

    // The item of that name or index, made when missing (an invalid table when it cannot be).
    ZuDataTable Item(const std::string& name) const;
    ZuDataTable Item(long index) const;
    // The value: VT_I4 for signed numbers, VT_UI4 for unsigned ones.
    bool PutValue(const VARIANT& value) const;
    bool PutInt(long value) const;
    bool PutUInt(unsigned long value) const;
    // A text of UTF-8 bytes.
    bool PutString(const std::string& text) const;

    // Pushes the table into the Lua state. 0 when one value was pushed; otherwise the reason
    // (21 when the object cannot push itself) and nothing was pushed.
    DWORD Push(lua_State* L) const;

  private:
    static ZuDataTable FromVariant(VARIANT& item);

    platform::com_ptr<IZUDataTable> table_;
};

// Pushes the table, or nil when the push fails; always one value on the stack.
void PushTableOrNil(lua_State* L, const ZuDataTable& table);

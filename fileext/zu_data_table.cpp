/*
 * Loads the data component's module once per process with a use count, makes COM objects from it
 * through its exported class factory, and wraps one data-table interface pointer. LoadZuDataDll
 * must have succeeded before CreateObjectFromZuData or ZuDataTable::Create can return anything,
 * since both read the module from the shared process-wide state. Item lookups get the child as a
 * VARIANT, and FromVariant turns it into a table. A table without an interface fails quietly: Item
 * gives another invalid table, the Put methods return false and Push returns kCannotPush.
 */
#include "zu_data_table.h"

#include "utility/text.h"

namespace {

// The module handle shared by every caller, and how many LoadZuDataDll calls have succeeded: 1
// after the first load, one more for each later call.
struct ZuDataModuleState {
    HMODULE module = nullptr;
    long users = 0;
};

// A function-local static, made on first use.
ZuDataModuleState& ModuleState() {
    static ZuDataModuleState state;  // kept for the process
    return state;
}

// The reason Push returns when the table is empty or cannot push itself.
constexpr DWORD kCannotPush = 21;

}  // namespace

// Once a module is loaded, a later call with any other path still only counts a user and keeps the
// first module.
bool LoadZuDataDll(const wchar_t* path) {
    ZuDataModuleState& state = ModuleState();
    if (state.module != nullptr) {
        ++state.users;
        return true;
    }
    state.module = LoadLibraryW(path);
    // On failure the state stays unloaded, so a later call tries the load again.
    if (state.module == nullptr) {
        return false;
    }
    state.users = 1;
    return true;
}

HMODULE ZuDataModule() {
    return ModuleState().module;
}

// On the null or not-loaded checks `object` is left untouched; only past them is it cleared, so
// every later failure leaves it null.
bool CreateObjectFromZuData(REFCLSID classId, REFIID interfaceId, void** object) {
    if (object == nullptr || ZuDataModule() == nullptr) {
        return false;
    }
    *object = nullptr;
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    // Calls the module's DllGetClassObject export directly rather than going through
    // CoCreateInstance.
    auto getClassObject =
        reinterpret_cast<GetClassObject>(GetProcAddress(ZuDataModule(), "DllGetClassObject"));
    if (getClassObject == nullptr) {
        return false;
    }
    platform::com_ptr<IClassFactory> factory;
    if (FAILED(getClassObject(classId, IID_IClassFactory, factory.put_void())) || !factory) {
        return false;
    }
    // Success needs both a success code and a non-null pointer.
    return SUCCEEDED(factory->CreateInstance(nullptr, interfaceId, object)) && *object != nullptr;
}

bool ZuDataTable::Create() {
    return CreateObjectFromZuData(CLSID_ZUDataTree, IID_IZUDataTable, table_.put_void());
}

// Clears the caller's VARIANT in every branch. A dispatch value that lacks the table interface
// leaves the result invalid.
ZuDataTable ZuDataTable::FromVariant(VARIANT& item) {
    ZuDataTable result;
    if (item.vt == VT_DISPATCH && item.pdispVal != nullptr) {
        item.pdispVal->QueryInterface(IID_IZUDataTable, result.table_.put_void());
    } else if (result.Create()) {
        // Any other value is put into a new table.
        result.table_->PutValue(item);
    }
    // The VARIANT's own reference is released here; the table keeps the one QueryInterface added.
    VariantClear(&item);
    return result;
}

ZuDataTable ZuDataTable::Item(const std::string& name) const {
    if (!table_) {
        return ZuDataTable();
    }
    std::wstring wide;
    zu::text::utf8_to_utf16(name.data(), name.size(), wide);
    // Built with an explicit length from the UTF-16 text and freed right after GetChild.
    BSTR key = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (key == nullptr) {
        return ZuDataTable();
    }
    VARIANT item;
    VariantInit(&item);
    const HRESULT hr = table_->GetChild(key, &item);
    SysFreeString(key);
    // Cleared in case the call filled the VARIANT before failing.
    if (FAILED(hr)) {
        VariantClear(&item);
        return ZuDataTable();
    }
    return FromVariant(item);
}

ZuDataTable ZuDataTable::Item(long index) const {
    if (!table_) {
        return ZuDataTable();
    }
    VARIANT item;
    VariantInit(&item);
    if (FAILED(table_->GetItem(index, &item))) {
        VariantClear(&item);
        return ZuDataTable();
    }
    return FromVariant(item);
}

bool ZuDataTable::PutValue(const VARIANT& value) const {
    return table_ && SUCCEEDED(table_->PutValue(value));
}

bool ZuDataTable::PutInt(long value) const {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = static_cast<LONG>(value);
    return PutValue(v);
}

bool ZuDataTable::PutUInt(unsigned long value) const {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = static_cast<ULONG>(value);
    return PutValue(v);
}

bool ZuDataTable::PutString(const std::string& text) const {
    return table_ && SUCCEEDED(table_->PutStringBytes(text.data(), static_cast<LONG>(text.size())));
}

// Returns the thread's last-error value as it stands after PushToLua.
DWORD ZuDataTable::Push(lua_State* L) const {
    platform::com_ptr<IZUDataLuaPush> pusher;
    if (!table_ || FAILED(table_.query(IID_IZUDataLuaPush, pusher)) || !pusher) {
        return kCannotPush;
    }
    pusher->PushToLua(L);
    return GetLastError();
}

void PushTableOrNil(lua_State* L, const ZuDataTable& table) {
    // Any nonzero reason means nothing was pushed, so nil keeps exactly one value on the stack.
    if (table.Push(L) != 0) {
        lua_pushnil(L);
    }
}

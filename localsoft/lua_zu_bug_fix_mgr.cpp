/*
 * Binds the system-patch scanner to Lua as a global object. Each entry of the method table is a C
 * function that gets the scanner from argument 1 through a class-checked lookup, reads and
 * converts the Lua arguments, calls the scanner and pushes what it answers. The accessor gives the
 * scanner set through UseScanner, or the process-wide one when none is set; g_scanner is the only
 * state the two share. Register must run on an environment before Lua can ask for the object by
 * name.
 */
#include "lua_zu_bug_fix_mgr.h"

#include <lua.hpp>

#include <string>

#include "bug_fix_scanner.h"
#include "luabridge/lua_registration.h"
#include "softmgr/lua_data_classes.h"
#include "utility/text.h"

namespace {

// Null makes the accessor fall back to the process-wide scanner.
CBugFixScanner* g_scanner = nullptr;

// Checks argument 1 against the class name; every caller below returns no values when this yields
// null.
CBugFixScanner* Self(lua_State* L) {
    return LuaCheckSelf<CBugFixScanner>(L, CLuaZuBugFixMgr::kClassName);
}

// Raises a Lua error when the argument is not a string. The explicit length carries embedded zero
// bytes through the UTF-8 to UTF-16 conversion.
std::wstring TextArg(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, index, &length);
    std::wstring wide;
    zu::text::utf8_to_utf16(text, length, wide);
    return wide;
}

int ScanBugFix(lua_State* L) {
    if (CBugFixScanner* scanner = Self(L)) {
        scanner->StartScan();
    }
    return 0;
}

int InstallBugFix(lua_State* L) {
    CBugFixScanner* scanner = Self(L);
    if (scanner == nullptr) {
        return 0;
    }
    // Both texts are read before anything is handed over.
    const std::wstring name = TextArg(L, 2);
    // A non-string title raises a Lua error here, so the scanner is never called with only one
    // valid text.
    const std::wstring title = TextArg(L, 3);
    scanner->InstallBugFix(name, title);
    return 0;
}

int EndInstallBugFix(lua_State* L) {
    if (CBugFixScanner* scanner = Self(L)) {
        scanner->EndInstall();
    }
    return 0;
}

int GetBugFixScanState(lua_State* L) {
    CBugFixScanner* scanner = Self(L);
    if (scanner == nullptr) {
        return 0;
    }
    lua_pushinteger(L, scanner->GetScanState());
    return 1;
}

int GetUpdateCollection(lua_State* L) {
    CBugFixScanner* scanner = Self(L);
    if (scanner == nullptr) {
        return 0;
    }
    // Every record is built before anything is pushed, so a record that cannot be made returns no
    // values instead of a partial table.
    const BugFixList list = scanner->CopyUpdateCollection();
    std::vector<platform::com_ptr<IBugFixRecord>> records;
    for (const BugFixEntry& entry : list) {
        records.push_back(MakeBugFixRecord(entry));
        if (!records.back()) {
            return 0;
        }
    }
    // The count always comes first; an empty list returns only 0, with no table.
    lua_pushinteger(L, static_cast<lua_Integer>(records.size()));
    if (records.empty()) {
        return 1;
    }
    lua_createtable(L, static_cast<int>(records.size()), 0);
    int index = 1;
    for (platform::com_ptr<IBugFixRecord>& record : records) {
        // detach hands the record's reference to the Lua value that now holds it.
        CLuaBugFixData::Push(L, record.detach());
        lua_rawseti(L, -2, index++);
    }
    return 2;
}

int AttachBugFixCallBack(lua_State* L) {
    CBugFixScanner* scanner = Self(L);
    if (scanner == nullptr) {
        return 0;
    }
    // Pairs are read from arguments 2–3 and then 4–5, and each answers a cookie or 0. The second
    // pair is tried only when the first attached, and one cookie is pushed per attached pair. For
    // example, an unknown first event returns no values and leaves a valid second pair unattached.
    const std::uint32_t first = scanner->AttachCallBack(L, 2, 3);
    if (first == 0) {
        return 0;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(first));
    const std::uint32_t second = scanner->AttachCallBack(L, 4, 5);
    if (second == 0) {
        return 1;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(second));
    return 2;
}

// ReScanBugFix runs the same function as ScanBugFix; the all-null entry ends the table.
const LuaMethodEntry kMethods[] = {
    {"ScanBugFix", &ScanBugFix, nullptr},
    {"ReScanBugFix", &ScanBugFix, nullptr},
    {"InstallBugFix", &InstallBugFix, nullptr},
    {"EndInstallBugFix", &EndInstallBugFix, nullptr},
    {"GetBugFixScanState", &GetBugFixScanState, nullptr},
    {"GetUpdateCollection", &GetUpdateCollection, nullptr},
    {"AttachBugFixCallBack", &AttachBugFixCallBack, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

void* CLuaZuBugFixMgr::GetObject(void* /*userData*/) {
    return g_scanner != nullptr ? g_scanner : CBugFixScanner::GetInstance();
}

void CLuaZuBugFixMgr::UseScanner(CBugFixScanner* scanner) {
    g_scanner = scanner;
}

void CLuaZuBugFixMgr::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(env, LuaGlobalObjectRecord{&GetObject, nullptr, kObjectName, kClassName,
                                                       kMethods, nullptr});
}

#include "softmgr/lua_zu_software_mgr.h"

#include <lua.hpp>

#include <string>
#include <vector>

#include "lua/lua_registration.h"
#include "softmgr/result_sinks.h"
#include "softmgr/software_mgr.h"
#include "utility/text.h"

namespace {

// A BSTR freed at the end of the call, a Lua error included.
class OwnedBstr {
  public:
    explicit OwnedBstr(const std::wstring& text) : text_(SysAllocString(text.c_str())) {}
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    ~OwnedBstr() { SysFreeString(text_); }
    BSTR Get() const { return text_; }

  private:
    BSTR text_;
};

// The manager for one method call, held for the call; null (no values) for a wrong self or
// without a manager.
platform::com_ptr<ISoftwareMgr> Enter(lua_State* L) {
    if (LuaTestSelf(L, kZuSoftwareMgrClassName) == nullptr) {
        return {};
    }
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    if (manager == nullptr) {
        return {};
    }
    manager->AddRef();
    return platform::com_ptr<ISoftwareMgr>::adopt(manager);
}

// A Lua string argument as a BSTR; raises the Lua argument error for a non-string and the
// out-of-memory error when the copy cannot be made.
std::wstring TextArg(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, index, &length);
    std::wstring wide;
    zu::text::utf8_to_utf16(text, length, wide);
    return wide;
}
BSTR CheckBstr(lua_State* L, const OwnedBstr& text) {
    if (text.Get() == nullptr) {
        luaL_error(L, "not enough memory");
    }
    return text.Get();
}

LONG CheckInt(lua_State* L, int index) {
    return static_cast<LONG>(luaL_checkinteger(L, index));
}
LONG ToInt(lua_State* L, int index) {
    return static_cast<LONG>(lua_tointeger(L, index));
}

// The query shape: `call(manager, sink, cookie)` with the method's sink class, the Lua value
// at `function` attached to it and the cookie after it; none or nil there runs the query with
// no sink and cookie 0.
template <class Sink, class Call>
int Query(lua_State* L, int function, Call call) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (!manager) {
        return 0;
    }
    if (lua_isnoneornil(L, function)) {
        call(manager.get(), nullptr, 0);
        return 0;
    }
    Sink* created = nullptr;
    const HRESULT hr = Sink::CreateInstance(&created);
    if (FAILED(hr)) {
        lua_pushinteger(L, hr);
        return 1;
    }
    platform::com_ptr<Sink> sink = platform::com_ptr<Sink>::adopt(created);
    if (!sink->AttachFromLua(L, function)) {
        return 0;
    }
    const auto cookie = static_cast<DWORD>(luaL_checkinteger(L, function + 1));
    call(manager.get(), static_cast<IUnknown*>(sink.get()), cookie);
    return 0;
}

int InsertSoftware(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (manager) {
        OwnedBstr text(TextArg(L, 3));
        manager->InsertSoftware(ToInt(L, 2), CheckBstr(L, text), ToInt(L, 4), ToInt(L, 5));
    }
    return 0;
}

int LoadAllSoftwareCategory(lua_State* L) {
    return Query<CLuaLoadAllSoftwareCategoryCallback>(
        L, 2, [](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->LoadAllSoftwareCategory(sink, cookie);
        });
}

int LoadMustInstallCategory(lua_State* L) {
    return Query<CLuaLoadMustInstallCategoryCallback>(
        L, 2, [](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->LoadMustInstallCategory(sink, cookie);
        });
}

int LoadMustInstallSoftwareByCategoryID(lua_State* L) {
    return Query<CLuaLoadMustInstallSoftwareByCategoryIDCallback>(
        L, 4, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->LoadMustInstallSoftwareByCategoryID(CheckInt(L, 2), CheckInt(L, 3), sink, cookie);
        });
}

int LoadCategorySoftwareNum(lua_State* L) {
    return Query<CLuaLoadCategorySoftwareNumCallback>(
        L, 2, [](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->LoadCategorySoftwareNum(sink, cookie);
        });
}

int LoadSoftwareByCategoryId(lua_State* L) {
    return Query<CLuaLoadSoftwareByCategoryIdCallback>(
        L, 5, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->LoadSoftwareByCategoryId(CheckInt(L, 2), CheckInt(L, 3), CheckInt(L, 4), sink,
                                        cookie);
        });
}

int SearchSoftware(lua_State* L) {
    return Query<CLuaSearchSoftwareCallback>(
        L, 4, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            OwnedBstr keyword(TextArg(L, 2));
            m->SearchSoftware(CheckBstr(L, keyword), CheckInt(L, 3), sink, cookie);
        });
}

// Attaches the function after the event at 2 to one of the manager's event tables; the
// cookie, or no values when nothing was attached.
int AttachEvent(lua_State* L, CLuaEventTable& (CSoftwareMgr::*table)()) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (!manager) {
        return 0;
    }
    const std::uint32_t cookie = (CSoftwareMgr::GetInstancePtr()->*table)().AttachFromLua(L, 2);
    if (cookie == 0) {
        return 0;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(cookie));
    return 1;
}

int AttachSoftwareUpdateCallBack(lua_State* L) {
    return AttachEvent(L, &CSoftwareMgr::UpdateEvents);
}

int AttachDBUpdateCallBack(lua_State* L) {
    return AttachEvent(L, &CSoftwareMgr::DbUpdateEvents);
}

// The methods without arguments that only start a load.
template <HRESULT (STDMETHODCALLTYPE ISoftwareMgr::*Load)()>
int StartLoad(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (manager) {
        (manager.get()->*Load)();
    }
    return 0;
}

// The event and function pairs at 2, 3 and 4, 5: both cookies, the first alone when the
// second pair attaches nothing, no values when the first does not.
int AttachSoftwareInstalledCallBack(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (!manager) {
        return 0;
    }
    CLuaEventTable& events = CSoftwareMgr::GetInstancePtr()->InstalledEvents();
    const std::uint32_t first = events.AttachFromLua(L, 2);
    if (first == 0) {
        return 0;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(first));
    const std::uint32_t second = events.AttachFromLua(L, 4);
    if (second == 0) {
        return 1;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(second));
    return 2;
}

int CheckSoftwareInstalledBySoftverID(lua_State* L) {
    return Query<CLuaCheckSoftwareInstalledCallback>(
        L, 3, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->CheckSoftwareInstalledBySoftverID(ToInt(L, 2), sink, cookie);
        });
}

int CheckSoftwareInstalledBySoftwareID(lua_State* L) {
    return Query<CLuaCheckSoftwareInstalledCallback>(
        L, 3, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->CheckSoftwareInstalledBySoftwareID(ToInt(L, 2), sink, cookie);
        });
}

int LoadDBVersion(lua_State* L) {
    return Query<CLuaLoadDBVersionCallback>(
        L, 2,
        [](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) { m->LoadDBVersion(sink, cookie); });
}

int UpdateDB(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (manager) {
        OwnedBstr path(TextArg(L, 2));
        const LONG value = CheckInt(L, 3);
        manager->UpdateDB(CheckBstr(L, path), value);
    }
    return 0;
}

// The path-storing methods: one string argument.
template <HRESULT (STDMETHODCALLTYPE ISoftwareMgr::*Store)(BSTR)>
int StorePath(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (manager) {
        OwnedBstr path(TextArg(L, 2));
        (manager.get()->*Store)(CheckBstr(L, path));
    }
    return 0;
}

int UpdateDBVersion(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (manager) {
        manager->UpdateDBVersion(CheckInt(L, 2), CheckInt(L, 3));
    }
    return 0;
}

int GetAllCategory(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (!manager) {
        return 0;
    }
    const std::vector<CSoftwareMgr::CategoryEntry> cache =
        CSoftwareMgr::GetInstancePtr()->CategoryCache();
    std::vector<platform::com_ptr<ISoftallCategoryRecord>> records;
    if (!MakeCategoryRecords(cache, records)) {
        return 0;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(records.size()));
    if (records.empty()) {
        return 1;
    }
    LuaPushValue(L, LuaRecordArray<CLuaSoftallCategoryData>{records});
    return 2;
}

int QuerySoftwareInfoBySoftVerId(lua_State* L) {
    return Query<CLuaQuerySoftwareInfoCallback>(
        L, 3, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->QuerySoftwareInfoBySoftVerId(ToInt(L, 2), sink, cookie);
        });
}

int QuerySoftwareUpdate(lua_State* L) {
    return Query<CLuaQuerySoftwareUpdateCallback>(
        L, 3, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->QuerySoftwareUpdate(ToInt(L, 2), sink, cookie);
        });
}

int QuerySoftwareInfoBySoftwareId(lua_State* L) {
    return Query<CLuaQuerySoftwareInfoCallback>(
        L, 4, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->QuerySoftwareInfoBySoftwareId(ToInt(L, 2), ToInt(L, 3), sink, cookie);
        });
}

int QuerySoftverIdByPreSoftverID(lua_State* L) {
    return Query<CLuaQuerySoftverIdByPreSoftverIDCallback>(
        L, 3, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->QuerySoftverIdByPreSoftverID(ToInt(L, 2), sink, cookie);
        });
}

int QuerySoftwareMark(lua_State* L) {
    return Query<CLuaQuerySoftwareMarkCallback>(
        L, 4, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->QuerySoftwareMark(ToInt(L, 2), ToInt(L, 3), sink, cookie);
        });
}

int QuerySoftwareTopVersion(lua_State* L) {
    return Query<CLuaQuerySoftwareTopVersionCallback>(
        L, 3, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            m->QuerySoftwareTopVersion(ToInt(L, 2), sink, cookie);
        });
}

int QuerySearchSuggest(lua_State* L) {
    return Query<CLuaQuerySearchSuggestCallback>(
        L, 3, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            OwnedBstr text(TextArg(L, 2));
            m->QuerySearchSuggest(CheckBstr(L, text), sink, cookie);
        });
}

int QuerySoftwareIDsBySoftwareName(lua_State* L) {
    return Query<CLuaQuerySoftwareIDsBySoftwareNameCallback>(
        L, 3, [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
            OwnedBstr text(TextArg(L, 2));
            m->QuerySoftwareIDsBySoftwareName(CheckBstr(L, text), sink, cookie);
        });
}

const LuaMethodEntry kMethods[] = {
    {"InsertSoftware", &InsertSoftware, nullptr},
    {"LoadAllSoftwareCategory", &LoadAllSoftwareCategory, nullptr},
    {"LoadMustInstallCategory", &LoadMustInstallCategory, nullptr},
    {"LoadMustInstallSoftwareByCategoryID", &LoadMustInstallSoftwareByCategoryID, nullptr},
    {"LoadCategorySoftwareNum", &LoadCategorySoftwareNum, nullptr},
    {"LoadSoftwareByCategoryId", &LoadSoftwareByCategoryId, nullptr},
    {"SearchSoftware", &SearchSoftware, nullptr},
    {"LoadSoftwareExp", &StartLoad<&ISoftwareMgr::LoadSoftwareExp>, nullptr},
    {"LoadSoftverIdToSoftwareId", &StartLoad<&ISoftwareMgr::LoadSoftverIdToSoftwareId>, nullptr},
    {"LoadSoftwareVerExp", &StartLoad<&ISoftwareMgr::LoadSoftwareVerExp>, nullptr},
    {"AttachSoftwareInstalledCallBack", &AttachSoftwareInstalledCallBack, nullptr},
    {"AttachSoftwareUpdateCallBack", &AttachSoftwareUpdateCallBack, nullptr},
    {"AttachDBUpdateCallBack", &AttachDBUpdateCallBack, nullptr},
    {"LoadDBVersion", &LoadDBVersion, nullptr},
    {"UpdateDB", &UpdateDB, nullptr},
    {"UpdateSoftewareFrequent", &StorePath<&ISoftwareMgr::UpdateSoftewareFrequent>, nullptr},
    {"UpdateSoftwareExpression", &StorePath<&ISoftwareMgr::UpdateSoftwareExpression>, nullptr},
    {"UpdateSoftwareVersion", &StorePath<&ISoftwareMgr::UpdateSoftwareVersion>, nullptr},
    {"UpdateSoftwareVerExpression", &StorePath<&ISoftwareMgr::UpdateSoftwareVerExpression>,
     nullptr},
    {"UpdateSoftwareCagtegory", &StorePath<&ISoftwareMgr::UpdateSoftwareCagtegory>, nullptr},
    {"UpdateMustInstallCategory", &StorePath<&ISoftwareMgr::UpdateMustInstallCategory>, nullptr},
    {"UpdateMustInstallCategorySoftware",
     &StorePath<&ISoftwareMgr::UpdateMustInstallCategorySoftware>, nullptr},
    {"UpdateDBVersion", &UpdateDBVersion, nullptr},
    {"GetAllCategory", &GetAllCategory, nullptr},
    {"QuerySoftwareInfoBySoftVerId", &QuerySoftwareInfoBySoftVerId, nullptr},
    {"QuerySoftwareUpdate", &QuerySoftwareUpdate, nullptr},
    {"QuerySoftwareInfoBySoftwareId", &QuerySoftwareInfoBySoftwareId, nullptr},
    {"CheckSoftwareInstalledBySoftverID", &CheckSoftwareInstalledBySoftverID, nullptr},
    {"QuerySoftverIdByPreSoftverID", &QuerySoftverIdByPreSoftverID, nullptr},
    {"QuerySoftwareMark", &QuerySoftwareMark, nullptr},
    {"QuerySoftwareTopVersion", &QuerySoftwareTopVersion, nullptr},
    {"QuerySearchSuggest", &QuerySearchSuggest, nullptr},
    {"QuerySoftwareIDsBySoftwareName", &QuerySoftwareIDsBySoftwareName, nullptr},
    {"CheckSoftwareInstalledBySoftwareID", &CheckSoftwareInstalledBySoftwareID, nullptr},
    {nullptr, nullptr, nullptr},
};

void* Accessor(void* userData) {
    return CSoftwareMgr::GetInstance(userData);
}

}  // namespace

void CLuaZuSoftwareMgr::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(env, LuaGlobalObjectRecord{&Accessor, nullptr, kObjectName,
                                                       kZuSoftwareMgrClassName, kMethods, nullptr});
}

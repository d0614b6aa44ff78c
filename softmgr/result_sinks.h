// The result sinks of the software manager's Lua queries: one COM-style class per query
// (answering IUnknown and its own interface id with its `storage::ICatalogueResultSink`), each
// holding the caller's Lua function in a `CLuaEventSink` part. The catalogue command hands the
// sink its rows and completion; the sink turns them into Lua values (record objects as data
// objects) and calls the function once: the Lua object of the manager the sink was made for
// first (nil without one), then as a rule the cookie, then the values. A query that fails
// answers once too, with its leading values (the manager, then as a rule the cookie) and then
// the negative failure code alone: a failed statement with the reason the database gave
// (storage::StorageFailure), a record that cannot be made with E_OUTOFMEMORY, and a query
// whose command ended without any answer (dropped at shut-down, say) with E_ABORT, from the
// sink's last release. User-interface thread only.
#pragma once

#include <lua.hpp>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "luabridge/lua_event_sink.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "softmgr/catalogue_command_objects.h"
#include "softmgr/lua_data_classes.h"
#include "softmgr/software_mgr.h"
#include "storage/catalogue_result_sink.h"

// Class name of the software manager's Lua object.
inline constexpr const char kZuSoftwareMgrClassName[] = "Velmora.ZuSoftwareMgr.class";

// The software manager's Lua object (nil for a null manager), as the first value of every
// answer.
struct LuaSoftwareMgrObject {
    CSoftwareMgr* manager;
};
void LuaPushValue(lua_State* L, const LuaSoftwareMgrObject&);

// Records pushed as a table of data objects of `DataClass` at 1..n, nil when empty; the
// records stay the caller's (each Lua object takes its own reference).
template <class DataClass>
struct LuaRecordArray {
    const std::vector<platform::com_ptr<typename DataClass::RecordInterface>>& records;
};
template <class DataClass>
void LuaPushValue(lua_State* L, const LuaRecordArray<DataClass>& array) {
    if (array.records.empty()) {
        lua_pushnil(L);
        return;
    }
    lua_createtable(L, 0, 0);
    for (std::size_t i = 0; i < array.records.size(); ++i) {
        auto* record = array.records[i].get();
        if (record == nullptr) {
            continue;
        }
        record->AddRef();
        DataClass::Push(L, record);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

// One record as a data object of `DataClass` (nil for null); the record stays the caller's.
template <class DataClass>
struct LuaRecordObject {
    typename DataClass::RecordInterface* record;
};
template <class DataClass>
void LuaPushValue(lua_State* L, const LuaRecordObject<DataClass>& object) {
    if (object.record == nullptr) {
        lua_pushnil(L);
        return;
    }
    object.record->AddRef();
    DataClass::Push(L, object.record);
}

struct LuaNil {};
inline void LuaPushValue(lua_State* L, const LuaNil&) {
    lua_pushnil(L);
}

// Softall-category record objects of the manager's category cache; false when one cannot be
// made.
bool MakeCategoryRecords(const std::vector<CSoftwareMgr::CategoryEntry>& cache,
                         std::vector<platform::com_ptr<ISoftallCategoryRecord>>& records);

// Integers pushed as a table at 1..n.
struct LuaIntArray {
    const std::vector<int>& values;
};
void LuaPushValue(lua_State* L, const LuaIntArray& array);

// What every sink class shares: reference count, interface query, the manager it answers
// for (a reference held for the sink's life), the Lua function and the call of it. `Derived`
// gives kIid and kEventTable.
template <class Derived>
class CLuaResultSink : public storage::ICatalogueResultSink {
  public:
    // A new sink for `manager` (may be null) with one reference (the caller's): S_OK,
    // E_POINTER or E_OUTOFMEMORY.
    static HRESULT CreateInstance(CSoftwareMgr* manager, Derived** sink) {
        if (sink == nullptr) {
            return E_POINTER;
        }
        *sink = new (std::nothrow) Derived;
        if (*sink == nullptr) {
            return E_OUTOFMEMORY;
        }
        (*sink)->AddRef();
        (*sink)->manager_ = platform::com_ptr<CSoftwareMgr>(manager);
        return S_OK;
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == *Derived::kIid) {
            *object = static_cast<storage::ICatalogueResultSink*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        if (references_ == 1 && awaiting_) {
            // The last holder lets go and nobody answered: the caller hears it ended.
            ++references_;
            Fail(cookie_, E_ABORT);
            --references_;
        }
        const ULONG left = --references_;
        if (left == 0) {
            delete static_cast<Derived*>(this);
        }
        return left;
    }

    // The Lua value at `index`: a function, or a table with the function at [1] or under the
    // event name. False, nothing attached, for anything else.
    bool AttachFromLua(lua_State* L, int index) { return events_.AttachFromLua(L, index); }

    // The query goes out with this sink and `cookie`: from now on it answers exactly once.
    void Expect(storage::SinkContext cookie) {
        cookie_ = cookie;
        awaiting_ = true;
    }
    // The query was refused at once (its caller has the code): no answer is due.
    void Dismiss() { awaiting_ = false; }

    // A failed query: its leading values, then the failure code.
    void OnFailure(storage::SinkContext, storage::SinkContext cookie, HRESULT hr) override {
        Fail(cookie, hr);
    }

  protected:
    CLuaResultSink() : events_(Derived::kEventTable) {}
    virtual ~CLuaResultSink() = default;

    // Calls the Lua function with the manager's object and `values`: S_OK when it ran, else
    // E_FAIL (no function, or a Lua error).
    template <class... Values>
    HRESULT CallLua(const Values&... values) {
        awaiting_ = false;  // answered, whatever the call does
        return events_.Fire(0, LuaSoftwareMgrObject{manager_.get()}, values...) ? S_OK : E_FAIL;
    }
    // The failure answer: the leading values of the query's answer, then `hr`; a class
    // whose answer does not lead with the cookie gives FailLua.
    void Fail(storage::SinkContext cookie, HRESULT hr) {
        static_cast<Derived*>(this)->FailLua(cookie, FAILED(hr) ? hr : E_FAIL);
    }
    void FailLua(storage::SinkContext cookie, HRESULT hr) {
        CallLua(Cookie(cookie), static_cast<int>(hr));
    }
    // The manager the sink answers for; null when it was made without one.
    CSoftwareMgr* Manager() const { return manager_.get(); }
    // The cookie as Lua gave it (a negative cookie comes back negative).
    static int Cookie(storage::SinkContext cookie) {
        return static_cast<int>(static_cast<DWORD>(cookie));
    }

  private:
    std::atomic<ULONG> references_{0};
    platform::com_ptr<CSoftwareMgr> manager_;
    CLuaEventSink events_;
    storage::SinkContext cookie_ = 0;
    bool awaiting_ = false;  // a query went out with this sink and has not answered yet
};

#define VELMORA_RESULT_SINK_IDENTITY(Class, iid)   \
  public:                                          \
    static constexpr const GUID* kIid = &iid;      \
    static const LuaEventDescriptor kEventTable[]; \
                                                   \
  private:                                         \
    friend class CLuaResultSink<Class>;            \
    Class() = default;                             \
    ~Class() override = default;                   \
                                                   \
  public:

// Statement 1. Rows go to the manager's category cache; the answer lists the whole cache.
class CLuaLoadAllSoftwareCategoryCallback final
    : public CLuaResultSink<CLuaLoadAllSoftwareCategoryCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaLoadAllSoftwareCategoryCallback, IID_ISoftallCategorySink)
    void OnRecord(storage::SinkContext, storage::SinkContext,
                  const storage::SoftallCategoryRow& row) override;
    void OnComplete(storage::SinkContext, storage::SinkContext cookie, HRESULT) override;
};

// Statement 2.
class CLuaLoadMustInstallCategoryCallback final
    : public CLuaResultSink<CLuaLoadMustInstallCategoryCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaLoadMustInstallCategoryCallback, IID_IMustInstallCategorySink)
    void OnRecord(storage::SinkContext, storage::SinkContext,
                  const storage::MustInstallCategoryRow& row) override {
        rows_.push_back(row);
    }
    void OnComplete(storage::SinkContext, storage::SinkContext cookie, HRESULT) override;

  private:
    std::vector<storage::MustInstallCategoryRow> rows_;
};

// Statement 3.
class CLuaLoadMustInstallSoftwareByCategoryIDCallback final
    : public CLuaResultSink<CLuaLoadMustInstallSoftwareByCategoryIDCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaLoadMustInstallSoftwareByCategoryIDCallback,
                                 IID_IMustInstallSoftwareSink)
    void OnRecord(storage::SinkContext, storage::SinkContext,
                  const storage::MustInstallSoftwareRow& row) override {
        rows_.push_back(row);
    }
    void OnComplete(storage::SinkContext, storage::SinkContext cookie, HRESULT) override;

  private:
    std::vector<storage::MustInstallSoftwareRow> rows_;
};

// Statement 28: the answer lists the manager's category counts (0 and nil for none).
class CLuaLoadCategorySoftwareNumCallback final
    : public CLuaResultSink<CLuaLoadCategorySoftwareNumCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaLoadCategorySoftwareNumCallback, IID_ICategorySoftwareNumSink)
    void OnComplete(storage::SinkContext, storage::SinkContext cookie, HRESULT) override;
};

// The software lists: one row per software id, the one with the highest version (equal
// versions: the first).
class CSoftwareListCollector {
  public:
    void Add(const storage::SoftwareListRow& row);
    const std::vector<storage::SoftwareListRow>& Rows() const { return rows_; }
    // Record objects of the rows; false when one cannot be made.
    bool MakeRecords(std::vector<platform::com_ptr<ISoftwareRecord>>& records) const;

  private:
    std::vector<storage::SoftwareListRow> rows_;
};

// Statements 4 to 9.
class CLuaLoadSoftwareByCategoryIdCallback final
    : public CLuaResultSink<CLuaLoadSoftwareByCategoryIdCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaLoadSoftwareByCategoryIdCallback, IID_ICategorySoftwareSink)
    void OnRecord(storage::SinkContext, storage::SinkContext,
                  const storage::SoftwareListRow& row) override {
        rows_.Add(row);
    }
    void OnComplete(storage::SinkContext, storage::SinkContext cookie, HRESULT) override;

  private:
    CSoftwareListCollector rows_;
};

// Statement 10.
class CLuaSearchSoftwareCallback final : public CLuaResultSink<CLuaSearchSoftwareCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaSearchSoftwareCallback, IID_ISoftwareSearchSink)
    void OnRecord(storage::SinkContext, storage::SinkContext,
                  const storage::SoftwareListRow& row) override {
        rows_.Add(row);
    }
    void OnComplete(storage::SinkContext, storage::SinkContext cookie, HRESULT) override;

  private:
    CSoftwareListCollector rows_;
};

// Statement 14.
class CLuaLoadDBVersionCallback final : public CLuaResultSink<CLuaLoadDBVersionCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaLoadDBVersionCallback, IID_IDbVersionSink)
    void OnDbVersion(storage::SinkContext, storage::SinkContext cookie, int dbVersion,
                     int dataVersion) override {
        CallLua(Cookie(cookie), dbVersion, dataVersion);
    }
};

// Statements 30 and 31.
class CLuaQuerySoftwareInfoCallback final : public CLuaResultSink<CLuaQuerySoftwareInfoCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaQuerySoftwareInfoCallback, IID_ISoftwareDetailSink)
    void OnSoftwareDetail(storage::SinkContext, storage::SinkContext cookie, int status,
                          const storage::SoftwareDetailRow* detail) override;
};

// Statement 29: the update version id and the asked version id, then the result code.
class CLuaQuerySoftwareUpdateCallback final
    : public CLuaResultSink<CLuaQuerySoftwareUpdateCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaQuerySoftwareUpdateCallback, IID_ISoftwareUpdateSink)
    void OnUpdateVersion(storage::SinkContext, storage::SinkContext, int softverId,
                         int key) override {
        updateId_ = softverId;
        askedId_ = key;
    }
    void OnComplete(storage::SinkContext, storage::SinkContext cookie, HRESULT hr) override {
        CallLua(Cookie(cookie), static_cast<int>(hr), updateId_, askedId_);
    }

  private:
    int updateId_ = 0;
    int askedId_ = 0;
};

// Statements 38 and 13: the install state, 0 when installed, 1 when not.
class CLuaCheckSoftwareInstalledCallback final
    : public CLuaResultSink<CLuaCheckSoftwareInstalledCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaCheckSoftwareInstalledCallback, IID_IInstalledCheckSink)
    void OnInstalled(storage::SinkContext, storage::SinkContext cookie, int installed) override {
        CallLua(Cookie(cookie), installed != 0 ? 0 : 1);
    }
};

// Statement 39: the previous-version ids.
class CLuaQuerySoftverIdByPreSoftverIDCallback final
    : public CLuaResultSink<CLuaQuerySoftverIdByPreSoftverIDCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaQuerySoftverIdByPreSoftverIDCallback, IID_IPreviousVersionSink)
    void OnPreviousVersion(storage::SinkContext, storage::SinkContext, int preverId) override {
        ids_.push_back(preverId);
    }
    void OnComplete(storage::SinkContext, storage::SinkContext cookie, HRESULT) override;

  private:
    std::vector<int> ids_;
};

// Statement 40.
class CLuaQuerySoftwareMarkCallback final : public CLuaResultSink<CLuaQuerySoftwareMarkCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaQuerySoftwareMarkCallback, IID_ISoftwareMarkSink)
    void OnSoftwareMark(storage::SinkContext, storage::SinkContext cookie, int praise, int medium,
                        int criticize, double score) override {
        CallLua(Cookie(cookie), praise, medium, criticize, score);
    }
};

// Statement 42.
class CLuaQuerySoftwareTopVersionCallback final
    : public CLuaResultSink<CLuaQuerySoftwareTopVersionCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaQuerySoftwareTopVersionCallback, IID_ITopVersionSink)
    void OnTopVersion(storage::SinkContext, storage::SinkContext cookie, int softverId,
                      const std::wstring& version) override {
        CallLua(Cookie(cookie), softverId, version);
    }
};

// Statement 50: the answer carries the searched text in the cookie's place.
class CLuaQuerySearchSuggestCallback final : public CLuaResultSink<CLuaQuerySearchSuggestCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaQuerySearchSuggestCallback, IID_ISearchSuggestSink)
    void OnRecord(storage::SinkContext, storage::SinkContext,
                  const storage::SearchSuggestRow& row) override {
        rows_.push_back(row);
    }
    void OnSearchSuggestComplete(storage::SinkContext, storage::SinkContext,
                                 const std::wstring& text) override;
    void OnSearchSuggestFailure(storage::SinkContext, storage::SinkContext,
                                const std::wstring& text, HRESULT hr) override {
        CallLua(text, static_cast<int>(hr));
    }
    // Without the text (a query that ended unanswered): nil in its place.
    void FailLua(storage::SinkContext, HRESULT hr) { CallLua(LuaNil{}, static_cast<int>(hr)); }

  private:
    std::vector<storage::SearchSuggestRow> rows_;
};

// Statement 51: the number of matches and the id of a single one; no cookie.
class CLuaQuerySoftwareIDsBySoftwareNameCallback final
    : public CLuaResultSink<CLuaQuerySoftwareIDsBySoftwareNameCallback> {
    VELMORA_RESULT_SINK_IDENTITY(CLuaQuerySoftwareIDsBySoftwareNameCallback, IID_ISoftwareIdsSink)
    void OnSoftwareIds(storage::SinkContext, storage::SinkContext, int count,
                       int softwareId) override {
        CallLua(count, softwareId);
    }
    // No cookie: the failure code stands in the count's place.
    void FailLua(storage::SinkContext, HRESULT hr) { CallLua(static_cast<int>(hr)); }
};

#undef VELMORA_RESULT_SINK_IDENTITY

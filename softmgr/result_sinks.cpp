/*
 * Implements the result sinks. Catalogue callbacks either collect rows into the sink (or into the
 * manager's category cache) or answer straight away; on completion the rows become record objects,
 * and a single CallLua sends the Lua function its answer. That answer is the manager's object,
 * then the cookie (or the searched text), then a count and a table of data objects. If a record
 * cannot be made, Fail is called instead, so the answer carries the leading values followed by
 * E_OUTOFMEMORY.
 */
#include "softmgr/result_sinks.h"

#include "softmgr/software_mgr.h"
#include "storage/catalogue_commands.h"
#include "utility/version_utility.h"

void LuaPushValue(lua_State* L, const LuaSoftwareMgrObject& object) {
    // A sink created without a manager still answers, with nil as its first value.
    if (object.manager == nullptr) {
        lua_pushnil(L);
        return;
    }
    // The runtime pushes nil itself when the class is not registered.
    ZULRT_PushZUObject(L, kZuSoftwareMgrClassName, object.manager);
}

// Unlike LuaRecordArray, an empty vector still gives an empty table rather than nil. For example,
// the values {5, 9} become t[1] = 5 and t[2] = 9, using Lua's 1-based indices.
void LuaPushValue(lua_State* L, const LuaIntArray& array) {
    lua_createtable(L, 0, 0);
    for (std::size_t i = 0; i < array.values.size(); ++i) {
        lua_pushinteger(L, array.values[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

namespace {

// A new record object of the factory's interface; null when it cannot be made.
template <class Interface>
platform::com_ptr<Interface> NewRecord(HRESULT (*factory)(Interface**)) {
    platform::com_ptr<Interface> record;
    // If the factory fails, reset drops whatever it may have left behind, so callers only have to
    // test for null.
    if (FAILED(factory(record.put()))) {
        record.reset();
    }
    return record;
}

void PutSize(ISoftwareRecord* record, std::int64_t size) {
    // Splits the signed size into its halves through its unsigned bit pattern. For example, -1
    // becomes low 0xFFFFFFFF and high 0xFFFFFFFF, which Join turns back into -1.
    const auto bits = static_cast<std::uint64_t>(size);
    record->PutSize(static_cast<DWORD>(bits & 0xFFFFFFFFu), static_cast<DWORD>(bits >> 32));
}

// Record objects of `rows` made by `fill`; false (nothing to call Lua with) when one cannot be
// made.
template <class Interface, class Row, class Fill>
bool MakeRecords(const std::vector<Row>& rows, HRESULT (*factory)(Interface**), Fill fill,
                 std::vector<platform::com_ptr<Interface>>& records) {
    // On failure, the records already made stay in the vector; each caller abandons the vector and
    // fails, and the com_ptrs release those records when it goes out of scope.
    records.reserve(rows.size());
    for (const Row& row : rows) {
        platform::com_ptr<Interface> record = NewRecord(factory);
        if (!record) {
            return false;
        }
        fill(record.get(), row);
        records.push_back(std::move(record));
    }
    return true;
}

}  // namespace

// Entry 0 is the event that CallLua fires. Its name is also the key under which AttachFromLua can
// find the function in a table, and the {-1, nullptr} entry ends the table.
#define VELMORA_SINK_EVENT(Class, name) \
    const LuaEventDescriptor Class::kEventTable[] = {{0, name}, {-1, nullptr}};
VELMORA_SINK_EVENT(CLuaLoadAllSoftwareCategoryCallback, L"SoftAllCategoryComplete")
VELMORA_SINK_EVENT(CLuaCheckSoftwareInstalledCallback, L"QuerySoftverInstalledComplete")
VELMORA_SINK_EVENT(CLuaLoadMustInstallCategoryCallback, L"MustInstallCategoryComplete")
VELMORA_SINK_EVENT(CLuaLoadMustInstallSoftwareByCategoryIDCallback, L"MustInstallSoftwareComplete")
VELMORA_SINK_EVENT(CLuaLoadCategorySoftwareNumCallback, L"LoadEachCategorySoftwareNumCallback")
VELMORA_SINK_EVENT(CLuaLoadSoftwareByCategoryIdCallback, L"CategorySoftwareLoadComplete")
VELMORA_SINK_EVENT(CLuaSearchSoftwareCallback, L"SearchSoftwareLoadComplete")
VELMORA_SINK_EVENT(CLuaLoadDBVersionCallback, L"DBVersionLoad")
VELMORA_SINK_EVENT(CLuaQuerySoftwareInfoCallback, L"QuerySoftverInfoComplete")
VELMORA_SINK_EVENT(CLuaQuerySoftwareUpdateCallback, L"QuerySoftwareUpdateComplete")
VELMORA_SINK_EVENT(CLuaQuerySoftverIdByPreSoftverIDCallback,
                   L"QuerySoftverIdByNextSoftverIdComplete")
VELMORA_SINK_EVENT(CLuaQuerySoftwareMarkCallback, L"QuerySoftwareMarkComplete")
VELMORA_SINK_EVENT(CLuaQuerySoftwareTopVersionCallback, L"QuerySoftwareTopVersionComplete")
VELMORA_SINK_EVENT(CLuaQuerySearchSuggestCallback, L"QuerySearchSuggestComplete")
VELMORA_SINK_EVENT(CLuaQuerySoftwareIDsBySoftwareNameCallback,
                   L"QuerySoftwareIDsBySoftwareNameComplete")
#undef VELMORA_SINK_EVENT

void CLuaLoadAllSoftwareCategoryCallback::OnRecord(storage::SinkContext, storage::SinkContext,
                                                   const storage::SoftallCategoryRow& row) {
    // Without a manager the row is dropped. The ids are stored unsigned in the cache and converted
    // back to LONG when the records are filled.
    if (CSoftwareMgr* manager = Manager()) {
        manager->CategoryCache().push_back(
            {static_cast<std::uint32_t>(row.id), row.name, static_cast<std::uint32_t>(row.parent),
             static_cast<std::uint32_t>(row.order), static_cast<std::uint32_t>(row.software_num)});
    }
}

void CLuaLoadAllSoftwareCategoryCallback::OnComplete(storage::SinkContext,
                                                     storage::SinkContext cookie, HRESULT) {
    CSoftwareMgr* manager = Manager();
    // Works from a copy of the cache. With no manager the copy is empty, so Lua receives the
    // cookie, 0 and nil, because an empty LuaRecordArray pushes nil.
    const std::vector<CSoftwareMgr::CategoryEntry> cache =
        manager != nullptr ? manager->CategoryCache() : std::vector<CSoftwareMgr::CategoryEntry>{};
    std::vector<platform::com_ptr<ISoftallCategoryRecord>> records;
    // The storage HRESULT is ignored here; a failed statement reaches Lua through OnFailure
    // instead.
    if (!MakeCategoryRecords(cache, records)) {
        Fail(cookie, E_OUTOFMEMORY);
        return;
    }
    // Lua receives the manager object, the cookie, the record count and a table of
    // CLuaSoftallCategoryData objects at 1..n.
    CallLua(Cookie(cookie), static_cast<int>(records.size()),
            LuaRecordArray<CLuaSoftallCategoryData>{records});
}

bool MakeCategoryRecords(const std::vector<CSoftwareMgr::CategoryEntry>& cache,
                         std::vector<platform::com_ptr<ISoftallCategoryRecord>>& records) {
    return MakeRecords(
        cache, &CreateSoftallCategoryRecordObject,
        [](ISoftallCategoryRecord* r, const CSoftwareMgr::CategoryEntry& e) {
            r->PutCategoryId(static_cast<LONG>(e.id));
            r->PutName(e.name.c_str());
            r->PutParent(static_cast<LONG>(e.parent));
            r->PutOrder(static_cast<LONG>(e.order));
            r->PutSoftNum(static_cast<LONG>(e.softwareCount));
        },
        records);
}

void CLuaLoadMustInstallCategoryCallback::OnComplete(storage::SinkContext,
                                                     storage::SinkContext cookie, HRESULT) {
    std::vector<platform::com_ptr<IMustInstallCategoryRecord>> records;
    if (!MakeRecords(
            rows_, &CreateMustInstallCategoryRecordObject,
            [](IMustInstallCategoryRecord* r, const storage::MustInstallCategoryRow& row) {
                // MustInstallCategoryRow's id, parent and order go straight into the LONG setters
                // without conversion.
                r->PutCategoryId(row.id);
                r->PutName(row.name.c_str());
                r->PutParent(row.parent);
                r->PutOrder(row.order);
            },
            records)) {
        Fail(cookie, E_OUTOFMEMORY);
        return;
    }
    CallLua(Cookie(cookie), static_cast<int>(records.size()),
            LuaRecordArray<CLuaMustInstallCategoryData>{records});
}

void CLuaLoadMustInstallSoftwareByCategoryIDCallback::OnComplete(storage::SinkContext,
                                                                 storage::SinkContext cookie,
                                                                 HRESULT) {
    std::vector<platform::com_ptr<IMustInstallSoftwareRecord>> records;
    if (!MakeRecords(
            rows_, &CreateMustInstallSoftwareRecordObject,
            [](IMustInstallSoftwareRecord* r, const storage::MustInstallSoftwareRow& row) {
                r->PutCategoryId(row.category_id);
                r->PutSoftwareId(row.software_id);
                // The record's Name field is filled from the row's category_name.
                r->PutName(row.category_name.c_str());
            },
            records)) {
        Fail(cookie, E_OUTOFMEMORY);
        return;
    }
    CallLua(Cookie(cookie), static_cast<int>(records.size()),
            LuaRecordArray<CLuaMustInstallSoftwareData>{records});
}

void CLuaLoadCategorySoftwareNumCallback::OnComplete(storage::SinkContext,
                                                     storage::SinkContext cookie, HRESULT) {
    CSoftwareMgr* manager = Manager();
    // A missing manager and an empty count list both answer 0 and nil, without making any records.
    if (manager == nullptr || manager->CategoryCounts().empty()) {
        CallLua(Cookie(cookie), 0, LuaNil{});
        return;
    }
    // Copies the manager's counts into a vector of pairs so MakeRecords can walk them as rows; the
    // order of the records follows the iteration order of CategoryCounts.
    std::vector<std::pair<int, int>> counts(manager->CategoryCounts().begin(),
                                            manager->CategoryCounts().end());
    std::vector<platform::com_ptr<ICategorySoftwareNumRecord>> records;
    if (!MakeRecords(
            counts, &CreateCategorySoftwareNumRecordObject,
            [](ICategorySoftwareNumRecord* r, const std::pair<int, int>& entry) {
                r->PutCategoryId(entry.first);
                r->PutSoftwareNum(entry.second);
            },
            records)) {
        Fail(cookie, E_OUTOFMEMORY);
        return;
    }
    CallLua(Cookie(cookie), static_cast<int>(records.size()),
            LuaRecordArray<CLuaEachCategorySoftwareNumData>{records});
}

// Each new row is compared with every kept row, so n rows can cost up to n squared comparisons.
// The list ends with one row per software id.
void CSoftwareListCollector::Add(const storage::SoftwareListRow& row) {
    for (storage::SoftwareListRow& kept : rows_) {
        if (kept.software_id == row.software_id) {
            // A row only replaces the kept one when compare_dotted_version ranks the kept version
            // lower. With equal versions the first row stays; for example, versions 1.2 and then
            // 1.3 for the same id keep the 1.3 row.
            if (zu::win32::version_utility::compare_dotted_version(kept.version, row.version) < 0) {
                kept = row;
            }
            return;
        }
    }
    rows_.push_back(row);
}

bool CSoftwareListCollector::MakeRecords(
    std::vector<platform::com_ptr<ISoftwareRecord>>& records) const {
    return ::MakeRecords(
        rows_, &CreateSoftwareRecordObject,
        [](ISoftwareRecord* r, const storage::SoftwareListRow& row) {
            // Several fields are renamed on the way: revision becomes VersionInfo, filesize
            // becomes the two halves of Size, and download_total becomes DownloadTimes.
            r->PutSoftVerId(row.softver_id);
            r->PutName(row.name.c_str());
            r->PutVersion(row.version.c_str());
            r->PutVersionInfo(row.revision.c_str());
            r->PutSummary(row.summary.c_str());
            PutSize(r, row.filesize);
            r->PutScore(row.score);
            r->PutLogoURL(row.logourl.c_str());
            r->PutDownloadUrl(row.downloadurl.c_str());
            r->PutUpdateTime(row.updatetime.c_str());
            r->PutPorperty(row.property);
            r->PutSystems(row.systems);
            r->PutSoftwareId(row.software_id);
            r->PutDownloadTimes(row.download_total);
            r->PutPriority(row.priority);
        },
        records);
}

void CLuaLoadSoftwareByCategoryIdCallback::OnComplete(storage::SinkContext,
                                                      storage::SinkContext cookie, HRESULT) {
    std::vector<platform::com_ptr<ISoftwareRecord>> records;
    // An empty list answers the cookie, 0 and nil.
    if (!rows_.MakeRecords(records)) {
        Fail(cookie, E_OUTOFMEMORY);
        return;
    }
    // Category lists and search results both reach Lua as CLuaCategorySoftwareData objects.
    CallLua(Cookie(cookie), static_cast<int>(records.size()),
            LuaRecordArray<CLuaCategorySoftwareData>{records});
}

void CLuaSearchSoftwareCallback::OnComplete(storage::SinkContext, storage::SinkContext cookie,
                                            HRESULT) {
    std::vector<platform::com_ptr<ISoftwareRecord>> records;
    if (!rows_.MakeRecords(records)) {
        Fail(cookie, E_OUTOFMEMORY);
        return;
    }
    CallLua(Cookie(cookie), static_cast<int>(records.size()),
            LuaRecordArray<CLuaCategorySoftwareData>{records});
}

void CLuaQuerySoftwareInfoCallback::OnSoftwareDetail(storage::SinkContext,
                                                     storage::SinkContext cookie, int status,
                                                     const storage::SoftwareDetailRow* detail) {
    // A nonzero status is passed on after the cookie with nothing else, and Lua receives no
    // record.
    if (status != 0) {
        CallLua(Cookie(cookie), status);
        return;
    }
    // Success without a row answers 0 and nil, so Lua can tell 'not found' apart from a failure
    // code.
    if (detail == nullptr) {
        CallLua(Cookie(cookie), 0, LuaNil{});
        return;
    }
    platform::com_ptr<ISoftwareInfoRecord> record = NewRecord(&CreateSoftwareInfoRecordObject);
    if (!record) {
        Fail(cookie, E_OUTOFMEMORY);
        return;
    }
    ISoftwareInfoRecord* r = record.get();
    r->PutSoftverId(detail->softver_id);
    r->PutName(detail->name.c_str());
    r->PutVersion(detail->version.c_str());
    r->PutVersionInfo(detail->revision.c_str());
    r->PutSummary(detail->summary.c_str());
    // The split is written out here because the PutSize helper only takes an ISoftwareRecord.
    const auto bits = static_cast<std::uint64_t>(detail->filesize);
    r->PutSize(static_cast<DWORD>(bits & 0xFFFFFFFFu), static_cast<DWORD>(bits >> 32));
    r->PutScore(detail->score);
    r->PutLogoURL(detail->logourl.c_str());
    r->PutDownloadUrl(detail->downloadurl.c_str());
    r->PutUpdateDate(detail->updatetime.c_str());
    r->PutIntroduce(detail->introduce.c_str());
    r->PutPorperty(detail->property);
    r->PutSystems(detail->systems);
    // The row's key field becomes SoftwareId.
    r->PutSoftwareId(detail->key);
    // LuaRecordObject takes its own reference for the Lua object, and the com_ptr releases this
    // one when the function returns.
    CallLua(Cookie(cookie), 0, LuaRecordObject<CLuaSoftwareInfo>{r});
}

void CLuaQuerySoftverIdByPreSoftverIDCallback::OnComplete(storage::SinkContext,
                                                          storage::SinkContext cookie, HRESULT) {
    // With no ids the answer is the cookie and 0, without even a nil in the table's place.
    if (ids_.empty()) {
        CallLua(Cookie(cookie), 0);
        return;
    }
    // For example, ids {12, 15} arrive as the cookie, 2 and the table {12, 15}.
    CallLua(Cookie(cookie), static_cast<int>(ids_.size()), LuaIntArray{ids_});
}

void CLuaQuerySearchSuggestCallback::OnSearchSuggestComplete(storage::SinkContext,
                                                             storage::SinkContext,
                                                             const std::wstring& text) {
    std::vector<platform::com_ptr<ISearchSuggestRecord>> records;
    if (!MakeRecords(
            rows_, &CreateSearchSuggestRecordObject,
            [](ISearchSuggestRecord* r, const storage::SearchSuggestRow& row) {
                r->PutSoftwareId(row.software_id);
                r->PutSoftwareName(row.name.c_str());
            },
            records)) {
        // CallLua is used here instead of Fail because this class's FailLua would put nil where
        // the searched text belongs.
        CallLua(text, static_cast<int>(E_OUTOFMEMORY));
        return;
    }
    // The searched text takes the cookie's place, followed by the count and a table of
    // CLuaSearchSuggestData objects.
    CallLua(text, static_cast<int>(records.size()), LuaRecordArray<CLuaSearchSuggestData>{records});
}

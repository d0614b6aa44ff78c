#include "download/core/taskdb/task_database.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "download/core/taskdb/sqlite_api.h"
#include "platform/machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "storage/damaged_file.h"
#include "storage/schema_helper.h"
#include "storage/sqlite_text.h"
#include "storage/store_inspection.h"

namespace download {

// The statement table; ids are the command type ids. The texts are kept exactly as the file
// has always been written with (statement 61 names a column the task table does not have
// and fails when run).
const storage::StatementEntry kTaskDbStatements[] = {
    {0,
     L"INSERT INTO $:TaskBase$(TaskId, Type, Status, StatusChangeTime, SavePath,TotalReceiveSize, "
     L"TotalSendSize, TotalReceiveValidSize, TotalUploadSize,CreationTime, FileCreated, "
     L"CompletionTime, DownloadingPeriod,RemovingToRecycleTime, FailureErrorCode, Url, "
     L"ReferenceUrl, ResourceSize,Name, Cid, Gcid, Description, ResourceQueryCid,NamingType, "
     L"StatisticsReferenceUrl, UserRead, SafeFlag, Background, OpenOnComplete,Proxy,UserData, "
     L"CategoryId, SpecialType) "
     L"VALUES(?1,?2,?3,0,?4,?5,?6,?7,?8,?9,?10,0,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?"
     L"23,?24,?25,?26,?27,?28,?29,?30,?31)",
     0},
    {1,
     L"INSERT INTO $:TaskBase$(TaskId, Type, Status, StatusChangeTime, SavePath,TotalReceiveSize, "
     L"TotalSendSize, TotalReceiveValidSize, TotalUploadSize,CreationTime, FileCreated, "
     L"CompletionTime, DownloadingPeriod,RemovingToRecycleTime, FailureErrorCode, Url, "
     L"ReferenceUrl, ResourceSize,Name, Cid, Gcid, Description, ResourceQueryCid,NamingType, "
     L"StatisticsReferenceUrl, UserRead, SafeFlag, Background, OpenOnComplete,Proxy,UserData, "
     L"CategoryId, SpecialType) SELECT "
     L"?1,?2,?3,0,?4,?5,?6,?7,?8,?9,?10,0,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?"
     L"25,?26,?27,?28,?29,?30,?31 WHERE (?30=-1 OR EXISTS(SELECT * FROM $:Category$ WHERE "
     L"CategoryId=?30)) AND NOT EXISTS(SELECT * FROM $:TaskBase$ WHERE ((Url=?32 OR "
     L"(length(?34)>0 AND length(Url)>length(?34)+length(?35) AND "
     L"substr(Url,1,length(?34))=substr(?34,1,length(?34)) AND "
     L"substr(Url,length(Url)-length(?35),length(?35)+1)='@'||substr(?35,1,length(?35)) AND "
     L"NOT substr(Url,length(?34)+1,length(Url)-length(?34)-length(?35)-1) GLOB '*[/?#]*')) "
     L"AND IFNULL(Status,0)<?33) OR (Status>=?33 AND rtrim(SavePath,'\\')=rtrim(?4,'\\') COLLATE "
     L"NOCASE AND Name=?17 COLLATE NOCASE))",
     0},
    {2,
     L"INSERT INTO $:P2spTask$(TaskId, ResourceUsageStrategy, ResourceReportStrategy, "
     L"Cookie,AccountNeeded, UserName, "
     L"Password,OriginResourceSupportRange,OriginResourceThreadCount, FileNameFixed, "
     L"RetryTime,HttpRequestHeader) VALUES(?1,?2,?3,?4,$FALSE$,'','',?5,?6,?7,?8,?9)",
     0},
    {3,
     L"INSERT INTO $:P2spTask$(TaskId, ResourceUsageStrategy, ResourceReportStrategy, "
     L"Cookie,AccountNeeded, UserName, "
     L"Password,OriginResourceSupportRange,OriginResourceThreadCount, FileNameFixed, "
     L"RetryTime,HttpRequestHeader) SELECT ?1,?2,?3,?4,$FALSE$,'','',?5,?6,?7,?8,?9 WHERE "
     L"EXISTS(SELECT * FROM $:TaskBase$ WHERE $:TaskBase$.TaskId=?10 )",
     0},
    {4, L"DELETE FROM $:TaskBase$ WHERE TaskId=?1", 0},
    {5, L"DELETE FROM $:P2spTask$ WHERE TaskId=?1", 0},
    {6,
     L"SELECT* FROM $:TaskBase$ BaseTask INNER JOIN $:P2spTask$ TaskP2sp ON BaseTask.TaskId = "
     L"TaskP2sp.TaskId",
     -1},
    {7, L"UPDATE $:TaskBase$ SET Url=?1,ReferenceUrl=?2 WHERE TaskId=?3", 0},
    {8, L"UPDATE $:P2spTask$ SET ResourceUsageStrategy=?1 WHERE TaskId=?2", 0},
    {9, L"UPDATE $:P2spTask$ SET ResourceReportStrategy=?1 WHERE TaskId=?2", 0},
    {10, L"UPDATE $:TaskBase$ SET ResourceQueryCid=?1 WHERE TaskId=?2", 0},
    {11, L"UPDATE $:TaskBase$ SET StatisticsReferenceUrl=?1 WHERE TaskId=?2", 0},
    {12, L"UPDATE $:P2spTask$ SET OriginResourceThreadCount=?1 WHERE TaskId=?2", 0},
    {13, L"UPDATE $:P2spTask$ SET Cookie=?1 WHERE TaskId=?2", 0},
    {14, L"UPDATE $:TaskBase$ SET SavePath=?1 WHERE TaskId=?2", 0},
    {15, L"UPDATE $:TaskBase$ SET Name=?1 WHERE TaskId=?2", 0},
    {16, L"UPDATE $:TaskBase$ SET NamingType=?1 WHERE TaskId=?2", 0},
    {17, L"UPDATE $:P2spTask$ SET FileNameFixed=?1 WHERE TaskId=?2", 0},
    {18, L"UPDATE $:TaskBase$ SET Description=?1 WHERE TaskId=?2", 0},
    {19, L"UPDATE $:TaskBase$ SET Cid=?1 WHERE TaskId=?2", 0},
    {20, L"UPDATE $:TaskBase$ SET Gcid=?1 WHERE TaskId=?2", 0},
    {21, L"UPDATE $:TaskBase$ SET Status=?1,StatusChangeTime=?2 WHERE TaskId=?3", 0},
    {22, L"UPDATE $:TaskBase$ SET FileCreated=?1 WHERE TaskId=?2", 0},
    {23, L"UPDATE $:TaskBase$ SET ResourceSize=?1 WHERE TaskId=?2", 0},
    {24, L"UPDATE $:P2spTask$ SET OriginResourceSupportRange=?1 WHERE TaskId=?2", 0},
    {25, L"UPDATE $:TaskBase$ SET CompletionTime=?1 WHERE TaskId=?2", 0},
    {26, L"UPDATE $:TaskBase$ SET RemovingToRecycleTime=?1,StatusChangeTime=?2 WHERE TaskId=?3", 0},
    {27, L"UPDATE $:TaskBase$ SET UserRead=?1 WHERE TaskId=?2;", 0},
    {28, L"UPDATE $:TaskBase$ SET FailureErrorCode=?1 WHERE TaskId=?2;", 0},
    {29,
     L"UPDATE $:TaskBase$ SET "
     L"TotalReceiveSize=?1,TotalSendSize=?2,TotalReceiveValidSize=?3,DownloadingPeriod=?4 WHERE "
     L"TaskId=?5",
     0},
    {30, L"UPDATE $:TaskBase$ SET SafeFlag=?1 WHERE TaskId = ?2", 0},
    {31, L"UPDATE $:TaskBase$ SET Background=?1 WHERE TaskId = ?2", 0},
    {32, L"UPDATE $:P2spTask$ SET RetryTime=?1 WHERE TaskId = ?2", 0},
    {33, L"UPDATE $:TaskBase$ SET OpenOnComplete=?1 WHERE TaskId = ?2", 0},
    {34, L"UPDATE $:TaskBase$ SET Proxy=?1 WHERE TaskId=?2;", 0},
    {35, L"UPDATE $:P2spTask$ SET HttpRequestHeader=?1 WHERE TaskId=?2", 0},
    {36, L"UPDATE $:TaskBase$ SET UserData=?1 WHERE TaskId=?2;", 0},
    {37, L"UPDATE $:TaskBase$ SET CategoryId=?1 WHERE TaskId=?2", 0},
    {38, L"UPDATE $:TaskBase$ SET SpecialType=?1 WHERE TaskId=?2;", 0},
    // Over both task tables: a damaged file's rows carried into a new one may keep a task's
    // second row without its first, whose id a new task must not take.
    {39,
     L"SELECT MAX(Id) AS MaxTaskId FROM (SELECT MAX(TaskId) AS Id FROM $:TaskBase$ UNION ALL "
     L"SELECT MAX(TaskId) FROM $:P2spTask$);",
     1},
    {40, L"SELECT MAX(CategoryId) AS MaxCategoryId FROM $:Category$;", 1},
    {41, L"SELECT MAX(CategoryViewId) AS MaxCategoryViewId FROM $:CategoryView$;", 1},
    {42,
     L"INSERT INTO $:Category$(CategoryId, ParentId, NextId, Status, Name,Description, "
     L"DefaultPath, IconIndex, IconPath,UserName,Password,AccountPassword) "
     L"VALUES(?1,?2,?3,0,'','','',0,'','','',NULL)",
     0},
    {43,
     L"INSERT INTO $:CategoryView$(CategoryViewId, Type, CategoryId, Visible, "
     L"OperationFlag,OrderData, SortProperty) VALUES(?1,?2,?3,$TRUE$,0,NULL,?4)",
     0},
    {44, L"DELETE FROM $:Category$ WHERE CategoryId=?1", 0},
    {45, L"DELETE FROM $:CategoryView$ WHERE CategoryId=?1", 0},
    {46, L"DELETE FROM $:CategoryView$ WHERE CategoryViewId=?1", 0},
    {47,
     L"SELECT "
     L"CategoryId,ParentId,NextId,Status,Name,Description,DefaultPath,IconIndex,IconPath,UserName,"
     L"Password, AccountPassword FROM $:Category$",
     12},
    {48,
     L"SELECT CategoryViewId,Type,CategoryId,Visible,OperationFlag,OrderData,SortProperty FROM "
     L"$:CategoryView$",
     7},
    {49, L"UPDATE $:Category$ SET NextId=?1 WHERE CategoryId=?2", 0},
    {50, L"UPDATE $:Category$ SET ParentId=?1,NextId=?2 WHERE CategoryId=?3", 0},
    {51, L"UPDATE $:Category$ SET Name=?1 WHERE CategoryId=?2", 0},
    {52, L"UPDATE $:Category$ SET Description=?1 WHERE CategoryId=?2", 0},
    {53, L"UPDATE $:Category$ SET DefaultPath=?1 WHERE CategoryId=?2", 0},
    {54, L"UPDATE $:Category$ SET IconIndex=?1 WHERE CategoryId=?2", 0},
    {55, L"UPDATE $:Category$ SET IconPath=?1 WHERE CategoryId=?2", 0},
    {56, L"UPDATE $:Category$ SET UserName=?1 WHERE CategoryId=?2", 0},
    {57, L"UPDATE $:Category$ SET Password=?1 WHERE CategoryId=?2", 0},
    {58, L"UPDATE $:Category$ SET AccountPassword=?1 WHERE CategoryId=?2", 0},
    {59, L"SELECT TaskId,$?1$ FROM $:TaskBase$ WHERE $?2$;", -1},
    {60,
     L"SELECT TaskId From $:TaskBase$ WHERE $?1$ AND (?1 OR CategoryId = ?2) AND "
     L"(Name LIKE ?3 ESCAPE '\\')",
     1},
    {61,
     L"SELECT TaskId,CategoryId,Type,Status,RemovingToRecycleTime,UserRead,Playable From "
     L"$:TaskBase$ WHERE $?1$ AND (Name LIKE ?1)",
     7},
    {62, L"UPDATE $:CategoryView$ SET SortProperty=?1 WHERE CategoryViewId=?2", 0},
    // A category's rows go only while no task row (but one being destroyed) names it: each
    // statement of its delete checks it, so that the whole delete runs or none of it.
    {63,
     L"UPDATE $:Category$ SET NextId=?1 WHERE CategoryId=?2 AND NOT EXISTS(SELECT * FROM "
     L"$:TaskBase$ WHERE CategoryId=?3 AND IFNULL(Status,0)<?4 )",
     0},
    {64,
     L"DELETE FROM $:CategoryView$ WHERE CategoryId=?1 AND NOT EXISTS(SELECT * FROM $:TaskBase$ "
     L"WHERE CategoryId=?1 AND IFNULL(Status,0)<?2 )",
     0},
    {65,
     L"DELETE FROM $:Category$ WHERE CategoryId=?1 AND NOT EXISTS(SELECT * FROM $:TaskBase$ "
     L"WHERE CategoryId=?1 AND IFNULL(Status,0)<?2 )",
     0},
    {66, L"SELECT TaskId FROM $:TaskBase$ WHERE CategoryId=?1 AND IFNULL(Status,0)<?2 LIMIT 1", 1},
    {67, L"SELECT CategoryId FROM $:Category$ WHERE CategoryId=?1", 1},
    {-1, nullptr, 0},
};

const storage::TemplateVariable kTaskDbTemplateVariables[] = {
    {L"TS_Unknown", 0, {0}},
    {L"TS_StandBy", 0, {1}},
    {L"TS_StartWaiting", 0, {2}},
    {L"TS_StartPending", 0, {3}},
    {L"TS_Started", 0, {4}},
    {L"TS_StopPending", 0, {5}},
    {L"TS_Stopped", 0, {6}},
    {L"TS_Succeeded", 0, {7}},
    {L"TS_Failed", 0, {8}},
    {L"TRUE", 0, {1}},
    {L"FALSE", 0, {0}},
    {L"S_OK", 0, {0}},
    {L"PRUS_Normal", 0, {0}},
    {L"PRRS_Normal", 0, {0}},
    {L"MOCK_VALUE", 0, {0xFFFFFFFFLL}},
    {L"TFEC_NoError", 0, {0}},
    {nullptr, 0, {0}},
};

namespace {

const storage::CatalogueColumnDef kTaskBaseColumns[] = {
    {L"TaskId", L"BIGINT", 1, 1},
    {L"Type", L"INT", 0, 1},
    {L"Status", L"INT", 0, 1},
    {L"StatusChangeTime", L"BIGINT", 0, 0},
    {L"SavePath", L"NVARCHAR", 0, 0},
    {L"TotalReceiveSize", L"BIGINT", 0, 0},
    {L"TotalSendSize", L"BIGINT", 0, 0},
    {L"TotalReceiveValidSize", L"BIGINT", 0, 0},
    {L"TotalUploadSize", L"BIGINT", 0, 0},
    {L"CreationTime", L"BIGINT", 0, 0},
    {L"FileCreated", L"INT", 0, 0},
    {L"CompletionTime", L"BIGINT", 0, 0},
    {L"DownloadingPeriod", L"BIGINT", 0, 0},
    {L"RemovingToRecycleTime", L"BIGINT", 0, 0},
    {L"FailureErrorCode", L"INT", 0, 0},
    {L"Url", L"NVARCHAR", 0, 0},
    {L"ReferenceUrl", L"NVARCHAR", 0, 0},
    {L"ResourceSize", L"BIGINT", 0, 0},
    {L"Name", L"NVARCHAR", 0, 0},
    {L"Cid", L"BLOB", 0, 0},
    {L"Gcid", L"BLOB", 0, 0},
    {L"Description", L"NVARCHAR", 0, 0},
    {L"ResourceQueryCid", L"BLOB", 0, 0},
    {L"NamingType", L"INT", 0, 0},
    {L"StatisticsReferenceUrl", L"NVARCHAR", 0, 0},
    {L"UserRead", L"INT", 0, 0},
    {L"SafeFlag", L"INT", 0, 0},
    {L"Background", L"INT", 0, 0},
    {L"OpenOnComplete", L"INT", 0, 0},
    {L"Proxy", L"BLOB", 0, 0},
    {L"UserData", L"BLOB", 0, 0},
    {L"CategoryId", L"INT", 0, 1},
    {L"SpecialType", L"INT", 0, 0},
    {nullptr, nullptr, 0, 0},
};

const storage::CatalogueColumnDef kCategoryColumns[] = {
    {L"CategoryId", L"INT", 1, 0},
    {L"ParentId", L"INT", 0, 0},
    {L"NextId", L"INT", 0, 0},
    {L"Status", L"INT", 0, 0},
    {L"Name", L"NVARCHAR", 0, 0},
    {L"Description", L"NVARCHAR", 0, 0},
    {L"DefaultPath", L"NVARCHAR", 0, 0},
    {L"IconIndex", L"INT", 0, 0},
    {L"IconPath", L"NVARCHAR", 0, 0},
    {L"UserName", L"NVARCHAR", 0, 0},
    {L"Password", L"NVARCHAR", 0, 0},
    {L"AccountPassword", L"BLOB", 0, 0},
    {nullptr, nullptr, 0, 0},
};

const storage::CatalogueColumnDef kCategoryViewColumns[] = {
    {L"CategoryViewId", L"INT", 1, 0},  {L"Type", L"INT", 0, 0},
    {L"CategoryId", L"INT", 0, 0},      {L"Visible", L"INT", 0, 0},
    {L"OperationFlag", L"INT", 0, 0},   {L"OrderData", L"BLOB", 0, 0},
    {L"SortProperty", L"BIGINT", 0, 0}, {nullptr, nullptr, 0, 0},
};

const storage::CatalogueColumnDef kP2spTaskColumns[] = {
    {L"TaskId", L"BIGINT", 1, 0},
    {L"ResourceUsageStrategy", L"INT", 0, 0},
    {L"ResourceReportStrategy", L"INT", 0, 0},
    {L"Cookie", L"NVARCHAR", 0, 0},
    {L"AccountNeeded", L"INT", 0, 0},
    {L"UserName", L"NVARCHAR", 0, 0},
    {L"Password", L"NVARCHAR", 0, 0},
    {L"OriginResourceSupportRange", L"INT", 0, 0},
    {L"OriginResourceThreadCount", L"BIGINT", 0, 0},
    {L"FileNameFixed", L"INT", 0, 0},
    {L"RetryTime", L"INT", 0, 0},
    {L"HttpRequestHeader", L"BLOB", 0, 0},
    {nullptr, nullptr, 0, 0},
};

const storage::CatalogueColumnDef kNoColumns[] = {
    {nullptr, nullptr, 0, 0},
};

// Set while a store that cannot be written is checked: nothing may be written then.
thread_local bool tCheckingReadOnly = false;

// The view order data has a version row and no table: its row is written at every check
// (none of a store that cannot be written).
class OrderDataSchema : public storage::SchemaHelper {
  public:
    using SchemaHelper::SchemaHelper;

    static HRESULT Create(const storage::TableDescriptor* descriptor,
                          storage::SchemaManager* manager, storage::SchemaHelper** helper) {
        *helper = nullptr;
        if (descriptor == nullptr || manager == nullptr) {
            return E_FAIL;
        }
        *helper = new (std::nothrow) OrderDataSchema(*manager, *descriptor);
        return *helper != nullptr ? S_OK : E_FAIL;
    }

    bool CreateIfMissing(bool& needsCheck, bool& changed) override {
        needsCheck = false;
        changed = !tCheckingReadOnly;
        return true;
    }
    bool Upgrade(bool&, bool&, bool&) override { return true; }
    bool Rebuild(bool, bool&) override { return true; }
};

const storage::TableSchemaHolder kTaskBaseHolder{&storage::SchemaHelper::Create, kTaskBaseColumns};
const storage::TableSchemaHolder kCategoryHolder{&storage::SchemaHelper::Create, kCategoryColumns};
const storage::TableSchemaHolder kCategoryViewHolder{&storage::SchemaHelper::Create,
                                                     kCategoryViewColumns};
const storage::TableSchemaHolder kP2spTaskHolder{&storage::SchemaHelper::Create, kP2spTaskColumns};
const storage::TableSchemaHolder kOrderDataHolder{&OrderDataSchema::Create, kNoColumns};

}  // namespace

const storage::TableDescriptor kTaskDbTables[] = {
    {L"TaskBase", 4, 0, 0, &kTaskBaseHolder},
    {L"Category", 2, 0, 0, &kCategoryHolder},
    {L"CategoryView", 0, 0, 0, &kCategoryViewHolder},
    {L"P2spTask", 1, 0, 0, &kP2spTaskHolder},
    {L"CategoryViewTaskOrderData", 0, 0, 0, &kOrderDataHolder},
    {nullptr, -1, -1, 0, nullptr},
};

namespace {

std::wstring CombinePath(const std::wstring& folder, const wchar_t* file) {
    std::vector<wchar_t> buffer(folder.size() + 64 + MAX_PATH);
    if (PathCombineW(buffer.data(), folder.c_str(), file) == nullptr) {
        return {};
    }
    return buffer.data();
}

}  // namespace

namespace {

constexpr int kSqliteRow = 100;

using storage::IsDamageCode;

// Whether SQLite finds the open file damaged: it is no database, or its quick check reports a
// fault. A check that cannot run for another reason (a locked file) says no.
bool IsDamaged(SqliteApi& api, sqlite3* handle) {
    static constexpr char16_t kQuickCheck[] = u"PRAGMA quick_check(1)";
    sqlite3_stmt* statement = nullptr;
    int code = api.prepare16_v2(handle, kQuickCheck, -1, &statement, nullptr);
    bool damaged = IsDamageCode(code);
    if (code == 0 && statement != nullptr) {
        code = api.step(statement);
        damaged = IsDamageCode(code);
        if (code == kSqliteRow) {
            const auto* answer = static_cast<const char16_t*>(api.column_text16(statement, 0));
            damaged = answer == nullptr || std::u16string_view(answer) != u"ok";
        }
    }
    if (statement != nullptr) {
        api.finalize(statement);
    }
    return damaged;
}

// Whether the file is locked by another connection right now (asked without waiting).
bool IsLockedElsewhere(SqliteApi& api, sqlite3* handle) {
    api.exec(handle, "PRAGMA busy_timeout = 0", nullptr, nullptr, nullptr);
    const int code =
        api.exec(handle, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    api.exec(handle, kTaskDbBusyWaitPragma, nullptr, nullptr, nullptr);
    return storage::IsLockCode(code);
}

// One try at opening the file and bringing its schema up to date; `damaged` tells whether a
// failure came from a damaged file. A sound schema over damaged data pages is damage too.
// A store that cannot be written is opened for queries only and its schema is checked
// without a write.
bool OpenAndCheck(SqliteApi& api, const std::wstring& path, TaskDatabase& database, bool readOnly,
                  bool& damaged, bool& busy) {
    damaged = false;
    busy = false;
    std::string host;
    if (path.empty() || !platform::ToHostPath(path.c_str(), host)) {
        return false;
    }
    // Opened through the binding, without a key: secrets inside are stored protected.
    const std::u16string name = storage::ToUtf16(platform::Utf8ToWide(host));
    sqlite3* handle = nullptr;
    const int code = api.open16(name.c_str(), &handle);
    if (code != 0) {
        damaged = IsDamageCode(code);
        if (handle != nullptr) {
            api.close(handle);
        }
        return false;
    }
    // A file another process holds locked for a moment is waited for, within a bound.
    api.exec(handle, kTaskDbBusyWaitPragma, nullptr, nullptr, nullptr);
    if (readOnly) {
        api.exec(handle, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    }
    database.TableNames().clear();
    database.Open(handle, true, kTaskDbStatements, kTaskDbTemplateVariables);
    bool ok = false;
    std::vector<std::wstring> versioned;
    {
        tCheckingReadOnly = readOnly;
        storage::SchemaManager schema(kTaskDbTables, handle, false, kTaskDbVersionTable);
        ok = schema.UpgradeAll();
        versioned = schema.Names();
        tCheckingReadOnly = false;
    }
    if (!ok) {
        busy = IsLockedElsewhere(api, handle);
    }
    // The schema may be sound over pages that the loads and writes will find damaged.
    damaged = !busy && IsDamaged(api, handle);
    if (!ok || damaged) {
        database.Close();
        return false;
    }
    auto& names = database.TableNames();
    for (const std::wstring& logical : versioned) {
        for (const storage::TableDescriptor* table = kTaskDbTables; table->name != nullptr;
             ++table) {
            if (logical == table->name) {
                names[logical] = logical + std::to_wstring(table->version);
            }
        }
    }
    // The check above is the open hook's work: mark it done so that a failing statement is
    // never run a second time by the hook's retry.
    database.RunOpenHook();
    return true;
}

// Keeps the damaged file, or whatever else stands at the name, aside with its journals
// (which must never be played into a new file) under the first free name beside it, which
// `aside` receives; false when it cannot be kept.
bool KeepDamagedFile(const std::wstring& path, std::wstring& aside) {
    if (!storage::KeepDamagedFile(path, storage::KeepAside::kMove, aside)) {
        return false;
    }
    OutputDebugStringW((L"TaskDb: \"" + path + L"\" is damaged; kept as \"" + aside +
                        L"\" and a new task database started\n")
                           .c_str());
    return true;
}

// A prepared statement finalized when it goes.
struct Prepared {
    SqliteApi& api;
    sqlite3_stmt* statement = nullptr;
    Prepared(SqliteApi& a, sqlite3* handle, const std::u16string& sql) : api(a) {
        if (api.prepare16_v2(handle, sql.c_str(), -1, &statement, nullptr) != 0) {
            statement = nullptr;
        }
    }
    ~Prepared() {
        if (statement != nullptr) {
            api.finalize(statement);
        }
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
};

std::vector<std::u16string> ColumnNames(SqliteApi& api, sqlite3_stmt* statement, int first) {
    std::vector<std::u16string> names;
    const int count = api.column_count(statement);
    for (int i = first; i < count; ++i) {
        const auto* name = static_cast<const char16_t*>(api.column_name16(statement, i));
        names.emplace_back(name != nullptr ? name : u"");
    }
    return names;
}

// Copies the rows of one table of the kept file that can still be read into the new file, in
// row-id order. A read that meets a damaged page goes on past it: it seeks ever further
// beyond the last row read, so rows on sound pages after the damage are found too.
void CarryOverTable(SqliteApi& api, sqlite3* from, sqlite3* to, const std::u16string& table) {
    constexpr int kSqliteDone = 101;
    Prepared target(api, to, u"SELECT * FROM \"" + table + u"\"");
    Prepared source(api, from,
                    u"SELECT rowid, * FROM \"" + table + u"\" WHERE rowid > ?1 ORDER BY rowid");
    if (target.statement == nullptr || source.statement == nullptr) {
        return;
    }
    const std::vector<std::u16string> wanted = ColumnNames(api, target.statement, 0);
    const std::vector<std::u16string> held = ColumnNames(api, source.statement, 1);
    std::vector<int> columns;  // source columns (after the row id) that the new table has
    std::u16string names, values;
    for (std::size_t i = 0; i < held.size(); ++i) {
        bool known = false;
        for (const std::u16string& name : wanted) {
            known = known || name == held[i];
        }
        if (!known) {
            continue;
        }
        columns.push_back(static_cast<int>(i) + 1);
        names += (names.empty() ? u"\"" : u",\"") + held[i] + u"\"";
        values +=
            (values.empty() ? u"?" : u",?") + storage::ToUtf16(std::to_wstring(columns.size()));
    }
    if (columns.empty()) {
        return;
    }
    Prepared insert(
        api, to,
        u"INSERT OR IGNORE INTO \"" + table + u"\"(" + names + u") VALUES(" + values + u")");
    if (insert.statement == nullptr) {
        return;
    }
    // The file's row ids start at 1 (none is ever given by hand).
    std::int64_t last = 0;
    int jump = -1;  // tries past a damaged page: seek last + 2^jump
    for (;;) {
        std::int64_t from_id = last;
        if (jump >= 0) {
            if (jump > 62 || last > INT64_MAX - (std::int64_t{1} << jump)) {
                return;
            }
            from_id = last + (std::int64_t{1} << jump);
        }
        api.reset(source.statement);
        api.bind_int64(source.statement, 1, from_id);
        int code = api.step(source.statement);
        if (code != kSqliteRow && code != kSqliteDone) {
            jump = jump < 0 ? 0 : jump + 1;
            continue;
        }
        jump = -1;
        for (; code == kSqliteRow; code = api.step(source.statement)) {
            last = api.column_int64(source.statement, 0);
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const int column = columns[i];
                const int parameter = static_cast<int>(i) + 1;
                switch (api.column_type(source.statement, column)) {
                    case 1:
                        api.bind_int64(insert.statement, parameter,
                                       api.column_int64(source.statement, column));
                        break;
                    case 2:
                        api.bind_double(insert.statement, parameter,
                                        api.column_double(source.statement, column));
                        break;
                    case 3: {
                        const auto* text = static_cast<const char16_t*>(
                            api.column_text16(source.statement, column));
                        const std::u16string copy = text != nullptr ? text : u"";
                        // Stored with its terminating zero, as every text is written.
                        api.bind_text16(insert.statement, parameter, copy.c_str(),
                                        copy.empty() ? 0 : static_cast<int>(copy.size() * 2 + 2),
                                        reinterpret_cast<SqliteApi::Destructor>(-1));
                        break;
                    }
                    case 4: {
                        const void* bytes = api.column_blob(source.statement, column);
                        api.bind_blob(insert.statement, parameter, bytes,
                                      api.column_bytes(source.statement, column),
                                      reinterpret_cast<SqliteApi::Destructor>(-1));
                        break;
                    }
                    default:
                        api.bind_null(insert.statement, parameter);
                        break;
                }
            }
            api.step(insert.statement);
            api.reset(insert.statement);
        }
        if (code == kSqliteDone) {
            return;
        }
        jump = 0;  // a damaged page after `last`
    }
}

// Carries the rows of the kept file that can still be read into the new one.
void CarryOver(SqliteApi& api, const std::wstring& aside, TaskDatabase& database) {
    std::string host;
    if (!platform::ToHostPath(aside.c_str(), host)) {
        return;
    }
    const std::u16string name = storage::ToUtf16(platform::Utf8ToWide(host));
    sqlite3* from = nullptr;
    if (api.open16(name.c_str(), &from) != 0) {
        if (from != nullptr) {
            api.close(from);
        }
        return;
    }
    // Read only: the kept file stays as it was found.
    api.exec(from, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    sqlite3* to = database.Handle();
    api.exec(to, "BEGIN", nullptr, nullptr, nullptr);
    for (const storage::TableDescriptor* table = kTaskDbTables; table->name != nullptr; ++table) {
        const auto mapped = database.TableNames().find(table->name);
        const std::wstring physical =
            mapped != database.TableNames().end() ? mapped->second : std::wstring(table->name);
        CarryOverTable(api, from, to, storage::ToUtf16(physical));
    }
    api.exec(to, "COMMIT", nullptr, nullptr, nullptr);
    api.close(from);
}

// Keeps the damaged file aside, starts a new one and carries over what can still be read.
bool RenewFile(SqliteApi& api, const std::wstring& path, TaskDatabase& database) {
    std::wstring aside;
    bool damaged = false;
    bool busy = false;
    if (!KeepDamagedFile(path, aside) || !OpenAndCheck(api, path, database, false, damaged, busy)) {
        return false;
    }
    CarryOver(api, aside, database);
    return true;
}

// The last failure of the connection is SQLite's word for damage.
bool LastFailureIsDamage(SqliteApi& api, sqlite3* handle) {
    const auto* message = static_cast<const char16_t*>(api.errmsg16(handle));
    if (message == nullptr) {
        return false;
    }
    const std::u16string_view text(message);
    return text.find(u"malformed") != std::u16string_view::npos ||
           text.find(u"not a database") != std::u16string_view::npos;
}

}  // namespace

int TaskDatabase::ExecuteCommand(storage::RecordSet* command) {
    return ExecuteStatement(command);
}

bool IsTaskDbWrite(std::uint32_t id) {
    for (const storage::StatementEntry* entry = kTaskDbStatements; entry->sql != nullptr; ++entry) {
        if (entry->id == static_cast<std::int64_t>(id)) {
            return entry->resultColumns == 0;
        }
    }
    return false;
}

bool TaskDatabase::Renew() {
    if (path_.empty() || Handle() == nullptr) {
        return false;
    }
    // A load or write that met damage: the file is kept aside and a new one takes the rows
    // that can still be read; the statement then runs again on it.
    SqliteApi& api = SqliteApi::Instance();
    if (!LastFailureIsDamage(api, Handle()) || !IsDamaged(api, Handle())) {
        return false;
    }
    Close();
    if (!RenewFile(api, path_, *this)) {
        OutputDebugStringW(
            (L"TaskDb: \"" + path_ + L"\" is damaged and no new file could be started\n").c_str());
        return false;
    }
    renewed_ = true;
    return true;
}

namespace {

// The task files held by managers of this process.
platform::critical_section_object g_heldFilesLock;
std::set<std::string>& HeldFiles() {
    static auto* held = new std::set<std::string>;
    return *held;
}

std::string FileKey(const std::wstring& storageFolder) {
    const std::wstring path = CombinePath(storageFolder, kTaskDbFileName);
    std::string host;
    if (path.empty() || !platform::ToHostPath(path.c_str(), host)) {
        return std::string();
    }
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(host, error);
    return error ? host : canonical.string();
}

constexpr wchar_t kTaskDbLockFileName[] = L"TaskDb.dat.lock";
constexpr DWORD kLockRetryMs = 50;

}  // namespace

HRESULT TaskFileLock::Acquire(const std::wstring& storageFolder, DWORD waitMs) {
    Release();
    const std::string key = FileKey(storageFolder);
    if (key.empty()) {
        return E_FAIL;
    }
    {
        platform::object_lock hold(g_heldFilesLock);
        if (!HeldFiles().insert(key).second) {
            return kTaskDbInUse;
        }
    }
    const std::wstring lockPath = CombinePath(storageFolder, kTaskDbLockFileName);
    HANDLE file = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A lock file left read-only (or a read-only folder holding one) still locks.
        file = CreateFileW(lockPath.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    HRESULT hr = S_OK;
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Nothing can be written in a folder that refuses the lock file, or is not there:
        // the open and the writes there answer for themselves.
        file = nullptr;
        hr = error == ERROR_ACCESS_DENIED || error == ERROR_PATH_NOT_FOUND ||
                     error == ERROR_FILE_NOT_FOUND
                 ? S_OK
                 : E_FAIL;
    } else {
        // Taken without blocking, tried again within the wait: an open never blocks.
        const ULONGLONG until = GetTickCount64() + waitMs;
        while (!LockFile(file, 0, 0, 1, 0)) {
            if (GetLastError() != ERROR_LOCK_VIOLATION) {
                hr = E_FAIL;
                break;
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= until) {
                hr = kTaskDbInUse;
                break;
            }
            Sleep(static_cast<DWORD>(std::min<ULONGLONG>(kLockRetryMs, until - now)));
        }
    }
    if (FAILED(hr)) {
        if (file != nullptr) {
            CloseHandle(file);
        }
        platform::object_lock hold(g_heldFilesLock);
        HeldFiles().erase(key);
        return hr;
    }
    file_ = file;
    key_ = key;
    return S_OK;
}

void TaskFileLock::Release() {
    if (key_.empty()) {
        return;
    }
    if (file_ != nullptr) {
        UnlockFile(file_, 0, 0, 1, 0);
        CloseHandle(file_);
        file_ = nullptr;
    }
    platform::object_lock hold(g_heldFilesLock);
    HeldFiles().erase(key_);
    key_.clear();
}

HRESULT OpenTaskDatabase(const std::wstring& storageFolder, TaskDatabase& database) {
    SqliteApi& api = SqliteApi::Instance();
    api.Load();
    if (!api.IsLoaded()) {
        return E_FAIL;
    }
    const std::wstring path = CombinePath(storageFolder, kTaskDbFileName);
    database.SetPath(std::wstring());
    database.SetStorePath(path);
    // The store itself tells whether it can be read and written: its file, its journal and its
    // folder.
    const storage::StoreInspection inspection =
        path.empty() ? storage::StoreInspection{} : storage::InspectStore(path);
    const storage::StoreState kind = inspection.state;
    // A store that cannot be read now is no damaged one: it stays as it is, nothing new is
    // made, and the caller hears why (E_ACCESSDENIED for a right refused).
    if (kind == storage::StoreState::kUnreadable) {
        OutputDebugStringW(
            (L"TaskDb: \"" + path + L"\" cannot be read; it is left as it is\n").c_str());
        return inspection.cause;
    }
    bool renewed = false;
    if (kind == storage::StoreState::kNotAFile) {
        // Not a file at all: kept aside as a damaged file is, and a new file started.
        std::wstring aside;
        if (!KeepDamagedFile(path, aside)) {
            return E_FAIL;
        }
        renewed = true;
    }
    const bool readOnly = kind == storage::StoreState::kNotWritable;
    bool damaged = false;
    bool busy = false;
    if (OpenAndCheck(api, path, database, readOnly, damaged, busy)) {
        database.SetReadOnly(readOnly);
        database.SetPath(readOnly ? std::wstring() : path);
        // A disk without room for a write is told as a lock held past the wait is: a failure
        // that may pass, for the caller to try again.
        if (!readOnly && FAILED(database.CheckSpace())) {
            return storage::kStorageDiskFull;
        }
        return renewed ? kTaskDbRenewed : readOnly ? kTaskDbReadOnly : S_OK;
    }
    if (busy) {
        return kTaskDbBusy;
    }
    // A store that could not be written (and so could not roll back a journal left by a killed
    // process) tells why, as one opened read-only does.
    if (!damaged) {
        return readOnly ? kTaskDbNotWritable : E_FAIL;
    }
    if (!RenewFile(api, path, database)) {
        return E_FAIL;
    }
    database.SetReadOnly(false);
    database.SetPath(path);
    return kTaskDbRenewed;
}

}  // namespace download

/*
 * Describes the task database's statements, template values, columns and tables, and opens its
 * file. OpenTaskDatabase loads the SQLite binding and makes one try through OpenAndCheck, which
 * opens the file, hands the handle and statement table to TaskDatabase, upgrades the tables
 * through SchemaManager and records versioned table names. A failed try is sorted into busy,
 * damaged or other: busy answers kTaskDbBusy and leaves the file alone, damaged moves the file
 * aside and tries once more, other answers E_FAIL. In each statement entry the last number matches
 * the count of result columns, 0 without results, -1 where it varies.
 */
#include "download/core/task_database.h"

#include <new>
#include <string_view>
#include <vector>

#include "download/core/sqlite_api.h"
#include "platform/machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "storage/schema_helper.h"
#include "storage/sqlite_text.h"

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
     L"25,?26,?27,?28,?29,?30,?31 WHERE NOT EXISTS(SELECT * FROM $:TaskBase$ WHERE Url=?32 )",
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
    {39, L"SELECT MAX(TaskId) AS MaxTaskId FROM $:TaskBase$;", 1},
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
    {-1, nullptr, 0},
};

// The table ends at the null-named entry; names such as TRUE and FALSE match the $TRUE$ and
// $FALSE$ placeholders used in the category view and P2sp insert statements.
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

// Column order matches insert statements 0 and 1: 33 columns, of which StatusChangeTime and
// FileCreated get a literal 0, leaving 31 parameters; statement 1 adds ?32, the Url that must not
// exist yet.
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

// Twelve columns, in the order statement 47 reads them, which is why its entry holds 12.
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

// Seven columns, read in this order by statement 48 (entry count 7); statement 43 fills all but
// CategoryViewId, Type, CategoryId and SortProperty with literals.
const storage::CatalogueColumnDef kCategoryViewColumns[] = {
    {L"CategoryViewId", L"INT", 1, 0},  {L"Type", L"INT", 0, 0},
    {L"CategoryId", L"INT", 0, 0},      {L"Visible", L"INT", 0, 0},
    {L"OperationFlag", L"INT", 0, 0},   {L"OrderData", L"BLOB", 0, 0},
    {L"SortProperty", L"BIGINT", 0, 0}, {nullptr, nullptr, 0, 0},
};

// Statements 2 and 3 write AccountNeeded, UserName and Password as literals; statement 3 adds the
// row only when TaskBase already has the task id given as ?10.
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

// Only the terminator: the order-data table is described without columns.
const storage::CatalogueColumnDef kNoColumns[] = {
    {nullptr, nullptr, 0, 0},
};

// The view order data has a version row and no table: its row is written at every check.
class OrderDataSchema : public storage::SchemaHelper {
  public:
    using SchemaHelper::SchemaHelper;

    // *helper is cleared first so a caller never keeps an old pointer after a failure; null inputs
    // and a failed nothrow allocation both answer E_FAIL.
    static HRESULT Create(const storage::TableDescriptor* descriptor,
                          storage::SchemaManager* manager, storage::SchemaHelper** helper) {
        *helper = nullptr;
        if (descriptor == nullptr || manager == nullptr) {
            return E_FAIL;
        }
        *helper = new (std::nothrow) OrderDataSchema(*manager, *descriptor);
        return *helper != nullptr ? S_OK : E_FAIL;
    }

    // Reports success with nothing left to check, so no column comparison runs for a table that
    // has no columns.
    bool CreateIfMissing(bool& needsCheck, bool& changed) override {
        needsCheck = false;
        changed = true;
        return true;
    }
    // Upgrade and Rebuild succeed without touching the file.
    bool Upgrade(bool&, bool&, bool&) override { return true; }
    bool Rebuild(bool, bool&) override { return true; }
};

// Every real table uses the shared SchemaHelper factory with its column list; only the order-data
// holder uses OrderDataSchema::Create.
const storage::TableSchemaHolder kTaskBaseHolder{&storage::SchemaHelper::Create, kTaskBaseColumns};
const storage::TableSchemaHolder kCategoryHolder{&storage::SchemaHelper::Create, kCategoryColumns};
const storage::TableSchemaHolder kCategoryViewHolder{&storage::SchemaHelper::Create,
                                                     kCategoryViewColumns};
const storage::TableSchemaHolder kP2spTaskHolder{&storage::SchemaHelper::Create, kP2spTaskColumns};
const storage::TableSchemaHolder kOrderDataHolder{&OrderDataSchema::Create, kNoColumns};

}  // namespace

// The second field is the version appended to each versioned table name after opening, e.g.
// TaskBase with 4 becomes TaskBase4; the null-named entry ends the list.
const storage::TableDescriptor kTaskDbTables[] = {
    {L"TaskBase", 4, 0, 0, &kTaskBaseHolder},
    {L"Category", 2, 0, 0, &kCategoryHolder},
    {L"CategoryView", 0, 0, 0, &kCategoryViewHolder},
    {L"P2spTask", 1, 0, 0, &kP2spTaskHolder},
    {L"CategoryViewTaskOrderData", 0, 0, 0, &kOrderDataHolder},
    {nullptr, -1, -1, 0, nullptr},
};

// Runs a record set's statement on this database and passes its result through unchanged.
int TaskDatabase::ExecuteCommand(storage::RecordSet* command) {
    return ExecuteStatement(command);
}

namespace {

// The buffer holds the folder plus MAX_PATH and some slack; when PathCombineW fails, the empty
// result makes OpenAndCheck fail without flagging damage, so OpenTaskDatabase answers E_FAIL.
std::wstring CombinePath(const std::wstring& folder, const wchar_t* file) {
    std::vector<wchar_t> buffer(folder.size() + 64 + MAX_PATH);
    if (PathCombineW(buffer.data(), folder.c_str(), file) == nullptr) {
        return {};
    }
    return buffer.data();
}

}  // namespace

namespace {

// SQLite result codes: SQLITE_CORRUPT, SQLITE_NOTADB and SQLITE_ROW.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;
constexpr int kSqliteRow = 100;

// Corruption and not-a-database are the only codes treated as a damaged file.
bool IsDamageCode(int code) {
    return code == kSqliteCorrupt || code == kSqliteNotADatabase;
}

// Whether SQLite finds the open file damaged: it is no database, or its quick check reports a
// fault. A check that cannot run for another reason (a locked file) says no.
bool IsDamaged(SqliteApi& api, sqlite3* handle) {
    static constexpr char16_t kQuickCheck[] = u"PRAGMA quick_check(1)";
    sqlite3_stmt* statement = nullptr;
    // A prepare that fails with a damage code already counts as damage; any other failure leaves
    // damaged false.
    int code = api.prepare16_v2(handle, kQuickCheck, -1, &statement, nullptr);
    bool damaged = IsDamageCode(code);
    if (code == 0 && statement != nullptr) {
        // The step result replaces the prepare result; a damage code here is damage, SQLITE_ROW
        // goes on to read the answer, and other codes such as a busy file count as no damage.
        code = api.step(statement);
        damaged = IsDamageCode(code);
        if (code == kSqliteRow) {
            const auto* answer = static_cast<const char16_t*>(api.column_text16(statement, 0));
            // quick_check(1) returns at most one row, which is exactly ok for a sound file; a
            // missing text or any other text is damage.
            damaged = answer == nullptr || std::u16string_view(answer) != u"ok";
        }
    }
    // The statement is finalized on every path once prepared, including after a failed step.
    if (statement != nullptr) {
        api.finalize(statement);
    }
    return damaged;
}

// Whether the file is locked by another connection right now (asked without waiting).
bool IsLockedElsewhere(SqliteApi& api, sqlite3* handle) {
    constexpr int kSqliteBusy = 5;
    constexpr int kSqliteLocked = 6;
    api.exec(handle, "PRAGMA busy_timeout = 0", nullptr, nullptr, nullptr);
    const int code =
        api.exec(handle, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    api.exec(handle, kTaskDbBusyWaitPragma, nullptr, nullptr, nullptr);
    return code == kSqliteBusy || code == kSqliteLocked;
}

// One try at opening the file and bringing its schema up to date; `damaged` tells whether a
// failure came from a damaged file.
bool OpenAndCheck(SqliteApi& api, const std::wstring& path, TaskDatabase& database, bool& damaged,
                  bool& busy) {
    // Both flags are reset because OpenTaskDatabase passes the same variables to its second try.
    damaged = false;
    busy = false;
    std::string host;
    // An empty path, or one that cannot be made a host path, fails with neither flag set, so the
    // caller answers E_FAIL.
    if (path.empty() || !platform::ToHostPath(path.c_str(), host)) {
        return false;
    }
    // Opened through the binding, without a key: secrets inside are stored protected.
    const std::u16string name = storage::ToUtf16(platform::Utf8ToWide(host));
    sqlite3* handle = nullptr;
    const int code = api.open16(name.c_str(), &handle);
    if (code != 0) {
        damaged = IsDamageCode(code);
        // open16 may hand back a handle even when it fails, so it is closed here; once
        // database.Open has the handle, failures go through database.Close instead.
        if (handle != nullptr) {
            api.close(handle);
        }
        return false;
    }
    // A file another process holds locked for a moment is waited for, within a bound.
    api.exec(handle, kTaskDbBusyWaitPragma, nullptr, nullptr, nullptr);
    database.Open(handle, true, kTaskDbStatements, kTaskDbTemplateVariables);
    bool ok = false;
    std::vector<std::wstring> versioned;
    {
        // The schema manager lives only in this block; its versioned names are copied out before
        // it ends so they can be used afterwards.
        storage::SchemaManager schema(kTaskDbTables, handle, false, kTaskDbVersionTable);
        ok = schema.UpgradeAll();
        versioned = schema.Names();
    }
    if (!ok) {
        // Busy is probed first and the damage check runs only when the file is not locked
        // elsewhere, so a file merely held by another process is never judged damaged and moved.
        busy = IsLockedElsewhere(api, handle);
        damaged = !busy && IsDamaged(api, handle);
        database.Close();
        return false;
    }
    auto& names = database.TableNames();
    // Each versioned logical name found among the descriptors is mapped to its physical name, e.g.
    // Category (version 2) to Category2; names without a descriptor get no mapping.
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

// Moves the damaged file (and its journal, which must never be played into a new file) to the
// first free name beside it; false when it cannot be moved.
bool KeepDamagedFile(const std::wstring& path) {
    // Tries the suffix name first, then the suffix with .1, .2 and so on up to .999, so an earlier
    // kept copy is never overwritten.
    constexpr int kMaxTries = 1000;
    for (int i = 0; i < kMaxTries; ++i) {
        std::wstring aside = path + kTaskDbDamagedSuffix;
        if (i > 0) {
            aside += L"." + std::to_wstring(i);
        }
        // Only an existing target moves on to the next name; any other move error, such as the
        // file being in use, gives up.
        if (!MoveFileW(path.c_str(), aside.c_str())) {
            const DWORD error = GetLastError();
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
                continue;
            }
            return false;
        }
        const std::wstring journal = path + L"-journal";
        // The journal is looked for beside the original path and moved only if present, to the
        // kept name plus -journal.
        if (GetFileAttributesW(journal.c_str()) != INVALID_FILE_ATTRIBUTES &&
            !MoveFileW(journal.c_str(), (aside + L"-journal").c_str())) {
            return false;
        }
        // The debug output records where the damaged file was kept.
        OutputDebugStringW((L"TaskDb: \"" + path + L"\" is damaged; kept as \"" + aside +
                            L"\" and a new task database started\n")
                               .c_str());
        return true;
    }
    return false;
}

}  // namespace

HRESULT OpenTaskDatabase(const std::wstring& storageFolder, TaskDatabase& database) {
    SqliteApi& api = SqliteApi::Instance();
    // Without a loaded binding nothing is tried and E_FAIL is returned.
    api.Load();
    if (!api.IsLoaded()) {
        return E_FAIL;
    }
    const std::wstring path = CombinePath(storageFolder, kTaskDbFileName);
    bool damaged = false;
    bool busy = false;
    if (OpenAndCheck(api, path, database, damaged, busy)) {
        return S_OK;
    }
    // A locked file is reported at once and left in place; no retry is made here.
    if (busy) {
        return kTaskDbBusy;
    }
    // Only a file judged damaged is moved aside; if moving fails the old file stays and the answer
    // is E_FAIL.
    if (!damaged || !KeepDamagedFile(path)) {
        return E_FAIL;
    }
    // One more try at the same path, now free of the damaged file; success answers kTaskDbRenewed
    // rather than S_OK, and failure answers kTaskDbBusy or E_FAIL.
    return OpenAndCheck(api, path, database, damaged, busy) ? kTaskDbRenewed
                                                            : (busy ? kTaskDbBusy : E_FAIL);
}

}  // namespace download

/*
 * Defines the commands that run catalogue statements and hand their rows on. Each command's
 * Prepare binds one statement, ProcessResult turns its rows into records, and OnComplete or its
 * own overrides tell a result sink or the process-wide manager. Execute wraps a write made outside
 * a transaction in the build lock. ExecuteOnCurrentFile first reopens a file that was replaced,
 * refuses writes to a transaction that has failed, and afterwards marks open transactions failed
 * when a statement failed. The manager pointer and the 64-bit override are globals shared by all
 * commands.
 */
#include "storage/catalogue_commands.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "platform/process.h"
#include "platform/win32.h"
#include "storage/catalogue_database.h"
#include "storage/catalogue_row_readers.h"
#include "storage/record_set.h"
#include "storage/row_columns.h"
#include "storage/sqlite_text.h"
#include "utility/version_utility.h"

namespace storage {

namespace {

using namespace catalogue_rows;

// Each command reads this once, when it is constructed; it is atomic so that setting and reading
// it from different threads is well defined.
std::atomic<ICatalogueManager*> g_manager{nullptr};
// -1 means no override; 0 or 1 forces CatalogueSystemIs64Bit to answer false or true.
std::atomic<int> g_is64BitOverride{-1};

// Builds a GUID in a constant expression, so the class ids below are compile-time constants.
constexpr GUID MakeGuid(DWORD a, WORD b, WORD c, BYTE d0, BYTE d1, BYTE d2, BYTE d3, BYTE d4,
                        BYTE d5, BYTE d6, BYTE d7) {
    return GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}

// These class ids are returned by GetClassId, and IsKindOf matches them.
constexpr GUID kDeleteSoftwareId =
    MakeGuid(0xCB490330, 0xCE05, 0x4E3C, 0xB6, 0xE0, 0xE1, 0x01, 0xC2, 0x44, 0xE5, 0x1C);
constexpr GUID kSoftallCategoryId =
    MakeGuid(0x2C7B7E24, 0x4582, 0x4ECE, 0xB2, 0x8D, 0xED, 0x1B, 0x2F, 0xF8, 0x5C, 0x92);
constexpr GUID kMustInstallCategoryId =
    MakeGuid(0xB4B2E32C, 0xBB2E, 0x47DB, 0xA3, 0x50, 0xBA, 0xA8, 0xFB, 0x20, 0xFE, 0x8F);
constexpr GUID kMustInstallSoftwareId =
    MakeGuid(0xA407EF73, 0xCBFC, 0x4A94, 0x85, 0x6E, 0x41, 0x35, 0x32, 0xF6, 0x6A, 0x43);
constexpr GUID kCategorySoftwareId =
    MakeGuid(0xFED3B71F, 0x0785, 0x4D8A, 0x9C, 0xEA, 0xDC, 0x77, 0xAD, 0x1F, 0x68, 0x8C);
constexpr GUID kVersionJoinId =
    MakeGuid(0x40092D11, 0x816D, 0x4131, 0x8F, 0x28, 0x7D, 0x4C, 0x9A, 0xEF, 0x1C, 0xE8);
constexpr GUID kSoftwareExpBySoftverId =
    MakeGuid(0x24A4F0D6, 0xF435, 0x49F0, 0xA5, 0xFF, 0x05, 0x90, 0xAA, 0x44, 0x9A, 0x4E);
constexpr GUID kSoftverExpBySoftwareId =
    MakeGuid(0xE14BEC0F, 0x477F, 0x4981, 0xB7, 0x87, 0x55, 0x3E, 0x72, 0x9A, 0xA8, 0x3F);
constexpr GUID kSoftwareExpBySoftwareId =
    MakeGuid(0x02CC8F07, 0xB121, 0x4031, 0x93, 0xA9, 0x44, 0x17, 0xEF, 0xC8, 0x81, 0x0F);
constexpr GUID kDbVersionId =
    MakeGuid(0x978BAEB7, 0x5D31, 0x4149, 0x98, 0x01, 0xC9, 0xFC, 0x1E, 0x02, 0x45, 0x48);
constexpr GUID kSoftwareInfoId =
    MakeGuid(0x0B3029E6, 0x1CE8, 0x4462, 0x9A, 0x3A, 0x3C, 0x36, 0xA8, 0xF8, 0xA3, 0xF1);
// This id is returned by both rule-loading commands, so IsKindOf cannot tell the two apart.
constexpr GUID kAllRulesId =
    MakeGuid(0xCCC4202A, 0x193C, 0x4A3E, 0xB6, 0x3A, 0xDF, 0xB8, 0xCD, 0x01, 0x24, 0xAD);
constexpr GUID kSoftverToSoftwareId =
    MakeGuid(0xA8ADB4D3, 0x4563, 0x4ED0, 0x88, 0x38, 0x49, 0xEB, 0xCD, 0x9E, 0xC7, 0xE8);
constexpr GUID kCategoryNumId =
    MakeGuid(0x49F307BF, 0x02F8, 0x45DB, 0xAA, 0xAE, 0x3C, 0x2B, 0x0F, 0xEA, 0xA9, 0xFF);
constexpr GUID kSoftverByPreverId =
    MakeGuid(0xD6616FB0, 0xA2EB, 0x4182, 0x83, 0x55, 0xC5, 0xB9, 0x1D, 0x59, 0xB8, 0x03);
constexpr GUID kUpdateDetailId =
    MakeGuid(0xE9EBF227, 0xB82F, 0x4DB4, 0xA1, 0x7C, 0x4B, 0xD4, 0x7E, 0xF1, 0x3A, 0x08);
constexpr GUID kVersionsBySoftwareId =
    MakeGuid(0x37B74CBF, 0x1C93, 0x4A17, 0x8A, 0x91, 0x36, 0x71, 0x68, 0xC9, 0x5D, 0xB7);
constexpr GUID kSoftverExpBySoftverId =
    MakeGuid(0xC84A3555, 0x7281, 0x4641, 0x89, 0x21, 0x82, 0xCE, 0x22, 0xDF, 0x48, 0x1B);
constexpr GUID kPreviousVersionId =
    MakeGuid(0xDA847F47, 0x408A, 0x42B9, 0x8A, 0x20, 0x61, 0xFC, 0x9F, 0xCB, 0xC2, 0x67);
constexpr GUID kSoftwareMarkId =
    MakeGuid(0x645E416D, 0xED9C, 0x4276, 0x8B, 0x6F, 0xE6, 0x7F, 0x29, 0xF7, 0x98, 0x9A);
// This id is shared by CSelectSoftwareWithVersionCommand and CSelectSoftwareVersionListCommand.
constexpr GUID kTopVersionId =
    MakeGuid(0x420F4DDF, 0x0BB6, 0x4A8E, 0xA8, 0x71, 0x23, 0x86, 0x2C, 0x79, 0x71, 0x17);
constexpr GUID kSearchSuggestId =
    MakeGuid(0x7A8508CA, 0x35BD, 0x4580, 0x82, 0x63, 0xEF, 0x43, 0x32, 0xA9, 0x15, 0xA8);
constexpr GUID kIdsByNameId =
    MakeGuid(0x2495CD2E, 0xED25, 0x4575, 0x9B, 0x7B, 0x89, 0x45, 0xAF, 0xDF, 0xAA, 0x40);

// Page 1 is the first; page 0 and below bind a negative offset, which SQLite reads as 0. Pages
// past the last offset an int holds bind the largest one (no rows).
int Offset(int page) {
    // The product is computed in 64 bits so that large pages cannot overflow. With a page size P,
    // page 3 gives 2P and page 0 gives -P.
    const std::int64_t offset =
        static_cast<std::int64_t>(page) * kCataloguePageSize - kCataloguePageSize;
    // Clamping to int keeps the bound value in range: page INT_MAX times P overflows int, so it
    // becomes INT_MAX.
    return static_cast<int>(std::clamp<std::int64_t>(offset, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

// The top-version walk: the row whose version is the greatest (earlier rows win ties);
// with `needUrl`, rows without a download URL never win. Null when no row qualifies.
template <typename Accept>
const ParameterList* TopVersionRow(const RecordSet& recordSet, std::size_t versionColumn,
                                   std::size_t urlColumn, bool needUrl, Accept accept) {
    std::wstring best;
    const ParameterList* bestRow = nullptr;
    for (std::size_t i = 0; i < recordSet.RowCount(); ++i) {
        const ParameterList& row = *recordSet.GetRow(i);
        if (!accept(row)) {
            continue;
        }
        const std::wstring version = ColumnText(row, versionColumn);
        // The comparison is strict, so a later row with an equal version never replaces the
        // earlier one. The URL check runs only for a row that would otherwise win.
        if (zu::win32::version_utility::compare_dotted_version(best, version) < 0 &&
            (!needUrl || !ColumnText(row, urlColumn).empty())) {
            best = version;
            bestRow = &row;
        }
    }
    return bestRow;
}

// A filter that accepts every row, for walks that skip no rows.
const auto kAnyRow = [](const ParameterList&) { return true; };

// A text with a zero unit inside: SQLite's LIKE reads a pattern only up to its first zero, so
// such a text could only match as if cut there. No stored text holds it before its end, so
// the command runs no statement and answers with no rows.
bool HoldsZero(const std::wstring& text) {
    return text.find(L'\0') != std::wstring::npos;
}

}  // namespace

ICatalogueManager* GetCatalogueManager() {
    return g_manager.load();
}

void SetCatalogueManager(ICatalogueManager* manager) {
    g_manager.store(manager);
}

// A score becomes 9.9 only when it is more than 0.01 above 9.9. For example, 9.95 and 10.0 become
// 9.9, 9.905 stays as it is, and lower scores pass unchanged.
double ClampCatalogueScore(double score) {
    return score - 9.9 > 0.01 ? 9.9 : score;
}

bool CatalogueSystemIs64Bit() {
    // The test override, when set, replaces the real check entirely.
    const int forced = g_is64BitOverride.load();
    if (forced >= 0) {
        return forced != 0;
    }
    SYSTEM_INFO info{};
    // GetNativeSystemInfo reports the machine's architecture even for a 32-bit process running
    // under WOW64. Only AMD64 counts as 64-bit here.
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

// A negative value restores the real check; 0 or any positive value forces the answer.
void SetCatalogueSystemIs64BitForTesting(int value) {
    g_is64BitOverride.store(value);
}

void ResetCatalogueDataVersion(const std::wstring& settingsFile) {
    // With no settings file there is nowhere to record the reset, so nothing is written.
    if (!settingsFile.empty()) {
        WritePrivateProfileStringW(L"DBDataVersion", L"Version", L"0", settingsFile.c_str());
    }
}

// The manager is fixed here, so a later SetCatalogueManager does not change the manager of a
// command that already exists.
CCatalogueDbCommand::CCatalogueDbCommand() : manager_(GetCatalogueManager()) {}

BOOL CCatalogueDbCommand::IsKindOf(const GUID& iid) {
    return iid == GetClassId() || CommandBatch::IsKindOf(iid);
}

// Only a write whose database is a catalogue database with no open transaction takes the lock
// here. Reads, writes inside a transaction, and other databases run without it.
BOOL CCatalogueDbCommand::Execute() {
    CCatalogueDatabase* writeOnItsOwn =
        Writes() && CatalogueDatabase() != nullptr && !CatalogueDatabase()->InTransaction()
            ? CatalogueDatabase()
            : nullptr;
    if (writeOnItsOwn != nullptr) {
        // No build puts a new file in place while this write goes into the open one.
        const HRESULT held = writeOnItsOwn->HoldBuildLock();
        if (FAILED(held)) {
            SetRunFailure(held);
            return FALSE;
        }
    }
    const BOOL ran = ExecuteOnCurrentFile();
    if (writeOnItsOwn != nullptr) {
        // The own write is noted whether the batch succeeded or not, and before the lock is
        // released.
        writeOnItsOwn->NoteOwnWrite();
        writeOnItsOwn->ReleaseBuildLock();
    }
    return ran;
}

BOOL CCatalogueDbCommand::ExecuteOnCurrentFile() {
    // The reopen check runs for reads and writes alike, before any transaction checks.
    if (CCatalogueDatabase* catalogue = CatalogueDatabase()) {
        // A file put in place of the open one (a build) is opened before the batch reads it.
        const HRESULT reopened = catalogue->ReopenIfReplaced();
        if (FAILED(reopened)) {
            SetRunFailure(reopened);
            return FALSE;
        }
    }
    // Non-null only for a write to a catalogue database; every transaction check below depends on
    // it.
    CCatalogueDatabase* database = Writes() ? CatalogueDatabase() : nullptr;
    if (database != nullptr && FAILED(database->RefusedTransactionFailure())) {
        // The writes of a transaction whose begin was refused fail with it.
        SetRunFailure(database->RefusedTransactionFailure());
        return FALSE;
    }
    if (database != nullptr && database->InTransaction()) {
        // A transaction that already failed, or that SQLite ended after an error, takes no
        // more writes: outside it they would be committed one by one.
        const HRESULT failure = database->OpenTransactionFailure();
        if (FAILED(failure)) {
            database->MarkOpenTransactionsFailed(failure);
            SetRunFailure(failure);
            return FALSE;
        }
    }
    const BOOL ran = CommandBatch::Execute();
    CCatalogueDatabase* catalogue = CatalogueDatabase();
    // Only a read that succeeded is turned into kCatalogueNotBuilt; a write is not affected by the
    // schema check.
    if (ran && !Writes() && catalogue != nullptr && catalogue->EmptiedBySchemaCheck()) {
        // The open made tables of another shape anew without their rows: what was read is
        // not the catalogue, which must be built again.
        SetRunFailure(kCatalogueNotBuilt);
        return FALSE;
    }
    if (database != nullptr && database->InTransaction()) {
        // The batch counts as failed if it failed as a whole, or if any record set that is present
        // ended with run status 0; null record sets are skipped.
        bool failed = !ran;
        for (const RecordSet* recordSet : RecordSets()) {
            failed = failed || (recordSet != nullptr && recordSet->RunStatus() == 0);
        }
        if (failed) {
            // The run's own failure code is kept when there is one; otherwise the transaction is
            // marked with E_FAIL.
            database->MarkOpenTransactionsFailed(FAILED(RunFailure()) ? RunFailure() : E_FAIL);
        }
    }
    return ran;
}

RecordSet* CCatalogueDbCommand::AddStatement(std::uint32_t statementId) {
    // The nothrow allocation yields null when memory runs out. Nothing is then added, and the
    // caller receives null.
    auto* recordSet = new (std::nothrow) RecordSet(statementId);
    if (recordSet != nullptr) {
        AddRecordSet(recordSet);
    }
    return recordSet;
}

CCatalogueDatabase* CCatalogueDbCommand::CatalogueDatabase() {
    // This is null when there is no database or when the database is not a CCatalogueDatabase.
    return dynamic_cast<CCatalogueDatabase*>(GetDatabase());
}

std::uint32_t CCatalogueDbCommand::FirstStatementId() const {
    for (const RecordSet* recordSet : RecordSets()) {
        if (recordSet != nullptr) {
            return recordSet->StatementId();
        }
    }
    // With no record set this all-ones value is what OnFailed reports to the manager.
    return 0xFFFFFFFF;
}

void CCatalogueDbCommand::OnComplete(HRESULT hr) {
    // Success and failure take separate paths: only a failure resets the data version before
    // OnFailed runs.
    if (FAILED(hr)) {
        // The local catalogue is suspect: the next update imports it whole again.
        CCatalogueDatabase* database = CatalogueDatabase();
        if (database != nullptr) {
            ResetCatalogueDataVersion(database->SettingsFile());
        }
        OnFailed(hr);
        return;
    }
    OnSucceeded(hr);
}

void CCatalogueDbCommand::OnFailed(HRESULT hr) {
    if (manager_ != nullptr) {
        manager_->OnCatalogueCommandFailed(FirstStatementId(), hr);
    }
}

void CCatalogueSinkCommand::AttachSink(ICatalogueResultSink* sink, SinkContext context1,
                                       SinkContext context2) {
    sink_ = sink;
    // Without a sink, both contexts are zeroed so GetSink never reports contexts left over from a
    // sink that was detached.
    context1_ = sink != nullptr ? context1 : 0;
    context2_ = sink != nullptr ? context2 : 0;
}

// This only ever detaches. Any non-null sink is refused with FALSE, and the owner and cookie are
// ignored.
BOOL CCatalogueSinkCommand::SetCallback(void* sink, void* /*owner*/, std::uintptr_t /*cookie*/) {
    if (sink != nullptr) {
        return FALSE;
    }
    AttachSink(nullptr, 0, 0);
    return TRUE;
}

BOOL CCatalogueSinkCommand::GetSink(void*& sink, void*& owner, std::uintptr_t& cookie) {
    // The sink goes out as an IUnknown pointer, the first context as the owner pointer, and the
    // second as the cookie; the call always succeeds.
    sink = sink_ ? static_cast<IUnknown*>(sink_.get()) : nullptr;
    owner = reinterpret_cast<void*>(context1_);
    cookie = context2_;
    return TRUE;
}

void CCatalogueSinkCommand::OnFailed(HRESULT hr) {
    // The caller waits for this request: tell it instead of leaving it waiting. Without a
    // sink the caller is the manager itself.
    if (Sink() == nullptr) {
        CCatalogueDbCommand::OnFailed(hr);
        return;
    }
    // The sink gets both contexts back, so it can match the failure to the request it made.
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) { s.OnFailure(a, b, hr); });
}

HRESULT CDeleteSoftwareCommand::Prepare(int softwareId) {
    return PrepareStatement(kCatalogueDeleteSoftware, softwareId);
}
const GUID& CDeleteSoftwareCommand::GetClassId() const {
    return kDeleteSoftwareId;
}

HRESULT CSelectSoftallCategoryCommand::Prepare() {
    return PrepareStatement(kCatalogueSelectSoftallCategories);
}
const GUID& CSelectSoftallCategoryCommand::GetClassId() const {
    return kSoftallCategoryId;
}
BOOL CSelectSoftallCategoryCommand::ProcessResult(RecordSet* recordSet) {
    // The cache is cleared before any row is sent, even when the statement returns no rows.
    if (Manager() != nullptr) {
        Manager()->ClearCategoryCache();
    }
    ForEachRow(*recordSet, [&](const ParameterList& row) { SendRecord(ReadSoftallCategory(row)); });
    return TRUE;
}

HRESULT CSelectMustInstallCategoryCommand::Prepare() {
    return PrepareStatement(kCatalogueSelectMustInstallCategories);
}
const GUID& CSelectMustInstallCategoryCommand::GetClassId() const {
    return kMustInstallCategoryId;
}
BOOL CSelectMustInstallCategoryCommand::ProcessResult(RecordSet* recordSet) {
    ForEachRow(*recordSet,
               [&](const ParameterList& row) { SendRecord(ReadMustInstallCategory(row)); });
    return TRUE;
}

HRESULT CSelectMustInstallSoftwareCommand::Prepare(int parentId, int page) {
    // The parent id comes first, then the offset and the page size used for paging.
    return PrepareStatement(kCatalogueSelectMustInstallSoftware, parentId, Offset(page),
                            kCataloguePageSize);
}
const GUID& CSelectMustInstallSoftwareCommand::GetClassId() const {
    return kMustInstallSoftwareId;
}
BOOL CSelectMustInstallSoftwareCommand::ProcessResult(RecordSet* recordSet) {
    ForEachRow(*recordSet,
               [&](const ParameterList& row) { SendRecord(ReadMustInstallSoftware(row)); });
    return TRUE;
}

HRESULT CSelectCategorySoftwareCommand::Prepare(int categoryId, int page, int order) {
    // A negative order becomes a huge unsigned value, so the single check below also rejects it:
    // -1 becomes 4294967295, which is greater than 3.
    const unsigned choice = static_cast<unsigned>(order);
    if (choice > 3) {
        return S_OK;  // nothing to run: the command completes with S_FALSE
    }
    // The mask is bound as the statement's last parameter; what its bits select is decided by the
    // statement.
    const int mask = CatalogueSystemIs64Bit() ? 12 : 4;
    // Orders 0 and 3 share the first statement of each group of three.
    const std::uint32_t sortOffset = choice == 3 ? 0 : choice;
    // A negative category id selects the all-software statement, which has no category parameter.
    if (categoryId >= 0) {
        return PrepareStatement(kCatalogueSelectCategorySoftware + sortOffset, categoryId,
                                Offset(page), kCataloguePageSize, mask);
    }
    return PrepareStatement(kCatalogueSelectAllSoftware + sortOffset, Offset(page),
                            kCataloguePageSize, mask);
}
const GUID& CSelectCategorySoftwareCommand::GetClassId() const {
    return kCategorySoftwareId;
}
BOOL CSelectCategorySoftwareCommand::ProcessResult(RecordSet* recordSet) {
    ForEachRow(*recordSet, [&](const ParameterList& row) { SendRecord(ReadCategoryListRow(row)); });
    return TRUE;
}

HRESULT CSelectSoftwareVersionJoinCommand::Prepare(const std::wstring& text, int page) {
    // Length is checked before the zero check, so an overlong text is always E_INVALIDARG, even
    // when it holds a zero.
    if (text.size() > kMaxSearchTextLength) {
        return E_INVALIDARG;
    }
    if (HoldsZero(text)) {
        return S_OK;
    }
    // The search text only ever travels as a bound value, and matches literally.
    const std::wstring pattern = L"%" + LikeLiteral(text) + L"%";
    // The same pattern fills the statement's three search placeholders. The % added on each side
    // makes it match anywhere in a column.
    return PrepareStatement(kCatalogueSearchSoftware, pattern, pattern, pattern, Offset(page),
                            kCataloguePageSize);
}
const GUID& CSelectSoftwareVersionJoinCommand::GetClassId() const {
    return kVersionJoinId;
}
BOOL CSelectSoftwareVersionJoinCommand::ProcessResult(RecordSet* recordSet) {
    ForEachRow(*recordSet, [&](const ParameterList& row) {
        // Rows with bit 4 set in column 13 are never sent.
        if ((ColumnInt32(row, 13) & 4) == 0) {
            SendRecord(ReadListRow(row, 15));
        }
    });
    return TRUE;
}

HRESULT CSelectSoftwareExpressionBySoftverIdCommand::Prepare(int softverId, int mode) {
    key_ = softverId;
    mode_ = mode;
    return PrepareStatement(kCatalogueSelectSoftwareRulesBySoftver, softverId);
}
const GUID& CSelectSoftwareExpressionBySoftverIdCommand::GetClassId() const {
    return kSoftwareExpBySoftverId;
}
BOOL CSelectSoftwareExpressionBySoftverIdCommand::ProcessResult(RecordSet* recordSet) {
    const SoftwareExpList list = ReadAll<Kelvane::tagSoftwareExp>(*recordSet, ReadSoftwareExp);
    // The manager hears nothing when no rule rows came back.
    if (!list.empty() && Manager() != nullptr) {
        Manager()->OnSoftwareRulesForVersion(list, key_, mode_);
    }
    return TRUE;
}

HRESULT CSelectSoftverExpressionBySoftwareIdCommand::Prepare(int softwareId) {
    key_ = softwareId;
    return PrepareStatement(kCatalogueSelectSoftverRulesBySoftware, softwareId);
}
const GUID& CSelectSoftverExpressionBySoftwareIdCommand::GetClassId() const {
    return kSoftverExpBySoftwareId;
}
BOOL CSelectSoftverExpressionBySoftwareIdCommand::ProcessResult(RecordSet* recordSet) {
    const SoftwareRecordList list = ReadAll<SoftwareRecord>(*recordSet, ReadSoftwareRecord);
    // Unlike the rule commands, the manager is told even when the list is empty.
    if (Manager() != nullptr) {
        Manager()->OnInstalledListReady(list, key_);
    }
    return TRUE;
}

HRESULT CSelectSoftwareExpressionBySoftwareIdCommand::Prepare(int softwareId) {
    key_ = softwareId;
    return PrepareStatement(kCatalogueSelectSoftwareRulesBySoftware, softwareId);
}
const GUID& CSelectSoftwareExpressionBySoftwareIdCommand::GetClassId() const {
    return kSoftwareExpBySoftwareId;
}
BOOL CSelectSoftwareExpressionBySoftwareIdCommand::ProcessResult(RecordSet* recordSet) {
    const SoftwareExpList list = ReadAll<Kelvane::tagSoftwareExp>(*recordSet, ReadSoftwareExp);
    // Without a manager, r is 1 and the sink is told 0. The manager's 0 is reported as 1, and any
    // other result as 0.
    const int r = Manager() != nullptr ? Manager()->EvaluateSoftwareRules(list, key_) : 1;
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnInstalled(a, b, r == 0 ? 1 : 0);
    });
    return TRUE;
}

HRESULT CSelectDbVersionCommand::Prepare() {
    return PrepareStatement(kCatalogueSelectDbVersion, 1);
}
const GUID& CSelectDbVersionCommand::GetClassId() const {
    return kDbVersionId;
}
BOOL CSelectDbVersionCommand::ProcessResult(RecordSet* recordSet) {
    int dbVersion = 0;
    int dataVersion = 0;
    // When there is no row, the sink is told 0 for both versions.
    if (const ParameterList* row = recordSet->GetRow(0)) {
        dbVersion = ColumnInt32(*row, 0);
        dataVersion = ColumnInt32(*row, 1);
    }
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnDbVersion(a, b, dbVersion, dataVersion);
    });
    return TRUE;
}

HRESULT CSelectSoftwareInfoBySoftverIdCommand::Prepare(int softverId) {
    return PrepareStatement(kCatalogueSelectSoftwareInfo, softverId);
}
const GUID& CSelectSoftwareInfoBySoftverIdCommand::GetClassId() const {
    return kSoftwareInfoId;
}
BOOL CSelectSoftwareInfoBySoftverIdCommand::ProcessResult(RecordSet* recordSet) {
    const ParameterList* row = recordSet->GetRow(0);
    // When there is no row, the manager receives a default info and the flag 0.
    const SoftwareInfoRow info = row != nullptr ? ReadSoftwareInfo(*row) : SoftwareInfoRow{};
    if (Manager() != nullptr) {
        Manager()->RegisterCommandSinks(row != nullptr ? 1 : 0, info);
    }
    return TRUE;
}

HRESULT CSelectAllSoftverExpressionCommand::Prepare() {
    return PrepareStatement(kCatalogueSelectAllSoftverRules);
}
const GUID& CSelectAllSoftverExpressionCommand::GetClassId() const {
    return kAllRulesId;
}
BOOL CSelectAllSoftverExpressionCommand::ProcessResult(RecordSet* recordSet) {
    // Rows are appended to the manager's store and nothing is cleared first, so running this
    // command again adds the same rows again.
    if (SoftwareRecordList* store = Manager() != nullptr ? Manager()->VersionRules() : nullptr) {
        ForEachRow(*recordSet,
                   [&](const ParameterList& row) { store->push_back(ReadSoftwareRecord(row)); });
    }
    return TRUE;
}
void CSelectAllSoftverExpressionCommand::OnSucceeded(HRESULT) {
    // Detection starts only after the rules have loaded successfully; a failure takes the base
    // OnFailed path instead.
    if (Manager() != nullptr) {
        Manager()->StartDetectThread();
    }
}

HRESULT CSelectAllSoftwareExpressionCommand::Prepare() {
    return PrepareStatement(kCatalogueSelectAllSoftwareRules);
}
const GUID& CSelectAllSoftwareExpressionCommand::GetClassId() const {
    return kAllRulesId;
}
BOOL CSelectAllSoftwareExpressionCommand::ProcessResult(RecordSet* recordSet) {
    if (SoftwareExpList* store = Manager() != nullptr ? Manager()->SoftwareRules() : nullptr) {
        ForEachRow(*recordSet,
                   [&](const ParameterList& row) { store->push_back(ReadSoftwareExp(row)); });
    }
    return TRUE;
}
void CSelectAllSoftwareExpressionCommand::OnSucceeded(HRESULT) {
    // The worker threads start only after a successful load.
    if (Manager() != nullptr) {
        Manager()->StartWorkerThreads();
    }
}

HRESULT CSelectSoftverIdToSoftwareIdCommand::Prepare() {
    return PrepareStatement(kCatalogueSelectSoftverToSoftware);
}
const GUID& CSelectSoftverIdToSoftwareIdCommand::GetClassId() const {
    return kSoftverToSoftwareId;
}
BOOL CSelectSoftverIdToSoftwareIdCommand::ProcessResult(RecordSet* recordSet) {
    if (Manager() != nullptr) {
        ForEachRow(*recordSet, [&](const ParameterList& row) {
            // Each row maps the version id in column 0 to the software id in column 1.
            Manager()->InsertVersionToSoftware(ColumnInt32(row, 0), ColumnInt32(row, 1));
        });
    }
    return TRUE;
}
// Success and failure both end in OnVersionToSoftwareRead, so whoever waits for the map is told in
// either case.
void CSelectSoftverIdToSoftwareIdCommand::OnSucceeded(HRESULT hr) {
    if (Manager() != nullptr) {
        Manager()->OnVersionToSoftwareRead(hr);
    }
}
void CSelectSoftverIdToSoftwareIdCommand::OnFailed(HRESULT hr) {
    // The base failure path runs first, then the manager is told with the same code.
    CCatalogueDbCommand::OnFailed(hr);
    if (Manager() != nullptr) {
        Manager()->OnVersionToSoftwareRead(hr);
    }
}

HRESULT CSelectCategorySoftwareNumCommand::Prepare() {
    return PrepareStatement(kCatalogueSelectCategoryCounts);
}
const GUID& CSelectCategorySoftwareNumCommand::GetClassId() const {
    return kCategoryNumId;
}
BOOL CSelectCategorySoftwareNumCommand::ProcessResult(RecordSet* recordSet) {
    if (Manager() != nullptr) {
        ForEachRow(*recordSet, [&](const ParameterList& row) {
            // Each row pairs a category id in column 0 with its count in column 1.
            Manager()->InsertCategoryCount(ColumnInt32(row, 0), ColumnInt32(row, 1));
        });
    }
    return TRUE;
}

HRESULT CSelectSoftverByPreverIdCommand::Prepare(int preverId) {
    key_ = preverId;
    return PrepareStatement(kCatalogueSelectSoftverByPrever, preverId);
}
const GUID& CSelectSoftverByPreverIdCommand::GetClassId() const {
    return kSoftverByPreverId;
}
BOOL CSelectSoftverByPreverIdCommand::ProcessResult(RecordSet* recordSet) {
    // Column 1 holds the version, column 2 the URL, and column 0 the id; when no row has a URL, id
    // 0 is reported.
    const ParameterList* best = TopVersionRow(*recordSet, 1, 2, true, kAnyRow);
    const int bestId = best != nullptr ? ColumnInt32(*best, 0) : 0;
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnUpdateVersion(a, b, bestId, key_);
    });
    return TRUE;
}

HRESULT CSelectSoftwareUpdateDetailCommand::Prepare(int softverId) {
    return PrepareStatement(kCatalogueSelectUpdateDetail, softverId);
}
const GUID& CSelectSoftwareUpdateDetailCommand::GetClassId() const {
    return kUpdateDetailId;
}
BOOL CSelectSoftwareUpdateDetailCommand::ProcessResult(RecordSet* recordSet) {
    const ParameterList* row = recordSet->GetRow(0);
    if (row == nullptr) {
        // No row is reported as status 1 with no detail, and a found row as status 0. The detail
        // pointer is valid only during the call.
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnSoftwareDetail(a, b, 1, nullptr);
        });
        return TRUE;
    }
    const SoftwareDetailRow detail = ReadDetailRow(*row);
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSoftwareDetail(a, b, 0, &detail);
    });
    return TRUE;
}

HRESULT CSelectSoftwareVersionsBySoftwareIdCommand::Prepare(int softwareId) {
    key_ = softwareId;
    return PrepareStatement(kCatalogueSelectVersionsBySoftware, softwareId);
}
const GUID& CSelectSoftwareVersionsBySoftwareIdCommand::GetClassId() const {
    return kVersionsBySoftwareId;
}
BOOL CSelectSoftwareVersionsBySoftwareIdCommand::ProcessResult(RecordSet* recordSet) {
    // A 32-bit system cannot install what is marked 64-bit only (bit 8) either.
    const int excluded = CatalogueSystemIs64Bit() ? 4 : 12;
    const ParameterList* best = TopVersionRow(
        *recordSet, 2, 8, true,
        [&](const ParameterList& row) { return (ColumnInt32(row, 13) & excluded) == 0; });
    // A winning row whose id is zero or negative is also reported as not found.
    if (best == nullptr || ColumnInt32(*best, 0) <= 0) {
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnSoftwareDetail(a, b, 1, nullptr);
        });
        return TRUE;
    }
    SoftwareDetailRow detail = ReadDetailRow(*best);
    // These fields are overwritten after ReadDetailRow, and key_ ties the detail to the requested
    // software.
    detail.score = ClampCatalogueScore(detail.score);
    detail.property = ColumnInt32(*best, 11);
    detail.systems = ColumnInt32(*best, 12);
    detail.key = key_;
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSoftwareDetail(a, b, 0, &detail);
    });
    return TRUE;
}

HRESULT CSelectSoftverExpressionBySoftverIdCommand::Prepare(int softverId, int mode) {
    key_ = softverId;
    mode_ = mode;
    return PrepareStatement(kCatalogueSelectSoftverRulesBySoftver, softverId);
}
const GUID& CSelectSoftverExpressionBySoftverIdCommand::GetClassId() const {
    return kSoftverExpBySoftverId;
}
BOOL CSelectSoftverExpressionBySoftverIdCommand::ProcessResult(RecordSet* recordSet) {
    const SoftwareRecordList list = ReadAll<SoftwareRecord>(*recordSet, ReadSoftwareRecord);
    // A nonzero mode only stores the rules with the manager and tells the sink nothing; mode 0
    // evaluates them and reports the result.
    if (mode_ != 0) {
        if (Manager() != nullptr) {
            Manager()->StoreVersionRules(list, key_);
        }
        return TRUE;
    }
    const int r = Manager() != nullptr ? Manager()->EvaluateVersionRules(list, key_) : 1;
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnInstalled(a, b, r == 0 ? 1 : 0);
    });
    return TRUE;
}

HRESULT CSelectSoftverPreviousVersionCommand::Prepare(int softverId) {
    return PrepareStatement(kCatalogueSelectPreviousVersions, softverId);
}
const GUID& CSelectSoftverPreviousVersionCommand::GetClassId() const {
    return kPreviousVersionId;
}
BOOL CSelectSoftverPreviousVersionCommand::ProcessResult(RecordSet* recordSet) {
    // The sink gets one call per row, and none at all when there are no rows.
    ForEachRow(*recordSet, [&](const ParameterList& row) {
        const int preverId = ColumnInt32(row, 0);
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnPreviousVersion(a, b, preverId);
        });
    });
    return TRUE;
}

HRESULT CSelectSoftwareMarkCommand::Prepare(int softwareId) {
    return PrepareStatement(kCatalogueSelectSoftwareMark, softwareId);
}
const GUID& CSelectSoftwareMarkCommand::GetClassId() const {
    return kSoftwareMarkId;
}
BOOL CSelectSoftwareMarkCommand::ProcessResult(RecordSet* recordSet) {
    int praise = 0;
    int medium = 0;
    int criticize = 0;
    // Without a row the sink gets 0, 0, 0 and a score of 5.0.
    double score = 5.0;
    if (const ParameterList* row = recordSet->GetRow(0)) {
        praise = ColumnInt32(*row, 0);
        medium = ColumnInt32(*row, 1);
        criticize = ColumnInt32(*row, 2);
        score = ClampCatalogueScore(ColumnDouble(*row, 3));
    }
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSoftwareMark(a, b, praise, medium, criticize, score);
    });
    return TRUE;
}

HRESULT CSelectSoftwareWithVersionCommand::Prepare(int softwareId) {
    key_ = softwareId;
    return PrepareStatement(kCatalogueSelectSoftwareWithVersions, softwareId);
}
const GUID& CSelectSoftwareWithVersionCommand::GetClassId() const {
    return kTopVersionId;
}
BOOL CSelectSoftwareWithVersionCommand::ProcessResult(RecordSet* recordSet) {
    // Column 14 holds the version and no URL is required, so the URL column index is never read.
    const ParameterList* best = TopVersionRow(*recordSet, 14, 0, false, kAnyRow);
    const SoftwareWithVersionRow out =
        best != nullptr ? ReadSoftwareWithVersion(*best) : SoftwareWithVersionRow{};
    if (Manager() != nullptr) {
        Manager()->RegisterCommandSinksWithVersion(out);
    }
    return TRUE;
}

HRESULT CSelectSoftwareVersionListCommand::Prepare(int softwareId) {
    return PrepareStatement(kCatalogueSelectVersionList, softwareId);
}
const GUID& CSelectSoftwareVersionListCommand::GetClassId() const {
    return kTopVersionId;
}
BOOL CSelectSoftwareVersionListCommand::ProcessResult(RecordSet* recordSet) {
    const ParameterList* best = TopVersionRow(*recordSet, 1, 2, true, kAnyRow);
    const int bestId = best != nullptr ? ColumnInt32(*best, 0) : 0;
    // Without a winning row the sink gets id 0 and an empty version.
    const std::wstring version = best != nullptr ? ColumnText(*best, 1) : std::wstring();
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnTopVersion(a, b, bestId, version);
    });
    return TRUE;
}

HRESULT CSelectSearchSuggestCommand::Prepare(const std::wstring& text) {
    if (text.size() > kMaxSearchTextLength) {
        return E_INVALIDARG;
    }
    // The text is stored before the zero check, so the completion and failure callbacks can report
    // it even when no statement ran.
    searchText_ = text;
    if (HoldsZero(text)) {
        return S_OK;
    }
    // Only the trailing % is added, so this is a prefix match.
    return PrepareStatement(kCatalogueSearchSuggest, LikeLiteral(text) + L"%");
}
const GUID& CSelectSearchSuggestCommand::GetClassId() const {
    return kSearchSuggestId;
}
BOOL CSelectSearchSuggestCommand::ProcessResult(RecordSet* recordSet) {
    ForEachRow(*recordSet, [&](const ParameterList& row) { SendRecord(ReadSearchSuggest(row)); });
    return TRUE;
}
void CSelectSearchSuggestCommand::OnSucceeded(HRESULT) {
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSearchSuggestComplete(a, b, searchText_);
    });
}

void CSelectSearchSuggestCommand::OnFailed(HRESULT hr) {
    // Without a sink, the failure goes through the base path to the manager.
    if (Sink() == nullptr) {
        CCatalogueSinkCommand::OnFailed(hr);
        return;
    }
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSearchSuggestFailure(a, b, searchText_, hr);
    });
}

HRESULT CSelectSoftwareIdsByNameCommand::Prepare(const std::wstring& name) {
    if (name.size() > kMaxSearchTextLength) {
        return E_INVALIDARG;
    }
    if (HoldsZero(name)) {
        return S_OK;
    }
    // No wildcard is added, so the pattern must match the whole name.
    return PrepareStatement(kCatalogueSelectIdsByName, LikeLiteral(name));
}
const GUID& CSelectSoftwareIdsByNameCommand::GetClassId() const {
    return kIdsByNameId;
}
BOOL CSelectSoftwareIdsByNameCommand::ProcessResult(RecordSet* recordSet) {
    const std::size_t count = recordSet->RowCount();
    // Exactly one row gives its id, reported as 1. Any other count gives id 0 and the count
    // itself, so 3 rows report (3, 0) and no rows report (0, 0).
    const int id = count == 1 ? ColumnInt32(*recordSet->GetRow(0), 0) : 0;
    const int reported = count == 1 ? 1 : static_cast<int>(count);
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSoftwareIds(a, b, reported, id);
    });
    return TRUE;
}

void CSelectSoftwareIdsByNameCommand::OnSucceeded(HRESULT hr) {
    // S_FALSE means no statement ran and ProcessResult was never called, so the sink would
    // otherwise hear nothing.
    if (hr == S_FALSE) {
        // No statement ran (a name that nothing can match): no match.
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnSoftwareIds(a, b, 0, 0);
        });
    }
}

}  // namespace storage

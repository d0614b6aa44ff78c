#include "storage/catalogue_commands.h"

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

#include "platform/process.h"
#include "platform/win32.h"
#include "storage/catalogue_database.h"
#include "storage/record_set.h"

namespace storage {

namespace {

std::atomic<ICatalogueManager*> g_manager{nullptr};
std::atomic<int> g_is64BitOverride{-1};

constexpr GUID MakeGuid(DWORD a, WORD b, WORD c, BYTE d0, BYTE d1, BYTE d2, BYTE d3, BYTE d4,
                        BYTE d5, BYTE d6, BYTE d7) {
    return GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}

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
constexpr GUID kTopVersionId =
    MakeGuid(0x420F4DDF, 0x0BB6, 0x4A8E, 0xA8, 0x71, 0x23, 0x86, 0x2C, 0x79, 0x71, 0x17);
constexpr GUID kSearchSuggestId =
    MakeGuid(0x7A8508CA, 0x35BD, 0x4580, 0x82, 0x63, 0xEF, 0x43, 0x32, 0xA9, 0x15, 0xA8);
constexpr GUID kIdsByNameId =
    MakeGuid(0x2495CD2E, 0xED25, 0x4575, 0x9B, 0x7B, 0x89, 0x45, 0xAF, 0xDF, 0xAA, 0x40);

// Column readers: a missing value reads as 0 or empty text.
std::int32_t Int(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    return value != nullptr ? value->GetInt32() : 0;
}
std::int64_t Int64(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    return value != nullptr ? value->GetInt64() : 0;
}
double Double(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    return value != nullptr ? value->GetDouble() : 0.0;
}
std::wstring Text(const ParameterList& row, std::size_t column) {
    const Variant* value = row.At(column);
    return value != nullptr ? value->ToString() : std::wstring();
}

int Offset(int page) {
    return page * kCataloguePageSize - kCataloguePageSize;
}

Kelvane::tagSoftwareExp ReadSoftwareExp(const ParameterList& row) {
    Kelvane::tagSoftwareExp rule;
    rule.id = Int(row, 0);
    rule.type = Text(row, 1);
    rule.path = Text(row, 2);
    rule.key = Text(row, 3);
    rule.extract = Text(row, 4);
    rule.format = Text(row, 5);
    rule.verb = Text(row, 6);
    rule.operation = Text(row, 7);
    rule.value = Text(row, 8);
    rule.group = Int(row, 9);
    rule.software_id = Int(row, 10);
    return rule;
}

SoftwareRecord ReadSoftwareRecord(const ParameterList& row) {
    SoftwareRecord rule;
    rule.id = Int(row, 0);
    rule.type = Text(row, 1);
    rule.path = Text(row, 2);
    rule.key = Text(row, 3);
    rule.extract = Text(row, 4);
    rule.format = Text(row, 5);
    rule.verb = Text(row, 6);
    rule.operation = Text(row, 7);
    rule.flag = Int(row, 8);
    rule.value = Text(row, 9);
    rule.group = Int(row, 10);
    rule.softverid = Int(row, 11);
    return rule;
}

template <typename Record, typename Read>
std::vector<Record> ReadAll(const RecordSet& recordSet, Read read) {
    std::vector<Record> list;
    list.reserve(recordSet.RowCount());
    for (std::size_t i = 0; i < recordSet.RowCount(); ++i) {
        list.push_back(read(*recordSet.GetRow(i)));
    }
    return list;
}

// The columns 0-12 that the list queries (statements 4-10) share; `nameColumn` holds the
// software name used when the version has none.
SoftwareListRow ReadListRow(const ParameterList& row, std::size_t nameColumn) {
    SoftwareListRow out;
    out.softver_id = Int(row, 0);
    out.name = Text(row, 1);
    if (out.name.empty()) {
        out.name = Text(row, nameColumn);
    }
    out.version = Text(row, 2);
    out.revision = Text(row, 3);
    out.summary = Text(row, 4);
    out.filesize = Int64(row, 5);
    out.score = Double(row, 6);
    out.logourl = Text(row, 7);
    out.downloadurl = Text(row, 8);
    out.updatetime = Text(row, 9);
    out.property = Int(row, 10);
    out.systems = Int(row, 11);
    out.software_id = Int(row, 12);
    return out;
}

// The first 11 columns of statements 30 and 31.
SoftwareDetailRow ReadDetailRow(const ParameterList& row) {
    SoftwareDetailRow out;
    out.softver_id = Int(row, 0);
    out.name = Text(row, 1);
    out.version = Text(row, 2);
    out.revision = Text(row, 3);
    out.summary = Text(row, 4);
    out.filesize = Int64(row, 5);
    out.score = Double(row, 6);
    out.logourl = Text(row, 7);
    out.downloadurl = Text(row, 8);
    out.updatetime = Text(row, 9);
    out.introduce = Text(row, 10);
    return out;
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
        const std::wstring version = Text(row, versionColumn);
        if (CompareDottedVersion(best, version) < 0 &&
            (!needUrl || !Text(row, urlColumn).empty())) {
            best = version;
            bestRow = &row;
        }
    }
    return bestRow;
}

const auto kAnyRow = [](const ParameterList&) { return true; };

std::vector<int> VersionParts(const std::wstring& text) {
    std::vector<int> parts;
    if (text.find(L'.') == std::wstring::npos) {
        return parts;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find(L'.', start);
        const std::wstring piece =
            text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
        // As _wtoi: leading blanks, a sign, digits; anything else ends the number.
        long long number = 0;
        std::size_t i = 0;
        while (i < piece.size() && std::iswspace(piece[i])) {
            ++i;
        }
        bool negative = false;
        if (i < piece.size() && (piece[i] == L'-' || piece[i] == L'+')) {
            negative = piece[i] == L'-';
            ++i;
        }
        for (; i < piece.size() && piece[i] >= L'0' && piece[i] <= L'9'; ++i) {
            number = number * 10 + (piece[i] - L'0');
            if (number > 0x7FFFFFFFLL) {
                number = 0x7FFFFFFFLL;
            }
        }
        parts.push_back(static_cast<int>(negative ? -number : number));
        if (dot == std::wstring::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

}  // namespace

ICatalogueManager* GetCatalogueManager() {
    return g_manager.load();
}

void SetCatalogueManager(ICatalogueManager* manager) {
    g_manager.store(manager);
}

int CompareDottedVersion(const std::wstring& first, const std::wstring& second) {
    if (first.empty()) {
        return second.empty() ? 0 : -1;
    }
    if (second.empty()) {
        return 1;
    }
    const std::vector<int> a = VersionParts(first);
    const std::vector<int> b = VersionParts(second);
    if (a.empty() || b.empty() || a.size() != b.size()) {
        return -1;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return a[i] > b[i] ? 1 : -1;
        }
    }
    return 0;
}

double ClampCatalogueScore(double score) {
    return score - 9.9 > 0.01 ? 9.9 : score;
}

bool CatalogueSystemIs64Bit() {
    const int forced = g_is64BitOverride.load();
    if (forced >= 0) {
        return forced != 0;
    }
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

void SetCatalogueSystemIs64BitForTesting(int value) {
    g_is64BitOverride.store(value);
}

void ResetCatalogueDataVersion(const std::wstring& settingsFile) {
    if (!settingsFile.empty()) {
        WritePrivateProfileStringW(L"DBDataVersion", L"Version", L"0", settingsFile.c_str());
    }
}

// ---------------------------------------------------------------------------------------

CCatalogueDbCommand::CCatalogueDbCommand() : manager_(GetCatalogueManager()) {}

BOOL CCatalogueDbCommand::IsKindOf(const GUID& iid) {
    return iid == GetClassId() || CommandBatch::IsKindOf(iid);
}

BOOL CCatalogueDbCommand::Execute() {
    const BOOL ran = CommandBatch::Execute();
    if (Writes()) {
        CCatalogueDatabase* database = CatalogueDatabase();
        if (database != nullptr && database->InTransaction()) {
            bool failed = !ran;
            for (const RecordSet* recordSet : RecordSets()) {
                failed = failed || (recordSet != nullptr && recordSet->RunStatus() == 0);
            }
            if (failed) {
                database->MarkOpenTransactionsFailed();
            }
        }
    }
    return ran;
}

RecordSet* CCatalogueDbCommand::AddStatement(std::uint32_t statementId) {
    auto* recordSet = new (std::nothrow) RecordSet(statementId);
    if (recordSet != nullptr) {
        AddRecordSet(recordSet);
    }
    return recordSet;
}

void CCatalogueDbCommand::BindInt(RecordSet* statement, std::size_t index, std::int32_t value) {
    statement->Parameters().Set(index, Variant(value));
}

void CCatalogueDbCommand::BindText(RecordSet* statement, std::size_t index,
                                   const std::wstring& text) {
    statement->Parameters().Set(index, Variant(text));
}

CCatalogueDatabase* CCatalogueDbCommand::CatalogueDatabase() {
    return dynamic_cast<CCatalogueDatabase*>(GetDatabase());
}

std::uint32_t CCatalogueDbCommand::FirstStatementId() const {
    for (const RecordSet* recordSet : RecordSets()) {
        if (recordSet != nullptr) {
            return recordSet->StatementId();
        }
    }
    return 0xFFFFFFFF;
}

void CCatalogueDbCommand::OnComplete(HRESULT hr) {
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

CCatalogueSinkCommand::~CCatalogueSinkCommand() {
    AttachSink(nullptr, 0, 0);
}

void CCatalogueSinkCommand::AttachSink(ICatalogueResultSink* sink, SinkContext context1,
                                       SinkContext context2) {
    if (sink != nullptr) {
        sink->AddRef();
    }
    if (sink_ != nullptr) {
        sink_->Release();
    }
    sink_ = sink;
    context1_ = sink != nullptr ? context1 : 0;
    context2_ = sink != nullptr ? context2 : 0;
}

BOOL CCatalogueSinkCommand::SetCallback(void* sink, void* /*owner*/, std::uintptr_t /*cookie*/) {
    if (sink != nullptr) {
        return FALSE;
    }
    AttachSink(nullptr, 0, 0);
    return TRUE;
}

BOOL CCatalogueSinkCommand::GetSink(void*& sink, void*& owner, std::uintptr_t& cookie) {
    sink = sink_ != nullptr ? static_cast<IUnknown*>(sink_) : nullptr;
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
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) { s.OnFailure(a, b, hr); });
}

// ---------------------------------------------------------------------------------------

HRESULT CDeleteSoftwareCommand::Prepare(int softwareId) {
    RecordSet* statement = AddStatement(0);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softwareId);
    return S_OK;
}
const GUID& CDeleteSoftwareCommand::GetClassId() const {
    return kDeleteSoftwareId;
}

HRESULT CSelectSoftallCategoryCommand::Prepare() {
    return AddStatement(1) != nullptr ? S_OK : E_OUTOFMEMORY;
}
const GUID& CSelectSoftallCategoryCommand::GetClassId() const {
    return kSoftallCategoryId;
}
BOOL CSelectSoftallCategoryCommand::ProcessResult(RecordSet* recordSet) {
    if (Manager() != nullptr) {
        Manager()->ClearCategoryCache();
    }
    for (std::size_t i = 0; i < recordSet->RowCount(); ++i) {
        const ParameterList& row = *recordSet->GetRow(i);
        SoftallCategoryRow record{Int(row, 0), Text(row, 1), Int(row, 2), Int(row, 3), Int(row, 4)};
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnRecord(a, b, record);
        });
    }
    return TRUE;
}

HRESULT CSelectMustInstallCategoryCommand::Prepare() {
    return AddStatement(2) != nullptr ? S_OK : E_OUTOFMEMORY;
}
const GUID& CSelectMustInstallCategoryCommand::GetClassId() const {
    return kMustInstallCategoryId;
}
BOOL CSelectMustInstallCategoryCommand::ProcessResult(RecordSet* recordSet) {
    for (std::size_t i = 0; i < recordSet->RowCount(); ++i) {
        const ParameterList& row = *recordSet->GetRow(i);
        MustInstallCategoryRow record{Int(row, 0), Text(row, 1), Int(row, 2), Int(row, 3)};
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnRecord(a, b, record);
        });
    }
    return TRUE;
}

HRESULT CSelectMustInstallSoftwareCommand::Prepare(int parentId, int page) {
    RecordSet* statement = AddStatement(3);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, parentId);
    BindInt(statement, 1, Offset(page));
    BindInt(statement, 2, kCataloguePageSize);
    return S_OK;
}
const GUID& CSelectMustInstallSoftwareCommand::GetClassId() const {
    return kMustInstallSoftwareId;
}
BOOL CSelectMustInstallSoftwareCommand::ProcessResult(RecordSet* recordSet) {
    for (std::size_t i = 0; i < recordSet->RowCount(); ++i) {
        const ParameterList& row = *recordSet->GetRow(i);
        MustInstallSoftwareRow record{Int(row, 0), Int(row, 1), Text(row, 2)};
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnRecord(a, b, record);
        });
    }
    return TRUE;
}

HRESULT CSelectCategorySoftwareCommand::Prepare(int categoryId, int page, int order) {
    const unsigned choice = static_cast<unsigned>(order);
    if (choice > 3) {
        return S_OK;  // nothing to run: the command completes with S_FALSE
    }
    const int mask = CatalogueSystemIs64Bit() ? 12 : 4;
    const std::uint32_t base = categoryId >= 0 ? 4 : 7;
    RecordSet* statement = AddStatement(base + (choice == 3 ? 0 : choice));
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (categoryId >= 0) {
        BindInt(statement, 0, categoryId);
        BindInt(statement, 1, Offset(page));
        BindInt(statement, 2, kCataloguePageSize);
        BindInt(statement, 3, mask);
    } else {
        BindInt(statement, 0, Offset(page));
        BindInt(statement, 1, kCataloguePageSize);
        BindInt(statement, 2, mask);
    }
    return S_OK;
}
const GUID& CSelectCategorySoftwareCommand::GetClassId() const {
    return kCategorySoftwareId;
}
BOOL CSelectCategorySoftwareCommand::ProcessResult(RecordSet* recordSet) {
    for (std::size_t i = 0; i < recordSet->RowCount(); ++i) {
        const ParameterList& row = *recordSet->GetRow(i);
        SoftwareListRow record = ReadListRow(row, 13);
        record.download_total = Int(row, 14);
        record.priority = Int(row, 15);
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnRecord(a, b, record);
        });
    }
    return TRUE;
}

HRESULT CSelectSoftwareVersionJoinCommand::Prepare(const std::wstring& text, int page) {
    RecordSet* statement = AddStatement(10);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The search text only ever travels as a bound value.
    const std::wstring pattern = L"%" + text + L"%";
    BindText(statement, 0, pattern);
    BindText(statement, 1, pattern);
    BindText(statement, 2, pattern);
    BindInt(statement, 3, Offset(page));
    BindInt(statement, 4, kCataloguePageSize);
    return S_OK;
}
const GUID& CSelectSoftwareVersionJoinCommand::GetClassId() const {
    return kVersionJoinId;
}
BOOL CSelectSoftwareVersionJoinCommand::ProcessResult(RecordSet* recordSet) {
    for (std::size_t i = 0; i < recordSet->RowCount(); ++i) {
        const ParameterList& row = *recordSet->GetRow(i);
        if ((Int(row, 13) & 4) != 0) {
            continue;
        }
        const SoftwareListRow record = ReadListRow(row, 15);
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnRecord(a, b, record);
        });
    }
    return TRUE;
}

HRESULT CSelectSoftwareExpressionBySoftverIdCommand::Prepare(int softverId, int mode) {
    RecordSet* statement = AddStatement(11);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softverId);
    key_ = softverId;
    mode_ = mode;
    return S_OK;
}
const GUID& CSelectSoftwareExpressionBySoftverIdCommand::GetClassId() const {
    return kSoftwareExpBySoftverId;
}
BOOL CSelectSoftwareExpressionBySoftverIdCommand::ProcessResult(RecordSet* recordSet) {
    const SoftwareExpList list = ReadAll<Kelvane::tagSoftwareExp>(*recordSet, ReadSoftwareExp);
    if (!list.empty() && Manager() != nullptr) {
        Manager()->OnSoftwareRulesForVersion(list, key_, mode_);
    }
    return TRUE;
}

HRESULT CSelectSoftverExpressionBySoftwareIdCommand::Prepare(int softwareId) {
    RecordSet* statement = AddStatement(12);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softwareId);
    key_ = softwareId;
    return S_OK;
}
const GUID& CSelectSoftverExpressionBySoftwareIdCommand::GetClassId() const {
    return kSoftverExpBySoftwareId;
}
BOOL CSelectSoftverExpressionBySoftwareIdCommand::ProcessResult(RecordSet* recordSet) {
    const SoftwareRecordList list = ReadAll<SoftwareRecord>(*recordSet, ReadSoftwareRecord);
    if (Manager() != nullptr) {
        Manager()->OnInstalledListReady(list, key_);
    }
    return TRUE;
}

HRESULT CSelectSoftwareExpressionBySoftwareIdCommand::Prepare(int softwareId) {
    RecordSet* statement = AddStatement(13);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softwareId);
    key_ = softwareId;
    return S_OK;
}
const GUID& CSelectSoftwareExpressionBySoftwareIdCommand::GetClassId() const {
    return kSoftwareExpBySoftwareId;
}
BOOL CSelectSoftwareExpressionBySoftwareIdCommand::ProcessResult(RecordSet* recordSet) {
    const SoftwareExpList list = ReadAll<Kelvane::tagSoftwareExp>(*recordSet, ReadSoftwareExp);
    const int r = Manager() != nullptr ? Manager()->EvaluateSoftwareRules(list, key_) : 1;
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnInstalled(a, b, r == 0 ? 1 : 0);
    });
    return TRUE;
}

HRESULT CSelectDbVersionCommand::Prepare() {
    RecordSet* statement = AddStatement(14);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, 1);
    return S_OK;
}
const GUID& CSelectDbVersionCommand::GetClassId() const {
    return kDbVersionId;
}
BOOL CSelectDbVersionCommand::ProcessResult(RecordSet* recordSet) {
    int dbVersion = 0;
    int dataVersion = 0;
    if (const ParameterList* row = recordSet->GetRow(0)) {
        dbVersion = Int(*row, 0);
        dataVersion = Int(*row, 1);
    }
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnDbVersion(a, b, dbVersion, dataVersion);
    });
    return TRUE;
}

HRESULT CSelectSoftwareInfoBySoftverIdCommand::Prepare(int softverId) {
    RecordSet* statement = AddStatement(15);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softverId);
    return S_OK;
}
const GUID& CSelectSoftwareInfoBySoftverIdCommand::GetClassId() const {
    return kSoftwareInfoId;
}
BOOL CSelectSoftwareInfoBySoftverIdCommand::ProcessResult(RecordSet* recordSet) {
    SoftwareInfoRow info;
    const ParameterList* row = recordSet->GetRow(0);
    if (row != nullptr) {
        info.softver_id = Int(*row, 0);
        info.name = Text(*row, 1);
        info.version = Text(*row, 2);
        info.revision = Text(*row, 3);
        info.summary = Text(*row, 4);
        info.filesize = Int64(*row, 5);
        info.score = Double(*row, 6);
        info.logourl = Text(*row, 7);
        info.category_id = Int(*row, 8);
        info.updatetime = Text(*row, 9);
        info.property = Int(*row, 10);
        info.systems = Int(*row, 11);
        info.software_id = Int(*row, 12);
    }
    if (Manager() != nullptr) {
        Manager()->RegisterCommandSinks(row != nullptr ? 1 : 0, info);
    }
    return TRUE;
}

HRESULT CSelectAllSoftverExpressionCommand::Prepare() {
    return AddStatement(16) != nullptr ? S_OK : E_OUTOFMEMORY;
}
const GUID& CSelectAllSoftverExpressionCommand::GetClassId() const {
    return kAllRulesId;
}
BOOL CSelectAllSoftverExpressionCommand::ProcessResult(RecordSet* recordSet) {
    SoftwareRecordList* store = Manager() != nullptr ? Manager()->VersionRules() : nullptr;
    if (store != nullptr) {
        for (std::size_t i = 0; i < recordSet->RowCount(); ++i) {
            store->push_back(ReadSoftwareRecord(*recordSet->GetRow(i)));
        }
    }
    return TRUE;
}
void CSelectAllSoftverExpressionCommand::OnSucceeded(HRESULT) {
    if (Manager() != nullptr) {
        Manager()->StartDetectThread();
    }
}

HRESULT CSelectAllSoftwareExpressionCommand::Prepare() {
    return AddStatement(17) != nullptr ? S_OK : E_OUTOFMEMORY;
}
const GUID& CSelectAllSoftwareExpressionCommand::GetClassId() const {
    return kAllRulesId;
}
BOOL CSelectAllSoftwareExpressionCommand::ProcessResult(RecordSet* recordSet) {
    SoftwareExpList* store = Manager() != nullptr ? Manager()->SoftwareRules() : nullptr;
    if (store != nullptr) {
        for (std::size_t i = 0; i < recordSet->RowCount(); ++i) {
            store->push_back(ReadSoftwareExp(*recordSet->GetRow(i)));
        }
    }
    return TRUE;
}
void CSelectAllSoftwareExpressionCommand::OnSucceeded(HRESULT) {
    if (Manager() != nullptr) {
        Manager()->StartWorkerThreads();
    }
}

HRESULT CSelectSoftverIdToSoftwareIdCommand::Prepare() {
    return AddStatement(23) != nullptr ? S_OK : E_OUTOFMEMORY;
}
const GUID& CSelectSoftverIdToSoftwareIdCommand::GetClassId() const {
    return kSoftverToSoftwareId;
}
BOOL CSelectSoftverIdToSoftwareIdCommand::ProcessResult(RecordSet* recordSet) {
    for (std::size_t i = 0; Manager() != nullptr && i < recordSet->RowCount(); ++i) {
        const ParameterList& row = *recordSet->GetRow(i);
        Manager()->InsertVersionToSoftware(Int(row, 0), Int(row, 1));
    }
    return TRUE;
}

HRESULT CSelectCategorySoftwareNumCommand::Prepare() {
    return AddStatement(28) != nullptr ? S_OK : E_OUTOFMEMORY;
}
const GUID& CSelectCategorySoftwareNumCommand::GetClassId() const {
    return kCategoryNumId;
}
BOOL CSelectCategorySoftwareNumCommand::ProcessResult(RecordSet* recordSet) {
    for (std::size_t i = 0; Manager() != nullptr && i < recordSet->RowCount(); ++i) {
        const ParameterList& row = *recordSet->GetRow(i);
        Manager()->InsertCategoryCount(Int(row, 0), Int(row, 1));
    }
    return TRUE;
}

HRESULT CSelectSoftverByPreverIdCommand::Prepare(int preverId) {
    RecordSet* statement = AddStatement(29);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, preverId);
    key_ = preverId;
    return S_OK;
}
const GUID& CSelectSoftverByPreverIdCommand::GetClassId() const {
    return kSoftverByPreverId;
}
BOOL CSelectSoftverByPreverIdCommand::ProcessResult(RecordSet* recordSet) {
    const ParameterList* best = TopVersionRow(*recordSet, 1, 2, true, kAnyRow);
    const int bestId = best != nullptr ? Int(*best, 0) : 0;
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnUpdateVersion(a, b, bestId, key_);
    });
    return TRUE;
}

HRESULT CSelectSoftwareUpdateDetailCommand::Prepare(int softverId) {
    RecordSet* statement = AddStatement(30);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softverId);
    return S_OK;
}
const GUID& CSelectSoftwareUpdateDetailCommand::GetClassId() const {
    return kUpdateDetailId;
}
BOOL CSelectSoftwareUpdateDetailCommand::ProcessResult(RecordSet* recordSet) {
    const ParameterList* row = recordSet->GetRow(0);
    if (row == nullptr) {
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
    RecordSet* statement = AddStatement(31);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softwareId);
    key_ = softwareId;
    return S_OK;
}
const GUID& CSelectSoftwareVersionsBySoftwareIdCommand::GetClassId() const {
    return kVersionsBySoftwareId;
}
BOOL CSelectSoftwareVersionsBySoftwareIdCommand::ProcessResult(RecordSet* recordSet) {
    // A 32-bit system cannot install what is marked 64-bit only (bit 8) either.
    const int excluded = CatalogueSystemIs64Bit() ? 4 : 12;
    const ParameterList* best =
        TopVersionRow(*recordSet, 2, 8, true,
                      [&](const ParameterList& row) { return (Int(row, 13) & excluded) == 0; });
    if (best == nullptr || Int(*best, 0) <= 0) {
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnSoftwareDetail(a, b, 1, nullptr);
        });
        return TRUE;
    }
    SoftwareDetailRow detail = ReadDetailRow(*best);
    detail.score = ClampCatalogueScore(detail.score);
    detail.property = Int(*best, 11);
    detail.systems = Int(*best, 12);
    detail.key = key_;
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSoftwareDetail(a, b, 0, &detail);
    });
    return TRUE;
}

HRESULT CSelectSoftverExpressionBySoftverIdCommand::Prepare(int softverId, int mode) {
    RecordSet* statement = AddStatement(38);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softverId);
    key_ = softverId;
    mode_ = mode;
    return S_OK;
}
const GUID& CSelectSoftverExpressionBySoftverIdCommand::GetClassId() const {
    return kSoftverExpBySoftverId;
}
BOOL CSelectSoftverExpressionBySoftverIdCommand::ProcessResult(RecordSet* recordSet) {
    const SoftwareRecordList list = ReadAll<SoftwareRecord>(*recordSet, ReadSoftwareRecord);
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
    RecordSet* statement = AddStatement(39);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softverId);
    return S_OK;
}
const GUID& CSelectSoftverPreviousVersionCommand::GetClassId() const {
    return kPreviousVersionId;
}
BOOL CSelectSoftverPreviousVersionCommand::ProcessResult(RecordSet* recordSet) {
    for (std::size_t i = 0; i < recordSet->RowCount(); ++i) {
        const int preverId = Int(*recordSet->GetRow(i), 0);
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnPreviousVersion(a, b, preverId);
        });
    }
    return TRUE;
}

HRESULT CSelectSoftwareMarkCommand::Prepare(int softwareId) {
    RecordSet* statement = AddStatement(40);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softwareId);
    return S_OK;
}
const GUID& CSelectSoftwareMarkCommand::GetClassId() const {
    return kSoftwareMarkId;
}
BOOL CSelectSoftwareMarkCommand::ProcessResult(RecordSet* recordSet) {
    int praise = 0;
    int medium = 0;
    int criticize = 0;
    double score = 5.0;
    if (const ParameterList* row = recordSet->GetRow(0)) {
        praise = Int(*row, 0);
        medium = Int(*row, 1);
        criticize = Int(*row, 2);
        score = ClampCatalogueScore(Double(*row, 3));
    }
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSoftwareMark(a, b, praise, medium, criticize, score);
    });
    return TRUE;
}

HRESULT CSelectSoftwareWithVersionCommand::Prepare(int softwareId) {
    RecordSet* statement = AddStatement(41);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softwareId);
    key_ = softwareId;
    return S_OK;
}
const GUID& CSelectSoftwareWithVersionCommand::GetClassId() const {
    return kTopVersionId;
}
BOOL CSelectSoftwareWithVersionCommand::ProcessResult(RecordSet* recordSet) {
    SoftwareWithVersionRow out;
    if (const ParameterList* best = TopVersionRow(*recordSet, 14, 0, false, kAnyRow)) {
        const ParameterList& row = *best;
        out.software_id = Int(row, 0);
        out.name = Text(row, 1);
        out.category_id = Int(row, 2);
        out.getversion_type = Text(row, 3);
        out.getversion_path = Text(row, 4);
        out.getversion_key = Text(row, 5);
        out.getversion_extract = Text(row, 6);
        out.getversion_format = Text(row, 7);
        out.getversion_verb = Text(row, 8);
        out.summary = Text(row, 9);
        out.logourl = Text(row, 10);
        out.score = Double(row, 11);
        out.priority = Int(row, 12);
        out.softver_id = Int(row, 13);
        out.version = Text(row, 14);
    }
    if (Manager() != nullptr) {
        Manager()->RegisterCommandSinksWithVersion(out);
    }
    return TRUE;
}

HRESULT CSelectSoftwareVersionListCommand::Prepare(int softwareId) {
    RecordSet* statement = AddStatement(42);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindInt(statement, 0, softwareId);
    return S_OK;
}
const GUID& CSelectSoftwareVersionListCommand::GetClassId() const {
    return kTopVersionId;
}
BOOL CSelectSoftwareVersionListCommand::ProcessResult(RecordSet* recordSet) {
    const ParameterList* best = TopVersionRow(*recordSet, 1, 2, true, kAnyRow);
    const int bestId = best != nullptr ? Int(*best, 0) : 0;
    const std::wstring version = best != nullptr ? Text(*best, 1) : std::wstring();
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnTopVersion(a, b, bestId, version);
    });
    return TRUE;
}

HRESULT CSelectSearchSuggestCommand::Prepare(const std::wstring& text) {
    RecordSet* statement = AddStatement(50);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    searchText_ = text;
    BindText(statement, 0, text + L"%");
    return S_OK;
}
const GUID& CSelectSearchSuggestCommand::GetClassId() const {
    return kSearchSuggestId;
}
BOOL CSelectSearchSuggestCommand::ProcessResult(RecordSet* recordSet) {
    for (std::size_t i = 0; i < recordSet->RowCount(); ++i) {
        const ParameterList& row = *recordSet->GetRow(i);
        const SearchSuggestRow record{Int(row, 0), Text(row, 1)};
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnRecord(a, b, record);
        });
    }
    return TRUE;
}
void CSelectSearchSuggestCommand::OnSucceeded(HRESULT) {
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSearchSuggestComplete(a, b, searchText_);
    });
}

HRESULT CSelectSoftwareIdsByNameCommand::Prepare(const std::wstring& name) {
    RecordSet* statement = AddStatement(51);
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    BindText(statement, 0, name);
    return S_OK;
}
const GUID& CSelectSoftwareIdsByNameCommand::GetClassId() const {
    return kIdsByNameId;
}
BOOL CSelectSoftwareIdsByNameCommand::ProcessResult(RecordSet* recordSet) {
    const std::size_t count = recordSet->RowCount();
    const int id = count == 1 ? Int(*recordSet->GetRow(0), 0) : 0;
    const int reported = count == 1 ? 1 : static_cast<int>(count);
    ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
        s.OnSoftwareIds(a, b, reported, id);
    });
    return TRUE;
}

}  // namespace storage

#include "storage/import/catalogue_import.h"

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/unique_handle.h"
#include "storage/import/catalogue_builder.h"
#include "storage/import/record_reader.h"
#include "utility/text.h"

namespace storage {
namespace {

using zu::win32::multithread::critical_section;
using zu::win32::multithread::scoped_lock;

// Walks the fields of one row from left to right, one tab at a time. Every number field is
// read whole (ReadRecordNumber): a field that is not a number of its column refuses the row,
// as does a text field with a zero unit inside.
class FieldCursor {
  public:
    explicit FieldCursor(std::wstring_view row) : row_(row) {}

    // A field that must be followed by a tab; false when the tab is missing.
    bool Next(std::wstring_view& field) {
        const std::size_t tab = row_.find(L'\t', pos_);
        if (tab == std::wstring_view::npos) {
            return false;
        }
        field = row_.substr(pos_, tab - pos_);
        pos_ = tab + 1;
        return true;
    }
    bool Skip() {
        std::wstring_view ignored;
        return Next(ignored);
    }
    // A text field; one holding a zero unit cannot be read (it would be stored cut there).
    bool Text(std::wstring& out) {
        std::wstring_view field;
        if (!Next(field) || field.find(L'\0') != std::wstring_view::npos) {
            return false;
        }
        out.assign(field);
        return true;
    }
    // A number that must not be empty.
    bool Required(int& out) {
        std::wstring_view field;
        return Next(field) && ReadRecordNumber(field, out);
    }
    // A number that keeps `out` when empty.
    bool Optional(int& out) {
        std::wstring_view field;
        return Next(field) && OptionalNumber(field, out);
    }
    // The last field of a layout: the rest of the row, which holds no further tab (a row with
    // more fields than its layout cannot be read).
    bool Last(std::wstring_view& field) {
        if (pos_ > row_.size() || row_.find(L'\t', pos_) != std::wstring_view::npos) {
            return false;
        }
        field = row_.substr(pos_);
        pos_ = row_.size() + 1;
        return true;
    }
    // The last field, a number that keeps `out` when empty.
    bool OptionalLast(int& out) {
        std::wstring_view field;
        return Last(field) && OptionalNumber(field, out);
    }
    // Whether a tab follows the current position (another field is there).
    bool HasMore() const { return row_.find(L'\t', pos_) != std::wstring_view::npos; }

    static bool OptionalNumber(std::wstring_view field, int& out) {
        return field.empty() || ReadRecordNumber(field, out);
    }

  private:
    std::wstring_view row_;
    std::size_t pos_ = 0;
};

struct KindInfo {
    const wchar_t* incremental;
    const wchar_t* complete;  // null for the rating update
    int incrementalCode;
    int completeCode;
    const wchar_t* trace;
    bool throttled;
};
const KindInfo kKinds[kImportKindCount] = {
    {L"insert_software.txt", L"insert_all_software.txt", 0, 8, L"Software Time is %ld", true},
    {L"update_frequecny_software.txt", nullptr, 4, 4, L"SoftwareFrequent Time is %ld", false},
    {L"insert_software_expression.txt", L"insert_all_software_expression.txt", 1, 9,
     L"SoftwareExp Time is %ld", true},
    {L"insert_software_version_expression.txt", L"insert_all_software_version_expression.txt", 3,
     10, L"SoftwareVerExp Time is %ld", true},
    {L"insert_software_version.txt", L"insert_all_software_version.txt", 2, 11,
     L"SoftwareVersion Time is %ld", true},
    {L"insert_softall_category.txt", L"insert_all_softall_category.txt", 5, 12,
     L"SoftwareCategory Time is %ld", false},
    {L"insert_mustinstall_category.txt", L"insert_all_mustinstall_category.txt", 6, 13,
     L"Must Install SoftwareCategory Time is %ld", false},
    {L"insert_mustinstall.txt", L"insert_all_mustinstall.txt", 7, 14,
     L"Must Install Software Time is %ld", false},
};

std::wstring NameOfPath(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring FoldedName(std::wstring name) {
    for (auto& c : name) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return name;
}

// Deletes the files of the icon folder whose names, ignoring case, are "<id>.png" for one of
// `ids`: one listing of the folder, taken once the file was parsed, rather than one look-up per
// row. Names are made only for a folder that holds files.
void DeleteCachedIcons(const std::wstring& dataDir, const std::vector<int>& ids) {
    if (ids.empty()) {
        return;
    }
    const std::wstring folder = dataDir + L"Icon\\";
    // Folded name -> the cached files with that name.
    std::unordered_map<std::wstring, std::vector<std::wstring>> cached;
    {
        WIN32_FIND_DATAW found{};
        const platform::unique_find find(FindFirstFileW((folder + L"*").c_str(), &found));
        if (!find) {
            return;
        }
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                cached[FoldedName(found.cFileName)].emplace_back(found.cFileName);
            }
        } while (FindNextFileW(find.get(), &found));
    }
    std::wstring name;
    for (const int id : ids) {
        if (cached.empty()) {
            break;
        }
        // Digits, a sign and ".png" are their own folded form.
        name = std::to_wstring(id);
        name += L".png";
        const auto it = cached.find(name);
        if (it == cached.end()) {
            continue;
        }
        for (const std::wstring& file : it->second) {
            DeleteFileW((folder + file).c_str());
        }
        cached.erase(it);
    }
}

// Parses the records of `reader` one at a time; every 200 records (unreadable ones included)
// the large files pause, `pause()` (false when the import is stopped, which ends the parse at
// once). `unreadable` counts the records `parse` refused.
template <typename Record, typename Parse, typename Pause>
std::vector<Record> ParseRows(ImportRecordReader& reader, bool throttled, Pause pause, Parse parse,
                              const std::atomic<bool>& stopping, std::size_t& unreadable) {
    std::vector<Record> records;
    std::wstring row;
    std::size_t count = 0;
    unreadable = 0;
    while (!stopping.load(std::memory_order_relaxed) && reader.Next(row)) {
        ++count;
        if (throttled && count % 200 == 0 && !pause()) {
            break;
        }
        Record record;
        if (parse(row, record)) {
            records.push_back(std::move(record));
        } else {
            ++unreadable;
        }
    }
    return records;
}

}  // namespace

std::vector<std::wstring_view> CutImportRows(std::wstring_view text) {
    std::vector<std::wstring_view> rows;
    std::size_t start = 0;
    for (std::size_t end = text.find(L"$$$"); end != std::wstring_view::npos;
         end = text.find(L"$$$", start)) {
        rows.push_back(text.substr(start, end - start));
        start = end + 3;
    }
    return rows;
}

const wchar_t* ImportFileNameOfCode(int code) {
    for (const KindInfo& kind : kKinds) {
        if (kind.incrementalCode == code) {
            return kind.incremental;
        }
        if (kind.complete != nullptr && kind.completeCode == code) {
            return kind.complete;
        }
    }
    return nullptr;
}

bool ParseSoftwareRow(std::wstring_view row, bool complete, CatalogueSoftwareRecord& r) {
    FieldCursor f(row);
    if (!f.Skip() || !f.Required(r.id) || !f.Text(r.name) || !f.Required(r.language) ||
        !f.Required(r.flag) || !f.Required(r.category_id) || !f.Text(r.panel) ||
        !f.Optional(r.updateto) || !f.Text(r.getversion_type) || !f.Text(r.getversion_path) ||
        !f.Text(r.getversion_key) || !f.Text(r.getversion_extract) ||
        !f.Text(r.getversion_format) || !f.Text(r.getversion_verb) || !f.Text(r.base_edition) ||
        !f.Text(r.summary) || !f.Text(r.helpstring) || !f.Skip()) {
        return false;
    }
    if (complete) {
        std::wstring_view praise, medium, criticize;
        if (!f.Next(praise) || !f.Next(medium) || !f.Next(criticize)) {
            return false;
        }
        // An empty count is 0.
        if (!FieldCursor::OptionalNumber(praise, r.praise) ||
            !FieldCursor::OptionalNumber(medium, r.medium) ||
            !FieldCursor::OptionalNumber(criticize, r.criticize)) {
            return false;
        }
        r.score = CatalogueScore(r.praise, r.medium, r.criticize);
        if (!f.Skip() || !f.Skip() || !f.Skip() || !f.Skip()) {
            return false;
        }
    }
    return f.Text(r.logourl) && f.Skip() && f.Required(r.priority) && f.OptionalLast(r.action);
}

bool ParseSoftwareMarkRow(std::wstring_view row, SoftwareMarkRecord& r) {
    FieldCursor f(row);
    std::wstring_view decimal, last;
    if (!f.Skip() || !f.Required(r.software_id) || !f.Required(r.praise) || !f.Required(r.medium) ||
        !f.Required(r.criticize) || !f.Next(decimal) || decimal.empty() || !f.Skip() || !f.Skip() ||
        !f.Last(last) || last.empty()) {
        return false;
    }
    r.score = CatalogueScore(r.praise, r.medium, r.criticize);
    return true;
}

bool ParseSoftwareExpressionRow(std::wstring_view row, SoftwareExpressionRecord& r) {
    FieldCursor f(row);
    if (!f.Skip() || !f.Required(r.id) || !f.Text(r.type) || !f.Text(r.path) || !f.Text(r.key) ||
        !f.Text(r.extract) || !f.Text(r.format) || !f.Text(r.verb) || !f.Text(r.operation) ||
        !f.Text(r.value) || !f.Required(r.group) || !f.Required(r.software_id)) {
        return false;
    }
    return f.OptionalLast(r.action);
}

bool ParseSoftverExpressionRow(std::wstring_view row, SoftverExpressionRecord& r) {
    FieldCursor f(row);
    if (!f.Skip() || !f.Required(r.id) || !f.Required(r.softverid) || !f.Text(r.type) ||
        !f.Text(r.path) || !f.Text(r.key) || !f.Text(r.extract) || !f.Text(r.format) ||
        !f.Text(r.verb) || !f.Text(r.operation) || !f.Text(r.value) || !f.Required(r.group) ||
        !f.Optional(r.action)) {
        return false;
    }
    return f.OptionalLast(r.flag);
}

bool ParseSoftwareVersionRow(std::wstring_view row, SoftwareVersionRecord& r) {
    FieldCursor f(row);
    std::wstring_view size, rest;
    if (!f.Skip() || !f.Required(r.id) || r.id == 0 || !f.Required(r.software_id) ||
        !f.Text(r.name) || !f.Text(r.introduce) || !f.Text(r.revision) || !f.Text(r.version) ||
        !f.Optional(r.preverid) || !f.Optional(r.porperty) || !f.Optional(r.systems) ||
        !f.Text(r.filecid) || !f.Next(size) || !f.Optional(r.downloadtimes) ||
        !f.Text(r.downloadurl) || !f.Skip() || !f.Text(r.updatetime) || !f.Optional(r.action) ||
        !f.Skip() || !f.Text(r.normalinstallcmd) || !f.Text(r.slientinstallcmd) || !f.Last(rest)) {
        return false;
    }
    return size.empty() || ReadRecordNumber(size, r.filesize);
}

bool ParseSoftallCategoryRow(std::wstring_view row, SoftallCategoryRecord& r) {
    FieldCursor f(row);
    if (!f.Skip() || !f.Required(r.id) || !f.Text(r.name) || !f.Optional(r.parent) ||
        !f.Required(r.order)) {
        return false;
    }
    if (f.HasMore()) {
        return f.Optional(r.action) && f.OptionalLast(r.software_num);
    }
    return f.OptionalLast(r.action);
}

bool ParseMustInstallCategoryRow(std::wstring_view row, MustInstallCategoryRecord& r) {
    FieldCursor f(row);
    std::wstring_view parent;
    if (!f.Skip() || !f.Required(r.id) || !f.Text(r.name) || !f.Next(parent) ||
        !f.Required(r.order)) {
        return false;
    }
    return FieldCursor::OptionalNumber(parent, r.parent) && f.OptionalLast(r.action);
}

bool ParseMustInstallSoftwareRow(std::wstring_view row, MustInstallSoftwareRecord& r) {
    FieldCursor f(row);
    if (!f.Skip() || !f.Required(r.id) || !f.Required(r.category_id) ||
        !f.Required(r.software_id)) {
        return false;
    }
    // The order may end the row: a row without its action field keeps action 1.
    if (f.HasMore()) {
        return f.Required(r.software_order) && f.OptionalLast(r.action);
    }
    std::wstring_view order;
    return f.Last(order) && ReadRecordNumber(order, r.software_order);
}

// CCatalogueImporter

struct CCatalogueImporter::Job {
    CCatalogueImporter* importer;
    ImportKind kind;
    std::wstring path;
    std::uint64_t ticket;
};

CCatalogueImporter::CCatalogueImporter(HWND window, std::wstring dataDir, DWORD throttleMs)
    : window_(window),
      dataDir_(std::move(dataDir)),
      throttleMs_(throttleMs),
      rowsPerMessage_(kImportRowsPerMessage),
      stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!dataDir_.empty() && dataDir_.back() != L'\\') {
        dataDir_ += L'\\';
    }
}

CCatalogueImporter::~CCatalogueImporter() {
    WaitForWorkers(INFINITE);
}

void CCatalogueImporter::Stop() {
    stopping_.store(true);
    SetEvent(stopEvent_.get());
}

bool CCatalogueImporter::Pause() const {
    if (throttleMs_ == 0) {
        return !stopping_.load();
    }
    // The pause ends early when the import is stopped.
    return stopEvent_ ? WaitForSingleObject(stopEvent_.get(), throttleMs_) == WAIT_TIMEOUT
                      : (Sleep(throttleMs_), !stopping_.load());
}

template <typename Visit>
void CCatalogueImporter::WithList(ImportKind kind, Visit visit) {
    switch (kind) {
        case ImportKind::kSoftware:
            return visit(software_);
        case ImportKind::kRating:
            return visit(ratings_);
        case ImportKind::kSoftwareExpression:
            return visit(softwareRules_);
        case ImportKind::kSoftverExpression:
            return visit(versionRules_);
        case ImportKind::kVersion:
            return visit(versions_);
        case ImportKind::kCategory:
            return visit(categories_);
        case ImportKind::kMustInstallCategory:
            return visit(mustCategories_);
        case ImportKind::kMustInstallSoftware:
            return visit(mustSoftware_);
    }
}

HRESULT CCatalogueImporter::UpdateDB(const wchar_t* path, DWORD cookie) {
    const std::wstring fullPath = path != nullptr ? path : L"";
    const std::wstring name = NameOfPath(fullPath);
    scoped_lock<critical_section> hold(lock_);
    cookie_ = cookie;
    for (int k = 0; k < kImportKindCount; ++k) {
        const KindInfo& info = kKinds[k];
        if (name != info.incremental && (info.complete == nullptr || name != info.complete)) {
            continue;
        }
        const auto kind = static_cast<ImportKind>(k);
        // The worker gets its own copy of the path, so a later call cannot change it.
        auto job = std::make_unique<Job>(Job{this, kind, fullPath, Reserve(kind)});
        unsigned threadId = 0;
        const auto thread =
            _beginthreadex(nullptr, 0, &CCatalogueImporter::WorkerEntry, job.get(), 0, &threadId);
        if (thread == 0) {
            WithList(kind, [&](auto& list) { list.Drop(job->ticket); });
            return E_FAIL;
        }
        job.release();
        threads_.emplace_back(reinterpret_cast<HANDLE>(thread));
        return S_OK;
    }
    return E_INVALIDARG;
}

std::uint64_t CCatalogueImporter::Reserve(ImportKind kind) {
    std::uint64_t ticket = 0;
    WithList(kind, [&](auto& list) { ticket = list.Reserve(); });
    return ticket;
}

bool CCatalogueImporter::WaitForWorkers(DWORD timeoutMs) {
    std::vector<HANDLE> threads;
    {
        scoped_lock<critical_section> hold(lock_);
        for (const platform::unique_handle& thread : threads_) {
            threads.push_back(thread.get());
        }
    }
    for (HANDLE thread : threads) {
        if (WaitForSingleObject(thread, timeoutMs) != WAIT_OBJECT_0) {
            return false;
        }
    }
    return true;
}

unsigned __stdcall CCatalogueImporter::WorkerEntry(void* argument) {
    std::unique_ptr<Job> job(static_cast<Job*>(argument));
    job->importer->Work(job->kind, job->path, job->ticket);
    return 0;
}

void CCatalogueImporter::Work(ImportKind kind, const std::wstring& path, std::uint64_t ticket) {
    const DWORD start = GetTickCount();
    CoInitialize(nullptr);
    const KindInfo& info = kKinds[static_cast<int>(kind)];
    const std::wstring name = NameOfPath(path);

    // The file is read and parsed in pieces; its records are handed over only when the
    // whole file was read and every record of it could be read: an update applies whole or
    // not at all.
    ImportRecordReader reader(path, kDefaultMaxRecordBytes);
    const bool throttled = info.throttled;
    // Why nothing of the file is written: 0 when it is handed over (or empty), else the code
    // added to the file code of kImportFinishedMessage.
    LPARAM refused = 0;
    bool stopped = false;
    auto parseInto = [&](auto& list, auto parse) {
        using Record = typename std::decay_t<decltype(list.Take())>::value_type;
        std::size_t unreadable = 0;
        auto records = ParseRows<Record>(
            reader, throttled, [this] { return Pause(); }, parse, stopping_, unreadable);
        if (stopping_.load()) {
            // Stopped (the program closes): the file is dropped whole, and nobody is told.
            list.Drop(ticket);
            stopped = true;
            return false;
        }
        if (!reader.Error().empty() && !reader.CutShort()) {
            refused = kImportReadFailed;
        } else if (reader.HadText() && records.empty()) {
            // Text of which no record can be read (random bytes, a file of another kind).
            refused = kImportNotAnUpdate;
        } else if (reader.CutShort()) {
            refused = kImportCutShort;
        } else if (unreadable > 0) {
            refused = kImportBadRecord;
        }
        if (refused == 0 && reader.HadText()) {
            list.Fill(ticket, name, std::move(records));
            return true;
        }
        list.Drop(ticket);
        if (list.Ready()) {
            // The files that waited behind this one are written now.
            PostMessageW(window_, ImportMessage(kind), 0, 0);
        }
        return false;
    };
    switch (kind) {
        case ImportKind::kSoftware: {
            const bool complete = name == L"insert_all_software.txt";
            std::vector<int> icons;
            const bool handedOver =
                parseInto(software_, [&](std::wstring_view row, CatalogueSoftwareRecord& r) {
                    if (!ParseSoftwareRow(row, complete, r)) {
                        return false;
                    }
                    icons.push_back(r.id);
                    return true;
                });
            // The cached icon of a changed program is fetched again.
            if (handedOver) {
                DeleteCachedIcons(dataDir_, icons);
            }
            break;
        }
        case ImportKind::kRating:
            parseInto(ratings_, ParseSoftwareMarkRow);
            break;
        case ImportKind::kSoftwareExpression:
            parseInto(softwareRules_, ParseSoftwareExpressionRow);
            break;
        case ImportKind::kSoftverExpression:
            parseInto(versionRules_, ParseSoftverExpressionRow);
            break;
        case ImportKind::kVersion:
            parseInto(versions_, ParseSoftwareVersionRow);
            break;
        case ImportKind::kCategory:
            parseInto(categories_, ParseSoftallCategoryRow);
            break;
        case ImportKind::kMustInstallCategory:
            parseInto(mustCategories_, ParseMustInstallCategoryRow);
            break;
        case ImportKind::kMustInstallSoftware:
            parseInto(mustSoftware_, ParseMustInstallSoftwareRow);
            break;
    }
    if (stopped) {
        return;
    }
    if (refused != 0 || !reader.HadText()) {
        DWORD cookie = 0;
        {
            scoped_lock<critical_section> hold(lock_);
            cookie = cookie_;
        }
        const LPARAM code = name == info.incremental ? info.incrementalCode : info.completeCode;
        PostMessageW(window_, kImportFinishedMessage, cookie, code + refused);
        return;
    }
    wchar_t trace[256];
    wsprintfW(trace, info.trace, static_cast<long>(GetTickCount() - start));
    OutputDebugStringW(trace);
    PostMessageW(window_, ImportMessage(kind), 0, 0);
}

namespace {

// Rating rows carry no action: they always update.
template <typename Record>
bool IsStored(const Record& record) {
    if constexpr (std::is_same_v<Record, SoftwareMarkRecord>) {
        return true;
    } else {
        return IsWriteAction(record.action);
    }
}

// Writes records [from, to).
template <typename Record, typename Insert, typename Delete>
HRESULT WriteRecords(std::vector<Record>& records, std::size_t from, std::size_t to, Insert insert,
                     Delete remove) {
    for (std::size_t i = from; i < to; ++i) {
        Record& record = records[i];
        const HRESULT hr = IsStored(record) ? insert(std::move(record)) : remove(record);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

}  // namespace

HRESULT CCatalogueImporter::ApplyImportList(UINT message, ICatalogueImportWriter& w) {
    if (message < kImportFirstMessage || message >= kImportFirstMessage + kImportKindCount) {
        return E_INVALIDARG;
    }
    const auto kind = static_cast<ImportKind>(message - kImportFirstMessage);
    DWORD cookie = 0;
    {
        scoped_lock<critical_section> hold(lock_);
        cookie = cookie_;
    }
    // Takes the kind's ready files in order, writes each one's records in a transaction of its
    // own and commits it under that file's name; a slice of records per message.
    auto apply = [&](auto& list, auto insert, auto remove) -> HRESULT {
        auto& writing = list.Current();
        const auto finish = [&](HRESULT hr) {
            writing = {};
            if (FAILED(hr) && list.Ready()) {
                // The files behind the failed one are written on the next message.
                PostMessageW(window_, message, 0, 0);
            }
            return hr;
        };
        HRESULT result = S_FALSE;
        std::size_t budget = rowsPerMessage_;
        for (;;) {
            if (!writing.begun) {
                if (budget == 0) {
                    if (list.Ready()) {
                        PostMessageW(window_, message, 0, 0);
                    }
                    return result;
                }
                if (!list.TakeBatch(writing.batch)) {
                    return result;
                }
                writing.next = 0;
                const HRESULT begun = w.Begin();
                if (FAILED(begun)) {
                    return finish(begun);
                }
                writing.begun = true;
            }
            auto& records = writing.batch.records;
            const std::size_t to = std::min(records.size(), writing.next + budget);
            HRESULT hr = WriteRecords(records, writing.next, to, insert, remove);
            budget -= to - writing.next;
            writing.next = to;
            if (SUCCEEDED(hr) && to < records.size()) {
                // The rest on the next message of the kind, into the same transaction.
                if (PostMessageW(window_, message, 0, 0)) {
                    return S_OK;
                }
                hr = E_FAIL;
            }
            if (SUCCEEDED(hr)) {
                hr = w.Commit(cookie, writing.batch.fileName, records.size());
            } else {
                w.Rollback();
            }
            if (FAILED(hr)) {
                return finish(hr);
            }
            finish(hr);
            result = S_OK;
        }
    };
    switch (kind) {
        case ImportKind::kSoftware:
            return apply(
                software_, [&](auto&& r) { return w.InsertSoftware(std::move(r)); },
                [&](const auto& r) { return w.DeleteSoftware(r.id); });
        case ImportKind::kRating:
            // Ratings only update existing rows; they carry no action.
            return apply(
                ratings_, [&](auto&& r) { return w.UpdateSoftwareMark(std::move(r)); },
                [&](auto&& r) { return w.UpdateSoftwareMark(std::move(r)); });
        case ImportKind::kSoftwareExpression:
            return apply(
                softwareRules_, [&](auto&& r) { return w.InsertSoftwareExpression(std::move(r)); },
                [&](const auto& r) { return w.DeleteSoftwareExpression(r.id); });
        case ImportKind::kSoftverExpression:
            return apply(
                versionRules_, [&](auto&& r) { return w.InsertSoftverExpression(std::move(r)); },
                [&](const auto& r) { return w.DeleteSoftverExpression(r.id); });
        case ImportKind::kVersion:
            return apply(
                versions_, [&](auto&& r) { return w.InsertSoftwareVersion(std::move(r)); },
                [&](const auto& r) { return w.DeleteSoftwareVersion(r.id); });
        case ImportKind::kCategory:
            return apply(
                categories_, [&](auto&& r) { return w.InsertSoftallCategory(std::move(r)); },
                [&](const auto& r) { return w.DeleteSoftallCategory(r.id); });
        case ImportKind::kMustInstallCategory:
            return apply(
                mustCategories_,
                [&](auto&& r) { return w.InsertMustInstallCategory(std::move(r)); },
                [&](const auto& r) { return w.DeleteMustInstallCategory(r.id); });
        case ImportKind::kMustInstallSoftware:
            return apply(
                mustSoftware_, [&](auto&& r) { return w.InsertMustInstallSoftware(std::move(r)); },
                [&](const auto& r) { return w.DeleteMustInstallSoftware(r.id); });
    }
    return E_INVALIDARG;
}

HRESULT CCatalogueImporter::DecodeImportFinished(WPARAM wParam, LPARAM lParam, DWORD& cookie,
                                                 std::wstring& fileName) {
    cookie = static_cast<DWORD>(wParam);
    const wchar_t* name = ImportFileNameOfCode(static_cast<int>(lParam & 0xFF));
    fileName = name != nullptr ? name : L"";
    if ((lParam & kImportReadFailed) != 0) {
        return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    }
    if ((lParam & kImportNotAnUpdate) != 0) {
        return kImportNotAnUpdateFile;
    }
    if ((lParam & kImportCutShort) != 0) {
        return kImportCutShortFile;
    }
    return (lParam & kImportBadRecord) != 0 ? kImportBadRecordFile : S_OK;
}

}  // namespace storage

// Run-time import of downloaded catalogue files: UpdateDB recognises a file by its name and
// starts one worker thread for it; the worker reads and parses the file into the import list
// of its kind and posts the kind's message to the software manager's window, whose handler
// takes the list and writes it through a catalogue transaction (ApplyImportList). The import
// records are the catalogue's (storage/catalogue_records.h).
// UpdateDB and the handlers run on the window's thread; workers on their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "storage/catalogue_records.h"
#include "utility/multithread.h"

namespace storage {

// Kinds of import file, in the order of their messages (WM_USER + 104 + kind).
enum class ImportKind : int {
    kSoftware = 0,
    kRating,
    kSoftwareExpression,
    kSoftverExpression,
    kVersion,
    kCategory,
    kMustInstallCategory,
    kMustInstallSoftware,
};
inline constexpr int kImportKindCount = 8;
inline constexpr UINT kImportFirstMessage = WM_USER + 104;
// Posted with (cookie, import file code) when a file holds nothing to import.
inline constexpr UINT kImportFinishedMessage = WM_USER + 112;
// Added to the file code of kImportFinishedMessage when the file could not be read at all.
inline constexpr LPARAM kImportReadFailed = 0x100;
// Added instead when the file holds text of which no record can be read: it is no update.
inline constexpr LPARAM kImportNotAnUpdate = 0x200;
// Added instead when the file ends inside a record (text after its last "$$$"): cut short.
inline constexpr LPARAM kImportCutShort = 0x400;
// Added instead when a record of the file cannot be read (a field missing, an empty number).
inline constexpr LPARAM kImportBadRecord = 0x800;
// What the reports of such files say. Nothing of such a file is written.
inline constexpr HRESULT kImportNotAnUpdateFile = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
inline constexpr HRESULT kImportCutShortFile = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
inline constexpr HRESULT kImportBadRecordFile = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// Records of an imported file that one message of its kind writes (about 40 ms of the
// handler's thread); the rest follows on the next message.
inline constexpr std::size_t kImportRowsPerMessage = 10000;

inline constexpr UINT ImportMessage(ImportKind kind) {
    return kImportFirstMessage + static_cast<UINT>(kind);
}

// Row parsers: false when the row cannot be read (a missing tab, an empty required number, a
// version id 0); such a row fails the whole file.
bool ParseSoftwareRow(std::wstring_view row, bool complete, CatalogueSoftwareRecord& record);
bool ParseSoftwareMarkRow(std::wstring_view row, SoftwareMarkRecord& record);
bool ParseSoftwareExpressionRow(std::wstring_view row, SoftwareExpressionRecord& record);
bool ParseSoftverExpressionRow(std::wstring_view row, SoftverExpressionRecord& record);
bool ParseSoftwareVersionRow(std::wstring_view row, SoftwareVersionRecord& record);
bool ParseSoftallCategoryRow(std::wstring_view row, SoftallCategoryRecord& record);
bool ParseMustInstallCategoryRow(std::wstring_view row, MustInstallCategoryRecord& record);
bool ParseMustInstallSoftwareRow(std::wstring_view row, MustInstallSoftwareRecord& record);

// Rows of a decoded file: the text before each "$$$"; text after the last one is no row.
std::vector<std::wstring_view> CutImportRows(std::wstring_view text);

// The import file name of a code 0-14; null for other codes.
const wchar_t* ImportFileNameOfCode(int code);

// The records of one parsed file.
template <typename Record>
struct ImportBatch {
    std::wstring fileName;
    std::vector<Record> records;
};

// Parsed files handed from the workers to the window's handler, under a lock. UpdateDB
// reserves a file's place when it starts its worker, so the files of a kind are written in
// the order they were asked for, whichever is parsed first: the worker fills its place with
// the whole file, or gives it up when the file brings nothing to write.
template <typename Record>
class ImportList {
  public:
    // A new place behind every earlier one; its ticket for Fill or Drop.
    std::uint64_t Reserve() {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> hold(lock_);
        const std::uint64_t ticket = nextTicket_++;
        places_.push_back({ticket, false, {}});
        return ticket;
    }
    void Fill(std::uint64_t ticket, std::wstring fileName, std::vector<Record> records) {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> hold(lock_);
        for (Place& place : places_) {
            if (place.ticket == ticket) {
                place.batch = {std::move(fileName), std::move(records)};
                place.filled = true;
                return;
            }
        }
    }
    void Drop(std::uint64_t ticket) {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> hold(lock_);
        for (auto it = places_.begin(); it != places_.end(); ++it) {
            if (it->ticket == ticket) {
                places_.erase(it);
                return;
            }
        }
    }
    // Whether TakeBatch would give a file now.
    bool Ready() {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> hold(lock_);
        return !places_.empty() && places_.front().filled;
    }
    // A file in a place of its own at the back.
    void Append(std::wstring fileName, std::vector<Record> records) {
        Fill(Reserve(), std::move(fileName), std::move(records));
    }
    // Takes the oldest file out; false when there is none, or when it is still being parsed
    // (the files behind it wait for it).
    bool TakeBatch(ImportBatch<Record>& batch) {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> hold(lock_);
        if (places_.empty() || !places_.front().filled) {
            return false;
        }
        batch = std::move(places_.front().batch);
        places_.pop_front();
        return true;
    }
    // Takes the records of every file that TakeBatch would give, in file order.
    std::vector<Record> Take() {
        std::vector<Record> records;
        for (ImportBatch<Record> batch; TakeBatch(batch);) {
            records.insert(records.end(), std::make_move_iterator(batch.records.begin()),
                           std::make_move_iterator(batch.records.end()));
        }
        return records;
    }

    // The file whose records the handler is writing, a slice per message: its records, the
    // next one to write, and whether its transaction is begun. The handler's thread only.
    struct Writing {
        ImportBatch<Record> batch;
        std::size_t next = 0;
        bool begun = false;
    };
    Writing& Current() { return writing_; }

  private:
    struct Place {
        std::uint64_t ticket;
        bool filled;
        ImportBatch<Record> batch;
    };
    Writing writing_;
    zu::win32::multithread::critical_section lock_;
    std::uint64_t nextTicket_ = 1;
    std::deque<Place> places_;
};

// The catalogue writes of one imported list, one transaction: Begin, one call per record
// (each record is moved in: the list is not read again), then Commit (which reports the finished
// import with the cookie and file name) or Rollback.
class ICatalogueImportWriter {
  public:
    virtual ~ICatalogueImportWriter() = default;
    virtual HRESULT Begin() = 0;
    virtual HRESULT InsertSoftware(CatalogueSoftwareRecord&& record) = 0;
    virtual HRESULT DeleteSoftware(int softwareId) = 0;
    virtual HRESULT UpdateSoftwareMark(SoftwareMarkRecord&& record) = 0;
    virtual HRESULT InsertSoftwareExpression(SoftwareExpressionRecord&& record) = 0;
    virtual HRESULT DeleteSoftwareExpression(int id) = 0;
    virtual HRESULT InsertSoftverExpression(SoftverExpressionRecord&& record) = 0;
    virtual HRESULT DeleteSoftverExpression(int id) = 0;
    virtual HRESULT InsertSoftwareVersion(SoftwareVersionRecord&& record) = 0;
    virtual HRESULT DeleteSoftwareVersion(int id) = 0;
    virtual HRESULT InsertSoftallCategory(SoftallCategoryRecord&& record) = 0;
    virtual HRESULT DeleteSoftallCategory(int id) = 0;
    virtual HRESULT InsertMustInstallCategory(MustInstallCategoryRecord&& record) = 0;
    virtual HRESULT DeleteMustInstallCategory(int id) = 0;
    virtual HRESULT InsertMustInstallSoftware(MustInstallSoftwareRecord&& record) = 0;
    virtual HRESULT DeleteMustInstallSoftware(int id) = 0;
    // `rows`: how many rows of the file were written (what the commit reports).
    virtual HRESULT Commit(DWORD cookie, const std::wstring& fileName, std::size_t rows) = 0;
    virtual HRESULT Rollback() = 0;
};

class CCatalogueImporter {
  public:
    // `window`: the software manager's window that receives the messages; `dataDir`: the data
    // folder (cached icons "Icon\<id>.png" of imported software are deleted there);
    // `throttleMs`: the pause every 200 rows of the large files.
    CCatalogueImporter(HWND window, std::wstring dataDir, DWORD throttleMs = 100);
    // Waits for the workers still running.
    ~CCatalogueImporter();
    CCatalogueImporter(const CCatalogueImporter&) = delete;
    CCatalogueImporter& operator=(const CCatalogueImporter&) = delete;

    // Starts the worker of the file's kind (by the name after the last backslash, exactly),
    // reserving the file's place in the kind's list. An unknown name starts nothing
    // (E_INVALIDARG); E_FAIL when the worker cannot start.
    HRESULT UpdateDB(const wchar_t* path, DWORD cookie);
    // True when every worker started so far has ended within `timeoutMs`.
    bool WaitForWorkers(DWORD timeoutMs);
    // Any thread: every worker ends its file at its next record or pause (within one record),
    // dropping it whole without a message; files started later are dropped the same way.
    void Stop();

    // Handler of a kind's message: takes the kind's files that are ready, oldest first (up to
    // one still being parsed), and writes each through `writer` (insert when the action is
    // above 0, else delete by id) in a transaction of its own, committed with the cookie of
    // the last UpdateDB, the file's name and its row count. A failing write rolls that
    // transaction back and is returned; the files behind it wait for the next message.
    // S_FALSE when no file of the kind is ready. One message writes at most RowsPerMessage
    // records, so the thread answers its other messages meanwhile: the rest waits for the
    // kind's message, posted again, and goes to the same writer, which the handler keeps for
    // the kind until the file is committed or rolled back.
    HRESULT ApplyImportList(UINT message, ICatalogueImportWriter& writer);
    // Records written per message (kImportRowsPerMessage unless set).
    std::size_t RowsPerMessage() const { return rowsPerMessage_; }
    void SetRowsPerMessage(std::size_t rows) { rowsPerMessage_ = rows > 0 ? rows : 1; }
    // Reads a kImportFinishedMessage: the cookie, the file name, and S_OK for an empty file,
    // HRESULT_FROM_WIN32(ERROR_READ_FAULT) for one that could not be read,
    // kImportNotAnUpdateFile for text of which no record could be read, kImportCutShortFile
    // for a file that ends inside a record and kImportBadRecordFile for one holding a record
    // that cannot be read.
    static HRESULT DecodeImportFinished(WPARAM wParam, LPARAM lParam, DWORD& cookie,
                                        std::wstring& fileName);

    ImportList<CatalogueSoftwareRecord>& SoftwareList() { return software_; }
    ImportList<SoftwareMarkRecord>& RatingList() { return ratings_; }
    ImportList<SoftwareExpressionRecord>& SoftwareExpressionList() { return softwareRules_; }
    ImportList<SoftverExpressionRecord>& SoftverExpressionList() { return versionRules_; }
    ImportList<SoftwareVersionRecord>& VersionList() { return versions_; }
    ImportList<SoftallCategoryRecord>& CategoryList() { return categories_; }
    ImportList<MustInstallCategoryRecord>& MustInstallCategoryList() { return mustCategories_; }
    ImportList<MustInstallSoftwareRecord>& MustInstallSoftwareList() { return mustSoftware_; }

  private:
    struct Job;
    static unsigned __stdcall WorkerEntry(void* job);
    void Work(ImportKind kind, const std::wstring& path, std::uint64_t ticket);
    // Reserves a place in the list of `kind`.
    std::uint64_t Reserve(ImportKind kind);
    // Calls `visit` with the list of `kind`.
    template <typename Visit>
    void WithList(ImportKind kind, Visit visit);

    // The pause of the large files every 200 rows; false when the import was stopped.
    bool Pause() const;

    HWND window_;
    std::wstring dataDir_;
    DWORD throttleMs_;
    std::size_t rowsPerMessage_;
    std::atomic<bool> stopping_{false};
    platform::unique_handle stopEvent_;              // set by Stop, ends a pause at once
    zu::win32::multithread::critical_section lock_;  // cookie, threads
    DWORD cookie_ = 0;
    std::vector<platform::unique_handle> threads_;

    ImportList<CatalogueSoftwareRecord> software_;
    ImportList<SoftwareMarkRecord> ratings_;
    ImportList<SoftwareExpressionRecord> softwareRules_;
    ImportList<SoftverExpressionRecord> versionRules_;
    ImportList<SoftwareVersionRecord> versions_;
    ImportList<SoftallCategoryRecord> categories_;
    ImportList<MustInstallCategoryRecord> mustCategories_;
    ImportList<MustInstallSoftwareRecord> mustSoftware_;
};

}  // namespace storage

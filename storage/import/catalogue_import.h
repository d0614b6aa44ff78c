// Run-time import of downloaded catalogue files: UpdateDB recognises a file by its name and
// starts one worker thread for it; the worker reads and parses the file into the import list
// of its kind and posts the kind's message to the software manager's window, whose handler
// takes the list and writes it through a catalogue transaction (ApplyImportList).
// UpdateDB and the handlers run on the window's thread; workers on their own threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32.h"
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

inline constexpr UINT ImportMessage(ImportKind kind) {
    return kImportFirstMessage + static_cast<UINT>(kind);
}

// Records of the import lists; numbers 0 and texts empty unless set, the action 1 (> 0: store
// the row, otherwise delete the catalogue row with this id).
struct CatalogueSoftwareRecord {
    int software_id = 0;
    std::wstring software_name;
    int software_language = 0;
    int software_flag = 0;
    int software_category_id = 0;
    std::wstring software_panel;
    int software_updateto = 0;
    std::wstring software_getversion_type;
    std::wstring software_getversion_path;
    std::wstring software_getversion_key;
    std::wstring software_getversion_extract;
    std::wstring software_getversion_format;
    std::wstring software_getversion_verb;
    std::wstring software_base_edition;
    std::wstring software_summary;
    std::wstring software_helpstring;
    std::wstring software_logourl;
    double software_score = 0.0;
    int software_praise = 0;
    int software_medium = 0;
    int software_criticize = 0;
    int software_priority = 0;
    int action = 1;
};

struct SoftwareMarkRecord {
    double score = 0.0;
    int praise = 0;
    int medium = 0;
    int criticize = 0;
    int software_id = 0;
};

struct SoftwareExpressionRecord {
    int softexp_id = 0;
    std::wstring softexp_type;
    std::wstring softexp_path;
    std::wstring softexp_key;
    std::wstring softexp_extract;
    std::wstring softexp_format;
    std::wstring softexp_verb;
    std::wstring softexp_operation;
    std::wstring softexp_value;
    int softexp_group = 0;
    int softexp_software_id = 0;
    int action = 1;
};

struct SoftverExpressionRecord {
    int softverexp_id = 0;
    std::wstring softverexp_type;
    std::wstring softverexp_path;
    std::wstring softverexp_key;
    std::wstring softverexp_extract;
    std::wstring softverexp_format;
    std::wstring softverexp_verb;
    std::wstring softverexp_operation;
    int softverexp_flag = 0;
    std::wstring softverexp_value;
    int softverexp_group = 0;
    int softverexp_softverid = 0;
    int action = 1;
};

struct SoftwareVersionRecord {
    int softver_id = 0;
    int softver_software_id = 0;
    std::wstring softver_name;
    std::wstring softver_introduce;
    std::wstring softver_revision;
    std::wstring softver_version;
    int softver_preverid = 0;
    int softver_porperty = 0;
    int softver_systems = 0;
    int softver_downloadtimes = 0;
    std::wstring softver_filecid;
    std::int64_t softver_filesize = 0;
    std::wstring softver_downloadurl;
    std::wstring softver_updatetime;
    std::wstring softver_normalinstallcmd;
    std::wstring softver_slientinstallcmd;
    int action = 1;
};

struct SoftallCategoryRecord {
    int softall_category_id = 0;
    std::wstring softall_category_name;
    int softall_category_parent = 0;
    int softall_category_order = 0;
    int action = 1;
    int softall_software_num = 0;
};

struct MustInstallCategoryRecord {
    int mustinst_category_id = 0;
    std::wstring mustinst_category_name;
    int mustinst_category_parent = 0;
    int mustinst_category_order = 0;
    int action = 1;
};

struct MustInstallSoftwareRecord {
    int softcateg_id = 0;
    int softcateg_category_id = 0;
    int softcateg_software_id = 0;
    int softcateg_software_order = 0;
    int action = 1;
};

// Row parsers: false drops the row (a missing tab, an empty required number, a version id 0).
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

// A list handed from a worker to the window's handler, under a lock.
template <typename Record>
class ImportList {
  public:
    void Replace(std::vector<Record> records) {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> hold(lock_);
        records_ = std::move(records);
    }
    // Takes the records out, leaving the list empty.
    std::vector<Record> Take() {
        zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section> hold(lock_);
        return std::exchange(records_, {});
    }

  private:
    zu::win32::multithread::critical_section lock_;
    std::vector<Record> records_;
};

// The catalogue writes of one imported list, one transaction: Begin, one call per record,
// then Commit (which reports the finished import with the cookie and file name) or Rollback.
class ICatalogueImportWriter {
  public:
    virtual ~ICatalogueImportWriter() = default;
    virtual HRESULT Begin() = 0;
    virtual HRESULT InsertSoftware(const CatalogueSoftwareRecord& record) = 0;
    virtual HRESULT DeleteSoftware(int softwareId) = 0;
    virtual HRESULT UpdateSoftwareMark(const SoftwareMarkRecord& record) = 0;
    virtual HRESULT InsertSoftwareExpression(const SoftwareExpressionRecord& record) = 0;
    virtual HRESULT DeleteSoftwareExpression(int id) = 0;
    virtual HRESULT InsertSoftverExpression(const SoftverExpressionRecord& record) = 0;
    virtual HRESULT DeleteSoftverExpression(int id) = 0;
    virtual HRESULT InsertSoftwareVersion(const SoftwareVersionRecord& record) = 0;
    virtual HRESULT DeleteSoftwareVersion(int id) = 0;
    virtual HRESULT InsertSoftallCategory(const SoftallCategoryRecord& record) = 0;
    virtual HRESULT DeleteSoftallCategory(int id) = 0;
    virtual HRESULT InsertMustInstallCategory(const MustInstallCategoryRecord& record) = 0;
    virtual HRESULT DeleteMustInstallCategory(int id) = 0;
    virtual HRESULT InsertMustInstallSoftware(const MustInstallSoftwareRecord& record) = 0;
    virtual HRESULT DeleteMustInstallSoftware(int id) = 0;
    virtual HRESULT Commit(DWORD cookie, const std::wstring& fileName) = 0;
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

    // Starts the worker of the file's kind (by the name after the last backslash, exactly);
    // an unknown name starts nothing. Always S_OK.
    HRESULT UpdateDB(const wchar_t* path, DWORD cookie);
    // True when every worker started so far has ended within `timeoutMs`.
    bool WaitForWorkers(DWORD timeoutMs);

    // Handler of a kind's message: takes the kind's list and writes it through `writer`
    // (insert when the action is above 0, else delete by id) in one transaction, committed
    // with the cookie of the last UpdateDB and the imported file's name. A failing write
    // rolls the transaction back and is returned; nothing is committed then.
    HRESULT ApplyImportList(UINT message, ICatalogueImportWriter& writer);
    // Reads a kImportFinishedMessage: the cookie, the file name, and S_OK for a file with
    // nothing to import or E_FAIL for one that could not be read.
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
    void Work(ImportKind kind, const std::wstring& path);
    std::wstring FileNameOf(ImportKind kind);

    HWND window_;
    std::wstring dataDir_;
    DWORD throttleMs_;
    zu::win32::multithread::critical_section lock_;  // cookie, names, threads
    DWORD cookie_ = 0;
    std::wstring fileNames_[kImportKindCount];
    std::vector<HANDLE> threads_;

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

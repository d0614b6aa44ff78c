// The detection library's list of installed programs, read from the uninstall keys of the local
// machine and the current user, with its black list and display-name matchers. A process-wide
// singleton; every member is safe to call from the user-interface thread and the detection
// threads at once (one lock guards the records, the black list and the enumeration).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local_soft.h"
#include "platform/types.h"
#include "platform/unique_handle.h"
#include "software_exp.h"
#include "uninstall_list.h"
#include "vestibar_api.h"

class VESTIBAR_API CLocalSoftMgr {
  public:
    CLocalSoftMgr();
    // Frees the containers and the records it still owns.
    ~CLocalSoftMgr();
    // A copy would share the records and free them twice.
    CLocalSoftMgr(const CLocalSoftMgr&) = delete;
    CLocalSoftMgr& operator=(const CLocalSoftMgr&) = delete;

    // The singleton, null before InitLocalSoftMgr.
    static CLocalSoftMgr* GetInstance();

    int Init();
    int Uninit();

    // Reads both uninstall keys; 1 on success, 0 when an uninstall key cannot be opened.
    int __ParseLocalSoft();
    // Appends the names of a black-list file.
    void __LoadBlackList(std::wstring path);

    // One rule against the records, by display name.
    int CheckUnInstallReg(const std::wstring& path, const std::wstring& key,
                          const std::wstring& extract, const std::wstring& format,
                          const std::wstring& verb, const std::wstring& operation,
                          const std::wstring& value, std::wstring& uninstallString,
                          std::wstring& installDate, std::wstring& keyPath,
                          std::wstring& displayName, int markMatched);
    // Every rule against one record at a time.
    int CheckUnInstallReg(const std::vector<Kelvane::tagSoftwareExp>& rules,
                          std::wstring& uninstallString, std::wstring& installDate,
                          std::wstring& keyPath, std::wstring& displayName, int markMatched);

    // Records no rule claimed, in record order; valid until the next ReInitLocalSoftwareStatus.
    std::vector<CLocalSoft*> GetUnParseSoftwareInfo();
    // Deletes every record and scans again; the black list is kept.
    void ReInitLocalSoftwareStatus();

    // Runs visit with the record list under the manager's lock, for the main program's own
    // lookups and changes; records it appends become the manager's to free, records it removes
    // become the caller's.
    void VisitRecords(const std::function<void(std::vector<CLocalSoft*>&)>& visit);

  private:
    // Columns of the list ScanRoot reads.
    enum EntryValue {
        kUninstallString,
        kDisplayName,
        kDisplayVersion,
        kInstallDate,
        kInstallLocation,
        kDisplayIcon
    };

    // The record of entry index of the list; 0 when the entry is no program to list.
    int __ParsePieceSoft(const vestibar::UninstallList& list, std::size_t index,
                         const std::wstring& keyPath, std::unique_ptr<CLocalSoft>& record);
    int __FormatTime(std::wstring date, std::wstring& out);
    int __IsSystemUpdate(const wchar_t* name);
    unsigned __FindIndexByName(const wchar_t* name);
    int __CheckInBlackList(const wchar_t* name);

    int ScanRoot(HKEY root, const wchar_t* rootName);
    static bool RuleHolds(const CLocalSoft& record, const std::wstring& rootText,
                          const std::wstring& entryName, const std::wstring& operation,
                          const std::wstring& value, int markMatched);

    std::vector<CLocalSoft*> records;
    int initialised = 0;
    std::vector<std::wstring> blackList;
    std::recursive_mutex lock_;
};

// Creates the manager singleton (or adds a reference to it).
extern "C" VESTIBAR_API void InitLocalSoftMgr();

// `CSoftwareCategoryConfig`, the configuration that the user interface asks the configuration
// server for: the black list and the fast-install list (only stored in the Profiles folder) and
// the default-rank file, stored as "c.cfg" in the Data folder and read into category names with
// software counts and a page size. Lua reaches it as the global object
// "Velmora.Software.All.Category". User-interface thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "luabridge/lua_callbacks.h"
#include "platform/win32.h"
#include "zulrt.h"

class CConfigFileDownloader;

class CSoftwareCategoryConfig {
  public:
    static constexpr const char kObjectName[] = "Velmora.Software.All.Category";
    static constexpr const char kClassName[] = "Velmora.Software.All.Category.Class";

    static constexpr const wchar_t kBlackListPath[] = L"/black_list/BlackList.xml";
    static constexpr const wchar_t kFastInstallPath[] = L"/fast_install/FastInstall.xml";
    static constexpr const wchar_t kDefaultRankPath[] =
        L"/software_library/default_rank/conf/all_software.conf";

    // Splits a file's bytes into groups of text fields (the host's tab-separated parser).
    using RecordParser = void (*)(const char* data, std::size_t size,
                                  std::vector<std::vector<std::wstring>>& groups);

    struct CategoryCount {
        std::wstring name;
        int count = 0;
    };

    // Downloads through `downloader`; the files go to `dataDir` and `profilesDir` (each
    // ending with a backslash), whose config.ini names the server.
    CSoftwareCategoryConfig(CConfigFileDownloader* downloader, std::wstring dataDir,
                            std::wstring profilesDir, RecordParser parser);
    // A default-rank download still running ends without its completion.
    ~CSoftwareCategoryConfig();
    CSoftwareCategoryConfig(const CSoftwareCategoryConfig&) = delete;
    CSoftwareCategoryConfig& operator=(const CSoftwareCategoryConfig&) = delete;

    // The process-wide configuration, made on first use (with the downloader's folders and the
    // parser that the start-up set) and destroyed at exit. The argument is ignored (Lua
    // accessor's user data).
    static CSoftwareCategoryConfig* GetInstance(void* userData = nullptr);
    // The parser of the process-wide configuration; set by the start-up.
    static void SetParser(RecordParser parser);

    // Start downloading the list into its Profiles path; nothing is done when it ends.
    bool UpdateBlackList();
    bool UpdateFastInstall();
    // Once loaded, calls every waiting function (the new one included) with true at once;
    // otherwise keeps `callback` waiting and starts a default-rank download. False when the
    // download cannot start (the callback keeps waiting).
    bool RequestCategoryCfg(std::unique_ptr<CLuaCategoryCfgCallBack> callback);

    // The count of the first category named exactly `name`; 0 for null or none.
    int GetCountByName(const wchar_t* name) const;
    // The sum of all counts, held within the range of int (0 for no category).
    int GetTotalCount() const;
    int GetPageSize() const { return pageSize_; }
    bool IsLoaded() const { return loaded_ != FALSE; }
    const std::vector<CategoryCount>& Categories() const { return categories_; }
    std::size_t WaitingCount() const { return waiting_.size(); }

    const std::wstring& CfgPath() const { return cfgPath_; }
    const std::wstring& BlackListPath() const { return blackListPath_; }
    const std::wstring& FastInstallPath() const { return fastInstallPath_; }

    // The global object "Velmora.Software.All.Category" and its class; its accessor gives the
    // process-wide configuration unless another is given.
    static void Register(ZULRT_ENV env, void* (*accessor)(void*) = nullptr);

  private:
    static void OnDefaultRankDone(BOOL ok, void* context);
    static void OnListDone(BOOL ok, void* context);
    bool Start(const wchar_t* serverPath, const std::wstring& savePath,
               void (*completion)(BOOL, void*));
    void LoadDefaultRanks();
    void CallWaiting();

    CConfigFileDownloader* downloader_;
    RecordParser parser_;
    std::vector<CategoryCount> categories_;
    std::vector<std::unique_ptr<CLuaCategoryCfgCallBack>> waiting_;
    BOOL loaded_ = FALSE;
    std::wstring cfgPath_;
    int pageSize_ = 0;
    std::wstring blackListPath_;
    std::wstring fastInstallPath_;
    std::wstring profilesDir_;
};

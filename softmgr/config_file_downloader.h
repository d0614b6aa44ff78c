// `CConfigFileDownloader`, the one receiver of the configuration-file downloads: each request
// downloads one URL into one file through its own `asyn_http_file` and reports once to a plain
// completion function. Also holds where those files go (the folders that the start-up gives)
// and which server they come from. User-interface thread only: requests and reports run there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/win32.h"
#include "utility/asyn_http_file.h"

// The folders of the configuration downloads, each ending with a backslash.
struct ConfigDownloadFolders {
    std::wstring dataDir;      // "Data\\": the default-rank file
    std::wstring profilesDir;  // "Profiles\\": config.ini, the black and fast-install lists
    std::wstring tempDir;      // the catalogue-update downloads go to a folder under it
};

class CConfigFileDownloader final : public zu::win32::net::asyn_http_file_event {
  public:
    // Told once per started download: TRUE when the file is in place, FALSE when it failed.
    using Completion = void (*)(BOOL ok, void* context);

    // The setting in config.ini (Profiles folder) that names the configuration server, such as
    // "http://config.example.com"; without it no configuration download starts.
    static constexpr const wchar_t kServerSection[] = L"ConfigServer";
    static constexpr const wchar_t kServerKey[] = L"Address";

    CConfigFileDownloader() = default;
    // Running downloads end without their completions.
    ~CConfigFileDownloader() override;
    CConfigFileDownloader(const CConfigFileDownloader&) = delete;
    CConfigFileDownloader& operator=(const CConfigFileDownloader&) = delete;

    // The process-wide downloader, made on first use and destroyed at exit.
    static CConfigFileDownloader* GetInstance();

    // Set by the start-up once the paths are known, before the first configuration object.
    static void SetFolders(ConfigDownloadFolders folders);
    static const ConfigDownloadFolders& Folders();
    // The configuration server's address from config.ini in `profilesDir`, without a trailing
    // "/"; empty when it is not set.
    static std::wstring ServerAddress(const std::wstring& profilesDir);

    // Starts downloading `url` into `savePath`; false when either is null or empty or the
    // download cannot start (then nothing is told). Otherwise exactly one completion follows
    // on this thread, unless Cancel ends it first.
    bool Download(const wchar_t* url, const wchar_t* savePath, Completion completion,
                  void* context);
    // Ends every running download of `context` without its completion.
    void Cancel(void* context);
    // The time-outs of the downloads started from now on (asyn_http_file::set_timeouts); a
    // download past them completes with FALSE.
    void SetTimeouts(std::uint32_t headersMs, std::uint32_t bodyIdleMs);
    // Downloads under way.
    std::size_t RunningCount() const { return requests_.size(); }

    // asyn_http_file_event: a ready file completes with TRUE whatever its outcome, an error
    // with FALSE.
    std::uint32_t on_file_ready(std::uint32_t key, const std::string& url, const std::wstring& path,
                                std::uint32_t outcome) override;
    std::uint32_t on_file_error(std::uint32_t key, const std::string& url,
                                std::uint32_t code) override;

  private:
    struct DownloadRequest {
        Completion completion = nullptr;
        void* context = nullptr;
        std::unique_ptr<zu::win32::net::asyn_http_file> file;
    };

    void Complete(std::uint32_t key, BOOL ok);

    std::uint32_t headersTimeoutMs_ = zu::win32::net::asyn_http_file::kHeadersTimeout;
    std::uint32_t bodyIdleTimeoutMs_ = zu::win32::net::asyn_http_file::kBodyIdleTimeout;
    std::uint32_t nextKey_ = 1;
    std::map<std::uint32_t, std::unique_ptr<DownloadRequest>> requests_;
};

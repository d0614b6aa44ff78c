/*
 * Runs the configuration-file downloads: Download gives each request its own asyn_http_file, files
 * it in requests_ under a fresh key, and the file's ready or error event comes back through
 * on_file_ready or on_file_error to Complete. Complete takes the entry out by key and calls the
 * caller's completion once. Cancel and the destructor drop entries without any completion. The
 * folders and server address are process-wide settings read through static helpers.
 */
#include "softmgr/config_file_downloader.h"

#include <utility>
#include <vector>

#include "utility/text.h"

namespace {

// A function-local static, so the folders exist on first use whatever order other statics are set
// up in.
ConfigDownloadFolders& TheFolders() {
    static ConfigDownloadFolders folders;
    return folders;
}

}  // namespace

// Clearing destroys every request's file, so no completion is called for a download still running.
CConfigFileDownloader::~CConfigFileDownloader() {
    // The file objects close their transfers without telling anybody.
    requests_.clear();
}

CConfigFileDownloader* CConfigFileDownloader::GetInstance() {
    static CConfigFileDownloader instance;
    return &instance;
}

void CConfigFileDownloader::SetFolders(ConfigDownloadFolders folders) {
    TheFolders() = std::move(folders);
}

const ConfigDownloadFolders& CConfigFileDownloader::Folders() {
    return TheFolders();
}

std::wstring CConfigFileDownloader::ServerAddress(const std::wstring& profilesDir) {
    if (profilesDir.empty()) {
        return std::wstring();
    }
    // profilesDir ends with a backslash, so plain concatenation gives the path of config.ini.
    const std::wstring file = profilesDir + L"config.ini";
    wchar_t buffer[1024] = {};
    GetPrivateProfileStringW(kServerSection, kServerKey, L"", buffer, 1024, file.c_str());
    std::wstring address = buffer;
    while (!address.empty() && address.back() == L'/') {
        address.pop_back();
    }
    return address;
}

bool CConfigFileDownloader::Download(const wchar_t* url, const wchar_t* savePath,
                                     Completion completion, void* context) {
    if (url == nullptr || savePath == nullptr) {
        return false;
    }
    auto request = std::make_unique<DownloadRequest>();
    request->completion = completion;
    request->context = context;
    request->file = std::make_unique<zu::win32::net::asyn_http_file>(this);
    request->file->set_timeouts(headersTimeoutMs_, bodyIdleTimeoutMs_);
    std::string ansiUrl;
    zu::text::utf16_to_ansi(url, wcslen(url), ansiUrl);
    // The key is taken before the start but nextKey_ only moves on success, so a failed start
    // hands the same key to the next request.
    const std::uint32_t key = nextKey_;
    // On a failed start the request and its file are destroyed on return and the completion is
    // never called.
    if (!request->file->request_file(key, ansiUrl, {}, savePath)) {
        return false;
    }
    requests_.emplace(key, std::move(request));
    ++nextKey_;
    return true;
}

void CConfigFileDownloader::Cancel(void* context) {
    // erase returns the next iterator, so the loop stays valid while several entries of the same
    // context go.
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (it->second->context == context) {
            it = requests_.erase(it);  // closes the transfer; no event follows
        } else {
            ++it;
        }
    }
}

void CConfigFileDownloader::SetTimeouts(std::uint32_t headersMs, std::uint32_t bodyIdleMs) {
    headersTimeoutMs_ = headersMs;
    bodyIdleTimeoutMs_ = bodyIdleMs;
}

std::uint32_t CConfigFileDownloader::on_file_ready(std::uint32_t key, const std::string&,
                                                   const std::wstring&, std::uint32_t) {
    // The outcome argument is ignored: any ready event counts as success.
    Complete(key, TRUE);
    return 0;
}

std::uint32_t CConfigFileDownloader::on_file_error(std::uint32_t key, const std::string&,
                                                   std::uint32_t) {
    Complete(key, FALSE);
    return 0;
}

void CConfigFileDownloader::Complete(std::uint32_t key, BOOL ok) {
    auto it = requests_.find(key);
    // An unknown key (one already completed or cancelled) is ignored, so each request reports at
    // most once.
    if (it == requests_.end()) {
        return;
    }
    // The entry leaves the map before the completion runs, which may start the next download.
    std::unique_ptr<DownloadRequest> request = std::move(it->second);
    requests_.erase(it);
    // The transfer is closed before the completion runs, so a completion that starts a new
    // download finds this one already over.
    request->file.reset();
    if (request->completion != nullptr) {
        request->completion(ok, request->context);
    }
}

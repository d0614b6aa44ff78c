// `CSoftwareUpdateDBDownloader`, the download of a catalogue update: the file that Lua names by
// URL goes to a folder of its catalogue version under the temporary folder, failed downloads
// are tried again (four attempts in all), a zip is unpacked there, and the waiting Lua
// functions are told the folder (or the file) with the version. Lua reaches it as the global
// object "Velmora.Software.UpdateDB". User-interface thread only; a zip is unpacked on a
// worker thread of its own, which posts its end to the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "luabridge/lua_callbacks.h"
#include "platform/win32.h"
#include "storage/message_window.h"
#include "zulrt.h"

class CConfigFileDownloader;

// The answer of a catalogue-update download: (ok as 1 or 0, url, path, version); the Lua
// result, 0 on failure.
class CLuaSoftwareUpateDBCallBack : public CLuaCallbackBase {
  public:
    using CLuaCallbackBase::CLuaCallbackBase;
    int Call(bool ok, const std::wstring& url, const std::wstring& path, int version);
};

class CSoftwareUpdateDBDownloader final : public storage::MessageMap {
  public:
    static constexpr const char kObjectName[] = "Velmora.Software.UpdateDB";
    static constexpr const char kClassName[] = "Velmora.Software.UpdateDB.Class";
    // Posted to the window after a failed attempt; the next attempt starts when it arrives.
    static constexpr UINT kRetryMessage = WM_USER + 100;
    // Failed attempts that are tried again; the next failure is told.
    static constexpr int kMaxRetries = 3;
    // Posted by the unpacking worker when it ends; wParam is its request's generation.
    static constexpr UINT kUnpackedMessage = WM_USER + 101;
    // What an update zip may unpack to in all (and one entry of it), unless config.ini
    // [Catalogue] UpdateMaxMB says otherwise: far above what a whole catalogue's text files
    // take, far below what would fill the temporary folder.
    static constexpr std::uint64_t kDefaultMaxUnpackedBytes = 256ull << 20;
    // A catalogue update holds a handful of import files.
    static constexpr std::uint64_t kDefaultMaxUnpackedEntries = 64;

    // Downloads through `downloader` into folders under `tempDir` (ending with a backslash).
    // Makes the message window.
    CSoftwareUpdateDBDownloader(CConfigFileDownloader* downloader, std::wstring tempDir);
    // A running download ends without its completion; waiting functions are dropped uncalled;
    // an unpacking worker is waited for.
    ~CSoftwareUpdateDBDownloader();
    CSoftwareUpdateDBDownloader(const CSoftwareUpdateDBDownloader&) = delete;
    CSoftwareUpdateDBDownloader& operator=(const CSoftwareUpdateDBDownloader&) = delete;

    // The process-wide downloader, made on first use (temporary folder of the configuration
    // downloader's folders) and destroyed at exit. The argument is ignored.
    static CSoftwareUpdateDBDownloader* GetInstance(void* userData = nullptr);

    // With `callback`, drops the functions still waiting and waits with this one. After a
    // successful download and without a callback, tells the waiting functions at once (url,
    // last path, version). Otherwise ends a running download and downloads `url` into
    // "<temp>\<version>\<file name of the url>". False when the file name would leave that
    // folder (empty, ".", "..", or holding "\" or ":"), an earlier file cannot be removed or
    // the download cannot start; the callback then keeps waiting.
    bool RequestSoftwareUpdateDB(const std::wstring& url, int version,
                                 std::unique_ptr<CLuaSoftwareUpateDBCallBack> callback);

    // The cap on what a zip unpacks to (in all, and one entry).
    void SetMaxUnpackedBytes(std::uint64_t bytes) { maxUnpackedBytes_ = bytes; }
    std::uint64_t MaxUnpackedBytes() const { return maxUnpackedBytes_; }
    // config.ini [Catalogue] UpdateMaxMB in `profilesDir`, kDefaultMaxUnpackedBytes without it.
    static std::uint64_t ReadMaxUnpackedBytes(const std::wstring& profilesDir);
    void SetMaxUnpackedEntries(std::uint64_t entries) { maxUnpackedEntries_ = entries; }
    std::uint64_t MaxUnpackedEntries() const { return maxUnpackedEntries_; }
    // config.ini [Catalogue] UpdateMaxEntries in `profilesDir`, kDefaultMaxUnpackedEntries
    // without it.
    static std::uint64_t ReadMaxUnpackedEntries(const std::wstring& profilesDir);

    // Map id 0: kRetryMessage starts the next attempt, kUnpackedMessage tells an unpack's end
    // (result 0).
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;

    // What the state holds, for the console and tests.
    const std::wstring& SavePath() const { return savePath_; }
    bool IsDone() const { return done_ != FALSE; }
    int Retries() const { return retries_; }
    std::size_t WaitingCount() const { return waiting_.size(); }
    HWND WindowHandle() const { return window_.Handle(); }

    // The global object "Velmora.Software.UpdateDB" and its class; its accessor gives the
    // process-wide downloader unless another is given.
    static void Register(ZULRT_ENV env, void* (*accessor)(void*) = nullptr);

  private:
    static void OnDownloaded(BOOL ok, void* context);
    void OnFailed();
    void OnSucceeded();
    std::wstring VersionFolder(int version) const;
    // Makes the version folder and sets savePath_ from the url; false for a url whose file
    // name would leave the folder or a folder that cannot be made. A url without "/" keeps
    // the earlier path.
    bool PrepareSavePath(const std::wstring& url, int version);
    bool StartAttempt();
    // Unpacks the downloaded zip into the version folder on a worker thread.
    void StartUnpack();
    void OnUnpacked(WPARAM generation);
    void Notify(bool ok, const std::wstring& url, const std::wstring& path, int version);

    CConfigFileDownloader* downloader_;
    std::wstring tempDir_;
    std::vector<std::unique_ptr<CLuaSoftwareUpateDBCallBack>> waiting_;
    std::wstring savePath_;
    std::wstring url_;
    int version_ = 0;
    BOOL done_ = FALSE;
    int retries_ = 0;
    // Counts the requests that start downloads; a retry message of an earlier one is ignored.
    WPARAM generation_ = 0;
    std::uint64_t maxUnpackedBytes_ = kDefaultMaxUnpackedBytes;
    std::uint64_t maxUnpackedEntries_ = kDefaultMaxUnpackedEntries;
    // Set by the destructor: a worker still unpacking stops at its next entry.
    std::atomic<bool> stopUnpacking_{false};
    // The unpacking workers by generation, each with its outcome (read once it has posted).
    struct Unpack {
        std::thread worker;
        std::wstring folder;
        bool ok = false;
        std::wstring why;  // the unpack's reason when it failed
    };
    std::map<WPARAM, std::unique_ptr<Unpack>> unpacks_;
    storage::MessageWindow window_;
};

// The system-patch scanner: finds the updates missing on the machine through the update
// agent on a scan thread, hands them to Lua as "Velmora.BugFixData.class" objects, and hands a
// chosen patch to the installer helper, whose reports reach the attached Lua functions. The
// window, the Lua calls and every public method belong to the user-interface thread.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "luabridge/lua_event_table.h"
#include "platform/com_ptr.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/unique_handle.h"
#include "platform/update_agent.h"
#include "platform/win32.h"
#include "softmgr/record_objects.h"
#include "storage/message_window.h"

constexpr UINT WM_BUGFIX_SCAN_DONE = WM_USER + 500;
constexpr UINT WM_BUGFIX_INSTALL_STATE = WM_USER + 501;

// One missing update as the scan read it.
struct BugFixEntry {
    std::wstring name;
    std::wstring title;
    std::wstring description;
    std::wstring infoUrl;
    std::wstring publishDate;
    std::wstring downloadUrl;
    std::wstring securityLevel;
    std::wstring releaseNote;
    std::wstring securityBulletin;
    std::uint32_t size = 0;
};
using BugFixList = std::vector<BugFixEntry>;

// One queued in-process patch install, named to the window by its id.
struct BugFixInstallJob {
    std::uint32_t id = 0;
    std::wstring name;
    std::wstring title;
};

// A record object filled from an entry; null when it cannot be made.
platform::com_ptr<IBugFixRecord> MakeBugFixRecord(const BugFixEntry& entry);

class CBugFixScanner final : private storage::MessageMap {
  public:
    enum ScanState : LONG { kNeverScanned = 0, kScanning = 1, kFinished = 2, kFailed = 3 };

    CBugFixScanner();
    ~CBugFixScanner();
    CBugFixScanner(const CBugFixScanner&) = delete;
    CBugFixScanner& operator=(const CBugFixScanner&) = delete;

    // The process-wide scanner, made on first use.
    static CBugFixScanner* GetInstance();

    BOOL StartScan();
    LONG GetScanState() const { return scanState_; }
    // Attaches the function at `functionIndex` to the event at `eventIndex`; the cookie or 0.
    std::uint32_t AttachCallBack(lua_State* L, int eventIndex, int functionIndex);
    // The list of the last successful search (that of the scan before while one runs).
    BugFixList CopyUpdateCollection();
    // 1 when the patch was handed to the installer helper, 0 when the hand-over failed.
    BOOL InstallBugFix(const std::wstring& name, const std::wstring& title);
    void EndInstall();

    HWND GetWindow() const { return window_.Handle(); }
    // Waits for a running scan thread to end (its result is still posted).
    void JoinScan();
    // Ends the install thread (a running download or install is aborted) and waits for it.
    void StopInstallThread();

  private:
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;
    static unsigned __stdcall ScanWorker(void* self);
    // The search; false when it failed before the update list.
    bool Search(BugFixList& found);
    void OnScanDone(WPARAM wParam);
    void OnCopyData(WPARAM wParam, const COPYDATASTRUCT* data);
    void OnInstallState(WPARAM state, LPARAM jobId);
    // From Windows 6 on: hands the patch to the helper that runs, or starts a copy with it.
    BOOL HandOver(const std::wstring& name, const std::wstring& title);
    // Follows a patch handed over until its final report: `helper` is the process that took
    // it, or 0 with `copy` the copy started with it (which runs it, or forwards it to the
    // helper that runs and ends).
    void Handed(const std::wstring& name, const std::wstring& title, DWORD helper,
                std::shared_ptr<platform::unique_handle> copy = nullptr);
    void BindHelper(DWORD helper);
    // A patch that could not be handed over: answered 6 by the next watch of the helper.
    void Lost(const std::wstring& name, const std::wstring& title);
    // Each tick while patches are followed: delivers an end that waited for the helper's
    // window, answers 6 for each patch whose helper ended without its final report, and hands
    // over the patches asked for while an end waited.
    void WatchHelper();
    static unsigned __stdcall InstallWorker(void* self);
    void RunInstallThread();
    void RunJob(IUpdateDownloader* downloader, IUpdateInstaller* installer,
                const BugFixInstallJob& job);
    void PostState(const BugFixInstallJob& job, int state);

    storage::MessageWindow window_;
    CLuaEventTable events_;
    LONG scanState_ = kNeverScanned;
    platform::unique_handle scanThread_;

    platform::critical_section_object listLock_;
    BugFixList found_ GUARDED_BY(listLock_);
    platform::critical_section_object collectionLock_;
    platform::com_ptr<IUpdateCollection> collection_ GUARDED_BY(collectionLock_);

    // Hand-overs to the helper (user-interface thread): the patches without their final
    // report and the helper each went to, the helpers' processes, the copies started with a
    // patch, an end that waits for a starting helper's window and the patches asked for after it.
    struct HandedPatch {
        std::wstring name;
        std::wstring title;
        DWORD helper = 0;
        std::shared_ptr<platform::unique_handle> copy;
        bool lost = false;  // its copy ended without handing it to a helper
    };
    std::vector<HandedPatch> handed_;
    std::map<DWORD, platform::unique_handle> helpers_;
    std::vector<std::shared_ptr<platform::unique_handle>> started_;
    bool endPending_ = false;
    std::deque<std::pair<std::wstring, std::wstring>> afterEnd_;
    bool watching_ = false;

    // The in-process install: queued jobs, the jobs the window still reports on (by id),
    // and the thread that serves the queue.
    platform::critical_section_object queueLock_;
    std::deque<BugFixInstallJob> queue_ GUARDED_BY(queueLock_);
    std::map<std::uint32_t, BugFixInstallJob> jobs_;
    std::uint32_t nextJobId_ = 1;
    platform::unique_handle workEvent_;
    platform::unique_handle stopEvent_;
    platform::unique_handle cancelEvent_;
    platform::unique_handle installThread_;
};

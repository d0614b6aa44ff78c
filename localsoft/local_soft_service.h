// The main program's local-software service: lookups over the detection library's list of
// installed programs, single uninstall entries read from the registry, and the queue of
// installs and uninstalls that up to four workers run, either through the installer helper
// program or directly. Lookups, the queue calls and the operation window run on the
// user-interface thread; workers report by posting messages to the operation window.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detect/local_soft.h"
#include "luabridge/lua_callbacks.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "storage/message_window.h"
#include "utility/process_tree.h"

// Messages of the operation window.
inline constexpr UINT WM_SOFTOP_STATE = WM_USER + 1000;   // status, operation id
inline constexpr UINT WM_SOFTOP_RESULT = WM_USER + 1001;  // status, software-version id
// Messages to the installer helper's window.
inline constexpr UINT WM_INSTALLER_COMMAND_FILE = WM_USER + 100;  // tick count of the file
inline constexpr UINT WM_INSTALLER_END = WM_USER + 101;

// Operation status.
enum SoftOperationStatus {
    kSoftOpWaiting = 1,
    kSoftOpStarted = 2,
    kSoftOpFinished = 3,
    kSoftOpFailed = 4,
    kSoftOpCheck = 5,
    kSoftOpLongRunning = 6,
};

// Waits of the operations; the defaults are the designed values. Process tests shorten them
// through the environment (ReadFromEnvironment).
struct SoftOperationTimings {
    DWORD resultWaitMs = 30000;    // hand-over: wait for the helper's final status
    DWORD sliceMs = 30000;         // direct run: one wait slice on the process
    DWORD longRunningMs = 300000;  // status 6 once the slices passed this
    int rowTries = 101;            // asks for the version's detection rows
    DWORD rowIntervalMs = 100;     // between those asks
    DWORD stopWaitMs = 1000;       // Stop: per worker
    // Without a final status that the machine confirms: how long the setups still running
    // are waited for before the machine decides.
    DWORD settleMs = 1800000;
    // An effect the machine shows while setups of the operation still run: how long those setups
    // are waited for before the machine decides (a setup may roll back, or start the installed
    // program, which runs on).
    DWORD holdMs = 60000;

    // VELMORA_SOFTOP_RESULT_WAIT_MS, _SLICE_MS, _LONG_RUNNING_MS, _ROW_TRIES, _ROW_INTERVAL_MS,
    // _SETTLE_MS, _HOLD_MS.
    static SoftOperationTimings ReadFromEnvironment();
};

// One queued install or uninstall.
struct SoftOperationWork {
    std::unique_ptr<CLuaSoftOperationCallback> callback;  // UI thread only
    int type = 0;                                         // 0 install, 1 uninstall
    int softverid = 0;
    int softwareid = 0;
    std::wstring name;  // display name; for an uninstall also its uninstall key path
    std::wstring cmdline;
    unsigned id = 0;     // carried by WM_SOFTOP_STATE
    bool taken = false;  // a worker took it (guarded by the queue lock)
    // The program the version belongs to: the catalogue's software id (the caller's when the
    // catalogue lacks the version; 0: none known), and whether the catalogue answered yet: an
    // operation is not taken before (guarded by the queue lock).
    int program = 0;
    bool programKnown = false;
    // The machine showed the effect before the setup started (a repair, a second uninstall), or
    // could not tell: seen while setups run, it proves nothing, and a failing code stands.
    // Worker only.
    bool doneBefore = false;
    // Setups of another operation of the same version ran when this one started (a cancelled
    // one, one answered by the settle bound, one of an earlier run of the program): what the
    // machine shows may be their doing. Worker only.
    bool contested = false;
    platform::unique_handle cancelEvent;  // manual-reset, set to cancel
};

// The processes of an operation that ended cancelled (or answered by the settle bound) while
// they may run on. Through the helper, until the next operation of the version starts: the
// helper's tree, the hand-over's mark, and the processes carrying it found so far; then those
// (and what runs below them) alone.
struct CancelledSetups {
    zu::process::Tree tree;
    std::string mark;  // the hand-over's mark; empty: `tree` holds the operation's processes alone
    std::vector<platform::ProcessIdentity> own;
};

class SoftOperationWatch;
enum class SoftWaitEnd;

class CLocalSoftService final : private storage::MessageMap {
  public:
    CLocalSoftService();
    ~CLocalSoftService();
    CLocalSoftService(const CLocalSoftService&) = delete;
    CLocalSoftService& operator=(const CLocalSoftService&) = delete;

    // The process-wide service, made on the first call.
    static CLocalSoftService* GetInstance();

    // Events, the detection library, the black list under `profilesDir`, the first scan.
    // Once per object; later calls return true.
    bool Init(const std::wstring& profilesDir);
    // Stops and joins the workers; running operations are cut short. Always true.
    bool Stop();

    int GetTotalCount();
    // Copies of the records: the library's records may be freed by a rescan at any time.
    bool GetSoftByIndex(int index, CLocalSoft& record);
    int FindIndexByName(const std::wstring& name);
    bool GetSoftByName(const std::wstring& name, CLocalSoft& record);
    bool DeleteSoftByName(const std::wstring& name);
    bool ScanSoftByName(const std::wstring& name);
    bool RescanUninstallKeys();

    // The queue (UI thread). The callback becomes the operation's.
    bool AddOperation(int type, int softverid, int softwareid, const std::wstring& name,
                      const std::wstring& cmdline,
                      std::unique_ptr<CLuaSoftOperationCallback> callback);
    bool DeleteSoftOperationWork(int softverid);

    HWND GetWindow() const { return window_.Handle(); }
    void SetTimings(const SoftOperationTimings& timings) { timings_ = timings; }
    const SoftOperationTimings& Timings() const { return timings_; }

    // Uninstall-entry reading, shared with the tests.
    static bool ReadUninstallEntry(HKEY root, const std::wstring& keyPath, CLocalSoft& record);
    static bool IsSystemUpdate(const std::wstring& name);
    static bool FormatInstallDate(const std::wstring& date, std::wstring& out);
    // Program and parameters of a command line that needs elevation.
    static void SplitProgram(const std::wstring& cmdline, std::wstring& program,
                             std::wstring& parameters);
    // The helper's command; false when the helper cannot take it whole (a setup line Windows
    // refuses, or a command longer than the helper's command file holds).
    static bool BuildHelperCommandLine(HWND window, const SoftOperationWork& work,
                                       std::wstring& line);
    // Whether a command fits the helper's command line (1023 characters); a longer one is
    // handed over by its command file, also to a helper that is started for it.
    static bool FitsHelperCommandLine(const std::wstring& line);
    // Whether a setup's exit code means installed (0, or a restart pending: 3010, 1641).
    static bool IsSuccessExitCode(DWORD code);
    // Writes the command to a new command file in the temporary folder, named by the tick or,
    // when that name is taken, a later one, and posts that tick to the helper's window.
    static bool PostCommandFile(HWND helper, const std::wstring& line);

  private:
    using WorkPtr = std::shared_ptr<SoftOperationWork>;

    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;
    void OnState(int status, unsigned id);
    // Ends the item (UI thread): out of every list, callback deleted.
    void Finish(const WorkPtr& work) EXCLUDES(queueLock_);
    void CallBack(const WorkPtr& work, int status);

    void WorkerMain();
    WorkPtr TakeWork(bool direct) EXCLUDES(queueLock_);
    // Whether two operations are of one program (one version, or one program when known).
    static bool SameProgram(const SoftOperationWork& a, const SoftOperationWork& b);
    // The catalogue's program of each queued operation that waits for it, once the catalogue's
    // version map was read (UI thread); the idle workers look again.
    void OnVersionProgramsRead() EXCLUDES(queueLock_);
    // Wakes every idle worker to look for work (the queue lock held).
    void WakeIdleWorkers() REQUIRES(queueLock_);
    void DirectRun(const WorkPtr& work);
    void HandOver(const WorkPtr& work);
    // Gives the command to the helper, starting it when none runs; `process` is the helper's
    // once its window shows (none when it did not in time). False when the command did not go.
    bool DeliverToHelper(const std::wstring& line, platform::unique_handle& process)
        REQUIRES(helperLock_);
    // Tells the operation window. A final status of an operation cancelled, or answered by the
    // settle bound, first keeps what of its setups may run on (`watch`, while it runs): an
    // operation of the same version may start as soon as this one ends.
    void PostState(const WorkPtr& work, int status, SoftOperationWatch* watch = nullptr);
    // A cancel ends the operation as finished while its setups may run on (nothing goes out
    // while the service stops).
    void EndCancelled(const WorkPtr& work, SoftOperationWatch& watch);
    // Whether a wait's end ends the operation: the stop (nothing goes out) or the cancel
    // (EndCancelled).
    bool EndedBy(const WorkPtr& work, SoftOperationWatch& watch, SoftWaitEnd woke);
    // What the machine shows of the operation (worker threads: the rows are asked for with
    // sleeps); unknown for an install whose rows never come or an uninstall without key path.
    enum class Effect { kDone, kNotDone, kUnknown };
    Effect CheckEffect(const SoftOperationWork& work);
    // The same, asking for the rows at most `rowTries` times.
    Effect CheckEffect(const SoftOperationWork& work, int rowTries);
    // Lets the watch ask, as it finds processes below the setup, whether the effect is still
    // absent (the processes then started before it appeared).
    void WatchEffect(const SoftOperationWork& work, SoftOperationWatch& watch);
    // An install that ended finished: the installed-state check that tells the software
    // manager's listeners, once per operation.
    void TellInstalled(const SoftOperationWork& work);
    // Before the setup starts: what the machine shows (doneBefore, asked for as long as the
    // check after it is) and which setups of other operations of the version run (contested).
    void NoteBefore(SoftOperationWork& work) EXCLUDES(queueLock_);
    // What the machine shows while setups of the operation may still run: an effect that was
    // there before the operation started is no proof (kUnknown).
    Effect Proof(const SoftOperationWork& work);
    // Sets work.contested from the processes of cancelled operations that still run, and from
    // every running process that carries the version's mark (whoever started it).
    void NoteContested(SoftOperationWork& work) EXCLUDES(queueLock_);
    // Keeps the processes of an operation that ends cancelled (or answered by the settle bound)
    // while they may run on (SoftOperationWatch::Remains).
    void NoteCancelled(const SoftOperationWork& work, SoftOperationWatch& watch)
        EXCLUDES(queueLock_);
    // kDone when the uninstall entry is absent from both readable hives, kNotDone while one
    // lists it, kUnknown when a hive cannot be read whole or the read fails otherwise.
    Effect UninstallEntryState(const std::wstring& keyPath);
    // The one check that lets the effect end a wait while setups of the operation may run:
    // what Proof shows, except that an effect shown is taken only once the setups ended (the
    // process `setup` when given: a direct run's setup, or the helper while it holds the
    // hand-over unanswered; and the processes below the watch's root), or once the processes
    // below outlived `setup` by holdMs: the machine then decides (kDone, or kNotDone / kUnknown:
    // waiting goes on as before). The setup's own process (the direct run's `setup`, or the
    // helper's child carrying the hand-over's mark) is waited for without that bound (only the
    // settle bound from `settleBegin`, when given). A reply that comes meanwhile sets `final`
    // and, through the helper, ends the hold (the helper followed its setup to the end); a
    // cancel and the stop end it too (`end`).
    enum class HoldEnd { kChecked, kCancel, kStop };
    Effect ConfirmEffect(const WorkPtr& work, SoftOperationWatch& watch, HANDLE setup, int& final,
                         HoldEnd& end, const DWORD* settleBegin = nullptr);
    // Ends an operation whose setups the watch follows (below the helper, or the direct run's
    // setup and the processes seen below it so far), with `final` the status its setup gave (0:
    // none). A status is the setup's claim: the machine decides, once the setups still running
    // below it ended (at most settleMs; the helper follows its own before it replies); where
    // the machine cannot tell, the setup's status does. A failure stands where the effect was
    // there before (doneBefore) or may be another operation's doing (contested).
    void Conclude(const WorkPtr& work, SoftOperationWatch& watch, int final);
    // Direct run: waits on the setup, the item's cancel event and the stop event in slices; the
    // result says which ended the wait (the effect, through ConfirmEffect).
    enum class WaitEnd { kHandle, kEffect, kCancel };
    WaitEnd WaitSlices(const WorkPtr& work, SoftOperationWatch& watch);
    bool Sleep(DWORD ms);
    bool IsVistaOrLater() const;

    storage::MessageWindow window_;
    SoftOperationTimings timings_;
    bool initialised_ = false;
    int maxWorkers_ = 4;

    platform::critical_section_object queueLock_;
    std::deque<WorkPtr> pendingQueue_ GUARDED_BY(queueLock_);   // before Windows Vista
    std::map<int, WorkPtr> inProgress_ GUARDED_BY(queueLock_);  // direct run, by version id
    std::vector<WorkPtr> pendingList_ GUARDED_BY(queueLock_);   // Windows Vista and later
    std::map<unsigned, WorkPtr> live_ GUARDED_BY(queueLock_);   // every unfinished item by id
    // The processes of operations cancelled while their setups ran (by version id), kept while
    // any of them runs.
    std::map<int, std::vector<CancelledSetups>> cancelledRunning_ GUARDED_BY(queueLock_);
    unsigned nextId_ GUARDED_BY(queueLock_) = 0;
    // Workers waiting for work that no queued item has claimed yet; each claim releases the
    // work semaphore once, so every claimed worker wakes.
    int idleWorkers_ GUARDED_BY(queueLock_) = 0;
    platform::critical_section_object takeLock_;
    // Held by a worker from finding the helper to its command's delivery, so that one helper
    // start is under way at a time and the other workers hand their commands to that one.
    platform::critical_section_object helperLock_;

    std::vector<std::thread> workers_;
    platform::unique_handle workEvent_;  // semaphore
    platform::unique_handle stopEvent_;
};

#include "local_soft_service.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "detect/local_soft_mgr.h"
#include "localsoft/installer_helper.h"
#include "luabridge/lua_callbacks.h"
#include "product/process_singleton.h"
#include "softmgr/software_mgr.h"
#include "utility/base64.h"
#include "utility/process_tree.h"
#include "utility/text.h"

namespace {

// How long a helper that is starting may take to show its window.
constexpr DWORD kHelperReadyMs = 10000;  // also: to start a setup it was handed
constexpr DWORD kHelperPollMs = 20;
// After the helper ended: how long a final status it sent just before may take to arrive.
constexpr DWORD kHelperGoneGraceMs = 1000;
// Command-file names tried after a taken one.
constexpr int kCommandFileTries = 1000;
// While setups run on without a final status: how often the running ones are listed again.
constexpr DWORD kSetupPollMs = 100;
// While a hand-over waits: how often the processes below the helper are looked for, often
// enough to see a setup that starts a child and ends at once.
constexpr DWORD kFollowPollMs = 10;
// How often the state before an operation waits for the version's detection rows (asked for
// as the worker takes it): the setup's start is held back at most that long.
constexpr int kBeforeRowTries = 10;
// Processes waited on at once (a wait takes 64 handles, two are the cancel and stop events).
constexpr std::size_t kMaxSetupHandles = 60;
constexpr wchar_t kReplyClass[] = L"VelmoraSoftOpReplyWindow";
// The variable that the helper puts into the environment of the setup it starts for a
// hand-over, naming the hand-over by its "-hwnd"; what the setup starts inherits it.
constexpr char kHandOverVariable[] = "VELMORA_KELVANEINSTALL_HANDOVER";

// A window as the helper's command line and its hand-over mark write it.
long WindowNumber(HWND window) {
    return static_cast<long>(reinterpret_cast<INT_PTR>(window));
}

}  // namespace

// One hand-over's reply window: the "-hwnd" of its command, so every reply names the hand-over
// that asked for it. Made, read and destroyed on the worker thread; a late reply of an earlier
// hand-over reaches a window that is gone (a handle value is not used again soon).
class SoftOpReplyWindow {
  public:
    explicit SoftOpReplyWindow(int softverid) : softverid_(softverid) {
        static std::once_flag registered;
        std::call_once(registered, [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = &SoftOpReplyWindow::Procedure;
            windowClass.lpszClassName = kReplyClass;
            RegisterClassExW(&windowClass);
        });
        window_ = CreateWindowExW(0, kReplyClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
        if (window_ != nullptr) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        }
    }
    ~SoftOpReplyWindow() {
        if (window_ != nullptr) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            DestroyWindow(window_);
        }
    }
    SoftOpReplyWindow(const SoftOpReplyWindow&) = delete;
    SoftOpReplyWindow& operator=(const SoftOpReplyWindow&) = delete;

    HWND Handle() const { return window_; }
    // Whether the helper said it started this hand-over's setup.
    bool Started() const { return started_; }
    // The statuses that arrived since the last call, in order.
    std::vector<int> Take() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
        return std::exchange(statuses_, {});
    }

  private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != WM_SOFTOP_RESULT) {
            return DefWindowProcW(hwnd, message, wParam, lParam);
        }
        auto* self = reinterpret_cast<SoftOpReplyWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr && static_cast<int>(lParam) == self->softverid_) {
            self->statuses_.push_back(static_cast<int>(wParam));
            self->started_ = self->started_ || wParam != kSoftOpWaiting;
        }
        return 0;
    }

    int softverid_;
    HWND window_ = nullptr;
    std::vector<int> statuses_;
    bool started_ = false;
};

namespace {

DWORD EnvironmentNumber(const char* name, DWORD fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end != nullptr && *end == '\0' ? static_cast<DWORD>(value) : fallback;
}

}  // namespace

SoftOperationTimings SoftOperationTimings::ReadFromEnvironment() {
    SoftOperationTimings t;
    t.resultWaitMs = EnvironmentNumber("VELMORA_SOFTOP_RESULT_WAIT_MS", t.resultWaitMs);
    t.sliceMs = EnvironmentNumber("VELMORA_SOFTOP_SLICE_MS", t.sliceMs);
    t.longRunningMs = EnvironmentNumber("VELMORA_SOFTOP_LONG_RUNNING_MS", t.longRunningMs);
    t.rowTries = static_cast<int>(EnvironmentNumber("VELMORA_SOFTOP_ROW_TRIES", 101));
    t.rowIntervalMs = EnvironmentNumber("VELMORA_SOFTOP_ROW_INTERVAL_MS", t.rowIntervalMs);
    t.settleMs = EnvironmentNumber("VELMORA_SOFTOP_SETTLE_MS", t.settleMs);
    t.holdMs = EnvironmentNumber("VELMORA_SOFTOP_HOLD_MS", t.holdMs);
    return t;
}

CLocalSoftService::CLocalSoftService()
    : window_(this), timings_(SoftOperationTimings::ReadFromEnvironment()) {
    window_.Create();
}

CLocalSoftService::~CLocalSoftService() {
    Stop();
    window_.DestroyIfCreated();
}

CLocalSoftService* CLocalSoftService::GetInstance() {
    return CProcessSingleton<CLocalSoftService>::GetInstance();
}

bool CLocalSoftService::Init(const std::wstring& profilesDir) {
    if (initialised_) {
        return true;
    }
    if (!stopEvent_) {
        stopEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        workEvent_.reset(CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr));
    }
    if (!stopEvent_ || !workEvent_) {
        return false;
    }
    InitLocalSoftMgr();
    CLocalSoftMgr* manager = CLocalSoftMgr::GetInstance();
    if (manager == nullptr) {
        return false;
    }
    manager->__LoadBlackList(profilesDir + L"BlackList.xml");
    if (manager->__ParseLocalSoft() == 0) {
        return false;
    }
    initialised_ = true;
    return true;
}

bool CLocalSoftService::Stop() {
    if (stopEvent_) {
        SetEvent(stopEvent_.get());
    }
    // Every wait of a worker includes the stop event, so each ends promptly.
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    workers_.clear();
    return true;
}

// Queue

bool CLocalSoftService::IsVistaOrLater() const {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    return !GetVersionExW(&info) || info.dwMajorVersion >= 6;
}

bool CLocalSoftService::AddOperation(int type, int softverid, int softwareid,
                                     const std::wstring& name, const std::wstring& cmdline,
                                     std::unique_ptr<CLuaSoftOperationCallback> callback) {
    if (!stopEvent_) {
        stopEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        workEvent_.reset(CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr));
    }
    auto work = std::make_shared<SoftOperationWork>();
    work->callback = std::move(callback);
    work->type = type;
    work->softverid = softverid;
    work->softwareid = softwareid;
    work->name = name;
    work->cmdline = cmdline;
    work->cancelEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const bool vista = IsVistaOrLater();
    bool claimed = false;
    {
        platform::object_lock guard(queueLock_);
        work->id = ++nextId_;
        live_[work->id] = work;
        if (vista) {
            pendingList_.push_back(work);
        } else {
            pendingQueue_.push_back(work);
        }
        if (idleWorkers_ > 0) {
            --idleWorkers_;
            claimed = true;
        }
    }
    if (claimed) {
        ReleaseSemaphore(workEvent_.get(), 1, nullptr);
        return true;
    }
    if (static_cast<int>(workers_.size()) >= maxWorkers_) {
        CallBack(work, kSoftOpWaiting);
        return true;
    }
    workers_.emplace_back([this] { WorkerMain(); });
    return true;
}

bool CLocalSoftService::DeleteSoftOperationWork(int softverid) {
    std::vector<WorkPtr> dropped;  // freed outside the lock, on this (UI) thread
    {
        platform::object_lock guard(queueLock_);
        auto cancel = [&](const WorkPtr& work) {
            if (work->taken) {
                SetEvent(work->cancelEvent.get());
                return false;
            }
            dropped.push_back(work);
            return true;
        };
        if (auto it = inProgress_.find(softverid); it != inProgress_.end()) {
            cancel(it->second);
        }
        for (auto it = pendingQueue_.begin(); it != pendingQueue_.end();) {
            it = (*it)->softverid == softverid && cancel(*it) ? pendingQueue_.erase(it) : it + 1;
        }
        for (auto it = pendingList_.begin(); it != pendingList_.end(); ++it) {
            if ((*it)->softverid == softverid) {
                if (cancel(*it)) {
                    pendingList_.erase(it);
                }
                break;
            }
        }
        for (const WorkPtr& work : dropped) {
            live_.erase(work->id);
        }
    }
    for (const WorkPtr& work : dropped) {
        work->callback.reset();
    }
    return true;
}

void CLocalSoftService::CallBack(const WorkPtr& work, int status) {
    // Held for the call: the Lua function may cancel its own operation.
    const WorkPtr hold = work;
    if (hold->callback) {
        hold->callback->Call(status);
    }
}

void CLocalSoftService::Finish(const WorkPtr& work) {
    {
        platform::object_lock guard(queueLock_);
        live_.erase(work->id);
        if (auto it = inProgress_.find(work->softverid);
            it != inProgress_.end() && it->second == work) {
            inProgress_.erase(it);
        }
        std::erase(pendingList_, work);
        std::erase(pendingQueue_, work);
        // An item held back while this one ran (same version) can be taken now.
        if (idleWorkers_ > 0 && std::any_of(pendingList_.begin(), pendingList_.end(),
                                            [](const WorkPtr& item) { return !item->taken; })) {
            --idleWorkers_;
            ReleaseSemaphore(workEvent_.get(), 1, nullptr);
        }
    }
    work->callback.reset();
}

BOOL CLocalSoftService::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam,
                                             LRESULT& result, DWORD) {
    if (message == WM_SOFTOP_STATE) {
        OnState(static_cast<int>(wParam), static_cast<unsigned>(lParam));
    } else if (message != WM_SOFTOP_RESULT) {
        // Replies of the helper go to the window of the hand-over that asked (its "-hwnd"); one
        // that names only a version here belongs to no hand-over and is dropped.
        return FALSE;
    }
    result = 0;
    return TRUE;
}

void CLocalSoftService::OnState(int status, unsigned id) {
    WorkPtr work;
    {
        platform::object_lock guard(queueLock_);
        if (auto it = live_.find(id); it != live_.end()) {
            work = it->second;
        }
    }
    if (!work) {
        return;  // an operation that already ended, or no operation of ours
    }
    // The workers decide an open result themselves, so a check never reaches this thread.
    if (status < kSoftOpWaiting || status > kSoftOpLongRunning || status == kSoftOpCheck) {
        return;
    }
    CallBack(work, status);
    if (status == kSoftOpFinished || status == kSoftOpFailed) {
        Finish(work);
    }
}

// Workers

bool CLocalSoftService::Sleep(DWORD ms) {
    return WaitForSingleObject(stopEvent_.get(), ms) == WAIT_OBJECT_0;
}

CLocalSoftService::WorkPtr CLocalSoftService::TakeWork(bool direct) {
    platform::object_lock take(takeLock_);
    platform::object_lock guard(queueLock_);
    WorkPtr work;
    if (!pendingQueue_.empty()) {
        work = pendingQueue_.front();
        pendingQueue_.pop_front();
    } else {
        // One operation of a version at a time: two setups of one program would fight over
        // its files. (A cancelled one may still run on: its replies are its own.)
        for (const WorkPtr& item : pendingList_) {
            if (!item->taken &&
                std::none_of(pendingList_.begin(), pendingList_.end(), [&](const WorkPtr& other) {
                    return other->taken && other->softverid == item->softverid;
                })) {
                work = item;
                break;
            }
        }
    }
    if (work) {
        work->taken = true;
        if (direct) {
            inProgress_[work->softverid] = work;
        }
    } else {
        ++idleWorkers_;  // in the same step, so no item queued meanwhile goes unseen
    }
    return work;
}

void CLocalSoftService::WorkerMain() {
    const bool vista = IsVistaOrLater();
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring folder(module);
    folder.resize(folder.find_last_of(L'\\') == std::wstring::npos ? 0
                                                                   : folder.find_last_of(L'\\'));
    const bool direct = !vista || !PathFileExistsW((folder + L"\\KelvaneInstall.exe").c_str());
    for (;;) {
        // Items queued while this worker was busy are taken before it waits again.
        WorkPtr work = TakeWork(direct);
        if (!work) {
            const HANDLE handles[] = {stopEvent_.get(), workEvent_.get()};
            const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (waited != WAIT_OBJECT_0 + 1) {
                return;
            }
            continue;
        }
        if (work->type == 0) {
            if (CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr()) {
                manager->PostMessageToMemberWindow(work->softverid);
            }
        }
        PostState(work, kSoftOpStarted);
        if (direct) {
            DirectRun(work);
        } else {
            HandOver(work);
        }
        if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) {
            return;
        }
    }
}

void CLocalSoftService::PostState(const WorkPtr& work, int status) {
    // A cancelled operation's processes are kept before the end goes out: an operation of the
    // same version may start as soon as this one ends.
    if ((status == kSoftOpFinished || status == kSoftOpFailed) &&
        WaitForSingleObject(work->cancelEvent.get(), 0) == WAIT_OBJECT_0) {
        NoteCancelled(*work);
    }
    PostMessageW(window_.Handle(), WM_SOFTOP_STATE, static_cast<WPARAM>(status),
                 static_cast<LPARAM>(work->id));
}

bool CLocalSoftService::IsSuccessExitCode(DWORD code) {
    return code == 0 || code == ERROR_SUCCESS_REBOOT_REQUIRED ||
           code == ERROR_SUCCESS_REBOOT_INITIATED;
}

void CLocalSoftService::NoteContested(SoftOperationWork& work) {
    std::vector<CancelledSetups> cancelled;
    {
        platform::object_lock guard(queueLock_);
        const auto it = cancelledRunning_.find(work.softverid);
        if (it == cancelledRunning_.end()) {
            work.contested = false;
            return;
        }
        cancelled = std::move(it->second);
        cancelledRunning_.erase(it);
    }
    // Below the helper, only the cancelled hand-over's own processes: those that carry its mark,
    // found when it was cancelled or since (it may have started its setup after the cancel).
    // The helper's other hand-overs, of any version, are not this operation's; those that
    // ended are forgotten: their work is all on the machine now.
    for (CancelledSetups& setups : cancelled) {
        if (!setups.handOver.empty()) {
            zu::process::RunningDescendants(setups.tree, kMaxSetupHandles);
            for (const auto& process :
                 zu::process::Carrying(setups.tree, kHandOverVariable, setups.handOver)) {
                if (std::find(setups.own.begin(), setups.own.end(), process) == setups.own.end()) {
                    setups.own.push_back(process);
                }
            }
            setups.tree = zu::process::Tree(std::move(setups.own));
            setups.own.clear();
            setups.handOver.clear();
        }
    }
    std::erase_if(cancelled, [](CancelledSetups& setups) { return !setups.tree.AnyRunning(); });
    work.contested = !cancelled.empty();
    if (!cancelled.empty()) {
        platform::object_lock guard(queueLock_);
        auto& kept = cancelledRunning_[work.softverid];
        kept.insert(kept.end(), cancelled.begin(), cancelled.end());
    }
}

void CLocalSoftService::NoteCancelled(SoftOperationWork& work) {
    if (work.setups.members.empty()) {
        return;
    }
    zu::process::RunningDescendants(work.setups, kMaxSetupHandles);
    if (!work.throughHelper) {
        platform::object_lock guard(queueLock_);
        cancelledRunning_[work.softverid].push_back({work.setups, {}, {}});
        return;
    }
    // Below the helper, this hand-over's processes are those that carry its mark.
    std::vector<platform::ProcessIdentity> own =
        zu::process::Carrying(work.setups, kHandOverVariable, work.handOver);
    if (work.replies != nullptr && work.helper != nullptr) {
        const DWORD begin = GetTickCount();
        for (;;) {
            for (const int status : work.replies->Take()) {
                if (status == kSoftOpFinished || status == kSoftOpFailed) {
                    return;  // the helper followed the setup to its end
                }
            }
            if (!own.empty() || GetTickCount() - begin >= kHelperReadyMs) {
                break;
            }
            const HANDLE handles[] = {stopEvent_.get(), work.helper};
            const DWORD waited =
                MsgWaitForMultipleObjects(2, handles, FALSE, kFollowPollMs, QS_ALLINPUT);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_OBJECT_0 + 1 || waited == WAIT_FAILED) {
                break;
            }
            zu::process::RunningDescendants(work.setups, kMaxSetupHandles);
            own = zu::process::Carrying(work.setups, kHandOverVariable, work.handOver);
        }
    }
    platform::object_lock guard(queueLock_);
    cancelledRunning_[work.softverid].push_back({work.setups, work.handOver, std::move(own)});
}

CLocalSoftService::Effect CLocalSoftService::Proof(const SoftOperationWork& work) {
    const Effect effect = CheckEffect(work);
    return effect == Effect::kDone && work.doneBefore ? Effect::kUnknown : effect;
}

CLocalSoftService::Effect CLocalSoftService::CheckEffect(const SoftOperationWork& work, int tries) {
    if (work.type == 1) {
        if (work.name.empty()) {
            return Effect::kUnknown;
        }
        return UninstallEntryGone(work.name) ? Effect::kDone : Effect::kNotDone;
    }
    if (work.type != 0) {
        return Effect::kUnknown;
    }
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    if (manager == nullptr) {
        return Effect::kUnknown;
    }
    SoftwareRecordList rows;
    for (int attempt = 0; attempt < (tries > 0 ? tries : timings_.rowTries); ++attempt) {
        if (manager->FindLocalSoftware(work.softverid, rows)) {
            // The check also tells the software manager's listeners.
            return manager->CheckVersionInstalled(work.softverid, rows, 1) == 1 ? Effect::kDone
                                                                                : Effect::kNotDone;
        }
        if (Sleep(timings_.rowIntervalMs)) {
            return Effect::kUnknown;
        }
    }
    return Effect::kUnknown;
}

CLocalSoftService::Effect CLocalSoftService::ConfirmEffect(const WorkPtr& work,
                                                           SoftOpReplyWindow* replies,
                                                           zu::process::Tree& known, HANDLE setup,
                                                           int& final, DWORD begin, bool& reported,
                                                           HoldEnd& end) {
    end = HoldEnd::kChecked;
    const Effect effect = Proof(*work);
    // The helper sends its 3 or 4 once the setup it ran and the processes below it ended: the
    // machine decides at once. (The processes below the helper are other hand-overs' too.)
    if (effect != Effect::kDone || (replies != nullptr && final != 0)) {
        return effect;
    }
    // A setup still running may take the effect back (a rollback, an uninstaller's child that
    // restores the entry): it counts once they ended. One that runs on (the installed program
    // it started) holds the answer at most holdMs. Through the helper (its reply late or lost)
    // the processes below it cannot be told apart: all of them are waited for, as long, and
    // the helper itself while it holds the hand-over (`setup`), until its 3 or 4 comes.
    const DWORD holdBegin = GetTickCount();
    for (;;) {
        std::vector<platform::unique_handle> running =
            zu::process::RunningDescendants(known, kMaxSetupHandles);
        std::vector<HANDLE> handles = {work->cancelEvent.get(), stopEvent_.get()};
        if (setup != nullptr && WaitForSingleObject(setup, 0) == WAIT_TIMEOUT) {
            handles.push_back(setup);
        }
        for (const auto& process : running) {
            handles.push_back(process.get());
        }
        if (handles.size() == 2 || GetTickCount() - holdBegin >= timings_.holdMs) {
            break;
        }
        int late = final;
        const DWORD waited =
            AwaitReply(replies, work, handles.data(), static_cast<DWORD>(handles.size()),
                       kSetupPollMs, late, &known);
        if (waited == 0 || waited == WAIT_FAILED) {
            end = HoldEnd::kCancel;
            return Effect::kUnknown;
        }
        if (waited == 1) {
            end = HoldEnd::kStop;
            return Effect::kUnknown;
        }
        if (waited == kReplied && late != 0) {
            final = late;
            if (replies != nullptr) {
                break;
            }
        }
        if (GetTickCount() - begin > timings_.longRunningMs && !reported) {
            reported = true;
            PostState(work, kSoftOpLongRunning);
        }
    }
    return CheckEffect(*work);
}

DWORD CLocalSoftService::AwaitReply(SoftOpReplyWindow* replies, const WorkPtr& work,
                                    const HANDLE* handles, DWORD count, DWORD ms, int& final,
                                    zu::process::Tree* known) {
    const DWORD begin = GetTickCount();
    for (;;) {
        if (known != nullptr) {
            zu::process::RunningDescendants(*known, kMaxSetupHandles);
        }
        if (replies != nullptr) {
            for (const int status : replies->Take()) {
                if (status == kSoftOpFinished || status == kSoftOpFailed) {
                    final = status;
                    return kReplied;
                }
                if (status == kSoftOpCheck) {
                    final = 0;
                    return kReplied;
                }
                if (status == kSoftOpWaiting || status == kSoftOpStarted ||
                    status == kSoftOpLongRunning) {
                    PostState(work, status);
                }
            }
        }
        const DWORD spent = GetTickCount() - begin;
        if (spent >= ms) {
            return WAIT_TIMEOUT;
        }
        const DWORD slice = known != nullptr ? std::min(ms - spent, kFollowPollMs) : ms - spent;
        const DWORD waited =
            replies != nullptr
                ? MsgWaitForMultipleObjects(count, handles, FALSE, slice, QS_ALLINPUT)
                : WaitForMultipleObjects(count, handles, FALSE, slice);
        if (waited < WAIT_OBJECT_0 + count) {
            return waited - WAIT_OBJECT_0;
        }
        if (waited != WAIT_OBJECT_0 + count && waited != WAIT_TIMEOUT) {
            return WAIT_FAILED;
        }
    }
}

void CLocalSoftService::Conclude(const WorkPtr& work, SoftOpReplyWindow* replies,
                                 zu::process::Tree& known, HANDLE helper, int final, DWORD begin,
                                 bool& reported) {
    // A failing exit code (or the helper's 4) is the setup's claim, which the machine can
    // overturn only where the effect is this operation's own doing.
    const auto failureStands = [&] {
        return final == kSoftOpFailed && (work->doneBefore || work->contested);
    };
    if (failureStands()) {
        PostState(work, kSoftOpFailed);
        return;
    }
    // Whether a hold ended the operation (a cancel, the stop).
    HoldEnd end = HoldEnd::kChecked;
    auto ended = [&] {
        if (end == HoldEnd::kCancel) {
            PostState(work, kSoftOpFinished);  // cancelled
        }
        return end != HoldEnd::kChecked;
    };
    // Without a final status the setups are waited for first: what the machine holds while
    // they run may be another operation's doing. An uninstall often leaves the removal to a
    // child; an install that the machine cannot judge ends with its setup.
    Effect effect = final == 0
                        ? Effect::kNotDone
                        : ConfirmEffect(work, replies, known, nullptr, final, begin, reported, end);
    if (ended()) {
        return;
    }
    // The helper's 4 comes once the processes below its setup ended: nothing is left to follow.
    const bool follow = (effect == Effect::kNotDone ||
                         (effect == Effect::kUnknown && (work->type == 1 || work->doneBefore))) &&
                        !(replies != nullptr && final == kSoftOpFailed);
    if (follow) {
        const DWORD settleBegin = GetTickCount();
        DWORD lastCheck = settleBegin;
        // The helper holds the hand-over while it runs and has not answered it: it says it
        // started the setup before the setup shows below it, and answers once the setup and
        // its children ended. Until then no setup found below it means nothing. One that said
        // nothing of this hand-over for kHelperReadyMs (a helper that sends no replies) holds
        // nothing.
        const auto holder = [&]() -> HANDLE {
            const bool holds =
                replies != nullptr && final == 0 && helper != nullptr &&
                WaitForSingleObject(helper, 0) == WAIT_TIMEOUT &&
                (replies->Started() || GetTickCount() - settleBegin < kHelperReadyMs);
            return holds ? helper : nullptr;
        };
        for (;;) {
            std::vector<platform::unique_handle> running =
                zu::process::RunningDescendants(known, kMaxSetupHandles);
            if (GetTickCount() - settleBegin >= timings_.settleMs) {
                break;
            }
            const HANDLE holding = holder();
            // No setup runs and no helper holds one: ended.
            if (running.empty() && holding == nullptr) {
                break;
            }
            std::vector<HANDLE> handles = {work->cancelEvent.get(), stopEvent_.get()};
            if (holding != nullptr) {
                handles.push_back(holding);
            }
            for (const auto& process : running) {
                handles.push_back(process.get());
            }
            int late = final;
            const DWORD waited =
                AwaitReply(replies, work, handles.data(), static_cast<DWORD>(handles.size()),
                           kSetupPollMs, late, &known);
            if (waited == 0 || waited == WAIT_FAILED) {
                PostState(work, kSoftOpFinished);  // cancelled
                return;
            }
            if (waited == 1) {
                return;  // stopping
            }
            if (waited == kReplied && late == kSoftOpFailed) {
                final = late;  // the helper followed the setup to its end: the machine decides
                break;
            }
            // The effect is looked at on a final 3 and each slice, through the hold: an effect
            // that the setups still running take back ends nothing.
            bool check = GetTickCount() - lastCheck >= timings_.sliceMs;
            if (waited == kReplied && late == kSoftOpFinished) {
                final = late;
                check = true;
            }
            if (check) {
                effect = ConfirmEffect(work, replies, known, holder(), final, begin, reported, end);
                lastCheck = GetTickCount();
                if (ended()) {
                    return;
                }
                if (effect == Effect::kDone || (replies != nullptr && final == kSoftOpFailed)) {
                    break;
                }
            }
            if (GetTickCount() - begin > timings_.longRunningMs && !reported) {
                reported = true;
                PostState(work, kSoftOpLongRunning);
            }
        }
        // The helper's final status follows its setup's end.
        if (final == 0 && replies != nullptr && helper != nullptr &&
            WaitForSingleObject(helper, 0) == WAIT_TIMEOUT) {
            const HANDLE handles[] = {work->cancelEvent.get(), stopEvent_.get()};
            const DWORD waited = AwaitReply(replies, work, handles, 2, kHelperGoneGraceMs, final);
            if (waited == 1) {
                return;
            }
            if (waited == 0 || waited == WAIT_FAILED) {
                PostState(work, kSoftOpFinished);  // cancelled
                return;
            }
        }
        effect = CheckEffect(*work);
    }
    const bool done =
        !failureStands() &&
        (effect == Effect::kDone || (effect == Effect::kUnknown && final == kSoftOpFinished));
    if (WaitForSingleObject(stopEvent_.get(), 0) != WAIT_OBJECT_0) {
        PostState(work, done ? kSoftOpFinished : kSoftOpFailed);
    }
}

CLocalSoftService::WaitEnd CLocalSoftService::WaitSlices(HANDLE handle, const WorkPtr& work,
                                                         DWORD begin, DWORD& elapsed,
                                                         bool& reported, zu::process::Tree& known) {
    const HANDLE handles[] = {handle, work->cancelEvent.get(), stopEvent_.get()};
    for (;;) {
        // The setup's children are looked for while it runs: one that outlives it is found
        // through its parent only while that parent still stands.
        const DWORD sliceBegin = GetTickCount();
        DWORD waited = WAIT_TIMEOUT;
        for (;;) {
            zu::process::RunningDescendants(known, kMaxSetupHandles);
            const DWORD spent = GetTickCount() - sliceBegin;
            if (spent >= timings_.sliceMs) {
                break;
            }
            waited = WaitForMultipleObjects(3, handles, FALSE,
                                            std::min(timings_.sliceMs - spent, kFollowPollMs));
            if (waited != WAIT_TIMEOUT) {
                break;
            }
        }
        if (waited == WAIT_OBJECT_0) {
            return WaitEnd::kHandle;
        }
        if (waited != WAIT_TIMEOUT) {
            return WaitEnd::kCancel;
        }
        elapsed += timings_.sliceMs;
        // An effect shown while the setup runs counts once the setup and its children ended
        // (or outlived it by the hold); one they took back means waiting on.
        int final = 0;
        HoldEnd end = HoldEnd::kChecked;
        const Effect effect =
            ConfirmEffect(work, nullptr, known, handle, final, begin, reported, end);
        if (end != HoldEnd::kChecked) {
            return WaitEnd::kCancel;  // cancelled or stopping
        }
        if (effect == Effect::kDone) {
            // A setup that ended during the hold ends the run by its exit code.
            return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0 ? WaitEnd::kHandle
                                                                   : WaitEnd::kEffect;
        }
        if (elapsed > timings_.longRunningMs && !reported) {
            reported = true;
            PostState(work, kSoftOpLongRunning);
        }
    }
}

void CLocalSoftService::SplitProgram(const std::wstring& cmdline, std::wstring& program,
                                     std::wstring& parameters) {
    if (!cmdline.empty() && cmdline[0] == L'"') {
        const std::size_t close = cmdline.find(L'"', 1);
        if (close != std::wstring::npos) {
            program = cmdline.substr(1, close - 1);
            const std::size_t next = cmdline.find_first_not_of(L' ', close + 1);
            parameters = next == std::wstring::npos ? L"" : cmdline.substr(next);
            return;
        }
    }
    for (std::size_t blank = cmdline.find(L' '); blank != std::wstring::npos;
         blank = cmdline.find(L' ', blank + 1)) {
        const std::wstring prefix = cmdline.substr(0, blank);
        if (PathFileExistsW(prefix.c_str()) && !PathIsDirectoryW(prefix.c_str())) {
            program = prefix;
            parameters = cmdline.substr(blank);
            return;
        }
    }
    program = cmdline;
    parameters.clear();
}

void CLocalSoftService::DirectRun(const WorkPtr& work) {
    // Windows refuses command lines longer than this.
    if (work->cmdline.size() >= 32767) {
        PostState(work, kSoftOpFailed);
        return;
    }
    work->doneBefore = CheckEffect(*work, kBeforeRowTries) == Effect::kDone;
    NoteContested(*work);
    platform::unique_handle process;
    std::wstring line = work->cmdline;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                       nullptr, nullptr, &startup, &info)) {
        CloseHandle(info.hThread);
        process.reset(info.hProcess);
    } else if (GetLastError() == ERROR_ELEVATION_REQUIRED) {
        std::wstring program, parameters;
        SplitProgram(work->cmdline, program, parameters);
        SHELLEXECUTEINFOW execute{};
        execute.cbSize = sizeof execute;
        execute.fMask = SEE_MASK_NOCLOSEPROCESS;
        execute.lpVerb = L"runas";
        execute.lpFile = program.c_str();
        execute.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
        execute.nShow = SW_SHOWNORMAL;
        if (ShellExecuteExW(&execute) && reinterpret_cast<INT_PTR>(execute.hInstApp) > 32 &&
            execute.hProcess != nullptr) {
            process.reset(execute.hProcess);
        } else if (execute.hProcess != nullptr) {
            CloseHandle(execute.hProcess);
        }
    }
    if (!process) {
        PostState(work, kSoftOpFailed);
        return;
    }
    const DWORD begin = GetTickCount();
    DWORD elapsed = 0;
    bool reported = false;
    zu::process::Tree& known = work->setups;
    known = zu::process::Tree(process.get());
    const WaitEnd end = WaitSlices(process.get(), work, begin, elapsed, reported, known);
    if (end != WaitEnd::kHandle) {
        process.reset();
        if (WaitForSingleObject(stopEvent_.get(), 0) != WAIT_OBJECT_0) {
            PostState(work, kSoftOpFinished);
        }
        return;
    }
    // The process ended: its code is final, even one that reads as STILL_ACTIVE (259).
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    process.reset();
    // The setup's children (an uninstaller that leaves the removal to a copy of itself, a
    // bootstrapper) still count as its setups.
    Conclude(work, nullptr, known, nullptr,
             IsSuccessExitCode(code) ? kSoftOpFinished : kSoftOpFailed, begin, reported);
}

bool CLocalSoftService::BuildHelperCommandLine(HWND window, const SoftOperationWork& work,
                                               std::wstring& line) {
    std::string ansi;
    zu::text::utf16_to_ansi(work.cmdline.c_str(), work.cmdline.size(), ansi);
    const std::wstring encoded = zu::crypto::base64::encode_to_wstring(ansi.data(), ansi.size());
    line = L"-operatetype:installsoft -hwnd:" + std::to_wstring(WindowNumber(window)) + L" -type:" +
           std::to_wstring(work.type) + L" -softverid:" + std::to_wstring(work.softverid) +
           L" -softwareid:" + std::to_wstring(work.softwareid) + L" -displayname:" + work.name +
           L" -cmdline:" + encoded;
    // The helper reads at most 1023 characters; a cut command would run something else.
    std::size_t units = 0;
    for (wchar_t c : line) {
        units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
    }
    return !encoded.empty() && units <= 1023;
}

bool CLocalSoftService::PostCommandFile(HWND helper, const std::wstring& line) {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string bytes;
    zu::text::utf16_to_ansi(line.c_str(), line.size(), bytes);
    // The file is made new: a name another hand-over (or an earlier run) holds is never
    // replaced, the next tick is tried instead. The helper reads the file later, so it stays.
    DWORD tick = GetTickCount();
    std::wstring file;
    platform::unique_file handle;
    for (int tries = 0; tries < kCommandFileTries; ++tries, ++tick) {
        file = std::wstring(temp) + std::to_wstring(static_cast<long>(tick)) + L".tmp";
        handle.reset(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        const DWORD error = GetLastError();
        if (handle || (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)) {
            break;
        }
    }
    if (!handle) {
        return false;
    }
    DWORD written = 0;
    if (!WriteFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) ||
        written != bytes.size()) {
        handle.reset();
        DeleteFileW(file.c_str());
        return false;
    }
    handle.reset();
    if (!PostMessageW(helper, WM_INSTALLER_COMMAND_FILE, static_cast<WPARAM>(tick), 0)) {
        DeleteFileW(file.c_str());  // nobody reads it
        return false;
    }
    return true;
}

bool CLocalSoftService::DeliverToHelper(const std::wstring& line,
                                        platform::unique_handle& process) {
    // A helper that runs but shows no window yet is starting: its window is waited for. One
    // that is gone meanwhile is started with the command.
    bool started = false;
    const DWORD begin = GetTickCount();
    for (;;) {
        if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) {
            return false;
        }
        const HWND window = installer_helper::Window();
        DWORD processId = 0;
        if (window != nullptr && GetWindowThreadProcessId(window, &processId) != 0) {
            process.reset(OpenProcess(SYNCHRONIZE, FALSE, processId));
            // The window of a helper that just ended is no one's. A helper that cannot be
            // opened still gets the command; only its end goes unseen. A helper ending takes
            // its window away: a command it could no longer take goes to the next one.
            if ((!process || WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) &&
                (started || PostCommandFile(window, line))) {
                return true;
            }
            process.reset();
        }
        if (!started && !installer_helper::Running()) {
            const auto result = reinterpret_cast<INT_PTR>(
                ShellExecuteW(nullptr, L"open", installer_helper::Path().c_str(), line.c_str(),
                              nullptr, SW_HIDE));
            if (result <= 32) {
                return false;
            }
            started = true;
        }
        if (GetTickCount() - begin >= kHelperReadyMs) {
            return started;
        }
        Sleep(kHelperPollMs);
    }
}

void CLocalSoftService::HandOver(const WorkPtr& work) {
    const DWORD begin = GetTickCount();
    work->doneBefore = CheckEffect(*work, kBeforeRowTries) == Effect::kDone;
    NoteContested(*work);
    SoftOpReplyWindow replies(work->softverid);
    std::wstring line;
    if (replies.Handle() == nullptr || !BuildHelperCommandLine(replies.Handle(), *work, line)) {
        PostState(work, kSoftOpFailed);
        return;
    }
    platform::unique_handle helper;
    bool delivered = false;
    {
        platform::object_lock start(helperLock_);
        delivered = DeliverToHelper(line, helper);
    }
    if (!delivered) {
        if (WaitForSingleObject(stopEvent_.get(), 0) != WAIT_OBJECT_0) {
            PostState(work, kSoftOpFailed);
        }
        return;
    }
    // The processes below the helper are followed from the start: a setup that leaves its work
    // to a child and ends is still known when the helper is gone.
    zu::process::Tree& known = work->setups;
    known = zu::process::Tree(helper.get());
    work->throughHelper = true;
    work->handOver = std::to_string(WindowNumber(replies.Handle()));
    work->replies = &replies;
    work->helper = helper.get();
    struct Forget {
        SoftOperationWork& work;
        ~Forget() {
            work.replies = nullptr;
            work.helper = nullptr;
        }
    } forget{*work};
    // The helper's final status for this hand-over comes to its own window. A helper that
    // ended may have sent one just before; without one, the machine decides once the setups
    // that the helper started ended.
    const HANDLE handles[] = {work->cancelEvent.get(), stopEvent_.get(), helper.get()};
    int final = 0;
    DWORD waited =
        AwaitReply(&replies, work, handles, helper ? 3 : 2, timings_.resultWaitMs, final, &known);
    if (waited == 2) {
        waited = AwaitReply(&replies, work, handles, 2, kHelperGoneGraceMs, final, &known);
    }
    if (waited == 1) {
        return;  // stopping
    }
    if (waited == 0 || waited == WAIT_FAILED) {
        // Cancelled: the operation ends as finished while its setup may run on.
        PostState(work, kSoftOpFinished);
        return;
    }
    bool reported = false;
    Conclude(work, &replies, known, helper.get(), final, begin, reported);
}

// The run of one queued operation on its worker: the state before, the setup run directly or
// handed to the installer helper, and the wait for its end that the machine decides.
#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localsoft/installer_helper.h"
#include "localsoft/local_soft_service.h"
#include "softmgr/software_mgr.h"
#include "utility/base64.h"
#include "utility/process_tree.h"
#include "utility/text.h"

namespace {

// After the helper ended: how long a final status it sent just before may take to arrive.
constexpr DWORD kHelperGoneGraceMs = 1000;
// While setups run on without a final status: how often the running ones are listed again.
constexpr DWORD kSetupPollMs = 100;
// While a hand-over waits: how often the processes below the helper are looked for, often
// enough to see a setup that starts a child and ends at once.
constexpr DWORD kFollowPollMs = 10;
// Processes waited on at once (a wait takes 64 handles, two are the cancel and stop events).
constexpr std::size_t kMaxSetupHandles = 60;
constexpr wchar_t kReplyClass[] = L"VelmoraSoftOpReplyWindow";
// The variable that the helper puts into the environment of the setup it starts for a
// hand-over, naming the hand-over by its "-hwnd"; what the setup starts inherits it.
constexpr char kHandOverVariable[] = "VELMORA_KELVANEINSTALL_HANDOVER";
// The variable naming the version that a setup was started for (by a worker, or by the helper),
// which what the setup starts inherits: a setup of another operation of the version is known
// as such whoever started it, an earlier run of the program too.
constexpr wchar_t kVersionVariable[] = L"VELMORA_SOFTOP_VERSION";

// The running processes of the machine that started with `value` in their variable `name`;
// with `parent`, only those that process started.
std::vector<platform::ProcessIdentity> RunningCarrying(const std::string& name,
                                                       const std::string& value, DWORD parent = 0) {
    std::vector<platform::ProcessIdentity> found;
    platform::unique_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = snapshot && Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (parent != 0 && entry.th32ParentProcessID != parent) {
            continue;
        }
        const platform::unique_handle process(OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
        platform::ProcessIdentity identity;
        std::string carried;
        if (process && platform::GetProcessIdentity(process.get(), identity) &&
            platform::GetProcessVariable(identity, name, carried) && carried == value &&
            WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            found.push_back(identity);
        }
    }
    return found;
}

// The running processes of the machine that carry the version's mark.
std::vector<platform::ProcessIdentity> CarryingVersion(int softverid) {
    const std::string name(std::begin(kVersionVariable), std::end(kVersionVariable) - 1);
    return RunningCarrying(name, std::to_string(softverid));
}

// Through the helper: whether the setup it started for the hand-over (its child carrying the
// hand-over's mark; the helper stays its creator after it ended) still runs.
bool HandOverSetupRuns(HANDLE helper, const std::string& mark) {
    const DWORD helperId = helper != nullptr ? GetProcessId(helper) : 0;
    return helperId != 0 && !RunningCarrying(kHandOverVariable, mark, helperId).empty();
}

// Held while a worker's setup starts with the version's mark in the program's environment.
std::mutex g_markLock;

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
void CLocalSoftService::PostState(const WorkPtr& work, int status) {
    // A cancelled operation's processes are kept before the end goes out: an operation of the
    // same version may start as soon as this one ends.
    if ((status == kSoftOpFinished || status == kSoftOpFailed) &&
        (work->outlived || WaitForSingleObject(work->cancelEvent.get(), 0) == WAIT_OBJECT_0)) {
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
        if (const auto it = cancelledRunning_.find(work.softverid); it != cancelledRunning_.end()) {
            cancelled = std::move(it->second);
            cancelledRunning_.erase(it);
        }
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
    // Every setup of the version that runs now is another operation's (this one's has not
    // started): one answered by the settle bound, one an earlier run of the program started.
    work.contested = !cancelled.empty() || !CarryingVersion(work.softverid).empty();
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
            if (!own.empty() || GetTickCount() - begin >= installer_helper::kReadyMs) {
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

void CLocalSoftService::NoteBefore(SoftOperationWork& work) {
    // The rows are waited for as long as the check after the setup waits for them (the
    // user-interface thread may be busy meanwhile). A state that stays unknown may be the
    // effect already: it lets the machine overturn no failing code.
    work.doneBefore = CheckEffect(work) != Effect::kNotDone;
    NoteContested(work);
}

CLocalSoftService::Effect CLocalSoftService::CheckEffect(const SoftOperationWork& work) {
    if (work.type == 1) {
        if (work.name.empty()) {
            return Effect::kUnknown;
        }
        return UninstallEntryState(work.name);
    }
    if (work.type != 0) {
        return Effect::kUnknown;
    }
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    if (manager == nullptr) {
        return Effect::kUnknown;
    }
    SoftwareRecordList rows;
    for (int attempt = 0; attempt < timings_.rowTries; ++attempt) {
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
                                                           HoldEnd& end, const DWORD* settleBegin) {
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
    DWORD holdBegin = GetTickCount();
    for (;;) {
        std::vector<platform::unique_handle> running =
            zu::process::RunningDescendants(known, kMaxSetupHandles);
        std::vector<HANDLE> handles = {work->cancelEvent.get(), stopEvent_.get()};
        // The setup itself is waited for to its end: the hold counts from there. Through the
        // helper that is the helper's child carrying the hand-over's mark; the helper, which
        // follows what the setup started (a program it launched), is held for as those are.
        const bool setupRuns = setup != nullptr && WaitForSingleObject(setup, 0) == WAIT_TIMEOUT;
        if (setupRuns) {
            handles.push_back(setup);
        }
        if (replies == nullptr ? setupRuns : HandOverSetupRuns(work->helper, work->handOver)) {
            holdBegin = GetTickCount();
        }
        for (const auto& process : running) {
            handles.push_back(process.get());
        }
        if (handles.size() == 2 || GetTickCount() - holdBegin >= timings_.holdMs ||
            (settleBegin != nullptr && GetTickCount() - *settleBegin >= timings_.settleMs)) {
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
        // nothing of this hand-over for installer_helper::kReadyMs (a helper that sends no replies)
        // holds nothing.
        const auto holder = [&]() -> HANDLE {
            const bool holds =
                replies != nullptr && final == 0 && helper != nullptr &&
                WaitForSingleObject(helper, 0) == WAIT_TIMEOUT &&
                (replies->Started() || GetTickCount() - settleBegin < installer_helper::kReadyMs);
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
                effect = ConfirmEffect(work, replies, known, holder(), final, begin, reported, end,
                                       &settleBegin);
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
        // Answered by the settle bound: what still runs is kept, as a cancel keeps it, so that
        // a later operation of the version knows it is not its own.
        work->outlived = GetTickCount() - settleBegin >= timings_.settleMs;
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

void CLocalSoftService::DirectRun(const WorkPtr& work) {
    // Windows refuses command lines longer than this.
    if (work->cmdline.size() >= 32767) {
        PostState(work, kSoftOpFailed);
        return;
    }
    NoteBefore(*work);
    platform::unique_handle process;
    std::wstring line = work->cmdline;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    BOOL created = FALSE;
    {
        // The setup carries the version's mark, as one the helper starts does.
        std::lock_guard<std::mutex> guard(g_markLock);
        SetEnvironmentVariableW(kVersionVariable, std::to_wstring(work->softverid).c_str());
        created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                 NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info);
        const DWORD error = GetLastError();
        SetEnvironmentVariableW(kVersionVariable, nullptr);
        SetLastError(error);
    }
    if (created) {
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

void CLocalSoftService::HandOver(const WorkPtr& work) {
    const DWORD begin = GetTickCount();
    NoteBefore(*work);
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

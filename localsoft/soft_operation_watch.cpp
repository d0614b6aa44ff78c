/*
 * Follows one install or uninstall on its worker thread, through one of two roots. One root is the
 * setup started directly (FollowSetup). The other is the installer helper (FollowHelper), with a
 * message-only reply window made first by OpenReplies; FollowHelper takes the hand-over mark from
 * that window's number. setups_ is the process tree under whichever root is followed. Running
 * grows it and, with a probe set, records new members found while the effect is still absent. Wait
 * joins the cancel event, the stop event, the followed processes and the helper's reply messages
 * into one bounded wait. Remains and EarlierSetupRuns narrow the helper's descendants to this
 * hand-over's through the mark.
 */
#include "localsoft/soft_operation_watch.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "localsoft/installer_helper.h"

namespace {

// While a wait follows the setups: how often the processes below the root are looked for,
// often enough to see a setup that starts a child and ends at once.
constexpr DWORD kFollowPollMs = 10;
// Registered once per process by the first reply window.
constexpr wchar_t kReplyClass[] = L"VelmoraSoftOpReplyWindow";
// The variable that the helper puts into the environment of the setup it starts for a
// hand-over, naming the hand-over by its "-hwnd"; what the setup starts inherits it.
constexpr char kHandOverVariable[] = "VELMORA_KELVANEINSTALL_HANDOVER";

// The running processes of the machine that started with `value` in their variable `name`;
// with `parent`, only those that process started.
std::vector<platform::ProcessIdentity> RunningCarrying(const std::string& name,
                                                       const std::string& value, DWORD parent = 0) {
    // When the snapshot cannot be taken, the loop never runs and the result is empty.
    std::vector<platform::ProcessIdentity> found;
    platform::unique_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = snapshot && Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (parent != 0 && entry.th32ParentProcessID != parent) {
            continue;
        }
        // A process that cannot be opened, or that does not carry the variable, is skipped without
        // error.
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

}  // namespace

// One hand-over's reply window: the "-hwnd" of its command, so every reply names the hand-over
// that asked for it. Made, read and destroyed on the worker thread; a late reply of an earlier
// hand-over reaches a window that is gone (a handle value is not used again soon).
class SoftOpReplyWindow {
  public:
    // The window is message-only (HWND_MESSAGE), so it only receives messages. `this` goes into
    // its user data so that the static Procedure can find the object.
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
        // When creation fails, Handle is null and OpenReplies reports false.
        if (window_ != nullptr) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        }
    }
    ~SoftOpReplyWindow() {
        if (window_ != nullptr) {
            // The user data is cleared before the window is destroyed, so a message handled during
            // destruction finds no object.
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
        // All messages of the thread are pumped (null window filter), not only this window's.
        // Statuses arrive through Procedure during DispatchMessageW, and exchange hands them out
        // and leaves the list empty.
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
        // A reply whose lParam names another version is dropped. Once any status other than
        // "waiting" arrives, started_ stays true.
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

// begin_ is the start of the long-running clock.
SoftOperationWatch::SoftOperationWatch(const SoftOperationWork& work, HANDLE stop,
                                       const SoftOperationTimings& timings, Post post)
    : work_(work), stop_(stop), timings_(timings), post_(std::move(post)), begin_(GetTickCount()) {}

SoftOperationWatch::~SoftOperationWatch() = default;

void SoftOperationWatch::FollowSetup(platform::unique_handle process) {
    setup_ = std::move(process);
    setups_ = zu::process::Tree(setup_.get());
}

DWORD SoftOperationWatch::TakeExitCode() {
    // If GetExitCodeProcess fails, the code stays 1.
    DWORD code = 1;
    GetExitCodeProcess(setup_.get(), &code);
    setup_.reset();
    return code;
}

bool SoftOperationWatch::OpenReplies() {
    // From here on ThroughHelper is true, even when the window could not be made.
    replies_ = std::make_unique<SoftOpReplyWindow>(work_.softverid);
    return replies_->Handle() != nullptr;
}

HWND SoftOperationWatch::ReplyWindow() const {
    return replies_ != nullptr ? replies_->Handle() : nullptr;
}

void SoftOperationWatch::FollowHelper(platform::unique_handle helper) {
    helper_ = std::move(helper);
    setups_ = zu::process::Tree(helper_.get());
    // The mark is the decimal text of the window's handle value, the same number the "-hwnd"
    // argument carries.
    mark_ = std::to_string(WindowNumber(ReplyWindow()));
}

bool SoftOperationWatch::HelperRuns() const {
    return helper_ && WaitForSingleObject(helper_.get(), 0) == WAIT_TIMEOUT;
}

bool SoftOperationWatch::HelperStarted() const {
    return replies_ != nullptr && replies_->Started();
}

bool SoftOperationWatch::HandOverSetupRuns() const {
    // With no helper, or an id that cannot be read, the id is 0 and the scan is skipped.
    const DWORD helperId = helper_ ? GetProcessId(helper_.get()) : 0;
    return helperId != 0 && !RunningCarrying(kHandOverVariable, mark_, helperId).empty();
}

std::vector<platform::unique_handle> SoftOperationWatch::Running() {
    // The members found here join setups_.members.
    std::vector<platform::unique_handle> running =
        zu::process::RunningDescendants(setups_, kMaxProcesses);
    const std::size_t found = setups_.members.size();
    // Members from index max(probed_, roots) up to found are the ones not yet asked about; the
    // roots themselves are never asked. Example: 1 root, probed_ 0, 3 members; indices 1 and 2 are
    // asked, probed_ becomes 3, and a later call with 4 members asks only about index 3. New
    // members count as probed even when the probe is missing or answers "present", so they are
    // never asked again.
    if (found > std::max(probed_, setups_.roots)) {
        if (absentProbe_ && absentProbe_()) {
            for (std::size_t i = std::max(probed_, setups_.roots); i < found; ++i) {
                beforeEffect_.push_back(setups_.members[i]);
            }
        }
        probed_ = found;
    }
    return running;
}

bool SoftOperationWatch::EarlierSetupRuns() const {
    // Direct run: any process recorded before the effect that still runs.
    if (!ThroughHelper()) {
        return std::any_of(beforeEffect_.begin(), beforeEffect_.end(),
                           [](const platform::ProcessIdentity& process) {
                               return platform::IsProcessRunning(process);
                           });
    }
    // Below the helper, only this hand-over's processes are the setup's.
    const std::vector<platform::ProcessIdentity> own = HandOverProcesses(setups_, mark_);
    // Through the helper: a running process that carries this hand-over's mark and was also
    // recorded before the effect.
    return std::any_of(own.begin(), own.end(), [&](const platform::ProcessIdentity& process) {
        return std::find(beforeEffect_.begin(), beforeEffect_.end(), process) !=
               beforeEffect_.end();
    });
}

SoftOperationWatch::Woke SoftOperationWatch::Wait(DWORD ms, const Until& until, int& final) {
    // Handle order is cancel (optional), then stop, then processes. `first` marks where the
    // processes start, so any signalled index at or past it is an ended process. kMaxProcesses
    // keeps the count within the 64 handles a wait takes.
    std::vector<HANDLE> handles;
    if (until.cancel) {
        handles.push_back(work_.cancelEvent.get());
    }
    handles.push_back(stop_);
    const std::size_t first = handles.size();  // the processes from here on
    if (until.process != nullptr) {
        handles.push_back(until.process);
    }
    if (until.running != nullptr) {
        for (const auto& process : *until.running) {
            handles.push_back(process.get());
        }
    }
    const auto count = static_cast<DWORD>(handles.size());
    const DWORD begin = GetTickCount();
    for (;;) {
        if (until.follow) {
            // With follow set, the tree is looked at again every slice of at most 10 ms, so a
            // short-lived child is still seen.
            Running();
        }
        if (replies_ != nullptr) {
            // Replies are drained before the deadline check, so a reply already queued wins even a
            // wait of 0 ms. Remains relies on this for its last look. Statuses other than the ones
            // handled here are dropped.
            for (const int status : replies_->Take()) {
                if (status == kSoftOpFinished || status == kSoftOpFailed) {
                    final = status;
                    return Woke::kReply;
                }
                if (status == kSoftOpCheck) {
                    final = 0;
                    return Woke::kReply;
                }
                if (until.passOn && (status == kSoftOpWaiting || status == kSoftOpStarted ||
                                     status == kSoftOpLongRunning)) {
                    post_(status);
                }
            }
        }
        // Unsigned subtraction stays right when the tick count wraps around.
        const DWORD spent = GetTickCount() - begin;
        if (spent >= ms) {
            return Woke::kDeadline;
        }
        // Example: ms 250 with 245 spent gives a slice of 5 when following; without follow, the
        // whole remainder is waited at once.
        const DWORD slice = until.follow ? std::min(ms - spent, kFollowPollMs) : ms - spent;
        // When a message arrives, MsgWaitForMultipleObjects returns WAIT_OBJECT_0 + count; the
        // loop goes round and Take dispatches it.
        const DWORD waited =
            replies_ != nullptr
                ? MsgWaitForMultipleObjects(count, handles.data(), FALSE, slice, QS_ALLINPUT)
                : WaitForMultipleObjects(count, handles.data(), FALSE, slice);
        if (waited < WAIT_OBJECT_0 + count) {
            const DWORD index = waited - WAIT_OBJECT_0;
            if (index >= first) {
                return Woke::kEnded;
            }
            // Below `first` the handle is compared, not the index, because the cancel slot may be
            // missing.
            return handles[index] == stop_ ? Woke::kStop : Woke::kCancel;
        }
        // Any other result, such as WAIT_FAILED, ends the wait.
        if (waited != WAIT_OBJECT_0 + count && waited != WAIT_TIMEOUT) {
            return Woke::kCancel;  // a wait that fails ends the operation as a cancel does
        }
    }
}

void SoftOperationWatch::ReportLongRunning() {
    // Posted at most once. Wrap-safe elapsed time, compared strictly with the setting.
    if (!reported_ && GetTickCount() - begin_ > timings_.longRunningMs) {
        reported_ = true;
        post_(kSoftOpLongRunning);
    }
}

std::optional<CancelledSetups> SoftOperationWatch::Remains() {
    // Nothing was ever found under the root, so nothing can run on.
    if (setups_.members.empty()) {
        return std::nullopt;
    }
    // Refreshes the tree so that processes started since the last wait are included.
    Running();
    if (!ThroughHelper()) {
        // A direct run hands over the whole tree, with no mark and no list.
        return CancelledSetups{setups_, {}, {}};
    }
    // Below the helper, this hand-over's processes are those that carry its mark.
    std::vector<platform::ProcessIdentity> own = HandOverProcesses(setups_, mark_);
    // Polls every 10 ms for a marked process, up to installer_helper::kReadyMs. Once one shows or
    // the bound passes, a last 0 ms wait drains any queued reply. A final reply (non-zero `final`)
    // means nothing of the hand-over runs. A "check" reply (final 0) or the deadline keeps
    // polling. The helper ending or the stop breaks the loop. The cancel is left out of `until`.
    if (helper_) {
        const DWORD begin = GetTickCount();
        const Until until{.process = helper_.get(), .cancel = false, .passOn = false};
        for (;;) {
            const bool last = !own.empty() || GetTickCount() - begin >= installer_helper::kReadyMs;
            int final = 0;
            const Woke woke = Wait(last ? 0 : kFollowPollMs, until, final);
            if (woke == Woke::kReply && final != 0) {
                return std::nullopt;  // the helper followed the setup to its end
            }
            if (last || (woke != Woke::kDeadline && woke != Woke::kReply)) {
                break;
            }
            // Re-read each round; the waits above grow setups_ because follow stays on.
            own = HandOverProcesses(setups_, mark_);
        }
    }
    return CancelledSetups{setups_, mark_, std::move(own)};
}

long SoftOperationWatch::WindowNumber(HWND window) {
    // Through INT_PTR, so that the number matches the "-hwnd" text the helper receives.
    return static_cast<long>(reinterpret_cast<INT_PTR>(window));
}

std::vector<platform::ProcessIdentity> SoftOperationWatch::ProgramSetups(int softverid,
                                                                         int program) {
    // Each wide character of the constant is narrowed one by one; end() - 1 drops the terminating
    // null.
    std::vector<std::pair<std::string, std::string>> marks = {
        {std::string(std::begin(kVersionVariable), std::end(kVersionVariable) - 1),
         std::to_string(softverid)}};
    // The program's mark is added only for a non-zero program id.
    if (program != 0) {
        marks.emplace_back(
            std::string(std::begin(kProgramVariable), std::end(kProgramVariable) - 1),
            std::to_string(program));
    }
    return platform::RunningProcessesCarrying(marks, kMaxProcesses);
}

std::vector<platform::ProcessIdentity> SoftOperationWatch::HandOverProcesses(
    const zu::process::Tree& tree, const std::string& mark) {
    return zu::process::Carrying(tree, kHandOverVariable, mark);
}

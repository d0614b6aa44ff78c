// What one install or uninstall follows while it runs, and its one wait: the setup run directly,
// or the installer helper with the hand-over's reply window and mark; the processes found below
// either; the replies; the long-running report. Made, used and destroyed on the operation's
// worker thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localsoft/local_soft_service.h"
#include "platform/process_family.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "utility/process_tree.h"

class SoftOpReplyWindow;

// How an operation's wait ended: the cancel (or a wait that failed), the stop, a reply (3, 4, or
// 0 for a helper's "check"), a process it waited on ended, or the deadline passed.
enum class SoftWaitEnd { kCancel, kStop, kReply, kEnded, kDeadline };

class SoftOperationWatch {
  public:
    using Woke = SoftWaitEnd;
    // What ends a wait besides a reply (through the helper), the stop and the deadline.
    struct Until {
        HANDLE process = nullptr;  // a process whose end ends it (the setup, or the helper)
        const std::vector<platform::unique_handle>* running = nullptr;  // these too
        bool cancel = true;                                             // the operation's cancel
        bool follow = true;  // the processes below the root are looked for while it waits
        bool passOn = true;  // replies 1, 2 and 6 go on to Lua
    };
    // Posts a state of the operation (replies passed on, the long-running report).
    using Post = std::function<void(int status)>;

    // The clock of the long-running report starts here.
    SoftOperationWatch(const SoftOperationWork& work, HANDLE stop,
                       const SoftOperationTimings& timings, Post post);
    ~SoftOperationWatch();
    SoftOperationWatch(const SoftOperationWatch&) = delete;
    SoftOperationWatch& operator=(const SoftOperationWatch&) = delete;

    // Direct run: the setup's process, owned from here on, and what it starts.
    void FollowSetup(platform::unique_handle process);
    HANDLE Setup() const { return setup_.get(); }
    // The setup's exit code (its end is final, even a code that reads as STILL_ACTIVE); the
    // handle goes (ReleaseSetup).
    DWORD TakeExitCode();
    // Closes the setup's handle; the processes below it are still followed.
    void ReleaseSetup() { setup_.reset(); }

    // Through the helper: makes the hand-over's reply window (its "-hwnd"); false when it
    // could not be made.
    bool OpenReplies();
    HWND ReplyWindow() const;
    // Through the helper, once the command went: the helper (none when it could not be opened)
    // and what it starts, among them this hand-over's setup, which carries the mark.
    void FollowHelper(platform::unique_handle helper);
    // Whether the operation's setups run through the helper, whose other work is not ours.
    bool ThroughHelper() const { return replies_ != nullptr; }
    HANDLE Helper() const { return helper_.get(); }
    bool HelperRuns() const;
    // Whether the helper said it started this hand-over's setup.
    bool HelperStarted() const;
    // Whether the setup the helper started for this hand-over (its child carrying the mark;
    // the helper stays its creator after it ended) still runs.
    bool HandOverSetupRuns() const;

    // The processes below the root that run now (every one found joins what is followed).
    std::vector<platform::unique_handle> Running();

    // Tells whether the machine shows the operation's effect absent now (without waiting). Each
    // time processes are found below the root, it is asked: when the effect is still absent,
    // they started before it appeared.
    using AbsentProbe = std::function<bool()>;
    void SetAbsentProbe(AbsentProbe probe) { absentProbe_ = std::move(probe); }
    // Whether a process that started before the effect appeared still runs (one of this
    // hand-over's, through the helper): it works on the effect as the setup's own process does
    // (an installer that a bootstrapper started), whereas one started after the effect may be
    // the program the setup launched.
    bool EarlierSetupRuns() const;

    // The one wait of the operation, at most `ms`: until a reply, the end of a process of
    // `until`, the cancel, the stop, or the deadline. Replies 1, 2 and 6 go on to Lua meanwhile.
    // `final` takes the reply that ended it.
    Woke Wait(DWORD ms, const Until& until, int& final);

    // Status 6, once, when the operation has run longer than the long-running setting.
    void ReportLongRunning();

    // Answered by the settle bound while its setups may run on.
    void SetOutlived(bool outlived) { outlived_ = outlived; }
    bool Outlived() const { return outlived_; }

    // For an operation that ends cancelled or outlived: what of its setups may run on. Through
    // the helper, first waits (bounded) until a process carrying the mark shows below the
    // helper, which says it started the setup before it starts it, unless the helper answers
    // the hand-over meanwhile (nothing of it runs then: none) or ends.
    std::optional<CancelledSetups> Remains();

    // The running processes of the machine carrying the version's mark, or the program's
    // (`program` 0: none): the setups of any version of the program.
    static std::vector<platform::ProcessIdentity> ProgramSetups(int softverid, int program);
    // The running processes of `tree` carrying the hand-over mark `mark`.
    static std::vector<platform::ProcessIdentity> HandOverProcesses(const zu::process::Tree& tree,
                                                                    const std::string& mark);
    // A window as the helper's command line ("-hwnd") and the hand-over's mark write it.
    static long WindowNumber(HWND window);
    // Processes looked for or waited on at once (a wait takes 64 handles, two are the cancel
    // and stop events).
    static constexpr std::size_t kMaxProcesses = 60;
    // The variable naming the version a setup was started for (by a worker, or by the helper);
    // what the setup starts inherits it.
    static constexpr wchar_t kVersionVariable[] = L"VELMORA_SOFTOP_VERSION";
    // The same for the program (software id) of that version, when known.
    static constexpr wchar_t kProgramVariable[] = L"VELMORA_SOFTOP_PROGRAM";

  private:
    const SoftOperationWork& work_;
    HANDLE stop_;
    const SoftOperationTimings& timings_;
    Post post_;
    DWORD begin_;
    bool reported_ = false;
    bool outlived_ = false;
    zu::process::Tree setups_;
    // Processes below the root found while the effect was absent, and how many of the
    // followed processes the probe has been asked about.
    AbsentProbe absentProbe_;
    std::vector<platform::ProcessIdentity> beforeEffect_;
    std::size_t probed_ = 0;
    platform::unique_handle setup_;
    std::unique_ptr<SoftOpReplyWindow> replies_;
    platform::unique_handle helper_;
    std::string mark_;
};

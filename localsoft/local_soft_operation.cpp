// The run of one queued operation on its worker: the state before, the setup run directly or
// handed to the installer helper, and the wait for its end that the machine decides.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "localsoft/installer_helper.h"
#include "localsoft/local_soft_service.h"
#include "localsoft/soft_operation_watch.h"
#include "softmgr/software_mgr.h"
#include "utility/base64.h"
#include "utility/process_tree.h"
#include "utility/text.h"

namespace {

// After the helper ended: how long a final status it sent just before may take to arrive.
constexpr DWORD kHelperGoneGraceMs = 1000;
// While setups run on without a final status: how often the running ones are listed again.
constexpr DWORD kSetupPollMs = 100;

// Held while a worker's setup starts with the version's mark in the program's environment.
std::mutex g_markLock;

}  // namespace

void CLocalSoftService::PostState(const WorkPtr& work, int status, SoftOperationWatch* watch) {
    const bool cancelled = WaitForSingleObject(work->cancelEvent.get(), 0) == WAIT_OBJECT_0;
    if (watch != nullptr && (status == kSoftOpFinished || status == kSoftOpFailed) &&
        (watch->Outlived() || cancelled)) {
        NoteCancelled(*work, *watch);
    }
    PostMessageW(window_.Handle(), WM_SOFTOP_STATE, static_cast<WPARAM>(status),
                 static_cast<LPARAM>(work->id));
    // The listeners hear of the installed version after the operation's answer went out.
    if (status == kSoftOpFinished && !cancelled) {
        TellInstalled(*work);
    }
}

void CLocalSoftService::EndCancelled(const WorkPtr& work, SoftOperationWatch& watch) {
    if (WaitForSingleObject(stopEvent_.get(), 0) != WAIT_OBJECT_0) {
        PostState(work, kSoftOpFinished, &watch);
    }
}

bool CLocalSoftService::EndedBy(const WorkPtr& work, SoftOperationWatch& watch, SoftWaitEnd woke) {
    if (woke == SoftWaitEnd::kCancel) {
        EndCancelled(work, watch);
    }
    return woke == SoftWaitEnd::kCancel || woke == SoftWaitEnd::kStop;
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
        if (!setups.mark.empty()) {
            zu::process::RunningDescendants(setups.tree, SoftOperationWatch::kMaxProcesses);
            for (const auto& process :
                 SoftOperationWatch::HandOverProcesses(setups.tree, setups.mark)) {
                if (std::find(setups.own.begin(), setups.own.end(), process) == setups.own.end()) {
                    setups.own.push_back(process);
                }
            }
            setups.tree = zu::process::Tree(std::move(setups.own));
            setups.own.clear();
            setups.mark.clear();
        }
    }
    std::erase_if(cancelled, [](CancelledSetups& setups) { return !setups.tree.AnyRunning(); });
    // Every setup of the program that runs now, of any of its versions, is another operation's
    // (this one's has not started): one answered by the settle bound, one an earlier run of the
    // program started.
    work.contested = !cancelled.empty() ||
                     !SoftOperationWatch::ProgramSetups(work.softverid, work.program).empty();
    if (!cancelled.empty()) {
        platform::object_lock guard(queueLock_);
        auto& kept = cancelledRunning_[work.softverid];
        kept.insert(kept.end(), cancelled.begin(), cancelled.end());
    }
}

void CLocalSoftService::NoteCancelled(const SoftOperationWork& work, SoftOperationWatch& watch) {
    std::optional<CancelledSetups> remains = watch.Remains();
    if (remains) {
        platform::object_lock guard(queueLock_);
        cancelledRunning_[work.softverid].push_back(std::move(*remains));
    }
}

void CLocalSoftService::WatchEffect(const SoftOperationWork& work, SoftOperationWatch& watch) {
    // Once: the rows are there by the time a setup starts processes (NoteBefore waited).
    watch.SetAbsentProbe([this, &work] { return CheckEffect(work, 1) == Effect::kNotDone; });
}

void CLocalSoftService::TellInstalled(const SoftOperationWork& work) {
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    SoftwareRecordList rows;
    if (work.type == 0 && manager != nullptr && manager->FindLocalSoftware(work.softverid, rows) &&
        !rows.empty()) {
        manager->CheckVersionInstalled(work.softverid, rows, 1);
    }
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
    return CheckEffect(work, timings_.rowTries);
}

CLocalSoftService::Effect CLocalSoftService::CheckEffect(const SoftOperationWork& work,
                                                         int rowTries) {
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
    for (int attempt = 0; attempt < rowTries; ++attempt) {
        if (manager->FindLocalSoftware(work.softverid, rows)) {
            // A version without detection rows (or one the catalogue lacks, whose list comes
            // back empty) cannot be told installed or not. The listeners hear of the version
            // once, when the operation ends (TellInstalled).
            if (rows.empty()) {
                return Effect::kUnknown;
            }
            return manager->VersionRowsHold(rows, 1) == 1 ? Effect::kDone : Effect::kNotDone;
        }
        if (attempt + 1 < rowTries && Sleep(timings_.rowIntervalMs)) {
            return Effect::kUnknown;
        }
    }
    return Effect::kUnknown;
}

CLocalSoftService::Effect CLocalSoftService::ConfirmEffect(const WorkPtr& work,
                                                           SoftOperationWatch& watch, HANDLE setup,
                                                           int& final, HoldEnd& end,
                                                           const DWORD* settleBegin) {
    end = HoldEnd::kChecked;
    const Effect effect = Proof(*work);
    // The helper sends its 3 or 4 once the setup it ran and the processes below it ended: the
    // machine decides at once. (The processes below the helper are other hand-overs' too.)
    if (effect != Effect::kDone || (watch.ThroughHelper() && final != 0)) {
        return effect;
    }
    // A setup still running may take the effect back (a rollback, an uninstaller's child that
    // restores the entry): it counts once they ended. One that runs on (the installed program
    // it started) holds the answer at most holdMs. Through the helper (its reply late or lost)
    // the processes below it cannot be told apart: all of them are waited for, as long, and
    // the helper itself while it holds the hand-over (`setup`), until its 3 or 4 comes.
    DWORD holdBegin = GetTickCount();
    DWORD ownSeen = holdBegin;  // when the setup's own process was last seen running
    for (;;) {
        const std::vector<platform::unique_handle> running = watch.Running();
        // The setup itself is waited for to its end: the hold counts from there. Through the
        // helper that is the helper's child carrying the hand-over's mark; the helper, which
        // follows what the setup started (a program it launched), is held for as those are.
        // Processes below the setup that started before the effect appeared (the installer a
        // bootstrapper started) are waited for as the setup is, within the settle bound.
        const bool setupRuns = setup != nullptr && WaitForSingleObject(setup, 0) == WAIT_TIMEOUT;
        const DWORD now = GetTickCount();
        const bool ownRuns = watch.ThroughHelper() ? watch.HandOverSetupRuns() : setupRuns;
        if (ownRuns) {
            ownSeen = now;
        }
        const DWORD settleFrom = settleBegin != nullptr ? *settleBegin : ownSeen;
        if (ownRuns || (now - settleFrom < timings_.settleMs && watch.EarlierSetupRuns())) {
            holdBegin = now;
        }
        if ((!setupRuns && running.empty()) || now - holdBegin >= timings_.holdMs ||
            (settleBegin != nullptr && now - *settleBegin >= timings_.settleMs)) {
            break;
        }
        int late = final;
        const auto woke = watch.Wait(
            kSetupPollMs, {.process = setupRuns ? setup : nullptr, .running = &running}, late);
        if (woke == SoftOperationWatch::Woke::kCancel) {
            end = HoldEnd::kCancel;
            return Effect::kUnknown;
        }
        if (woke == SoftOperationWatch::Woke::kStop) {
            end = HoldEnd::kStop;
            return Effect::kUnknown;
        }
        if (woke == SoftOperationWatch::Woke::kReply && late != 0) {
            final = late;
            if (watch.ThroughHelper()) {
                break;
            }
        }
        watch.ReportLongRunning();
    }
    return CheckEffect(*work);
}

void CLocalSoftService::Conclude(const WorkPtr& work, SoftOperationWatch& watch, int final) {
    using Woke = SoftOperationWatch::Woke;
    // A failing exit code (or the helper's 4) is the setup's claim, which the machine can
    // overturn only where the effect is this operation's own doing.
    const auto failureStands = [&] {
        return final == kSoftOpFailed && (work->doneBefore || work->contested);
    };
    if (failureStands()) {
        PostState(work, kSoftOpFailed, &watch);
        return;
    }
    // Whether a hold ended the operation (a cancel, the stop).
    HoldEnd end = HoldEnd::kChecked;
    auto ended = [&] {
        if (end == HoldEnd::kCancel) {
            EndCancelled(work, watch);
        }
        return end != HoldEnd::kChecked;
    };
    // Without a final status the setups are waited for first: what the machine holds while
    // they run may be another operation's doing. An uninstall often leaves the removal to a
    // child; an install that the machine cannot judge ends with its setup.
    Effect effect = final == 0 ? Effect::kNotDone : ConfirmEffect(work, watch, nullptr, final, end);
    if (ended()) {
        return;
    }
    // The helper's 3 or 4 comes once the processes below its setup ended: nothing is left to
    // follow (what still runs below the helper is other hand-overs').
    const bool follow = (effect == Effect::kNotDone ||
                         (effect == Effect::kUnknown && (work->type == 1 || work->doneBefore))) &&
                        !(watch.ThroughHelper() && final != 0);
    if (follow) {
        const DWORD settleBegin = GetTickCount();
        DWORD lastCheck = settleBegin;
        // The helper holds the hand-over while it runs and has not answered it: it says it
        // started the setup before the setup shows below it, and answers once the setup and
        // its children ended. Until then no setup found below it means nothing. One that said
        // nothing of this hand-over for installer_helper::kReadyMs (a helper that sends no replies)
        // holds nothing.
        const auto holder = [&]() -> HANDLE {
            const bool holds = watch.ThroughHelper() && final == 0 && watch.HelperRuns() &&
                               (watch.HelperStarted() ||
                                GetTickCount() - settleBegin < installer_helper::kReadyMs);
            return holds ? watch.Helper() : nullptr;
        };
        for (;;) {
            const std::vector<platform::unique_handle> running = watch.Running();
            if (GetTickCount() - settleBegin >= timings_.settleMs) {
                break;
            }
            const HANDLE holding = holder();
            // No setup runs and no helper holds one: ended.
            if (running.empty() && holding == nullptr) {
                break;
            }
            int late = final;
            const Woke woke =
                watch.Wait(kSetupPollMs, {.process = holding, .running = &running}, late);
            if (EndedBy(work, watch, woke)) {
                return;
            }
            // A final reply ends the wait at once: the helper followed the setup to its end,
            // and the machine decides (what still runs below the helper is other hand-overs').
            if (woke == Woke::kReply && (late == kSoftOpFailed || late == kSoftOpFinished)) {
                final = late;
                break;
            }
            // The effect is looked at each slice, through the hold: an effect that the setups
            // still running take back ends nothing.
            if (GetTickCount() - lastCheck >= timings_.sliceMs) {
                effect = ConfirmEffect(work, watch, holder(), final, end, &settleBegin);
                lastCheck = GetTickCount();
                if (ended()) {
                    return;
                }
                if (effect == Effect::kDone || (watch.ThroughHelper() && final == kSoftOpFailed)) {
                    break;
                }
            }
            watch.ReportLongRunning();
        }
        // Answered by the settle bound: what still runs is kept, as a cancel keeps it, so that
        // a later operation of the version knows it is not its own.
        watch.SetOutlived(GetTickCount() - settleBegin >= timings_.settleMs);
        // The helper's final status follows its setup's end.
        if (final == 0 && watch.ThroughHelper() && watch.HelperRuns()) {
            if (EndedBy(work, watch, watch.Wait(kHelperGoneGraceMs, {.follow = false}, final))) {
                return;
            }
        }
        effect = CheckEffect(*work);
    }
    // A machine that cannot tell leaves the answer to the setup's word: without one (the
    // helper's reply lost or late) nothing says the setup failed, unless its setup still ran
    // when the settle bound ended the wait (it never finished).
    const bool wordless = final == 0 && !watch.Outlived();
    const bool done = !failureStands() &&
                      (effect == Effect::kDone ||
                       (effect == Effect::kUnknown && (final == kSoftOpFinished || wordless)));
    if (WaitForSingleObject(stopEvent_.get(), 0) != WAIT_OBJECT_0) {
        PostState(work, done ? kSoftOpFinished : kSoftOpFailed, &watch);
    }
}

CLocalSoftService::WaitEnd CLocalSoftService::WaitSlices(const WorkPtr& work,
                                                         SoftOperationWatch& watch) {
    for (;;) {
        // The setup's children are looked for while it runs: one that outlives it is found
        // through its parent only while that parent still stands.
        int final = 0;
        const auto woke = watch.Wait(timings_.sliceMs, {.process = watch.Setup()}, final);
        if (woke == SoftOperationWatch::Woke::kEnded) {
            return WaitEnd::kHandle;
        }
        if (woke != SoftOperationWatch::Woke::kDeadline) {
            return WaitEnd::kCancel;
        }
        // An effect shown while the setup runs counts once the setup and its children ended
        // (or outlived it by the hold); one they took back means waiting on.
        HoldEnd end = HoldEnd::kChecked;
        const Effect effect = ConfirmEffect(work, watch, watch.Setup(), final, end);
        if (end != HoldEnd::kChecked) {
            return WaitEnd::kCancel;  // cancelled or stopping
        }
        if (effect == Effect::kDone) {
            // A setup that ended during the hold ends the run by its exit code.
            return WaitForSingleObject(watch.Setup(), 0) == WAIT_OBJECT_0 ? WaitEnd::kHandle
                                                                          : WaitEnd::kEffect;
        }
        watch.ReportLongRunning();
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
    {
        // The setup carries the version's mark, as one the helper starts does, also when it
        // is started again with "runas".
        std::lock_guard<std::mutex> guard(g_markLock);
        SetEnvironmentVariableW(SoftOperationWatch::kVersionVariable,
                                std::to_wstring(work->softverid).c_str());
        SetEnvironmentVariableW(
            SoftOperationWatch::kProgramVariable,
            work->program != 0 ? std::to_wstring(work->program).c_str() : nullptr);
        process = zu::process::StartSetup(work->cmdline, NORMAL_PRIORITY_CLASS);
        SetEnvironmentVariableW(SoftOperationWatch::kVersionVariable, nullptr);
        SetEnvironmentVariableW(SoftOperationWatch::kProgramVariable, nullptr);
    }
    if (!process) {
        PostState(work, kSoftOpFailed);
        return;
    }
    SoftOperationWatch watch(*work, stopEvent_.get(), timings_,
                             [this, &work](int status) { PostState(work, status); });
    WatchEffect(*work, watch);
    watch.FollowSetup(std::move(process));
    if (WaitSlices(work, watch) != WaitEnd::kHandle) {
        // Cancelled, or the effect shown while the setup runs on: finished.
        watch.ReleaseSetup();
        EndCancelled(work, watch);
        return;
    }
    // The process ended: its code is final. The setup's children (an uninstaller that leaves
    // the removal to a copy of itself, a bootstrapper) still count as its setups.
    const DWORD code = watch.TakeExitCode();
    Conclude(work, watch, IsSuccessExitCode(code) ? kSoftOpFinished : kSoftOpFailed);
}

bool CLocalSoftService::BuildHelperCommandLine(HWND window, const SoftOperationWork& work,
                                               std::wstring& line) {
    std::string ansi;
    zu::text::utf16_to_ansi(work.cmdline.c_str(), work.cmdline.size(), ansi);
    const std::wstring encoded = zu::crypto::base64::encode_to_wstring(ansi.data(), ansi.size());
    line = L"-operatetype:installsoft -hwnd:" +
           std::to_wstring(SoftOperationWatch::WindowNumber(window)) + L" -type:" +
           std::to_wstring(work.type) + L" -softverid:" + std::to_wstring(work.softverid) +
           L" -softwareid:" + std::to_wstring(work.program != 0 ? work.program : work.softwareid) +
           L" -displayname:" + work.name + L" -cmdline:" + encoded;
    // A setup line Windows refuses is refused as the direct run refuses it; a command longer
    // than the helper's command file reads whole would be cut, and would run something else.
    std::string bytes;
    zu::text::utf16_to_ansi(line.c_str(), line.size(), bytes);
    return !encoded.empty() && work.cmdline.size() < 32767 &&
           bytes.size() <= installer_helper::kMaxCommandFile;
}

bool CLocalSoftService::FitsHelperCommandLine(const std::wstring& line) {
    // The helper reads at most 1023 characters of its command line: a longer command goes by
    // its command file.
    std::size_t units = 0;
    for (wchar_t c : line) {
        units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
    }
    return units <= 1023;
}

void CLocalSoftService::HandOver(const WorkPtr& work) {
    using Woke = SoftOperationWatch::Woke;
    SoftOperationWatch watch(*work, stopEvent_.get(), timings_,
                             [this, &work](int status) { PostState(work, status); });
    WatchEffect(*work, watch);
    NoteBefore(*work);
    std::wstring line;
    if (!watch.OpenReplies() || !BuildHelperCommandLine(watch.ReplyWindow(), *work, line)) {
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
    watch.FollowHelper(std::move(helper));
    // The helper's final status for this hand-over comes to its own window. A helper that
    // ended may have sent one just before; without one, the machine decides once the setups
    // that the helper started ended.
    int final = 0;
    Woke woke = watch.Wait(timings_.resultWaitMs, {.process = watch.Helper()}, final);
    if (woke == Woke::kEnded) {
        woke = watch.Wait(kHelperGoneGraceMs, {}, final);
    }
    if (!EndedBy(work, watch, woke)) {
        Conclude(work, watch, final);
    }
}

#include "local_soft_service.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "detect/local_soft_mgr.h"
#include "localsoft/installer_helper.h"
#include "luabridge/lua_callbacks.h"
#include "product/process_singleton.h"
#include "softmgr/software_mgr.h"
#include "utility/text.h"

namespace {

// While a helper starts: how often its window is looked for.
constexpr DWORD kHelperPollMs = 20;
// Command-file names tried after a taken one.
constexpr int kCommandFileTries = 1000;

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
    // The program comes from the catalogue: the caller may name none (0). Until the catalogue's
    // version map was read the operation is not taken (OnVersionProgramsRead); without a
    // catalogue the caller's id stands.
    work->program = softwareid;
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    const std::optional<int> program =
        manager != nullptr ? manager->ProgramOfVersion(softverid) : std::optional<int>(0);
    work->programKnown = program.has_value();
    if (program.value_or(0) != 0) {
        work->program = *program;
    }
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
        if (idleWorkers_ > 0 && work->programKnown) {
            --idleWorkers_;
            claimed = true;
        }
    }
    // Asked once the item is listed, so that the answer finds it; the answer finds it a worker.
    if (!work->programKnown) {
        if (!manager->AwaitVersionPrograms([this] { OnVersionProgramsRead(); })) {
            OnVersionProgramsRead();  // the map cannot be read: the caller's id stands
        } else if (static_cast<int>(workers_.size()) >= maxWorkers_) {
            CallBack(work, kSoftOpWaiting);
        }
        return true;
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

void CLocalSoftService::OnVersionProgramsRead() {
    std::vector<WorkPtr> waiting;
    {
        platform::object_lock guard(queueLock_);
        for (const auto& [id, item] : live_) {
            if (!item->programKnown) {
                waiting.push_back(item);
            }
        }
    }
    // Asked outside the queue lock: the manager's lock is never taken inside it.
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    std::vector<int> programs;
    for (const WorkPtr& item : waiting) {
        programs.push_back(
            manager != nullptr ? manager->ProgramOfVersion(item->softverid).value_or(0) : 0);
    }
    int idle = 0;
    {
        platform::object_lock guard(queueLock_);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (programs[i] != 0) {
                waiting[i]->program = programs[i];
            }
            waiting[i]->programKnown = true;
        }
        idle = idleWorkers_;
        WakeIdleWorkers();
    }
    // Each operation that may now be taken has a worker, up to the most there are.
    if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) {
        return;
    }
    for (int i = idle;
         i < static_cast<int>(waiting.size()) && static_cast<int>(workers_.size()) < maxWorkers_;
         ++i) {
        workers_.emplace_back([this] { WorkerMain(); });
    }
}

void CLocalSoftService::WakeIdleWorkers() {
    if (idleWorkers_ > 0) {
        ReleaseSemaphore(workEvent_.get(), idleWorkers_, nullptr);
        idleWorkers_ = 0;
    }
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
        // An item held back while this one ran (same program) can be taken now.
        if (!pendingQueue_.empty() ||
            std::any_of(pendingList_.begin(), pendingList_.end(),
                        [](const WorkPtr& item) { return !item->taken; })) {
            WakeIdleWorkers();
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

bool CLocalSoftService::SameProgram(const SoftOperationWork& a, const SoftOperationWork& b) {
    return a.softverid == b.softverid || (a.program != 0 && a.program == b.program);
}

CLocalSoftService::WorkPtr CLocalSoftService::TakeWork(bool direct) {
    platform::object_lock take(takeLock_);
    platform::object_lock guard(queueLock_);
    WorkPtr work;
    // One operation of a program at a time: its versions share its files, and two setups would
    // fight over them. The others wait their turn in queue order. (A cancelled one may still run
    // on: its replies are its own.)
    std::vector<const SoftOperationWork*> running;
    for (const auto& [id, item] : live_) {
        if (item->taken) {
            running.push_back(item.get());
        }
    }
    const auto takeable = [&running](const WorkPtr& item) {
        return !item->taken && item->programKnown &&
               std::none_of(running.begin(), running.end(), [&](const SoftOperationWork* other) {
                   return SameProgram(*other, *item);
               });
    };
    if (const auto it = std::find_if(pendingQueue_.begin(), pendingQueue_.end(), takeable);
        it != pendingQueue_.end()) {
        work = *it;
        pendingQueue_.erase(it);
    } else if (const auto at = std::find_if(pendingList_.begin(), pendingList_.end(), takeable);
               at != pendingList_.end()) {
        work = *at;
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

void CLocalSoftService::SplitProgram(const std::wstring& cmdline, std::wstring& program,
                                     std::wstring& parameters) {
    zu::process::SplitProgram(cmdline, program, parameters);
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
    // that is gone meanwhile is started with the command, or, for a command too long for its
    // command line, without one: the command then goes by its command file once the window
    // shows.
    const bool onCommandLine = FitsHelperCommandLine(line);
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
                ((started && onCommandLine) || PostCommandFile(window, line))) {
                return true;
            }
            process.reset();
        }
        if (!started && !installer_helper::Running()) {
            const auto result = reinterpret_cast<INT_PTR>(
                ShellExecuteW(nullptr, L"open", installer_helper::Path().c_str(),
                              onCommandLine ? line.c_str() : L"", nullptr, SW_HIDE));
            if (result <= 32) {
                return false;
            }
            started = true;
        }
        if (GetTickCount() - begin >= installer_helper::kReadyMs) {
            return started && onCommandLine;
        }
        Sleep(kHelperPollMs);
    }
}

#include "host/app/live_update.h"

#include <atomic>
#include <sstream>
#include <utility>
#include <vector>

#include "host/app/soft_config.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "product/app_paths.h"
#include "utility/base64.h"
#include "utility/bencoding.h"
#include "utility/messenger.h"
#include "utility/thread.h"
#include "utility/version_utility.h"

namespace {

namespace mp = zu::win32::multiprocess;
using zu::encoding::bencoding::var;

constexpr UINT kRequestMessage = WM_USER + 2;  // thread message: run the updater
constexpr UINT kReasonMessage = WM_USER + 1;   // to the hidden window: a reason from the updater
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr char kReceiverName[] = "{F6C5C8DB-ED6C-467f-966C-C7D607352940}";
constexpr std::uint32_t kReceiverChannelSize = 4000;
constexpr wchar_t kWindowName[] = L"ZULiveUpdateImp";
constexpr DWORD kWorkerStartWaitMs = 10000;

enum UpdateKind : WPARAM { kOnStartup = 0, kManual = 1, kAuto = 2, kUninstall = 3 };
const wchar_t* const kKindNames[] = {L"onstartup", L"manual", L"auto", L"uninstall"};

const wchar_t* const kRequiredFiles[] = {
    L"GaldrenLiveUD.exe", L"ATL71.dll",       L"msvcr71.dll", L"msvcp71.dll", L"libexpat.dll",
    L"ZUBugHandler.dll",  L"ZUBugReport.exe", L"minizip.dll", L"zlib1.dll",   L"Quillon.dll",
};
// Copied when present. The last is this platform's own library, which the updater needs
// where Windows programs find the system's libraries without a copy.
const wchar_t* const kOptionalFiles[] = {L"zu_log4cplusd.dll", L"zu_log4cplus.dll",
                                         L"LiveUD.log.cfg", L"libvelmora_platform.so"};

std::wstring ProgramPath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring Lower(std::wstring text) {
    _wcslwr(text.data());
    return text;
}

// The updater's state file under the program-data folder (else the temporary folder); its
// folder is made when missing.
std::wstring GlobalIniPath() {
    wchar_t base[MAX_PATH] = {};
    std::wstring folder;
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, base))) {
        folder = base;
    } else {
        GetTempPathW(MAX_PATH, base);
        folder = base;
        if (!folder.empty() && folder.back() == L'\\') {
            folder.pop_back();
        }
    }
    folder += L"\\Galdren Network\\GaldrenLiveUD";
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    return folder + L"\\global.ini";
}

bool IsVistaOrLater() {
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 6;
    const ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&version, VER_MAJORVERSION, mask) != FALSE;
}

}  // namespace

std::int64_t CurrentTime64() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // 100-ns ticks since 1601 to seconds since 1970.
    return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

bool IsLiveUpdateDue(std::int64_t last, std::int64_t now) {
    // Unsigned difference as a signed 64-bit value, so a clock set back reads as negative.
    const auto elapsed = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                                   static_cast<std::uint64_t>(last));
    return elapsed / kSecondsPerDay >= 1;
}

// The launcher: the worker thread that runs the updater, its hidden window, and the
// messenger receiver that the updater talks to. Made and destroyed on the user-interface
// thread; the receiver's handler runs on the messenger thread.
class CLiveUpdateLauncher final : public mp::msg_receiver, private zu::win32::multithread::thread {
  public:
    CLiveUpdateLauncher(std::wstring productId, std::wstring displayName, std::wstring dlPath,
                        std::wstring programDir, std::wstring tempDir, DWORD stopTimeoutMs)
        : mp::msg_receiver(kReceiverName, kReceiverChannelSize),
          productId_(std::move(productId)),
          displayName_(std::move(displayName)),
          dlPath_(std::move(dlPath)),
          programDir_(std::move(programDir)),
          tempDir_(std::move(tempDir)),
          stopTimeoutMs_(stopTimeoutMs) {}

    ~CLiveUpdateLauncher() override {
        // No handler may run into the window or this object while they go; the worker still
        // pumps, so a handler waiting on the window finishes.
        detach();
        StopWorker();
    }

    // Starts the worker when it is not running and posts it the request.
    void Request(UpdateKind kind) {
        if (get_handle() == nullptr) {
            ready_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            start();
            // The worker has a message queue once it signals; a worker that ended early
            // leaves the wait too.
            const HANDLE waits[] = {ready_.get(), get_handle()};
            WaitForMultipleObjects(2, waits, FALSE, kWorkerStartWaitMs);
        }
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (PostThreadMessageW(get_id(), kRequestMessage, kind, 0)) {
                return;
            }
            Sleep(1);
        }
    }

    void handle_message(std::uint32_t, const std::uint8_t* data, std::uint32_t length,
                        std::string& reply) override {
        var message;
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), length));
        var::decode(in, message);
        std::wstring reason;
        if (message.kind() == var::kind_dictionary) {
            auto& entries = message.as_dictionary();
            const auto found = entries.find("reason");
            if (found != entries.end() && found->second.kind() == var::kind_string) {
                reason = platform::Utf8ToWide(found->second.as_string());
            }
        }
        if (HWND window = window_.load()) {
            SendMessageW(window, kReasonMessage, 0, reinterpret_cast<LPARAM>(&reason));
        }
        var answer;
        answer["restart_param"] = "";
        std::ostringstream out;
        var::encode(out, answer);
        reply = out.str();
    }

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kReasonMessage && lParam != 0) {
            const auto* reason = reinterpret_cast<const std::wstring*>(lParam);
            OutputDebugStringW((L"live update: updater reports " + *reason).c_str());
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    HWND CreateHiddenWindow() {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &WindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kWindowName;
        RegisterClassExW(&windowClass);  // already registered by an earlier worker is fine
        return CreateWindowExW(0, kWindowName, kWindowName, 0, 0, 0, 0, 0, GetDesktopWindow(),
                               nullptr, GetModuleHandleW(nullptr), nullptr);
    }

    DWORD run() override {
        const HWND window = CreateHiddenWindow();
        window_.store(window);
        MSG message = {};
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        SetEvent(ready_.get());

        RunPendingStartupUpdate();
        const HANDLE stop = get_stop_event();
        bool running = !quit_;
        while (running) {
            const DWORD wait = MsgWaitForMultipleObjects(1, &stop, FALSE, INFINITE, QS_ALLINPUT);
            if (wait != WAIT_OBJECT_0 + 1) {
                break;  // stopped, or the wait failed
            }
            while (running && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT) {
                    running = false;
                } else if (message.hwnd == nullptr && message.message == kRequestMessage) {
                    if (message.wParam == kManual || message.wParam == kAuto) {
                        RunUpdater(static_cast<UpdateKind>(message.wParam));
                    }
                } else {
                    TranslateMessage(&message);
                    DispatchMessageW(&message);
                }
            }
        }
        window_.store(nullptr);
        if (window != nullptr) {
            DestroyWindow(window);
        }
        return 0;
    }

    // An update that the updater left pending for the next start runs first, once.
    void RunPendingStartupUpdate() {
        const std::wstring ini = GlobalIniPath();
        const std::wstring key = Lower(ProgramPath());
        const UINT onStartup = GetPrivateProfileIntW(L"onstartup", key.c_str(), 0, ini.c_str());
        if (onStartup != 1) {
            return;
        }
        GetPrivateProfileIntW(L"updatetype", key.c_str(), -1, ini.c_str());
        GetPrivateProfileIntW(L"packtype", key.c_str(), -1, ini.c_str());
        WritePrivateProfileStringW(L"onstartup", key.c_str(), L"0", ini.c_str());
        WritePrivateProfileStringW(L"updatetype", key.c_str(), L"0", ini.c_str());
        WritePrivateProfileStringW(L"packtype", key.c_str(), L"-1", ini.c_str());
        RunUpdater(kOnStartup);
    }

    std::wstring CopyDir() const { return tempDir_ + L"GaldrenLiveUD\\CopyFile\\"; }

    // Copies the updater and its companions; only a success is remembered, so a later
    // request tries again after a failure.
    bool CopyFiles() {
        if (copied_) {
            return true;
        }
        SHCreateDirectoryExW(nullptr, CopyDir().c_str(), nullptr);
        for (const wchar_t* file : kRequiredFiles) {
            if (!CopyFileW((programDir_ + file).c_str(), (CopyDir() + file).c_str(), FALSE)) {
                OutputDebugStringW((std::wstring(L"live update: cannot copy ") + file).c_str());
                return false;
            }
        }
        for (const wchar_t* file : kOptionalFiles) {
            CopyFileW((programDir_ + file).c_str(), (CopyDir() + file).c_str(), FALSE);
        }
        copied_ = true;
        return true;
    }

    std::wstring Parameters(UpdateKind kind) const {
        const std::wstring programPath = ProgramPath();
        var parameters;
        parameters["product_name"] = platform::WideToUtf8(productId_);
        parameters["display_name"] = platform::WideToUtf8(displayName_);
        var subProduct;
        subProduct[platform::WideToUtf8(productId_)] = platform::WideToUtf8(
            zu::win32::version_utility::get_file_version(programPath.c_str(), L'.'));
        parameters["sub_product"] = subProduct;
        parameters["product_path"] = platform::WideToUtf8(Lower(programPath));
        parameters["install_dir"] = platform::WideToUtf8(FolderOf(programPath));
        parameters["process_id"].assign_uint32(GetCurrentProcessId());
        parameters["dl_path"] = platform::WideToUtf8(dlPath_);
        parameters["module_name"] = mp::current_module_file_name();
        std::ostringstream out;
        var::encode(out, parameters);
        const std::string bytes = out.str();
        return std::wstring(kKindNames[kind]) + L" " +
               zu::crypto::base64::encode_to_wstring(bytes.data(), bytes.size());
    }

    void RunUpdater(UpdateKind kind) {
        if (!CopyFiles()) {
            return;
        }
        const std::wstring commandLine = Parameters(kind);
        const std::wstring updater = CopyDir() + L"GaldrenLiveUD.exe";
        SHELLEXECUTEINFOW execute = {};
        execute.cbSize = sizeof execute;
        execute.fMask = SEE_MASK_FLAG_NO_UI;
        // The start-up run waits for the updater, so it keeps the process handle.
        if (kind == kOnStartup) {
            execute.fMask |= SEE_MASK_NOCLOSEPROCESS;
        }
        execute.lpVerb = kind != kAuto && IsVistaOrLater() ? L"runas" : L"open";
        execute.lpFile = updater.c_str();
        execute.lpParameters = commandLine.c_str();
        execute.lpDirectory = programDir_.c_str();
        execute.nShow = SW_SHOW;
        if (!ShellExecuteExW(&execute)) {
            OutputDebugStringW(L"live update: the updater did not start");
            return;
        }
        const platform::unique_handle process(execute.hProcess);
        if (kind == kOnStartup && process) {
            WaitPumping(process.get());
        }
    }

    // Waits for the updater while this thread's window messages (the updater's reason among
    // them) are handled; requests that arrive meanwhile run afterwards, and a stop or a quit
    // cuts the wait short.
    void WaitPumping(HANDLE process) {
        const HANDLE waits[] = {process, get_stop_event()};
        std::vector<MSG> deferred;
        bool waiting = true;
        while (waiting) {
            const DWORD wait = MsgWaitForMultipleObjects(2, waits, FALSE, INFINITE, QS_ALLINPUT);
            if (wait != WAIT_OBJECT_0 + 2) {
                break;
            }
            MSG message = {};
            while (waiting && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT) {
                    quit_ = true;
                    waiting = false;
                } else if (message.hwnd == nullptr) {
                    deferred.push_back(message);
                } else {
                    TranslateMessage(&message);
                    DispatchMessageW(&message);
                }
            }
        }
        if (!quit_) {
            DWORD exitCode = 0;
            GetExitCodeProcess(process, &exitCode);
        }
        for (const MSG& message : deferred) {
            PostThreadMessageW(GetCurrentThreadId(), message.message, message.wParam,
                               message.lParam);
        }
    }

    // Asks the worker to end (quit message, then the stop event) and joins it.
    void StopWorker() {
        if (get_handle() == nullptr) {
            return;
        }
        // Requests posted before the quit still run; a worker that does not end in time is
        // told through its stop event and waited out.
        PostThreadMessageW(get_id(), WM_QUIT, 0, 0);
        WaitForSingleObject(get_handle(), stopTimeoutMs_);
        stop();
    }

    std::wstring productId_;
    std::wstring displayName_;
    std::wstring dlPath_;
    std::wstring programDir_;
    std::wstring tempDir_;
    DWORD stopTimeoutMs_;
    platform::unique_handle ready_;
    std::atomic<HWND> window_{nullptr};
    bool copied_ = false;  // worker thread only
    bool quit_ = false;    // worker thread only: a quit arrived while it waited
};

CLiveUpdate* CLiveUpdate::GetInstance() {
    static CLiveUpdate instance;
    return &instance;
}

CLiveUpdate::CLiveUpdate(CLiveUpdateOptions options) : options_(std::move(options)) {}

CLiveUpdate::~CLiveUpdate() {
    Uninit();
}

int CLiveUpdate::Init() {
    if (initialised_) {
        return 1;
    }
    std::wstring programDir = options_.programDir;
    std::wstring tempDir = options_.tempDir;
    if (programDir.empty() || tempDir.empty()) {
        CAppPaths* paths = CAppPaths::GetInstance();
        if (programDir.empty()) {
            programDir = paths->GetExeDir();
        }
        if (tempDir.empty()) {
            tempDir = paths->GetTempDir();
        }
    }
    std::wstring dlPath = programDir + L"Strathmere.dll";
    if (GetFileAttributesW(dlPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        dlPath.clear();
    }
    launcher_ = std::make_unique<CLiveUpdateLauncher>(L"kelvane", L"Kelvane", dlPath, programDir,
                                                      tempDir, options_.stopTimeoutMs);
    initialised_ = true;
    return 1;
}

int CLiveUpdate::DailyCheck() {
    CSoftConfig* config = CSoftConfig::GetInstance();
    const std::int64_t last = config->GetInt64(L"LiveUpdate", L"LastLiveUpdateTime", 0);
    const std::int64_t now = options_.clock ? options_.clock() : CurrentTime64();
    if (!IsLiveUpdateDue(last, now)) {
        return 0;
    }
    // Stored first: a failed start still counts as today's check.
    config->SetInt64(L"LiveUpdate", L"LastLiveUpdateTime", static_cast<std::uint64_t>(now));
    if (!initialised_ || !launcher_) {
        return 0;
    }
    launcher_->Request(kAuto);
    return 1;
}

void CLiveUpdate::ManualUpdate() {
    if (initialised_ && launcher_) {
        launcher_->Request(kManual);
    }
}

void CLiveUpdate::Uninit() {
    launcher_.reset();
    initialised_ = false;
}

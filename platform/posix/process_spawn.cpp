// Processes: CreateProcessW, exit codes, OpenProcess, TerminateProcess and process handles.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/posix/internal/host_process.h"
#include "platform/posix/internal/process.h"
#include "platform/posix/internal/spawn.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/utf.h"

extern char** environ;

namespace platform::detail {
namespace {

// Children started here, by process id, so that OpenProcess of a child shares its object.
std::mutex& ChildrenLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<pid_t, std::weak_ptr<ProcessObject>>& Children() {
    static auto* children = new std::map<pid_t, std::weak_ptr<ProcessObject>>;
    return *children;
}

bool IsSpace(wchar_t c) {
    return c == L' ' || c == L'\t';
}

bool HasExtension(const std::wstring& name) {
    const std::size_t slash = name.find_last_of(L"\\/");
    const std::size_t dot = name.rfind(L'.');
    return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

bool HasPath(const std::wstring& name) {
    return name.find_first_of(L"\\/:") != std::wstring::npos;
}

bool IsRegularFile(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::wstring ParentOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The program file for one candidate name: ".exe" appended when the name has no extension,
// then the folder of the running program, the current folder, the system folders and PATH.
bool FindProgram(std::wstring name, std::string& host) {
    if (name.empty()) {
        return false;
    }
    if (!HasExtension(name)) {
        name += L".exe";
    }
    if (HasPath(name)) {
        return ToHostPath(name.c_str(), host) && IsRegularFile(host);
    }
    std::vector<std::wstring> folders = {ParentOf(FromHostPath(ProgramHostPath())), L".",
                                         L"C:\\windows\\system32", L"C:\\windows\\system",
                                         L"C:\\windows"};
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos) {
                end = list.size();
            }
            if (end > start) {
                folders.push_back(FromHostPath(list.substr(start, end - start)));
            }
            start = end + 1;
        }
    }
    for (const auto& folder : folders) {
        if (ToHostPath((folder + L"\\" + name).c_str(), host) && IsRegularFile(host)) {
            return true;
        }
    }
    return false;
}

// Resolves the program of a command line by the Windows rules: a quoted first token, or an
// unquoted line tried up to each space in turn.
bool ResolveProgram(const std::wstring& commandLine, std::string& host) {
    std::size_t start = 0;
    while (start < commandLine.size() && IsSpace(commandLine[start])) {
        ++start;
    }
    if (start < commandLine.size() && commandLine[start] == L'"') {
        const std::size_t end = commandLine.find(L'"', start + 1);
        return FindProgram(
            commandLine.substr(start + 1,
                               end == std::wstring::npos ? std::wstring::npos : end - start - 1),
            host);
    }
    for (std::size_t i = start; i <= commandLine.size(); ++i) {
        if (i == commandLine.size() || IsSpace(commandLine[i])) {
            if (i > start && !IsSpace(commandLine[i - 1]) &&
                FindProgram(commandLine.substr(start, i - start), host)) {
                return true;
            }
        }
    }
    return false;
}

void SetSpawnError(int error) {
    switch (error) {
        case ENOENT:
            SetLastError(ERROR_FILE_NOT_FOUND);
            break;
        case EACCES:
        case EPERM:
            SetLastError(ERROR_ACCESS_DENIED);
            break;
        case ENOMEM:
        case EAGAIN:
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            break;
        default:
            SetLastError(ERROR_BAD_EXE_FORMAT);
            break;
    }
}

// The environment block of lpEnvironment ("name=value\0...\0\0", wide or narrow) as UTF-8.
std::vector<std::string> EnvironmentFromBlock(const void* block, bool unicode) {
    std::vector<std::string> out;
    if (unicode) {
        for (auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1) {
            out.push_back(WideToUtf8(p));
        }
    } else {
        for (auto* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1) {
            out.emplace_back(p);
        }
    }
    return out;
}

std::string VariableName(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// The whole exit code that a child of the layer wrote on `pipe` as it exited, when its low
// byte is the host's exit status; else that status.
DWORD ReadExitCode(int pipe, int hostStatus) {
    DWORD code = 0;
    ssize_t got = -1;
    while (pipe >= 0 && (got = read(pipe, &code, sizeof code)) < 0 && errno == EINTR) {
    }
    const auto host = static_cast<DWORD>(hostStatus);
    return got == static_cast<ssize_t>(sizeof code) && (code & 0xFF) == host ? code : host;
}

// Reaps one child (and only it) and signals its object. `exitPipe` (owned) is the read end on
// which the child writes its whole exit code.
void StartReaper(const std::shared_ptr<ProcessObject>& process, int exitPipe) {
    std::thread([process, exitPipe] {
        int status = 0;
        while (waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
        }
        const DWORD exited = WIFEXITED(status) ? ReadExitCode(exitPipe, WEXITSTATUS(status)) : 0;
        if (exitPipe >= 0) {
            close(exitPipe);
        }
        std::lock_guard<std::mutex> guard(WaitLock());
        if (process->terminated) {
            process->exitCode = process->terminateCode;
        } else if (WIFEXITED(status)) {
            process->exitCode = exited;
        } else if (WIFSIGNALED(status)) {
            process->exitCode = static_cast<DWORD>(128 + WTERMSIG(status));
        }
        process->exited = true;
        process->NotifyWaiters();
    }).detach();
}

// Waits until a child that posix_spawn just started has its program in place. The call returns
// once the child left the caller's memory, before the kernel has laid out the new program's
// environment; a process snapshot taken at that moment could not tell the child's machine.
// Every child of the layer has an environment (its command line and creator travel in it), so
// the wait ends when the environment can be read, the child ended, or after about a second.
void WaitForProgramInPlace(pid_t pid) {
    for (int round = 0; round < 10000 && EnvironmentPending(pid); ++round) {
        HostProcess process;
        if (!ReadHostProcess(pid, process) || process.ended) {
            return;  // ended already
        }
        const timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
}

// The descriptor on which this process writes its whole exit code for the layer process that
// started it; -1 when none started it.
int g_exitCodeFd = -1;

void WriteExitCode(int status, void*) {
    if (g_exitCodeFd < 0) {
        return;
    }
    const auto code = static_cast<DWORD>(status);
    ssize_t written;
    while ((written = write(g_exitCodeFd, &code, sizeof code)) < 0 && errno == EINTR) {
    }
    close(g_exitCodeFd);
    g_exitCodeFd = -1;
}

// At load: takes the exit-code descriptor that the creator gave, keeps it from this process's
// own children and writes the code on it at exit.
[[gnu::constructor]] void TakeExitCodeDescriptor() {
    const char* text = std::getenv(kExitCodeVariable);
    if (text == nullptr) {
        return;
    }
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    unsetenv(kExitCodeVariable);
    struct stat st;
    if (end == text || *end != '\0' || fd < 0 || fd > INT_MAX ||
        fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return;
    }
    g_exitCodeFd = static_cast<int>(fd);
    fcntl(g_exitCodeFd, F_SETFD, FD_CLOEXEC);
    on_exit(&WriteExitCode, nullptr);
}

// The creator chain this process was started with, as far as it parses (read once, at load, so
// that a later change of the environment does not alter it).
const std::vector<ProcessIdentity>& OwnCreators() {
    static const auto* creators = [] {
        const char* text = std::getenv(kCreatorsVariable);
        return new std::vector<ProcessIdentity>(text != nullptr ? ParseCreatorChain(text)
                                                                : std::vector<ProcessIdentity>());
    }();
    return *creators;
}

// The creator chain of a child of this process: this process's own chain (its nearest
// creators) and this process.
std::string ChildCreators() {
    static const std::string chain = [] {
        const auto& own = OwnCreators();
        const std::size_t skip = own.size() >= kMaxCreators ? own.size() - (kMaxCreators - 1) : 0;
        std::string text;
        for (std::size_t i = skip; i < own.size(); ++i) {
            text += std::to_string(own[i].id) + "." + std::to_string(own[i].started) + ",";
        }
        return text + std::to_string(getpid()) + "." + std::to_string(ProcessStartTime(getpid()));
    }();
    return chain;
}

// The chain a child inherits names this process however the child is started (through the
// layer, or by the host's own calls: posix_spawn, system). A child that clears its environment
// carries no chain.
[[gnu::constructor]] void TakeOwnCreators() {
    OwnCreators();
    setenv(kCreatorsVariable, ChildCreators().c_str(), 1);
}

}  // namespace

void RecordExitCode(DWORD code) {
    WriteExitCode(static_cast<int>(code), nullptr);
}

bool FindProgramFile(const std::wstring& name, std::string& host) {
    return FindProgram(name, host);
}

ProcessObject::~ProcessObject() {
    if (pidfd >= 0) {
        close(pidfd);
    }
}

bool ProcessObject::TryAcquire(bool&) {
    if (exited || child || self) {
        return exited;
    }
    bool ended;
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        ended = poll(&entry, 1, 0) > 0;
    } else {
        ended = kill(pid, 0) != 0 && errno == ESRCH;
    }
    if (ended) {
        exited = true;
        // The exit status of a process that is not our child cannot be read.
        exitCode = terminated ? terminateCode : 0;
    }
    return exited;
}

std::shared_ptr<Waitable> CurrentProcessObject() {
    static auto* self = [] {
        auto object = std::make_shared<ProcessObject>();
        object->pid = getpid();
        object->self = true;
        object->started = ProcessStartTime(object->pid);
        return new std::shared_ptr<ProcessObject>(object);
    }();
    return *self;
}

std::string ProgramHostPath() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::shared_ptr<ProcessObject> SpawnChild(const std::string& program,
                                          const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment,
                                          const std::string& folder) {
    std::vector<char*> argvPointers;
    argvPointers.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        argvPointers.push_back(const_cast<char*>(arg.c_str()));
    }
    argvPointers.push_back(nullptr);
    // The child writes its whole exit code on a pipe of its own (the host keeps 8 bits); the
    // write end reaches the child alone, under the number the environment names.
    int exitPipe[2] = {-1, -1};
    if (pipe2(exitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        exitPipe[0] = exitPipe[1] = -1;
    }
    // The creator chain comes first (a reader of the child's environment reads a bounded part).
    std::vector<std::string> childEnvironment;
    childEnvironment.reserve(environment.size() + 2);
    childEnvironment.push_back(std::string(kCreatorsVariable) + "=" + ChildCreators());
    for (const auto& entry : environment) {
        if (entry.rfind(std::string(kExitCodeVariable) + "=", 0) != 0 &&
            entry.rfind(std::string(kCreatorsVariable) + "=", 0) != 0) {
            childEnvironment.push_back(entry);
        }
    }
    if (exitPipe[1] >= 0) {
        childEnvironment.push_back(std::string(kExitCodeVariable) + "=" +
                                   std::to_string(exitPipe[1]));
    }
    std::vector<char*> envPointers;
    envPointers.reserve(childEnvironment.size() + 1);
    for (const auto& entry : childEnvironment) {
        envPointers.push_back(const_cast<char*>(entry.c_str()));
    }
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (exitPipe[1] >= 0) {
        // The same number: the action clears close-on-exec in the child only.
        posix_spawn_file_actions_adddup2(&actions, exitPipe[1], exitPipe[1]);
    }
    if (!folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argvPointers.data(),
                               envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (exitPipe[1] >= 0) {
        close(exitPipe[1]);
    }
    if (rc != 0) {
        if (exitPipe[0] >= 0) {
            close(exitPipe[0]);
        }
        SetSpawnError(rc);
        return nullptr;
    }
    WaitForProgramInPlace(pid);  // before the reaper, so an ended child stays visible
    auto process = std::make_shared<ProcessObject>();
    process->pid = pid;
    process->started = ProcessStartTime(pid);
    process->child = true;
    {
        std::lock_guard<std::mutex> guard(ChildrenLock());
        auto& children = Children();
        for (auto it = children.begin(); it != children.end();) {
            it = it->second.expired() ? children.erase(it) : std::next(it);
        }
        children[pid] = process;
    }
    StartReaper(process, exitPipe[0]);
    return process;
}

std::vector<std::string> HostEnvironment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        out.emplace_back(*entry);
    }
    return out;
}

bool StartProcess(LPCWSTR applicationName, const std::wstring& commandLine, LPVOID environment,
                  bool unicodeEnvironment, LPCWSTR currentDirectory, LPPROCESS_INFORMATION info) {
    std::string program;
    if (applicationName != nullptr && applicationName[0] != L'\0') {
        if (!ToHostPath(applicationName, program) || !IsRegularFile(program)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
    } else if (!ResolveProgram(commandLine, program)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::string folder;
    if (currentDirectory != nullptr && currentDirectory[0] != L'\0') {
        struct stat st;
        if (!ToHostPath(currentDirectory, folder) || stat(folder.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return false;
        }
    }

    std::vector<std::string> argv;
    for (const auto& arg : platform::SplitCommandLine(commandLine.c_str())) {
        argv.push_back(WideToUtf8(arg));
    }
    if (argv.empty() || argv[0].empty()) {
        argv.assign(1, program);
    }

    const std::string lineVariable = kCommandLineVariable;
    std::vector<std::string> env;
    if (environment != nullptr) {
        env = EnvironmentFromBlock(environment, unicodeEnvironment);
        // The layer's own settings (the machine folder, ...) follow the child.
        for (const auto& entry : HostEnvironment()) {
            const std::string name = VariableName(entry);
            if (name.rfind("VELMORA_", 0) != 0) {
                continue;
            }
            bool present = false;
            for (const auto& mine : env) {
                present = present || VariableName(mine) == name;
            }
            if (!present) {
                env.push_back(entry);
            }
        }
    } else {
        env = HostEnvironment();
    }
    std::erase_if(env,
                  [&](const std::string& entry) { return VariableName(entry) == lineVariable; });
    env.push_back(lineVariable + "=" + WideToUtf8(commandLine));

    auto process = SpawnChild(program, argv, env, folder);
    if (!process) {
        return false;
    }
    if (info) {
        info->hProcess = AddHandle(process);
        info->hThread = AddHandle(std::make_shared<ProcessThreadObject>(process));
        info->dwProcessId = static_cast<DWORD>(process->pid);
        info->dwThreadId = static_cast<DWORD>(process->pid);
    }
    return true;
}

}  // namespace platform::detail

using namespace platform::detail;

extern "C" DWORD WINAPI GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

extern "C" HANDLE WINAPI GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

namespace platform::detail {
namespace {

// The compatibility layers that the registry gives a program (HKCU first, then HKLM) ask for
// elevation: the value named by its path holds the word "RUNASADMIN".
bool MarkedRunAsAdmin(const std::wstring& windowsPath) {
    static const wchar_t kLayers[] =
        L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        wchar_t data[1024] = {};
        DWORD size = sizeof data - sizeof(wchar_t);
        if (RegGetValueW(root, kLayers, windowsPath.c_str(), RRF_RT_REG_SZ, nullptr, data, &size) !=
            ERROR_SUCCESS) {
            continue;
        }
        for (const auto& word : platform::SplitCommandLine(data)) {
            if (_wcsicmp(word.c_str(), L"RUNASADMIN") == 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace
}  // namespace platform::detail

extern "C" BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                      DWORD dwCreationFlags, LPVOID lpEnvironment,
                                      LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW,
                                      LPPROCESS_INFORMATION lpProcessInformation) {
    if ((lpApplicationName == nullptr || lpApplicationName[0] == L'\0') &&
        (lpCommandLine == nullptr || lpCommandLine[0] == L'\0')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring commandLine = lpCommandLine != nullptr && lpCommandLine[0] != L'\0'
                                   ? std::wstring(lpCommandLine)
                                   : std::wstring(lpApplicationName);
    // A program marked to run as administrator needs the "runas" verb, as on Windows.
    std::string program;
    const bool resolved = lpApplicationName != nullptr && lpApplicationName[0] != L'\0'
                              ? platform::ToHostPath(lpApplicationName, program)
                              : ResolveProgram(commandLine, program);
    if (resolved && MarkedRunAsAdmin(platform::FromHostPath(program))) {
        SetLastError(ERROR_ELEVATION_REQUIRED);
        return FALSE;
    }
    return StartProcess(lpApplicationName, commandLine, lpEnvironment,
                        (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0, lpCurrentDirectory,
                        lpProcessInformation)
               ? TRUE
               : FALSE;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    auto process = std::dynamic_pointer_cast<ProcessObject>(LookupWaitable(hProcess));
    if (!process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(WaitLock());
    bool unused = false;
    const bool ended = process->TryAcquire(unused);
    if (lpExitCode) {
        *lpExitCode = ended ? process->exitCode : STILL_ACTIVE;
    }
    return TRUE;
}

namespace {

std::mutex& ExitStepsLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

// Never destroyed: a step may be added or the steps run while statics are being destroyed.
std::vector<void (*)()>& ExitSteps() {
    static auto* const steps = new std::vector<void (*)()>;
    return *steps;
}

// Set once, when the steps begin: the process is ending from then on.
std::atomic<bool> g_ending{false};

}  // namespace

void platform::AddExitStep(void (*step)()) {
    if (step == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(ExitStepsLock());
    ExitSteps().push_back(step);
}

bool platform::ProcessEnding() {
    return g_ending.load();
}

void platform::RunExitSteps() {
    if (g_ending.exchange(true)) {
        return;
    }
    for (;;) {
        void (*step)() = nullptr;
        {
            std::lock_guard<std::mutex> guard(ExitStepsLock());
            if (ExitSteps().empty()) {
                break;
            }
            step = ExitSteps().back();
            ExitSteps().pop_back();
        }
        step();
    }
}

extern "C" void WINAPI ExitProcess(UINT uExitCode) {
    platform::RunExitSteps();
    std::exit(static_cast<int>(uExitCode));
}

extern "C" DWORD WINAPI GetProcessId(HANDLE Process) {
    auto process = std::dynamic_pointer_cast<ProcessObject>(LookupWaitable(Process));
    if (!process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(process->pid);
}

// The masks cover the first 64 processors (one processor group). The process mask is the
// affinity of the process's first thread, which the threads it starts inherit.
extern "C" BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
                                              PDWORD_PTR lpSystemAffinityMask) {
    if (lpProcessAffinityMask == nullptr || lpSystemAffinityMask == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pid_t pid = getpid();
    if (hProcess != GetCurrentProcess()) {
        const DWORD id = GetProcessId(hProcess);
        if (id == 0) {
            return FALSE;
        }
        pid = static_cast<pid_t>(id);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(pid, sizeof set, &set) != 0) {
        SetLastError(errno == ESRCH ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    constexpr int kBits = static_cast<int>(sizeof(DWORD_PTR) * CHAR_BIT);
    DWORD_PTR mask = 0;
    for (int cpu = 0; cpu < kBits && cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            mask |= static_cast<DWORD_PTR>(1) << cpu;
        }
    }
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    *lpProcessAffinityMask = mask;
    // Processor numbers may have gaps on the host: the system mask always holds the process's.
    *lpSystemAffinityMask = system.dwActiveProcessorMask | mask;
    return TRUE;
}

extern "C" HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
    const pid_t pid = static_cast<pid_t>(dwProcessId);
    if (pid <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (pid == getpid()) {
        return AddHandle(CurrentProcessObject());
    }
    {
        std::lock_guard<std::mutex> guard(ChildrenLock());
        auto& children = Children();
        if (auto it = children.find(pid); it != children.end()) {
            if (auto child = it->second.lock()) {
                return AddHandle(child);
            }
        }
    }
    auto process = std::make_shared<ProcessObject>();
    process->pid = pid;
    process->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process->pidfd < 0) {
        const bool exists = errno == ENOSYS ? (kill(pid, 0) == 0 || errno == EPERM) : false;
        if (!exists) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        process->started = ProcessStartTime(pid);
    } else {
        fcntl(process->pidfd, F_SETFD, FD_CLOEXEC);
        // The start time is the process's own while the descriptor shows it running.
        process->started = ProcessStartTime(pid);
        pollfd entry{process->pidfd, POLLIN, 0};
        if (poll(&entry, 1, 0) != 0) {
            process->started = 0;
        }
    }
    return AddHandle(process);
}

extern "C" BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    auto process = std::dynamic_pointer_cast<ProcessObject>(LookupWaitable(hProcess));
    if (!process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (process->self) {
        // The process ends itself: its kept work is finished first, no atexit handler or
        // destructor of a static runs.
        platform::RunExitSteps();
        RecordExitCode(uExitCode);
        _exit(static_cast<int>(uExitCode));
    }
    {
        std::lock_guard<std::mutex> guard(WaitLock());
        bool unused = false;
        if (process->TryAcquire(unused)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        process->terminated = true;
        process->terminateCode = uExitCode;
    }
    if (kill(process->pid, SIGKILL) != 0 && errno != ESRCH) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
    if (!LookupWaitable(hProcess) || Wow64Process == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *Wow64Process = FALSE;
    return TRUE;
}

// The processes that descend from a process: parent chains from the host, creator chains from
// the environment that the layer gives each child.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/posix/internal/process.h"
#include "platform/posix/internal/spawn.h"
#include "platform/posix/internal/wait.h"
#include "platform/process_family.h"

namespace platform::detail {
namespace {

// The most read of another process's environment, and of one variable in it: the host's own
// limits for what a program starts with (all its variables take less than the first, one takes
// at most 128 KB). The layer puts the creator chain first; a process started otherwise may
// hold it anywhere.
constexpr std::size_t kMaxEnvironmentBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxVariableBytes = 256 * 1024;
// The longest chain of parents followed (the host's parents, then the layer's creators).
constexpr int kMaxParentDepth = 256;
// The longest wait, in one look, for programs still being put in place.
constexpr std::chrono::milliseconds kMaxPendingWait{50};

// The value of `name` in the environment a process started with; false when it has none there
// or it cannot be read.
bool ReadVariable(pid_t pid, const std::string& name, std::string& value) {
    const std::string prefix = name + "=";
    bool found = false;
    ForEachEnvironmentEntry(pid, [&](std::string_view entry) {
        if (entry.substr(0, prefix.size()) != prefix) {
            return true;
        }
        value.assign(entry.substr(prefix.size()));
        found = true;
        return false;
    });
    return found;
}

// The creator chain in a process's environment; empty when it has none or cannot be read.
std::vector<ProcessIdentity> ReadCreatorChain(pid_t pid) {
    std::string text;
    return ReadVariable(pid, kCreatorsVariable, text) ? ParseCreatorChain(text)
                                                      : std::vector<ProcessIdentity>{};
}

bool IsAncestor(const std::vector<ProcessIdentity>& ancestors, pid_t id, std::uint64_t started) {
    return std::any_of(ancestors.begin(), ancestors.end(), [&](const ProcessIdentity& ancestor) {
        return ancestor.id == static_cast<DWORD>(id) && ancestor.started == started;
    });
}

}  // namespace

// Whether a process's program is being put in place: from the moment a new program replaces
// the old one until its environment is laid out, the host shows the environment empty. A
// child that a plain posix_spawn, or fork and exec, started is in that state for a moment,
// when its creator may have ended already and only its environment tells whose it is.
bool EnvironmentPending(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char first = 0;
    const ssize_t got = read(fd, &first, 1);
    close(fd);
    return got == 0;
}

bool ForEachEnvironmentEntry(pid_t pid, const std::function<bool(std::string_view)>& visit) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t start = 0;  // of the entry being read
    std::size_t total = 0;
    for (;;) {
        const std::size_t end = text.find('\0', start);
        if (end != std::string::npos) {
            if (!visit(std::string_view(text).substr(start, end - start))) {
                break;
            }
            start = end + 1;
            continue;
        }
        text.erase(0, start);
        start = 0;
        if (total >= kMaxEnvironmentBytes || text.size() >= kMaxVariableBytes) {
            break;
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}

bool ReadHostProcess(pid_t pid, HostProcess& process) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';
    // The name may hold spaces and parentheses: the fields follow the last ')'.
    const char* open = std::strchr(text, '(');
    const char* close = std::strrchr(text, ')');
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ' ||
        close[2] == '\0') {
        return false;
    }
    process.id = pid;
    process.name.assign(open + 1, close);
    process.ended = close[2] == 'Z' || close[2] == 'X';
    // Fields after the state: the parent is the first, the flags the sixth, the thread count
    // the seventeenth and the start time the nineteenth.
    constexpr unsigned long long kKernelThreadFlag = 0x00200000;
    const char* p = close + 3;
    for (int field = 1; field <= 19; ++field) {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            return false;
        }
        char* end = nullptr;
        const unsigned long long value = std::strtoull(p, &end, 10);
        if (end == p) {
            if (field == 1 || field == 19) {
                return false;
            }
            end = const_cast<char*>(std::strchr(p, ' '));
            if (end == nullptr) {
                return false;
            }
        }
        if (field == 1) {
            process.parent = static_cast<pid_t>(value);
        } else if (field == 6) {
            process.kernelThread = (value & kKernelThreadFlag) != 0;
        } else if (field == 17) {
            process.threads = static_cast<long>(value);
        } else if (field == 19) {
            process.started = value;
        }
        p = end;
    }
    return true;
}

std::uint64_t ProcessStartTime(pid_t pid) {
    HostProcess process;
    return ReadHostProcess(pid, process) ? process.started : 0;
}

std::vector<ProcessIdentity> ParseCreatorChain(const std::string& text) {
    std::vector<ProcessIdentity> chain;
    const char* p = text.c_str();
    while (*p != '\0' && chain.size() < kMaxCreators) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(p, &end, 10);
        if (end == p || *end != '.' || id == 0 || id > 0x7FFFFFFF) {
            break;
        }
        p = end + 1;
        const unsigned long long started = std::strtoull(p, &end, 10);
        if (end == p || (*end != ',' && *end != '\0')) {
            break;
        }
        chain.push_back({static_cast<DWORD>(id), started});
        p = *end == ',' ? end + 1 : end;
    }
    return chain;
}

}  // namespace platform::detail

namespace platform {

using namespace platform::detail;

bool GetProcessIdentity(HANDLE handle, ProcessIdentity& identity) {
    auto process = std::dynamic_pointer_cast<ProcessObject>(LookupWaitable(handle));
    if (!process || process->started == 0) {
        return false;
    }
    identity.id = static_cast<DWORD>(process->pid);
    identity.started = process->started;
    return true;
}

bool GetProcessVariable(const ProcessIdentity& process, const std::string& name,
                        std::string& value) {
    if (process.id == 0 || process.id > 0x7FFFFFFF || name.empty()) {
        return false;
    }
    const auto pid = static_cast<pid_t>(process.id);
    std::string read;
    // Still the process named once read: an id given again reads another's environment.
    if (!ReadVariable(pid, name, read) || ProcessStartTime(pid) != process.started) {
        return false;
    }
    value = std::move(read);
    return true;
}

bool IsProcessRunning(const ProcessIdentity& identity) {
    HostProcess process;
    return identity.id != 0 && identity.id <= 0x7FFFFFFF &&
           ReadHostProcess(static_cast<pid_t>(identity.id), process) &&
           process.started == identity.started && !process.ended;
}

std::vector<ProcessIdentity> RunningDescendants(const std::vector<ProcessIdentity>& ancestors,
                                                std::size_t limit) {
    std::vector<ProcessIdentity> found;
    std::uint64_t earliest = UINT64_MAX;
    for (const auto& ancestor : ancestors) {
        if (ancestor.id != 0) {
            earliest = std::min(earliest, ancestor.started);
        }
    }
    if (earliest == UINT64_MAX || limit == 0) {
        return found;
    }
    // A descendant, and every process between it and its ancestor, started after the ancestor.
    std::map<pid_t, HostProcess> processes;
    if (DIR* proc = opendir("/proc")) {
        // cppcheck-suppress readdirCalled ; one stream per call, and readdir_r is deprecated
        while (dirent* item = readdir(proc)) {
            if (!std::isdigit(static_cast<unsigned char>(item->d_name[0]))) {
                continue;
            }
            HostProcess process;
            if (ReadHostProcess(static_cast<pid_t>(std::atol(item->d_name)), process) &&
                process.started >= earliest) {
                processes[process.id] = process;
            }
        }
        closedir(proc);
    }
    const auto pendingDeadline = std::chrono::steady_clock::now() + kMaxPendingWait;
    for (const auto& [id, process] : processes) {
        if (found.size() >= limit) {
            break;
        }
        if (process.ended || IsAncestor(ancestors, id, process.started)) {
            continue;
        }
        bool below = false;
        pid_t parent = process.parent;
        for (int depth = 0; depth < kMaxParentDepth && !below; ++depth) {
            const auto it = processes.find(parent);
            if (it == processes.end() || it->first == id) {
                break;
            }
            below = IsAncestor(ancestors, it->first, it->second.started);
            parent = it->second.parent;
        }
        if (!below && !process.kernelThread) {
            // A program still being put in place is waited for, a bounded time in all.
            while (EnvironmentPending(id) && std::chrono::steady_clock::now() < pendingDeadline) {
                const timespec pause{0, 200000};
                nanosleep(&pause, nullptr);
            }
            for (const auto& creator : ReadCreatorChain(id)) {
                below =
                    below || IsAncestor(ancestors, static_cast<pid_t>(creator.id), creator.started);
            }
        }
        // Still the same process (its id was not given again while it was looked at).
        if (below && ProcessStartTime(id) == process.started) {
            found.push_back({static_cast<DWORD>(id), process.started});
        }
    }
    return found;
}

}  // namespace platform

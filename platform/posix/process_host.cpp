// The host-process readers: a process's line, the environment it started with, and the creator
// chain in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/internal/host_process.h"

namespace platform::detail {
namespace {

// The most read of another process's environment, and of one variable in it: the host's own
// limits for what a program starts with (all its variables take less than the first, one takes
// at most 128 KB). The layer puts the creator chain first; a process started otherwise may
// hold it anywhere.
constexpr std::size_t kMaxEnvironmentBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxVariableBytes = 256 * 1024;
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

bool ReadProcessVariable(pid_t pid, const std::string& name, std::string& value) {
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

std::vector<ProcessIdentity> ReadCreatorChain(pid_t pid) {
    std::string text;
    return ReadProcessVariable(pid, kCreatorsVariable, text) ? ParseCreatorChain(text)
                                                             : std::vector<ProcessIdentity>{};
}

FolderIdentity IdentityOfFolder(const std::string& path) {
    FolderIdentity id;
    struct stat st {};
    if (!path.empty() && stat(path.c_str(), &st) == 0) {
        id.known = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

void MachineOfProcess::See(std::string_view entry) {
    if (entry.starts_with("VELMORA_MACHINE=")) {
        machineSetting_ = entry.substr(16);
    } else if (entry.starts_with("XDG_DATA_HOME=")) {
        dataHome_ = entry.substr(14);
    } else if (entry.starts_with("HOME=")) {
        home_ = entry.substr(5);
    } else if (entry.starts_with(kCreatorsVariable) &&
               entry.substr(std::strlen(kCreatorsVariable)).starts_with("=")) {
        startedByLayer_ = true;
    }
}

bool MachineOfProcess::Of(pid_t pid, const FolderIdentity& machine) const {
    // The own process is always of its machine (its machine may have been set after it started,
    // which its environment file does not show).
    if (!machine.known || pid == getpid()) {
        return true;
    }
    std::string folder;
    if (!machineSetting_.empty()) {
        folder = machineSetting_;
    } else if (!startedByLayer_) {
        return true;
    } else if (!dataHome_.empty()) {
        folder = dataHome_ + "/velmora/machine";
    } else {
        folder = (home_.empty() ? std::string("/tmp") : home_) + "/.local/share/velmora/machine";
    }
    const FolderIdentity other = IdentityOfFolder(folder);
    return other.known && other.device == machine.device && other.inode == machine.inode;
}

}  // namespace platform::detail

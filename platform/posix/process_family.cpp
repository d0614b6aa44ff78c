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

#include "platform/machine.h"
#include "platform/posix/internal/host_process.h"
#include "platform/posix/internal/process.h"
#include "platform/posix/internal/wait.h"
#include "platform/process_family.h"

namespace platform::detail {
namespace {

// The longest chain of parents followed (the host's parents, then the layer's creators).
constexpr int kMaxParentDepth = 256;
// The longest wait, in one look, for programs still being put in place.
constexpr std::chrono::milliseconds kMaxPendingWait{50};

bool IsAncestor(const std::vector<ProcessIdentity>& ancestors, pid_t id, std::uint64_t started) {
    return std::any_of(ancestors.begin(), ancestors.end(), [&](const ProcessIdentity& ancestor) {
        return ancestor.id == static_cast<DWORD>(id) && ancestor.started == started;
    });
}

}  // namespace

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
    if (!ReadProcessVariable(pid, name, read) || ProcessStartTime(pid) != process.started) {
        return false;
    }
    value = std::move(read);
    return true;
}

std::vector<ProcessIdentity> RunningProcessesCarrying(
    const std::vector<std::pair<std::string, std::string>>& marks, std::size_t limit) {
    std::vector<ProcessIdentity> found;
    std::vector<std::string> entries;
    for (const auto& [name, value] : marks) {
        if (!name.empty()) {
            entries.push_back(name + "=" + value);
        }
    }
    if (entries.empty() || limit == 0) {
        return found;
    }
    // Only the processes of this machine, as a snapshot lists them.
    const FolderIdentity machine = IdentityOfFolder(platform::MachineFolder());
    const auto carries = [&](pid_t pid) {
        bool match = false;
        MachineOfProcess ofMachine;
        ForEachEnvironmentEntry(pid, [&](std::string_view entry) {
            ofMachine.See(entry);
            match = match || std::find(entries.begin(), entries.end(), entry) != entries.end();
            return true;
        });
        return match && ofMachine.Of(pid, machine);
    };
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    // cppcheck-suppress readdirCalled ; one stream per call, and readdir_r is deprecated
    while (dirent* item = readdir(proc)) {
        if (found.size() >= limit) {
            break;
        }
        if (!std::isdigit(static_cast<unsigned char>(item->d_name[0]))) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::atol(item->d_name));
        HostProcess process;
        // The environment is looked at first (most processes carry no mark); a match is taken
        // once the process it was read from still runs as the one read again after it.
        if (carries(pid) && ReadHostProcess(pid, process) && !process.ended && carries(pid) &&
            ProcessStartTime(pid) == process.started) {
            found.push_back({static_cast<DWORD>(pid), process.started});
        }
    }
    closedir(proc);
    return found;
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

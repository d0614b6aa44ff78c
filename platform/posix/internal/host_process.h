// Reading other processes of the host: their line (parent, start time, state), the environment
// they started with, and the creator chain the layer gives every process it starts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_family.h"

namespace platform::detail {

// The environment variable that carries the chain of a child's creators, the first creator
// first: "id.start,id.start,..." (start: the host's start time of the process). The layer sets
// it first in every child's environment, as its creator's own chain and the creator; the last
// one is the creator. It is the one record of who started a process.
inline constexpr char kCreatorsVariable[] = "VELMORA_CREATORS";
// The most creators a chain keeps (the nearest ones) and reads.
inline constexpr std::size_t kMaxCreators = 64;

// The creators in a chain's text, as far as it parses (at most kMaxCreators).
std::vector<ProcessIdentity> ParseCreatorChain(const std::string& text);

// The host's line for a process (its stat file), read once and bounded.
struct HostProcess {
    pid_t id = 0;
    pid_t parent = 0;
    std::uint64_t started = 0;  // the host's start time
    long threads = 0;
    bool ended = false;         // ended, not reaped yet
    bool kernelThread = false;  // the host's own: no program, no environment
    std::string name;           // the host's short command name
};

// Calls `visit` with each "name=value" entry of the environment a process started with, in
// order, until it answers false. Reads no further than the host's own limits for an
// environment (8 MB in all, 256 KB for one entry). False when the environment cannot be read.
bool ForEachEnvironmentEntry(pid_t pid, const std::function<bool(std::string_view)>& visit);

// The value of `name` in the environment a process started with; false when it has none there
// or it cannot be read. The caller checks that the process is still the one it means.
bool ReadProcessVariable(pid_t pid, const std::string& name, std::string& value);

// The creator chain in a process's environment (its creator last); empty when it has none or
// it cannot be read.
std::vector<ProcessIdentity> ReadCreatorChain(pid_t pid);

// Reads the host's line for a process; false when it went away or the line does not parse.
bool ReadHostProcess(pid_t pid, HostProcess& process);

// Whether a process's program is being put in place: from the moment a new program replaces
// the old one until its environment is laid out, the host shows the environment empty (false
// when the environment cannot be read at all).
bool EnvironmentPending(pid_t pid);

// The host's start time of a process; 0 when it cannot be read (it is gone).
std::uint64_t ProcessStartTime(pid_t pid);

// The identity of a folder (device and inode); `known` is false when it cannot be read.
struct FolderIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};
FolderIdentity IdentityOfFolder(const std::string& path);

// Which machine a process is of, from the entries of the environment it started with (fed one
// by one to `See`): the machine folder it names, else the one a process the layer started uses
// (its data folder, else its home folder). A process of the layer on another machine folder is
// not of this one: as on Windows, what lists processes lists those of its own machine.
class MachineOfProcess {
  public:
    void See(std::string_view entry);
    // Whether the process `pid`, whose entries were seen, is of the machine `machine`; the own
    // process, and a process that is not of the layer, always are.
    bool Of(pid_t pid, const FolderIdentity& machine) const;

  private:
    std::string machineSetting_;
    std::string dataHome_;
    std::string home_;
    bool startedByLayer_ = false;
};

}  // namespace platform::detail

// Starting child processes (CreateProcessW, ShellExecuteW).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/internal/process.h"
#include "platform/process.h"
#include "platform/process_family.h"

namespace platform::detail {

// The environment variable that carries a child's exact command line (UTF-8).
inline constexpr char kCommandLineVariable[] = "VELMORA_COMMAND_LINE";
// The environment variable that carries the id of the process that started a child.
inline constexpr char kCreatorVariable[] = "VELMORA_CREATOR_PID";

// The environment variable that carries the chain of a child's creators, the first creator
// first: "id.start,id.start,..." (start: the host's start time of the process). The layer sets
// it first in every child's environment, as its creator's own chain and the creator.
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

// Reads the host's line for a process; false when it went away or the line does not parse.
bool ReadHostProcess(pid_t pid, HostProcess& process);

// Whether a process's program is being put in place: from the moment a new program replaces
// the old one until its environment is laid out, the host shows the environment empty (false
// when the environment cannot be read at all).
bool EnvironmentPending(pid_t pid);

// The host's start time of a process; 0 when it cannot be read (it is gone).
std::uint64_t ProcessStartTime(pid_t pid);

// The environment variable that names the descriptor on which a child of the layer writes its
// whole 32-bit exit code as it exits (the host keeps 8 bits of it).
inline constexpr char kExitCodeVariable[] = "VELMORA_EXIT_CODE_FD";

// Finds a program by the search rules of CreateProcessW (".exe" appended when the name has no
// extension; the program's folder, the current folder, the system folders, then PATH).
bool FindProgramFile(const std::wstring& name, std::string& host);

// Starts a host program; null with the last error set when it cannot start.
std::shared_ptr<ProcessObject> SpawnChild(const std::string& program,
                                          const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment,
                                          const std::string& folder);

// The process's environment as "name=value" entries.
std::vector<std::string> HostEnvironment();

// Writes this process's whole exit code for its creator (before an exit that skips the exit
// handlers).
void RecordExitCode(DWORD code);

// CreateProcessW without the argument checks.
bool StartProcess(LPCWSTR applicationName, const std::wstring& commandLine, LPVOID environment,
                  bool unicodeEnvironment, LPCWSTR currentDirectory, LPPROCESS_INFORMATION info);

}  // namespace platform::detail

// The processes that descend from a process, whatever processes between them ended. Every
// process that the layer starts carries the chain of its creators (each as its id and start
// time) in its environment, so a process whose creator ended before anyone looked still leads
// back to the creator's creators. Not a Windows function (Windows gives jobs for this).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace platform {

// A process as it started: its id and its start time on the host's clock, so that an id the
// host gives again later is never taken for it.
struct ProcessIdentity {
    DWORD id = 0;
    std::uint64_t started = 0;
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of the process behind a process handle (GetCurrentProcess() too); false when the
// handle is no process's, or the process ended before its start time could be read.
bool GetProcessIdentity(HANDLE process, ProcessIdentity& identity);

// The value of the variable `name` in the environment that the process started with (changes it
// made since are not seen), read from a bounded part of it (8 MB); false when the process has
// none there, cannot be read, or is not the one named (its id was given again).
bool GetProcessVariable(const ProcessIdentity& process, const std::string& name,
                        std::string& value);

// The running processes of this machine (as a snapshot lists them) that started with one of
// `marks` (a variable's name and value) in their environment, at most `limit`: one look at each
// process's environment, without opening it. Processes whose environment cannot be read are
// not listed.
std::vector<ProcessIdentity> RunningProcessesCarrying(
    const std::vector<std::pair<std::string, std::string>>& marks, std::size_t limit);

// Whether the process still runs (an ended process that its parent has not reaped yet does not).
bool IsProcessRunning(const ProcessIdentity& process);

// The running processes that descend from any of `ancestors` (the ancestors themselves are not
// listed): those whose chain of parents reaches one of them, and those that one of them
// started through the layer, directly or through creators that ended since. At most `limit`.
std::vector<ProcessIdentity> RunningDescendants(const std::vector<ProcessIdentity>& ancestors,
                                                std::size_t limit);

}  // namespace platform

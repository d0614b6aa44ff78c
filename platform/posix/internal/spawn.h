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

// The processes below a process (its children, theirs, ...), followed across several looks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/process_family.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace zu::process {

// The processes whose descendants are followed, and those found below them so far.
class Tree {
  public:
    Tree() = default;
    // The tree below the process of `root` (none when its identity cannot be told).
    explicit Tree(HANDLE root);

    // The tree below each of `roots`.
    explicit Tree(std::vector<platform::ProcessIdentity> roots);

    // Whether a root or a process below one still runs.
    bool AnyRunning();

    std::vector<platform::ProcessIdentity> members;  // the roots, then the processes found
    std::size_t roots = 0;                           // how many of `members` are roots
};

// The processes below `tree`'s roots (found now or earlier) that still run, opened for waiting,
// at most `limit` of them. Every process found joins the tree: a host program whose parent
// ended meanwhile is still found.
std::vector<platform::unique_handle> RunningDescendants(Tree& tree, std::size_t limit);

// The processes found below `tree`'s roots so far that still run and started with `value` in
// their environment variable `name` (the work of one of several sources below a root: each
// process started for it carries its mark, and hands it on to what it starts).
std::vector<platform::ProcessIdentity> Carrying(const Tree& tree, const std::string& name,
                                                const std::string& value);

// Program and parameters of a command line that needs elevation: a quoted program, or the
// shortest prefix before a blank that names an existing file (not a folder); else the whole line
// with no parameters.
void SplitProgram(const std::wstring& cmdline, std::wstring& program, std::wstring& parameters);

// Starts a setup's command line as the user would: CreateProcessW (`flags` its creation flags),
// and when Windows asks for elevation (740: the program marked to run as administrator), again
// with the "runas" verb. The process, or none (GetLastError tells why). What the setup gets from
// this process's environment is the same either way.
platform::unique_handle StartSetup(const std::wstring& cmdline, DWORD flags);

}  // namespace zu::process

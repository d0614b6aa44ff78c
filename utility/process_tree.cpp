/*
 * Follows the processes started below one or more root processes across repeated looks. A Tree
 * keeps its roots first in members and appends each descendant found, up to a cap, so a process
 * whose parent ended between looks stays known through the earlier record. RunningDescendants
 * refreshes the tree and opens running members for waiting, AnyRunning builds on it, and Carrying
 * filters found members by an environment variable. StartSetup launches a command line and retries
 * with the runas verb when elevation is required.
 */
#include "utility/process_tree.h"

#include <algorithm>
#include <utility>

namespace zu::process {
namespace {

// The most processes a tree keeps (each look adds the new ones it finds).
constexpr std::size_t kMaxMembers = 4096;

}  // namespace

Tree::Tree(HANDLE root) {
    platform::ProcessIdentity identity;
    // A null handle or an unreadable identity leaves the tree empty with no roots, so AnyRunning
    // then reports false.
    if (root != nullptr && platform::GetProcessIdentity(root, identity)) {
        members.push_back(identity);
        roots = 1;
    }
}

Tree::Tree(std::vector<platform::ProcessIdentity> roots) : members(std::move(roots)) {
    if (members.size() > kMaxMembers) {
        members.resize(kMaxMembers);
    }
    this->roots = members.size();
}

bool Tree::AnyRunning() {
    for (std::size_t i = 0; i < roots && i < members.size(); ++i) {
        if (platform::IsProcessRunning(members[i])) {
            return true;
        }
    }
    // A limit of 1 stops at the first running descendant, which is all a yes-or-no answer needs.
    return !RunningDescendants(*this, 1).empty();
}

std::vector<platform::unique_handle> RunningDescendants(Tree& tree, std::size_t limit) {
    std::vector<platform::unique_handle> running;
    if (tree.members.empty()) {
        return running;
    }
    // Found below any member: one found earlier still leads to a host program whose parent
    // ended. Members seen before count when they still run.
    const std::vector<platform::ProcessIdentity> found =
        platform::RunningDescendants(tree.members, kMaxMembers);
    // Starts from the non-root members seen before, then appends the newly found ones; the find
    // keeps a known member from being listed twice.
    std::vector<platform::ProcessIdentity> candidates(
        tree.members.begin() + static_cast<std::ptrdiff_t>(tree.roots), tree.members.end());
    for (const auto& process : found) {
        if (std::find(tree.members.begin(), tree.members.end(), process) == tree.members.end()) {
            // Past the cap, a new process is still checked on this look but is not remembered for
            // later ones.
            if (tree.members.size() < kMaxMembers) {
                tree.members.push_back(process);
            }
            candidates.push_back(process);
        }
    }
    for (const auto& identity : candidates) {
        if (running.size() >= limit) {
            break;
        }
        if (!platform::IsProcessRunning(identity)) {
            continue;
        }
        platform::unique_handle process(OpenProcess(SYNCHRONIZE, FALSE, identity.id));
        platform::ProcessIdentity opened;
        // The process opened is the one found, and has not ended meanwhile.
        if (process && platform::GetProcessIdentity(process.get(), opened) && opened == identity &&
            WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            running.push_back(std::move(process));
        }
    }
    return running;
}

std::vector<platform::ProcessIdentity> Carrying(const Tree& tree, const std::string& name,
                                                const std::string& value) {
    std::vector<platform::ProcessIdentity> marked;
    std::string found;
    // Roots are skipped, so only processes found below them are tested.
    for (std::size_t i = tree.roots; i < tree.members.size(); ++i) {
        if (platform::GetProcessVariable(tree.members[i], name, found) && found == value &&
            platform::IsProcessRunning(tree.members[i])) {
            marked.push_back(tree.members[i]);
        }
    }
    return marked;
}

void SplitProgram(const std::wstring& cmdline, std::wstring& program, std::wstring& parameters) {
    if (!cmdline.empty() && cmdline[0] == L'"') {
        const std::size_t close = cmdline.find(L'"', 1);
        if (close != std::wstring::npos) {
            program = cmdline.substr(1, close - 1);
            const std::size_t next = cmdline.find_first_not_of(L' ', close + 1);
            parameters = next == std::wstring::npos ? L"" : cmdline.substr(next);
            return;
        }
    }
    for (std::size_t blank = cmdline.find(L' '); blank != std::wstring::npos;
         blank = cmdline.find(L' ', blank + 1)) {
        // For C:\Program Files\app.exe /s, the prefix C:\Program is tried first and fails, then
        // C:\Program Files\app.exe names a file, leaving " /s" with its leading blank as the
        // parameters.
        const std::wstring prefix = cmdline.substr(0, blank);
        if (PathFileExistsW(prefix.c_str()) && !PathIsDirectoryW(prefix.c_str())) {
            program = prefix;
            parameters = cmdline.substr(blank);
            return;
        }
    }
    program = cmdline;
    parameters.clear();
}

platform::unique_handle StartSetup(const std::wstring& cmdline, DWORD flags) {
    std::wstring line = cmdline;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                       &startup, &info)) {
        CloseHandle(info.hThread);
        return platform::unique_handle(info.hProcess);
    }
    // Any other failure is returned with the error code CreateProcessW left.
    if (GetLastError() != ERROR_ELEVATION_REQUIRED) {
        return {};
    }
    std::wstring program, parameters;
    SplitProgram(cmdline, program, parameters);
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    execute.fMask = SEE_MASK_NOCLOSEPROCESS;
    execute.lpVerb = L"runas";
    execute.lpFile = program.c_str();
    execute.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    execute.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&execute) && reinterpret_cast<INT_PTR>(execute.hInstApp) > 32 &&
        execute.hProcess != nullptr) {
        return platform::unique_handle(execute.hProcess);
    }
    if (execute.hProcess != nullptr) {
        CloseHandle(execute.hProcess);
    }
    // A shell failure that set no error code is reported as access denied, so callers can tell it
    // apart from success.
    if (GetLastError() == ERROR_SUCCESS) {
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return {};
}

}  // namespace zu::process

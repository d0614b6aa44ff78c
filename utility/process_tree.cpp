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
    std::vector<platform::ProcessIdentity> candidates(
        tree.members.begin() + static_cast<std::ptrdiff_t>(tree.roots), tree.members.end());
    for (const auto& process : found) {
        if (std::find(tree.members.begin(), tree.members.end(), process) == tree.members.end()) {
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
    for (std::size_t i = tree.roots; i < tree.members.size(); ++i) {
        if (platform::GetProcessVariable(tree.members[i], name, found) && found == value &&
            platform::IsProcessRunning(tree.members[i])) {
            marked.push_back(tree.members[i]);
        }
    }
    return marked;
}

}  // namespace zu::process

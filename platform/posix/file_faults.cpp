// The file fault seam (internal/file_faults.h).
#include "platform/posix/internal/file_faults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/errors.h"
#include "platform/posix/internal/mutex.h"

namespace platform::detail {
namespace {

// One injected failure rule: calls of `operation` on paths below `folder` fail with `error` while
// `left` stays above zero.
struct Rule {
    FileOperation operation;
    std::string folder;
    // Counts down by one for each fault taken. At zero the rule stays in the list but no longer
    // fires, and FileFaultsLeft then reports 0 for it.
    int left = 0;
    DWORD error = 0;
};

struct Rules {
    Mutex lock;
    std::vector<Rule> rules GUARDED_BY(lock);
    std::atomic<bool> armed{false};  // any rule set: the fast path of every file operation
};

Rules& TheRules() {
    static auto* rules = new Rules;  // lives to process exit, past static destructors
    return *rules;
}

// Matches only paths strictly below the folder, never the folder itself, since the path must be
// longer. With folder "/a/b", "/a/b/c" matches but "/a/bc" and "/a/b" do not. A folder of "/" ends
// in a slash, so any longer absolute path matches.
bool Under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path[folder.size()] == '/' || folder.back() == '/');
}

// Trailing slashes go, so "/a/b/" and "/a/b" name one rule. A lone "/" is kept, because the loop
// stops at one character.
std::string Trimmed(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// Exact match on operation and on the already trimmed folder. A path below the folder does not
// count here; this only finds the rule that Set/Left/Clear name.
std::vector<Rule>::iterator FindRule(FileOperation operation, const std::string& folder)
    REQUIRES(TheRules().lock) {
    auto& rules = TheRules().rules;
    return std::find_if(rules.begin(), rules.end(), [&](const Rule& rule) {
        return rule.operation == operation && rule.folder == folder;
    });
}

}  // namespace

// The lock-free check on `armed` keeps the cost of an unarmed process to one atomic load. Rules
// are scanned in insertion order, so a path below two rules' folders takes its fault from the
// older rule. Returns 0 for no fault.
DWORD TakeFileFault(FileOperation operation, const std::string& hostPath) {
    if (!TheRules().armed.load(std::memory_order_acquire)) {
        return 0;
    }
    MutexLock guard(TheRules().lock);
    for (auto& rule : TheRules().rules) {
        if (rule.operation == operation && rule.left > 0 && Under(hostPath, rule.folder)) {
            --rule.left;
            return rule.error;
        }
    }
    return 0;
}

// Any code not listed becomes EIO. The two disk-full codes both become ENOSPC.
int ErrnoForFileFault(DWORD error) {
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        default:
            return EIO;
    }
}

// Setting a rule that already exists for this operation and folder replaces its count and error in
// place, so it keeps its place in the scan order.
void SetFileFault(FileOperation operation, const std::string& hostFolder, int count, DWORD error) {
    const std::string folder = Trimmed(hostFolder);
    MutexLock guard(TheRules().lock);
    auto it = FindRule(operation, folder);
    if (it == TheRules().rules.end()) {
        TheRules().rules.push_back(Rule{operation, folder, count, error});
    } else {
        it->left = count;
        it->error = error;
    }
    // Stored after the rule is in the list. The release pairs with the acquire in TakeFileFault.
    // The flag is set even for a count of 0.
    TheRules().armed.store(true, std::memory_order_release);
}

int FileFaultsLeft(FileOperation operation, const std::string& hostFolder) {
    MutexLock guard(TheRules().lock);
    auto it = FindRule(operation, Trimmed(hostFolder));
    return it == TheRules().rules.end() ? 0 : it->left;
}

void ClearFileFault(FileOperation operation, const std::string& hostFolder) {
    MutexLock guard(TheRules().lock);
    auto it = FindRule(operation, Trimmed(hostFolder));
    if (it != TheRules().rules.end()) {
        TheRules().rules.erase(it);
    }
    // Stays set while any rule remains, including rules whose count has reached zero, so only
    // removing the last rule brings back the fast path.
    TheRules().armed.store(!TheRules().rules.empty(), std::memory_order_release);
}

}  // namespace platform::detail

/*
 * Keeps the software manager's module lock count in one process-wide atomic counter.
 */
#include "softmgr/module_lock.h"

#include <atomic>

namespace {
std::atomic<long> g_locks{0};
}  // namespace

void LockSoftmgrModule() {
    ++g_locks;
}

void UnlockSoftmgrModule() {
    --g_locks;
}

long SoftmgrModuleLockCount() {
    return g_locks.load();
}

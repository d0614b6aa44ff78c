// The software manager's module lock count: raised by every record object and by the manager
// while they live, so a count back at its earlier value means every object was freed. Any
// thread.
#pragma once

void LockSoftmgrModule();
void UnlockSoftmgrModule();
long SoftmgrModuleLockCount();

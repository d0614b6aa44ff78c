// Caddow.dll's module state: the lock count that keeps the library loaded while objects or a
// held class factory live. Any thread.
#pragma once

void CaddowLockModule();
void CaddowUnlockModule();
long CaddowLockCount();

// Kernel abstractions: the shared routines of the recursive spin lock.
#include "winabs.h"

void WinLockInitialize(RecursiveLock* lock)
{
    lock->recursionCount = 0;
    lock->ownerThread = NoOwner;
    NdisAllocateSpinLock(&lock->spinLock);
}

void WinLockAcquire(RecursiveLock* lock)
{
    WinLockAcquireInPlace(lock);
}

void WinLockRelease(RecursiveLock* lock)
{
    WinLockReleaseInPlace(lock);
}

void WinLockFree(RecursiveLock* lock)
{
    NdisFreeSpinLock(&lock->spinLock);
}

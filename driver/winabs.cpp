// Kernel abstractions: the shared routines of the recursive spin lock.
#include "winabs.h"

void WinLockInitialize(RecursiveLock* lock)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    lock->recursionCount = 0;
    lock->ownerThread = NoOwner;
    NdisAllocateSpinLock(&lock->spinLock);
}

void WinLockAcquire(RecursiveLock* lock)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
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

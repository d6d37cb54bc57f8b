// Kernel abstractions: the shared routines of the recursive spin lock.
#include "winabs.h"

ReaderStripe WinReaderStripes[WinStripeCount];

namespace {

// The lock open to readers, or null.
RecursiveLock* openLock;

}  // namespace

void WinLockInitialize(RecursiveLock* lock)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    lock->recursionCount = 0;
    lock->openToReaders = 0;
    lock->ownerThread = NoOwner;
    NdisAllocateSpinLock(&lock->spinLock);
}

namespace {

// The exclusive holder's outermost acquisition: every reader lock, in
// stripe order, so every reader has left and no new one enters.
void ExcludeReaders(void)
{
    ASSERTMSG("a reader must not take the lock it reads exclusive",
              !WinLockHeld(&WinReaderStripes[WinCurrentStripe()].lock));
    for (ReaderStripe& stripe : WinReaderStripes) WinLockAcquireInPlace(&stripe.lock);
}

// Its outermost release, in the reverse order.
void AdmitReaders(void)
{
    for (ULONG i = WinStripeCount; i-- > 0;) WinLockReleaseInPlace(&WinReaderStripes[i].lock);
}

}  // namespace

void WinLockAcquire(RecursiveLock* lock)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (WinLockTakeInPlace(lock) && lock->openToReaders) ExcludeReaders();
}

void WinLockRelease(RecursiveLock* lock)
{
    if (lock->openToReaders && lock->recursionCount == 1 && WinLockHeld(lock)) AdmitReaders();
    WinLockReleaseInPlace(lock);
}

void WinLockFree(RecursiveLock* lock)
{
    if (lock->openToReaders) {
        for (ReaderStripe& stripe : WinReaderStripes) WinLockFree(&stripe.lock);
        lock->openToReaders = 0;
        openLock = NULL;
    }
    NdisFreeSpinLock(&lock->spinLock);
}

// PASSIVE_LEVEL, at initialisation.
void WinLockOpenToReaders(RecursiveLock* lock)
{
    ASSERTMSG("one lock at a time is open to readers", openLock == NULL);
    for (ReaderStripe& stripe : WinReaderStripes) WinLockInitialize(&stripe.lock);
    openLock = lock;
    lock->openToReaders = 1;
}

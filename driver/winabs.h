// Kernel abstractions: the driver's one lock kind, the recursive spin lock.
//
// A RecursiveLock is an NDIS spin lock that remembers its owner thread and
// how often the owner has taken it, so a routine holding a lock may call a
// routine that takes the same lock again. From the outermost acquisition to
// the outermost release the holder runs at DISPATCH_LEVEL; the level of the
// outermost acquisition is restored at the outermost release.
//
// Acquire and release are expanded in place on the hot paths
// (WinLockAcquireInPlace / WinLockReleaseInPlace); WinLockAcquire and
// WinLockRelease are the same steps as shared routines for the other sites.
#pragma once
#include <nt/ke.h>
#include <nt/ndis.h>

typedef struct RecursiveLock {
    LONG recursionCount;     // acquisitions by the owner not yet released; 0 when free
    KIRQL savedIrql;         // level of the outermost acquisition
    PKTHREAD ownerThread;    // the holder, or NoOwner when free
    NDIS_SPIN_LOCK spinLock; // the underlying spin lock
} RecursiveLock;
NT_ASSERT_LAYOUT(FIELD_OFFSET(RecursiveLock, savedIrql) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(RecursiveLock, ownerThread) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(RecursiveLock, spinLock) == 12);
NT_ASSERT_LAYOUT(sizeof(RecursiveLock) == 20);

// The owner of a free lock: all ones, so that no thread, not even one whose
// identity reads as null, is taken for the owner.
#define NoOwner ((PKTHREAD)~(ULONG_PTR)0)

#define WIN_FORCEINLINE static inline __attribute__((always_inline))

// Any IRQL <= DISPATCH_LEVEL; the lock's record is not yet shared.
void WinLockInitialize(RecursiveLock* lock);
// IRQL <= DISPATCH_LEVEL; returns at DISPATCH_LEVEL holding the lock.
void WinLockAcquire(RecursiveLock* lock);
// Caller holds the lock; the outermost release restores the saved IRQL.
void WinLockRelease(RecursiveLock* lock);
// Nobody holds the lock or can reach it any more.
void WinLockFree(RecursiveLock* lock);

// IRQL <= DISPATCH_LEVEL; returns at DISPATCH_LEVEL holding the lock.
WIN_FORCEINLINE void WinLockAcquireInPlace(RecursiveLock* lock)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PKTHREAD thread = KeGetCurrentThread();
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    // Reading the owner without the spin lock is sound: only this thread can
    // have stored its own identity there, and it is reset before release.
    if (lock->ownerThread == thread) {
        lock->recursionCount += 1;
        KfLowerIrql(old);  // old is DISPATCH_LEVEL: the owner is already there
        return;
    }
    NdisAcquireSpinLock(&lock->spinLock);
    lock->ownerThread = thread;
    lock->savedIrql = old;
    lock->recursionCount = 1;
}

// Caller holds the lock; the outermost release restores the saved IRQL.
WIN_FORCEINLINE void WinLockReleaseInPlace(RecursiveLock* lock)
{
    ASSERT(lock->ownerThread == KeGetCurrentThread() && lock->recursionCount > 0);
    // Once the spin lock is released the next owner overwrites savedIrql.
    KIRQL saved = lock->savedIrql;
    lock->recursionCount -= 1;
    if (lock->recursionCount == 0) {
        lock->ownerThread = NoOwner;
        NdisReleaseSpinLock(&lock->spinLock);
        KfLowerIrql(saved);
    }
}

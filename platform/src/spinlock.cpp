// Spin locks. The lock word holds the owning thread while the lock is held
// and 0 when it is free, so the verifier knows every lock's owner without a
// side table.
#include "host.h"
#include "internal.h"
#include "thread.h"

#include <nt/ndis.h>
#include <platform/verifier.h>

#include <atomic>
#include <string>
#include <vector>

using platform::detail::kLocksRemembered;
using platform::detail::LockTaken;
using platform::detail::locksTaken;
using platform::detail::self;

__thread platform::detail::LocksTaken platform::detail::locksTaken __attribute__((tls_model("initial-exec")));

namespace {

std::atomic_ref<KSPIN_LOCK> word(PKSPIN_LOCK lock) { return std::atomic_ref<KSPIN_LOCK>(*lock); }

// Waits for the lock word held by another thread (or reports a second
// acquisition by its holder). Out of line: the uncontended path never gets here.
__attribute__((noinline)) void spinContended(PKSPIN_LOCK lock, KSPIN_LOCK me, KSPIN_LOCK holder, const char* routine)
{
    if (holder == me) {
        platform::verifier::report(routine, "spin lock acquired again by the thread that holds it (deadlock)");
        return;
    }
    auto w = word(lock);
    for (unsigned spins = 0;; ++spins) {
        KSPIN_LOCK expected = 0;
        if (w.load(std::memory_order_relaxed) == 0 &&
            w.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
            return;
        }
        // Emulated processors are threads the host may preempt: after a
        // short spin, give the holder a chance to run.
        if (spins < 64) {
            platform::host::spinPause();
        } else {
            platform::host::yieldProcessor();
        }
    }
}

// Takes the lock word for thread `t`, which is at DISPATCH_LEVEL, for the
// code at `caller`.
inline void spinAcquire(_KTHREAD& t, PKSPIN_LOCK lock, const char* routine, const void* caller)
{
    locksTaken.slot[locksTaken.next++ % kLocksRemembered] = {lock, caller};
    const auto me = reinterpret_cast<KSPIN_LOCK>(&t);
    // Test, then test-and-set: a held word is only read.
    KSPIN_LOCK expected = word(lock).load(std::memory_order_relaxed);
    if (__builtin_expect(expected != 0 || !word(lock).compare_exchange_strong(expected, me, std::memory_order_acquire),
                         0)) {
        spinContended(lock, me, expected, routine);
    }
    ++t.spinLocksHeld;
}

void spinAcquire(PKSPIN_LOCK lock, const char* routine, const void* caller)
{
    spinAcquire(self(), lock, routine, caller);
}

__attribute__((noinline, cold)) void reportLevel(const char* routine, KIRQL level, const char* rule)
{
    platform::verifier::report(routine, "called at IRQL " + std::to_string(level) + rule);
}

// Raises thread `t` to DISPATCH_LEVEL for a spin lock; answers the old level.
inline KIRQL raiseForLock(_KTHREAD& t, const char* routine)
{
    KIRQL old = t.irql;
    if (__builtin_expect(old > DISPATCH_LEVEL, 0)) {
        reportLevel(routine, old, "; the highest allowed is 2");
        return old;
    }
    t.irql = DISPATCH_LEVEL;
    return old;
}

// Returns thread `t` from a released spin lock to `level`.
inline void lowerAfterLock(_KTHREAD& t, KIRQL level)
{
    if (__builtin_expect(level > t.irql || (level < DISPATCH_LEVEL && t.spinLocksHeld != 0), 0)) {
        KfLowerIrql(level);  // reports what is wrong
        return;
    }
    t.irql = level;
}

__attribute__((noinline, cold)) void reportRelease(const char* routine, KSPIN_LOCK owner)
{
    platform::verifier::report(routine, owner == 0 ? "spin lock released while not held"
                                                   : "spin lock released by a thread that does not hold it");
}

// Releases the lock word held by thread `t`; answers false (and changes
// nothing) when `t` does not hold it.
inline bool spinRelease(_KTHREAD& t, PKSPIN_LOCK lock, const char* routine)
{
    const auto me = reinterpret_cast<KSPIN_LOCK>(&t);
    auto w = word(lock);
    KSPIN_LOCK owner = w.load(std::memory_order_relaxed);
    if (__builtin_expect(owner != me, 0)) {
        reportRelease(routine, owner);
        return false;
    }
    w.store(0, std::memory_order_release);
    --t.spinLocksHeld;
    // Newest first: locks are mostly released in the reverse order.
    for (unsigned i = 1; i <= kLocksRemembered; ++i) {
        LockTaken& taken = locksTaken.slot[(locksTaken.next - i) % kLocksRemembered];
        if (taken.lock == lock) {
            taken.lock = nullptr;
            break;
        }
    }
    return true;
}

bool spinRelease(PKSPIN_LOCK lock, const char* routine) { return spinRelease(self(), lock, routine); }

bool requireDispatch(const char* routine)
{
    KIRQL level = self().irql;
    if (level != DISPATCH_LEVEL) {
        platform::verifier::report(routine, "called at IRQL " + std::to_string(level) +
                                                "; this routine runs only at DISPATCH_LEVEL");
        return false;
    }
    return true;
}

}  // namespace

namespace platform::detail {

std::vector<const void*> heldLockTakers()
{
    const _KTHREAD& t = self();
    std::vector<const void*> takers;
    if (t.spinLocksHeld == 0) return takers;
    for (unsigned i = 1; i <= kLocksRemembered; ++i) {
        const LockTaken& taken = locksTaken.slot[(locksTaken.next - i) % kLocksRemembered];
        // The word names its holder: a lock given up another way is not ours.
        if (taken.lock != nullptr && probeRead(taken.lock) &&
            word(taken.lock).load(std::memory_order_relaxed) == reinterpret_cast<KSPIN_LOCK>(&t))
            takers.push_back(taken.caller);
    }
    return takers;
}

unsigned releaseLocksTakenSince(unsigned mark)
{
    _KTHREAD& t = self();
    const auto me = reinterpret_cast<KSPIN_LOCK>(&t);
    unsigned taken = locksTaken.next - mark;
    if (taken > kLocksRemembered) taken = kLocksRemembered;
    unsigned released = 0;
    for (unsigned i = 1; i <= taken; ++i) {
        LockTaken& slot = locksTaken.slot[(locksTaken.next - i) % kLocksRemembered];
        if (slot.lock == nullptr || !probeRead(slot.lock)) continue;
        auto w = word(slot.lock);
        // Twice in the ring (a second acquisition by the holder): released once.
        if (w.load(std::memory_order_relaxed) == me) {
            w.store(0, std::memory_order_release);
            ++released;
        }
        slot.lock = nullptr;
    }
    return released;
}

}  // namespace platform::detail

extern "C" void NTAPI KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

extern "C" KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK lock)
{
    _KTHREAD& t = self();
    KIRQL old = raiseForLock(t, "KfAcquireSpinLock");
    spinAcquire(t, lock, "KfAcquireSpinLock", __builtin_return_address(0));
    return old;
}

extern "C" void FASTCALL KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql)
{
    _KTHREAD& t = self();
    if (spinRelease(t, lock, "KfReleaseSpinLock")) lowerAfterLock(t, newIrql);
}

extern "C" void FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    requireDispatch("KeAcquireSpinLockAtDpcLevel");
    spinAcquire(lock, "KeAcquireSpinLockAtDpcLevel", __builtin_return_address(0));
}

extern "C" void FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    requireDispatch("KeReleaseSpinLockFromDpcLevel");
    spinRelease(lock, "KeReleaseSpinLockFromDpcLevel");
}

extern "C" void NTAPI NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock)
{
    lock->SpinLock = 0;
    lock->OldIrql = PASSIVE_LEVEL;
}

extern "C" void NTAPI NdisFreeSpinLock(PNDIS_SPIN_LOCK lock)
{
    if (word(&lock->SpinLock).load(std::memory_order_relaxed) != 0) {
        platform::verifier::report("NdisFreeSpinLock", "spin lock freed while held");
    }
}

extern "C" void NTAPI NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock)
{
    _KTHREAD& t = self();
    KIRQL old = raiseForLock(t, "NdisAcquireSpinLock");
    spinAcquire(t, &lock->SpinLock, "NdisAcquireSpinLock", __builtin_return_address(0));
    lock->OldIrql = old;
}

extern "C" void NTAPI NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock)
{
    _KTHREAD& t = self();
    // Read the saved level before the lock word is released: the next owner
    // overwrites it.
    KIRQL old = lock->OldIrql;
    if (spinRelease(t, &lock->SpinLock, "NdisReleaseSpinLock")) lowerAfterLock(t, old);
}

extern "C" void NTAPI NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock)
{
    requireDispatch("NdisDprAcquireSpinLock");
    spinAcquire(&lock->SpinLock, "NdisDprAcquireSpinLock", __builtin_return_address(0));
    lock->OldIrql = DISPATCH_LEVEL;
}

extern "C" void NTAPI NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock)
{
    requireDispatch("NdisDprReleaseSpinLock");
    spinRelease(&lock->SpinLock, "NdisDprReleaseSpinLock");
}

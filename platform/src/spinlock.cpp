// Spin locks. The lock word holds the owning thread while the lock is held
// and 0 when it is free, so the verifier knows every lock's owner without a
// side table.
#include "internal.h"
#include "thread.h"

#include <nt/ndis.h>
#include <platform/verifier.h>

#include <atomic>
#include <sched.h>
#include <string>

using platform::detail::self;

namespace {

std::atomic_ref<KSPIN_LOCK> word(PKSPIN_LOCK lock) { return std::atomic_ref<KSPIN_LOCK>(*lock); }

// Takes the lock word for the calling thread; the caller is at DISPATCH_LEVEL.
void spinAcquire(PKSPIN_LOCK lock, const char* routine)
{
    _KTHREAD& t = self();
    const auto me = reinterpret_cast<KSPIN_LOCK>(&t);
    auto w = word(lock);
    KSPIN_LOCK expected = 0;
    if (!w.compare_exchange_strong(expected, me, std::memory_order_acquire)) {
        if (expected == me) {
            platform::verifier::report(routine, "spin lock acquired again by the thread that holds it (deadlock)");
            return;
        }
        for (unsigned spins = 0;; ++spins) {
            expected = 0;
            if (w.load(std::memory_order_relaxed) == 0 &&
                w.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
                break;
            }
            // Emulated processors are threads the host may preempt: after a
            // short spin, give the holder a chance to run.
            if (spins < 64) {
                __builtin_ia32_pause();
            } else {
                sched_yield();
            }
        }
    }
    ++t.spinLocksHeld;
}

// Releases the lock word; answers false (and changes nothing) when the
// calling thread does not hold it.
bool spinRelease(PKSPIN_LOCK lock, const char* routine)
{
    _KTHREAD& t = self();
    const auto me = reinterpret_cast<KSPIN_LOCK>(&t);
    auto w = word(lock);
    KSPIN_LOCK owner = w.load(std::memory_order_relaxed);
    if (owner != me) {
        platform::verifier::report(routine, owner == 0 ? "spin lock released while not held"
                                                       : "spin lock released by a thread that does not hold it");
        return false;
    }
    w.store(0, std::memory_order_release);
    --t.spinLocksHeld;
    return true;
}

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

extern "C" void NTAPI KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

extern "C" KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK lock)
{
    platform::detail::requireIrqlAtMost("KfAcquireSpinLock", DISPATCH_LEVEL);
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    spinAcquire(lock, "KfAcquireSpinLock");
    return old;
}

extern "C" void FASTCALL KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql)
{
    if (spinRelease(lock, "KfReleaseSpinLock")) KfLowerIrql(newIrql);
}

extern "C" void FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    requireDispatch("KeAcquireSpinLockAtDpcLevel");
    spinAcquire(lock, "KeAcquireSpinLockAtDpcLevel");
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
    platform::detail::requireIrqlAtMost("NdisAcquireSpinLock", DISPATCH_LEVEL);
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    spinAcquire(&lock->SpinLock, "NdisAcquireSpinLock");
    lock->OldIrql = old;
}

extern "C" void NTAPI NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock)
{
    // Read the saved level before the lock word is released: the next owner
    // overwrites it.
    KIRQL old = lock->OldIrql;
    if (spinRelease(&lock->SpinLock, "NdisReleaseSpinLock")) KfLowerIrql(old);
}

extern "C" void NTAPI NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock)
{
    requireDispatch("NdisDprAcquireSpinLock");
    spinAcquire(&lock->SpinLock, "NdisDprAcquireSpinLock");
    lock->OldIrql = DISPATCH_LEVEL;
}

extern "C" void NTAPI NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock)
{
    requireDispatch("NdisDprReleaseSpinLock");
    spinRelease(&lock->SpinLock, "NdisDprReleaseSpinLock");
}

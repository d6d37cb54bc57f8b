// Cost of the two primitives on every plugin call and every shared record:
// entering plus leaving an exception guard, and an uncontended recursive
// lock acquire plus release.
#include <benchmark/benchmark.h>
#include <nt/seh.h>

#include "winabs.h"

static void GuardEnterExit(benchmark::State& state)
{
    volatile int work = 0;
    for (auto _ : state) {
        SEH_TRY {
            work = work + 1;
        } SEH_EXCEPT {
            work = 0;
        } SEH_END;
    }
    benchmark::DoNotOptimize(work);
}
BENCHMARK(GuardEnterExit);

static void LockAcquireRelease(benchmark::State& state)
{
    RecursiveLock lock;
    WinLockInitialize(&lock);
    for (auto _ : state) {
        WinLockAcquire(&lock);
        WinLockRelease(&lock);
    }
    WinLockFree(&lock);
}
BENCHMARK(LockAcquireRelease);

// The expanded form most call sites use.
static void LockAcquireReleaseInPlace(benchmark::State& state)
{
    RecursiveLock lock;
    WinLockInitialize(&lock);
    for (auto _ : state) {
        WinLockAcquireInPlace(&lock);
        WinLockReleaseInPlace(&lock);
    }
    WinLockFree(&lock);
}
BENCHMARK(LockAcquireReleaseInPlace);

// A nested acquisition by the owner: no spin lock operation at all.
static void LockNestedAcquireRelease(benchmark::State& state)
{
    RecursiveLock lock;
    WinLockInitialize(&lock);
    WinLockAcquire(&lock);
    for (auto _ : state) {
        WinLockAcquire(&lock);
        WinLockRelease(&lock);
    }
    WinLockRelease(&lock);
    WinLockFree(&lock);
}
BENCHMARK(LockNestedAcquireRelease);

// The floor under any spin lock: one locked compare-exchange and a release
// store, the atomic work an uncontended acquire and release must do.
static void AtomicCompareExchangeBaseline(benchmark::State& state)
{
    unsigned long word = 0;
    for (auto _ : state) {
        unsigned long expected = 0;
        __atomic_compare_exchange_n(&word, &expected, 1UL, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
        __atomic_store_n(&word, 0UL, __ATOMIC_RELEASE);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(AtomicCompareExchangeBaseline);

// The exported routines a plugin calls (KeAcquireSpinLock is KfAcquireSpinLock),
// which also remember who took the lock for the verifier's findings.
static void PluginSpinLockAcquireRelease(benchmark::State& state)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(PluginSpinLockAcquireRelease);

BENCHMARK_MAIN();

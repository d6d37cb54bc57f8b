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

BENCHMARK_MAIN();

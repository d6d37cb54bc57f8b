// Cost of the two primitives on every plugin call and every shared record:
// entering plus leaving an exception guard, and an uncontended recursive
// lock acquire plus release.
#include <benchmark/benchmark.h>
#include <nt/seh.h>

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

BENCHMARK_MAIN();

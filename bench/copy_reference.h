// The reference every per-packet benchmark is quoted against: copying one
// 64-byte frame, timed inline (CopyNanoseconds, for a ratio counter of the
// same run, TimeSteps) and as a benchmark of its own (CopyFrame64).
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstring>

namespace bench {

inline void CopyOneFrame()
{
    alignas(16) static unsigned char from[64];
    alignas(16) static unsigned char to[64];
    benchmark::DoNotOptimize(from);
    std::memcpy(to, from, sizeof from);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
}

inline double CopyNanoseconds(std::size_t iterations)
{
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < iterations; i++) CopyOneFrame();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           double(iterations);
}

// Runs `step` once an iteration, timed, until it answers false (the
// benchmark is then skipped with `failure`), and sets copy_ns and
// ratio_to_copy: the time of a step over the copy, timed right after for as
// many iterations. Answers how many steps ran (at least 1, to divide by).
template <typename Step>
std::size_t TimeSteps(benchmark::State& state, const char* failure, Step step)
{
    std::size_t steps = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!step()) {
            state.SkipWithError(failure);
            break;
        }
        steps++;
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    if (steps == 0) steps = 1;
    const double each = std::chrono::duration<double, std::nano>(spent).count() / double(steps);
    const double copy = CopyNanoseconds(steps);
    state.counters["copy_ns"] = copy;
    state.counters["ratio_to_copy"] = copy > 0 ? each / copy : 0;
    return steps;
}

inline void CopyFrame64(benchmark::State& state)
{
    for (auto _ : state) CopyOneFrame();
}

}  // namespace bench

// The reference every per-packet benchmark is quoted against: copying one
// 64-byte frame, timed inline (CopyNanoseconds, for a ratio counter of the
// same run) and as a benchmark of its own (CopyFrame64).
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

inline void CopyFrame64(benchmark::State& state)
{
    for (auto _ : state) CopyOneFrame();
}

}  // namespace bench

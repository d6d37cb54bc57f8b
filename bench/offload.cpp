// A merged train read from a live interface cut back into the frames of the
// wire: 64,000 bytes of TCPv4 payload in segments of 1448 bytes (45 frames
// of 1514 bytes), and of UDP over IPv4 in segments of 1200, as the kernel
// hands them over after receive offload.
//
// Counters: per_segment_ns, the cost of one frame cut; copy_ratio, the
// train's cut over one plain copy of the same bytes timed in the same run
// (the floor: every byte is copied once, and each checksum reads it again).
#include <benchmark/benchmark.h>
#include <world/offload.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kPayload = 64000;

std::vector<UCHAR> train(bool udp)
{
    const std::size_t l4Header = udp ? 8 : 32;  // TCP with timestamps
    std::vector<UCHAR> f(14 + 20 + l4Header + kPayload);
    f[12] = 0x08;
    f[14] = 0x45;
    const std::size_t total = 20 + l4Header + kPayload;
    f[16] = UCHAR(total >> 8);
    f[17] = UCHAR(total);
    f[20] = 0x40;  // don't fragment
    f[22] = 64;
    f[23] = udp ? 17 : 6;
    f[26] = 10, f[29] = 1, f[30] = 10, f[33] = 2;
    if (!udp) f[34 + 12] = 0x80, f[34 + 13] = 0x18;
    for (std::size_t i = 0; i < kPayload; ++i) f[14 + 20 + l4Header + i] = UCHAR(i * 13);
    return f;
}

double copyNanoseconds(const std::vector<UCHAR>& from, std::vector<UCHAR>& to, int rounds)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        benchmark::DoNotOptimize(from.data());
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void CutTrain(benchmark::State& state, bool udp, std::uint16_t gsoSize)
{
    const std::vector<UCHAR> frame = train(udp);
    const world::OffloadHeader offload{world::kOffloadNeedsChecksum, udp ? world::kGsoUdpL4 : world::kGsoTcpV4, 66,
                                       gsoSize, 34, std::uint16_t(udp ? 6 : 16)};
    world::Segments out;
    std::size_t segments = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const char* why = world::cutMergedFrame(frame, offload, 4, out);
        benchmark::DoNotOptimize(why);
        benchmark::DoNotOptimize(out.bytes.data());
        benchmark::ClobberMemory();
        segments += out.frames.size();
    }
    const double cut =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        double(state.iterations());
    std::vector<UCHAR> to(frame.size());
    const double copy = copyNanoseconds(frame, to, 2000);
    state.counters["per_segment_ns"] = cut * double(state.iterations()) / double(segments);
    state.counters["copy_ns"] = copy;
    state.counters["copy_ratio"] = cut / copy;
}

void CutTcpV4Train(benchmark::State& state) { CutTrain(state, false, 1448); }
void CutUdpTrain(benchmark::State& state) { CutTrain(state, true, 1200); }

}  // namespace

BENCHMARK(CutTcpV4Train);
BENCHMARK(CutUdpTrain);
BENCHMARK_MAIN();

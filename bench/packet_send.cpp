// The per-packet bookkeeping of a send, without the plugins and the
// adapter: clone a two-buffer 64-byte packet from the SystemHandle, read its
// MAC header length (Ethernet, 14), isolate the header (the first buffer is
// split), take the header off, give the clone three visit entries (as
// classification does, under the filter-chain lock), walk them in send order
// between the call-out enter and leave, and free everything.
//
// Counters: copy_ns, what copying the 64-byte frame costs in the same run;
// ratio_to_copy, the bookkeeping over that copy; and the system allocator
// calls (NdisAllocateMemoryWithTag, counted by the platform) per packet,
// which must be 0: the descriptors come from the pools, the visit entries
// from the preallocated chunks.
#include <benchmark/benchmark.h>
#include <platform/verifier.h>

#include <array>
#include <chrono>
#include <cstring>

#include "api_packet.h"
#include "binding.h"
#include "context.h"
#include "filter.h"
#include "packet.h"

namespace {

using platform::verifier::Allocation;

struct Scene {
    std::array<UCHAR, 34> head{};
    std::array<UCHAR, 64> gap{};
    std::array<UCHAR, 30> tail{};
    PNDIS_PACKET source = nullptr;
    PluginCharacteristics characteristics{};
    PluginRegistration plugin{};
    FilterContext filters[3]{};
    FilterAttachment attachments[3]{};
    Binding binding{};

    bool build()
    {
        if (!StatusIsSuccess(DrvAllocateContext()) || !StatusIsSuccess(DrvInitializeContext())) return false;
        PluginRegistration* system = ApiSystemOwner();
        head[12] = 0x08;  // type 0x0800
        binding.headerKind = 0;
        if (!StatusIsSuccess(ApiAllocatePacket(system, 0, &source))) return false;
        for (auto [address, length] : {std::pair{head.data(), ULONG(head.size())},
                                       std::pair{tail.data(), ULONG(tail.size())}}) {
            PNDIS_BUFFER buffer = nullptr;
            if (!StatusIsSuccess(ApiAllocateBuffer(system, length, address, &buffer, ApiModeDescribe))) return false;
            ApiChainBufferAtBack(system, source, buffer);
        }
        plugin.tag = DRV_TAG('P', 'L', 'U', 'G');
        plugin.characteristics = &characteristics;
        for (ULONG i = 0; i < 3; i++) {
            filters[i].tag = TagFilterContext;
            attachments[i].tag = TagFilterAttachment;
            attachments[i].rank = 10 * (i + 1);
            attachments[i].plugin = &plugin;
            attachments[i].pluginValue = i;
            attachments[i].filter = &filters[i];
        }
        return true;
    }

    void tearDown()
    {
        if (source != nullptr) ApiFreePacket(ApiSystemOwner(), source, ApiModeDescribe);
        DrvFreeContext();
    }
};

// One send's bookkeeping; false when a step failed. Out of line, so that a
// profiler can count it alone.
__attribute__((noinline)) bool SendBookkeeping(Scene& scene)
{
    PluginRegistration* system = ApiSystemOwner();
    PNDIS_PACKET clone = nullptr;
    if (!StatusIsSuccess(WinClonePacket(system, scene.source, &clone, ApiModeDescribe))) return false;
    const ULONG headerLength = PktHeaderLength(&scene.binding, clone);
    if (!StatusIsSuccess(PktIsolateHeader(clone, headerLength))) return false;
    PNDIS_BUFFER header = clone->Private.Head;
    PktUnchain(header, clone);

    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    WinLockAcquireInPlace(chain);
    for (FilterAttachment& a : scene.attachments) PktInsertVisit(clone, &a);
    WinLockReleaseInPlace(chain);
    PktContext(clone)->direction = PktDirectionSend;
    PktContext(clone)->origin.headerVar = header;
    ULONG visited = 0;
    VisitEntry* entry = nullptr;
    WinEnterCallOut();
    for (PktFirstVisit(&entry, clone); entry != nullptr; PktNextVisit(&entry, clone)) {
        entry->packetVar = clone;
        entry->headerVar = header;
        visited++;
    }
    WinLeaveCallOut();
    benchmark::DoNotOptimize(visited);

    WinFreePacket(system, clone, ApiModeDescribe);
    WinFreeBuffer(system, header, ApiModeDescribe);
    return visited == 3;
}

double CopyNanoseconds(std::size_t iterations)
{
    alignas(16) static UCHAR frame[64];
    alignas(16) static UCHAR copy[64];
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < iterations; i++) {
        benchmark::DoNotOptimize(frame);
        std::memcpy(copy, frame, sizeof frame);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(spent).count() / double(iterations);
}

void SendPacketBookkeeping(benchmark::State& state)
{
    Scene scene;
    if (!scene.build()) {
        state.SkipWithError("scene");
        scene.tearDown();
        return;
    }
    const std::size_t memoryBefore = platform::verifier::allocationCount(Allocation::Memory);
    std::size_t packets = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!SendBookkeeping(scene)) {
            state.SkipWithError("bookkeeping failed");
            break;
        }
        packets++;
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    const std::size_t memoryCalls = platform::verifier::allocationCount(Allocation::Memory) - memoryBefore;
    const double perPacket = std::chrono::duration<double, std::nano>(spent).count() / double(packets ? packets : 1);
    const double copy = CopyNanoseconds(packets ? packets : 1);
    state.counters["system_allocations_per_packet"] = double(memoryCalls) / double(packets ? packets : 1);
    state.counters["system_allocations"] = double(memoryCalls);
    state.counters["copy_ns"] = copy;
    state.counters["ratio_to_copy"] = copy > 0 ? perPacket / copy : 0;
    scene.tearDown();
}
BENCHMARK(SendPacketBookkeeping);

// The 64-byte copy on its own, for the report.
void CopyFrame64(benchmark::State& state)
{
    alignas(16) static UCHAR frame[64];
    alignas(16) static UCHAR copy[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame);
        std::memcpy(copy, frame, sizeof frame);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(CopyFrame64);

}  // namespace

BENCHMARK_MAIN();

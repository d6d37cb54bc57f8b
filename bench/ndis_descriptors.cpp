// Cost of the NDIS descriptor routines on the packet path: a packet and two
// buffers taken from their pools, chained, queried, unchained and given
// back, as a driver clones a two-buffer packet and frees the clone; and a
// packet and a buffer allocated and freed on their own. Each reports
// ratio_to_copy, its time over a 64-byte copy timed in the same run.
#include <benchmark/benchmark.h>
#include <nt/ndis.h>

#include "copy_reference.h"

namespace {

// Times `body`, with the copy of the same run.
template <typename Body>
void timed(benchmark::State& state, Body body)
{
    bench::TimeSteps(state, "", [&] {
        body();
        return true;
    });
}

void PacketWithTwoBuffersRoundTrip(benchmark::State& state)
{
    NDIS_STATUS status;
    NDIS_HANDLE packets, buffers;
    NdisAllocatePacketPool(&status, &packets, 768, 568);
    NdisAllocateBufferPool(&status, &buffers, 1536);
    static UCHAR frame[64];
    timed(state, [&] {
        PNDIS_PACKET p;
        PNDIS_BUFFER header, data;
        NdisAllocatePacket(&status, &p, packets);
        NdisAllocateBuffer(&status, &header, buffers, frame, 14);
        NdisAllocateBuffer(&status, &data, buffers, frame + 14, 50);
        NdisChainBufferAtBack(p, header);
        NdisChainBufferAtBack(p, data);
        NdisIMCopySendPerPacketInfo(p, p);
        UINT total;
        NdisQueryPacket(p, nullptr, nullptr, nullptr, &total);
        benchmark::DoNotOptimize(total);
        PNDIS_BUFFER b;
        NdisUnchainBufferAtFront(p, &b);
        NdisFreeBuffer(b);
        NdisUnchainBufferAtFront(p, &b);
        NdisFreeBuffer(b);
        NdisFreePacket(p);
    });
    NdisFreeBufferPool(buffers);
    NdisFreePacketPool(packets);
}
BENCHMARK(PacketWithTwoBuffersRoundTrip);

void PacketAllocateFree(benchmark::State& state)
{
    NDIS_STATUS status;
    NDIS_HANDLE packets;
    NdisAllocatePacketPool(&status, &packets, 768, 568);
    timed(state, [&] {
        PNDIS_PACKET p;
        NdisAllocatePacket(&status, &p, packets);
        benchmark::DoNotOptimize(p);
        NdisFreePacket(p);
    });
    NdisFreePacketPool(packets);
}
BENCHMARK(PacketAllocateFree);

void BufferAllocateFree(benchmark::State& state)
{
    NDIS_STATUS status;
    NDIS_HANDLE buffers;
    NdisAllocateBufferPool(&status, &buffers, 1536);
    static UCHAR frame[64];
    timed(state, [&] {
        PNDIS_BUFFER b;
        NdisAllocateBuffer(&status, &b, buffers, frame, 64);
        benchmark::DoNotOptimize(b);
        NdisFreeBuffer(b);
    });
    NdisFreeBufferPool(buffers);
}
BENCHMARK(BufferAllocateFree);

}  // namespace

// The 64-byte copy on its own, for the report.
BENCHMARK(bench::CopyFrame64)->Name("CopyFrame64");

BENCHMARK_MAIN();

// Cost of the NDIS descriptor routines on the packet path: a packet and two
// buffers taken from their pools, chained, queried, unchained and given
// back, as a driver clones a two-buffer packet and frees the clone.
#include <benchmark/benchmark.h>
#include <nt/ndis.h>

static void PacketWithTwoBuffersRoundTrip(benchmark::State& state)
{
    NDIS_STATUS status;
    NDIS_HANDLE packets, buffers;
    NdisAllocatePacketPool(&status, &packets, 768, 568);
    NdisAllocateBufferPool(&status, &buffers, 1536);
    static UCHAR frame[64];
    for (auto _ : state) {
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
    }
    NdisFreeBufferPool(buffers);
    NdisFreePacketPool(packets);
}
BENCHMARK(PacketWithTwoBuffersRoundTrip);

static void PacketAllocateFree(benchmark::State& state)
{
    NDIS_STATUS status;
    NDIS_HANDLE packets;
    NdisAllocatePacketPool(&status, &packets, 768, 568);
    for (auto _ : state) {
        PNDIS_PACKET p;
        NdisAllocatePacket(&status, &p, packets);
        NdisFreePacket(p);
    }
    NdisFreePacketPool(packets);
}
BENCHMARK(PacketAllocateFree);

BENCHMARK_MAIN();

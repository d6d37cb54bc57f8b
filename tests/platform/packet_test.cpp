// NDIS packets and buffers: the layouts read by offset, allocation from
// pools, chains and queries, per-packet information, and the verifier's
// checks of descriptors freed twice, to the wrong pool, or left out.
#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/ndis.h>
#include <platform/verifier.h>

#include "internal.h"
#include "ndis_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::verifier::ExpectViolations;

namespace {

bool sawMessage(const ExpectViolations& e, const std::string& routine, const std::string& part)
{
    for (const auto& v : e.seen()) {
        if (v.routine == routine && v.message.find(part) != std::string::npos) return true;
    }
    return false;
}

using AllocateRoutine = void(NTAPI*)(PNDIS_STATUS, PNDIS_PACKET*, NDIS_HANDLE);
using CopyRoutine = void(NTAPI*)(PNDIS_PACKET, PNDIS_PACKET);
template <class Routine>
struct Version {
    const char* name;
    Routine routine;
};

// Every version of NdisAllocatePacket: the exported one and, where the
// platform builds it twice, each by its own name (the SSE2 one where the
// processor has SSE2).
std::vector<Version<AllocateRoutine>> allocationVersions()
{
    std::vector<Version<AllocateRoutine>> versions{{"NdisAllocatePacket", NdisAllocatePacket}};
#if PLATFORM_SSE2_VERSIONS
    versions.push_back({"for any processor", platform::detail::allocatePacketAnyProcessor});
    if (__builtin_cpu_supports("sse2")) versions.push_back({"for SSE2", platform::detail::allocatePacketSse2});
#endif
    return versions;
}

// The same for the per-packet copies.
std::vector<Version<CopyRoutine>> copyVersions()
{
    std::vector<Version<CopyRoutine>> versions{{"NdisIMCopySendPerPacketInfo", NdisIMCopySendPerPacketInfo},
                                               {"NdisIMCopySendCompletePerPacketInfo",
                                                NdisIMCopySendCompletePerPacketInfo}};
#if PLATFORM_SSE2_VERSIONS
    versions.push_back({"for any processor", platform::detail::copyPerPacketInfoAnyProcessor});
    if (__builtin_cpu_supports("sse2")) versions.push_back({"for SSE2", platform::detail::copyPerPacketInfoSse2});
#endif
    return versions;
}

// A packet pool and a buffer pool, freed at the end.
struct Pools {
    NDIS_HANDLE packets = nullptr;
    NDIS_HANDLE buffers = nullptr;
    Pools(UINT packetCount = 8, UINT reserved = 568, UINT bufferCount = 16)
    {
        NDIS_STATUS status;
        NdisAllocatePacketPool(&status, &packets, packetCount, reserved);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        NdisAllocateBufferPool(&status, &buffers, bufferCount);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    }
    ~Pools()
    {
        NdisFreeBufferPool(buffers);
        NdisFreePacketPool(packets);
    }
    PNDIS_PACKET packet(AllocateRoutine allocate = NdisAllocatePacket)
    {
        NDIS_STATUS status;
        PNDIS_PACKET p = nullptr;
        allocate(&status, &p, packets);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        return p;
    }
    PNDIS_BUFFER buffer(void* memory, UINT length)
    {
        NDIS_STATUS status;
        PNDIS_BUFFER b = nullptr;
        NdisAllocateBuffer(&status, &b, buffers, memory, length);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        return b;
    }
};

TEST(PacketLayout, FieldOffsets)
{
    struct Field {
        const char* name;
        std::size_t offset, expected;
    } fields[] = {
        {"Private.PhysicalCount", offsetof(NDIS_PACKET, Private.PhysicalCount), 0x00},
        {"Private.TotalLength", offsetof(NDIS_PACKET, Private.TotalLength), 0x04},
        {"Private.Head", offsetof(NDIS_PACKET, Private.Head), 0x08},
        {"Private.Tail", offsetof(NDIS_PACKET, Private.Tail), 0x0C},
        {"Private.Pool", offsetof(NDIS_PACKET, Private.Pool), 0x10},
        {"Private.Count", offsetof(NDIS_PACKET, Private.Count), 0x14},
        {"Private.Flags", offsetof(NDIS_PACKET, Private.Flags), 0x18},
        {"Private.ValidCounts", offsetof(NDIS_PACKET, Private.ValidCounts), 0x1C},
        {"Private.NdisPacketFlags", offsetof(NDIS_PACKET, Private.NdisPacketFlags), 0x1D},
        {"Private.NdisPacketOobOffset", offsetof(NDIS_PACKET, Private.NdisPacketOobOffset), 0x1E},
        {"MiniportReserved", offsetof(NDIS_PACKET, MiniportReserved), 0x20},
        {"WrapperReserved", offsetof(NDIS_PACKET, WrapperReserved), 0x28},
        {"ProtocolReserved", offsetof(NDIS_PACKET, ProtocolReserved), 0x38},
        {"OOB TimeToSend", offsetof(NDIS_PACKET_OOB_DATA, TimeToSend), 0x00},
        {"OOB TimeReceived", offsetof(NDIS_PACKET_OOB_DATA, TimeReceived), 0x08},
        {"OOB HeaderSize", offsetof(NDIS_PACKET_OOB_DATA, HeaderSize), 0x10},
        {"OOB SizeMediaSpecificInfo", offsetof(NDIS_PACKET_OOB_DATA, SizeMediaSpecificInfo), 0x14},
        {"OOB MediaSpecificInformation", offsetof(NDIS_PACKET_OOB_DATA, MediaSpecificInformation), 0x18},
        {"OOB Status", offsetof(NDIS_PACKET_OOB_DATA, Status), 0x1C},
        {"sizeof OOB", sizeof(NDIS_PACKET_OOB_DATA), 0x20},
        {"sizeof NDIS_PACKET_EXTENSION", sizeof(NDIS_PACKET_EXTENSION), 4 * MaxPerPacketInfo},
        {"MDL Next", offsetof(MDL, Next), 0x00},
        {"MDL Size", offsetof(MDL, Size), 0x04},
        {"MDL MdlFlags", offsetof(MDL, MdlFlags), 0x06},
        {"MDL Process", offsetof(MDL, Process), 0x08},
        {"MDL MappedSystemVa", offsetof(MDL, MappedSystemVa), 0x0C},
        {"MDL StartVa", offsetof(MDL, StartVa), 0x10},
        {"MDL ByteCount", offsetof(MDL, ByteCount), 0x14},
        {"MDL ByteOffset", offsetof(MDL, ByteOffset), 0x18},
        {"sizeof MDL", sizeof(MDL), 0x1C},
        // The NDIS_PACKET words of the offset table handed to plugins.
        {"published total length", NDIS_PACKET_TOTAL_LENGTH_OFFSET, 0x04},
        {"published tail", NDIS_PACKET_TAIL_OFFSET, 0x0C},
        {"published count", NDIS_PACKET_COUNT_OFFSET, 0x14},
        {"published pool", NDIS_PACKET_POOL_OFFSET, 0x10},
    };
    for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
    EXPECT_EQ(TcpIpChecksumPacketInfo, 0);
    EXPECT_EQ(IpSecPacketInfo, 1);
    EXPECT_EQ(TcpLargeSendPacketInfo, 2);
    EXPECT_EQ(Ieee8021pPriority, 6);
    EXPECT_EQ(OriginalPacketInfo, 7);
    EXPECT_EQ(PacketCancelId, 8);
}

TEST(Packet, AllocationInitialisesTheDescriptorAndNamesItsPool)
{
    Pools pools;
    PNDIS_PACKET p = pools.packet();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Private.Pool, pools.packets);
    EXPECT_EQ(*reinterpret_cast<NDIS_HANDLE*>(reinterpret_cast<PUCHAR>(p) + 0x10), pools.packets);
    EXPECT_EQ(p->Private.Head, nullptr);
    EXPECT_EQ(p->Private.Tail, nullptr);
    EXPECT_EQ(p->Private.TotalLength, 0u);
    EXPECT_EQ(p->Private.Count, 0u);
    EXPECT_EQ(p->Private.Flags, 0u);
    EXPECT_EQ(p->Private.NdisPacketFlags, fPACKET_ALLOCATED_BY_NDIS);
    // The out-of-band block follows the 568 reserved bytes, 8-byte aligned.
    EXPECT_EQ(p->Private.NdisPacketOobOffset, 0x270);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(NDIS_OOB_DATA_FROM_PACKET(p)) % 8, 0u);
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 1u);
    EXPECT_EQ(NdisPacketSize(568), 16u + 0x270 + 0x20 + 48);

    // Dirty every part, free, allocate again: the same descriptor comes
    // back with NDIS's parts cleared and the protocol's area as left.
    std::memset(p->ProtocolReserved, 0xA5, 568);
    NDIS_SET_PACKET_STATUS(p, NDIS_STATUS_FAILURE);
    NDIS_SET_PACKET_HEADER_SIZE(p, 14);
    NDIS_PER_PACKET_INFO_FROM_PACKET(p, Ieee8021pPriority) = reinterpret_cast<PVOID>(5);
    NdisSetPacketFlags(p, 0x10);
    p->MiniportReserved[0] = 1;
    NdisFreePacket(p);
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 0u);
    PNDIS_PACKET again = pools.packet();
    ASSERT_EQ(again, p);
    EXPECT_EQ(NDIS_GET_PACKET_STATUS(again), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NDIS_GET_PACKET_HEADER_SIZE(again), 0u);
    EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(again, Ieee8021pPriority), nullptr);
    EXPECT_EQ(NdisGetPacketFlags(again), 0u);
    EXPECT_EQ(again->MiniportReserved[0], 0);
    EXPECT_EQ(again->ProtocolReserved[567], 0xA5);
    NdisFreePacket(again);
}

// A descriptor dirtied in every byte but its Pool field and allocated
// again (from the thread's cache) has every byte NDIS owns as a new packet
// has it and every byte of the protocol's area as it was left, whatever the
// area's length (the out-of-band block then starts on 16- or on 8-byte
// boundaries), in every version of the allocation.
TEST(Packet, ReallocationClearsEveryNdisByteAndNoProtocolByte)
{
    constexpr std::size_t kHeader = 0x38, kTrailer = sizeof(NDIS_PACKET_OOB_DATA) + sizeof(NDIS_PACKET_EXTENSION);
    for (const auto& version : allocationVersions()) {
        SCOPED_TRACE(version.name);
        for (UINT reserved : {568u, 0u, 4u, 12u, 100u}) {
            Pools pools(4, reserved);
            PNDIS_PACKET first = pools.packet();
            NdisFreePacket(first);
            PNDIS_PACKET p = pools.packet();  // the cache is the thread's by now
            ASSERT_EQ(p, first);
            const std::size_t oob = p->Private.NdisPacketOobOffset;
            auto* bytes = reinterpret_cast<PUCHAR>(p);
            std::memset(bytes, 0xA5, oob + kTrailer);
            p->Private.Pool = pools.packets;  // the free checks it
            NdisFreePacket(p);
            p = pools.packet(version.routine);
            ASSERT_EQ(p, first) << reserved;
            PNDIS_PACKET fresh = pools.packet();  // a descriptor never dirtied, for comparison
            std::memset(fresh->ProtocolReserved, 0xA5, oob - kHeader);
            EXPECT_EQ(std::memcmp(bytes, fresh, kHeader), 0) << "NDIS header, reserved " << reserved;
            EXPECT_EQ(std::memcmp(bytes + kHeader, fresh->ProtocolReserved, oob - kHeader), 0)
                << "protocol area, reserved " << reserved;
            for (std::size_t i = oob; i < oob + kTrailer; ++i) {
                if (bytes[i] != 0) {
                    ADD_FAILURE() << "trailer byte " << i - oob << " not cleared, reserved " << reserved;
                    break;
                }
            }
            EXPECT_EQ(p->Private.Pool, pools.packets);
            NdisFreePacket(p);
            NdisFreePacket(fresh);
        }
    }
}

// A packet allocated and freed after the thread's caches went home at its
// end (from the end of a thread-local record made before its first
// allocation) goes through the pool itself: no cache is made that nothing
// would give back.
TEST(Packet, AnAllocationAsTheThreadEndsLeavesNoCache)
{
    static Pools* pools = nullptr;
    struct AllocatesAtExit {
        ~AllocatesAtExit() { NdisFreePacket(pools->packet()); }
    };
    Pools mine;
    pools = &mine;
    std::thread([] {
        thread_local AllocatesAtExit atExit;
        (void)atExit;
        NdisFreePacket(pools->packet());  // the thread's caches are given back after `atExit` is made, so first
    }).join();
    pools = nullptr;
    auto& stock = static_cast<platform::detail::NdisPacketPool*>(mine.packets)->stock;
    std::lock_guard guard(stock.lock);
    EXPECT_EQ(stock.caches, nullptr) << "a cache of the ended thread is still on the pool";
}

TEST(Packet, DescriptorsOfOnePoolDoNotOverlap)
{
    Pools pools(4, 568);
    PNDIS_PACKET a = pools.packet(), b = pools.packet();
    const auto distance = static_cast<std::size_t>(reinterpret_cast<PUCHAR>(b) - reinterpret_cast<PUCHAR>(a));
    EXPECT_GE(distance, static_cast<std::size_t>(0x270 + 0x20 + 48));
    // Filling a's whole descriptor leaves b intact.
    std::memset(a->ProtocolReserved, 0xFF, 568);
    std::memset(NDIS_OOB_DATA_FROM_PACKET(a), 0xFF, sizeof(NDIS_PACKET_OOB_DATA) + sizeof(NDIS_PACKET_EXTENSION));
    EXPECT_EQ(b->Private.Pool, pools.packets);
    EXPECT_EQ(b->Private.NdisPacketOobOffset, 0x270);
    std::memset(NDIS_OOB_DATA_FROM_PACKET(a), 0, sizeof(NDIS_PACKET_OOB_DATA) + sizeof(NDIS_PACKET_EXTENSION));
    NdisFreePacket(a);
    NdisFreePacket(b);
}

TEST(Packet, ExhaustedPoolsFailWithResources)
{
    Pools pools(3, 16, 2);
    PNDIS_PACKET p[3];
    for (auto& x : p) x = pools.packet();
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    PNDIS_PACKET none = reinterpret_cast<PNDIS_PACKET>(1);
    NdisAllocatePacket(&status, &none, pools.packets);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 3u);
    NdisFreePacket(p[1]);
    PNDIS_PACKET back = pools.packet();
    EXPECT_EQ(back, p[1]);  // the free list gives back the last descriptor freed

    UCHAR data[4];
    PNDIS_BUFFER b1 = pools.buffer(data, 4), b2 = pools.buffer(data, 4);
    PNDIS_BUFFER b3 = reinterpret_cast<PNDIS_BUFFER>(1);
    NdisAllocateBuffer(&status, &b3, pools.buffers, data, 4);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(b3, nullptr);
    NdisFreeBuffer(b1);
    NdisFreeBuffer(b2);
    for (PNDIS_PACKET x : {p[0], back, p[2]}) NdisFreePacket(x);
}

TEST(Packet, InjectedFailures)
{
    using platform::verifier::Allocation;
    using platform::verifier::FailureRule;
    Pools pools;
    UCHAR data[20];
    NDIS_STATUS status;
    PNDIS_PACKET p;
    PNDIS_BUFFER b;
    const std::size_t packetsBefore = platform::verifier::allocationCount(Allocation::Packet);
    platform::verifier::failAllocation(FailureRule{Allocation::Packet, 2, 0, 0});
    platform::verifier::failAllocation(FailureRule{Allocation::Buffer, 0, 14, 0});  // every 14-byte buffer
    PNDIS_PACKET first = pools.packet();
    NdisAllocatePacket(&status, &p, pools.packets);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(p, nullptr);
    NdisAllocateBuffer(&status, &b, pools.buffers, data, 14);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    NdisAllocateBuffer(&status, &b, pools.buffers, data, 20);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    NdisFreeBuffer(b);
    EXPECT_EQ(platform::verifier::allocationCount(Allocation::Packet), packetsBefore + 2);
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 1u);
    NdisFreePacket(first);
}

TEST(Buffer, DescribesTheCallersMemory)
{
    Pools pools;
    alignas(4096) static UCHAR page[3 * 4096];
    PUCHAR at = page + 4096 - 10;  // 10 bytes before a page boundary
    PNDIS_BUFFER b = pools.buffer(at, 30);
    EXPECT_EQ(b->Next, nullptr);
    EXPECT_EQ(b->MappedSystemVa, at);
    EXPECT_EQ(b->StartVa, page);
    EXPECT_EQ(b->ByteOffset, 4096u - 10);
    EXPECT_EQ(b->ByteCount, 30u);
    EXPECT_EQ(b->Size, static_cast<CSHORT>(sizeof(MDL)));
    EXPECT_NE(b->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
    EXPECT_EQ(MmGetMdlVirtualAddress(b), at);
    EXPECT_EQ(NdisBufferSpanPages(b), 2u);

    PVOID va = nullptr;
    UINT length = 0, offset = 0;
    NdisQueryBuffer(b, &va, &length);
    EXPECT_EQ(va, at);
    EXPECT_EQ(length, 30u);
    NdisQueryBufferSafe(b, &va, &length, NormalPagePriority);
    EXPECT_EQ(va, at);
    NdisQueryBufferOffset(b, &offset, &length);
    EXPECT_EQ(offset, 4096u - 10);
    NdisAdjustBufferLength(b, 5);
    NdisQueryBuffer(b, &va, &length);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(NdisBufferSpanPages(b), 1u);
    NdisAdjustBufferLength(b, 0);
    EXPECT_EQ(NdisBufferSpanPages(b), 1u);  // an empty buffer counts one page
    NdisFreeBuffer(b);
}

TEST(Packet, ChainUnchainAndQuery)
{
    Pools pools;
    alignas(4096) static UCHAR memory[2 * 4096];
    PNDIS_PACKET p = pools.packet();
    PNDIS_BUFFER a = pools.buffer(memory, 14);
    PNDIS_BUFFER b = pools.buffer(memory + 4096 - 4, 100);  // spans two pages
    PNDIS_BUFFER c = pools.buffer(memory + 200, 0);
    PNDIS_BUFFER d = pools.buffer(memory + 300, 7);

    NdisChainBufferAtBack(p, b);
    NdisChainBufferAtFront(p, a);
    NdisChainBufferAtBack(p, c);
    EXPECT_FALSE(p->Private.ValidCounts);
    EXPECT_EQ(p->Private.Head, a);
    EXPECT_EQ(p->Private.Tail, c);
    // The chain routines leave the counts to the query.
    EXPECT_EQ(p->Private.TotalLength, 0u);
    UINT physical = 0, count = 0, total = 0;
    PNDIS_BUFFER first = nullptr, next = nullptr;
    NdisQueryPacket(p, &physical, &count, &first, &total);
    EXPECT_EQ(physical, 1u + 2u + 1u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(total, 114u);
    EXPECT_EQ(first, a);
    EXPECT_TRUE(p->Private.ValidCounts);
    NdisGetNextBuffer(a, &next);
    EXPECT_EQ(next, b);
    NdisQueryPacket(p, nullptr, nullptr, nullptr, nullptr);  // nothing asked: fine

    // A chain of two chained at once.
    d->Next = nullptr;
    PNDIS_BUFFER out = nullptr;
    NdisUnchainBufferAtBack(p, &out);
    EXPECT_EQ(out, c);
    EXPECT_EQ(c->Next, nullptr);
    EXPECT_EQ(p->Private.Tail, b);
    c->Next = d;
    NdisChainBufferAtFront(p, c);  // c, d, a, b
    EXPECT_EQ(p->Private.Head, c);
    EXPECT_EQ(d->Next, a);
    NdisQueryPacketLength(p, &total);
    EXPECT_EQ(total, 121u);
    NdisUnchainBufferAtFront(p, &out);
    EXPECT_EQ(out, c);
    EXPECT_EQ(c->Next, nullptr);
    NdisUnchainBufferAtFront(p, &out);
    EXPECT_EQ(out, d);
    NdisUnchainBufferAtBack(p, &out);
    EXPECT_EQ(out, b);
    EXPECT_EQ(p->Private.Head, a);
    EXPECT_EQ(p->Private.Tail, a);
    NdisUnchainBufferAtBack(p, &out);
    EXPECT_EQ(out, a);
    EXPECT_EQ(p->Private.Head, nullptr);
    EXPECT_EQ(p->Private.Tail, nullptr);
    NdisUnchainBufferAtFront(p, &out);
    EXPECT_EQ(out, nullptr);
    NdisUnchainBufferAtBack(p, &out);
    EXPECT_EQ(out, nullptr);
    NdisQueryPacket(p, &physical, &count, &first, &total);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(first, nullptr);

    NdisChainBufferAtBack(p, a);
    NdisReinitializePacket(p);
    EXPECT_EQ(p->Private.Head, nullptr);
    EXPECT_FALSE(p->Private.ValidCounts);
    for (PNDIS_BUFFER x : {a, b, c, d}) NdisFreeBuffer(x);
    NdisFreePacket(p);
}

// Every version of the per-packet copies moves the whole array and nothing
// beside it, and leaves alone a packet NDIS did not allocate.
TEST(Packet, EveryVersionOfThePerPacketCopyMovesTheWholeArray)
{
    Pools pools;
    PNDIS_PACKET src = pools.packet(), dst = pools.packet();
    for (int i = 0; i < MaxPerPacketInfo; ++i) {
        NDIS_PER_PACKET_INFO_FROM_PACKET(src, i) = reinterpret_cast<PVOID>(0x100 + i);
    }
    NDIS_SET_PACKET_HEADER_SIZE(src, 14);
    for (const auto& version : copyVersions()) {
        SCOPED_TRACE(version.name);
        for (int i = 0; i < MaxPerPacketInfo; ++i) NDIS_PER_PACKET_INFO_FROM_PACKET(dst, i) = nullptr;
        version.routine(dst, src);
        for (int i = 0; i < MaxPerPacketInfo; ++i) {
            EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(dst, i), reinterpret_cast<PVOID>(0x100 + i)) << i;
        }
        EXPECT_EQ(NDIS_GET_PACKET_HEADER_SIZE(dst), 0u) << "the out-of-band block is not per-packet information";
        NDIS_PER_PACKET_INFO_FROM_PACKET(dst, 0) = nullptr;
        const UCHAR flags = src->Private.NdisPacketFlags;
        src->Private.NdisPacketFlags &= ~fPACKET_ALLOCATED_BY_NDIS;
        version.routine(dst, src);
        src->Private.NdisPacketFlags = flags;
        EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(dst, 0), nullptr) << "a source NDIS did not allocate";
    }
    NdisFreePacket(src);
    NdisFreePacket(dst);
}

TEST(Packet, PerPacketInformationAndMediaSpecificInformation)
{
    Pools pools;
    PNDIS_PACKET src = pools.packet(), dst = pools.packet(), back = pools.packet();
    for (int i = 0; i < MaxPerPacketInfo; ++i) {
        NDIS_PER_PACKET_INFO_FROM_PACKET(src, i) = reinterpret_cast<PVOID>(0x100 + i);
    }
    NdisIMCopySendPerPacketInfo(dst, src);
    for (int i = 0; i < MaxPerPacketInfo; ++i) {
        EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(dst, i), reinterpret_cast<PVOID>(0x100 + i)) << i;
    }
    NDIS_PER_PACKET_INFO_FROM_PACKET(dst, TcpLargeSendPacketInfo) = reinterpret_cast<PVOID>(1460);
    NdisIMCopySendCompletePerPacketInfo(back, dst);
    EXPECT_EQ(NDIS_PER_PACKET_INFO_FROM_PACKET(back, TcpLargeSendPacketInfo), reinterpret_cast<PVOID>(1460));
    EXPECT_EQ(NdisGetPacketCancelId(back), reinterpret_cast<PVOID>(0x100 + PacketCancelId));
    // The out-of-band block is not per-packet information.
    NDIS_SET_PACKET_HEADER_SIZE(src, 14);
    NdisIMCopySendPerPacketInfo(dst, src);
    EXPECT_EQ(NDIS_GET_PACKET_HEADER_SIZE(dst), 0u);

    UCHAR info[16] = {};
    PVOID got = reinterpret_cast<PVOID>(1);
    UINT size = 99;
    NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(src, &got, &size);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(size, 0u);
    NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(src, info, sizeof info);
    EXPECT_NE(src->Private.NdisPacketFlags & fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO, 0);
    NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(src, &got, &size);
    EXPECT_EQ(got, info);
    EXPECT_EQ(size, sizeof info);
    // Without the presence bit the information reads as absent.
    src->Private.NdisPacketFlags &= ~fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO;
    NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(src, &got, &size);
    EXPECT_EQ(got, nullptr);

    // A packet not allocated by NDIS has no out-of-band block: set does nothing.
    alignas(8) UCHAR own[0x100] = {};
    auto* foreign = reinterpret_cast<PNDIS_PACKET>(own);
    NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(foreign, info, sizeof info);
    EXPECT_EQ(foreign->Private.NdisPacketFlags, 0);
    NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(foreign, &got, &size);
    EXPECT_EQ(got, nullptr);
    for (PNDIS_PACKET x : {src, dst, back}) NdisFreePacket(x);
}

TEST(Packet, CopyFromPacketToPacketAcrossBuffers)
{
    Pools pools;
    UCHAR s1[5] = {0, 1, 2, 3, 4}, s2[1] = {}, s3[6] = {5, 6, 7, 8, 9, 10};
    UCHAR d1[3] = {}, d2[10] = {};
    PNDIS_PACKET src = pools.packet(), dst = pools.packet();
    NdisChainBufferAtBack(src, pools.buffer(s1, 5));
    NdisChainBufferAtBack(src, pools.buffer(s2, 0));  // empty buffers are stepped over
    NdisChainBufferAtBack(src, pools.buffer(s3, 6));
    NdisChainBufferAtBack(dst, pools.buffer(d1, 3));
    NdisChainBufferAtBack(dst, pools.buffer(d2, 10));
    UINT copied = 0;
    NdisCopyFromPacketToPacket(dst, 1, 100, src, 2, &copied);
    EXPECT_EQ(copied, 9u);  // all the source holds past offset 2
    const UCHAR wantD1[3] = {0, 2, 3};
    const UCHAR wantD2[10] = {4, 5, 6, 7, 8, 9, 10, 0, 0, 0};
    EXPECT_EQ(std::memcmp(d1, wantD1, 3), 0);
    EXPECT_EQ(std::memcmp(d2, wantD2, 10), 0);
    NdisCopyFromPacketToPacket(dst, 13, 1, src, 0, &copied);  // destination offset at its end
    EXPECT_EQ(copied, 0u);
    NdisCopyFromPacketToPacket(dst, 0, 2, src, 4, &copied);  // limited by BytesToCopy
    EXPECT_EQ(copied, 2u);
    EXPECT_EQ(d1[0], 4);
    EXPECT_EQ(d1[1], 5);
    for (PNDIS_PACKET p : {src, dst}) {
        PNDIS_BUFFER b;
        for (NdisUnchainBufferAtFront(p, &b); b != nullptr; NdisUnchainBufferAtFront(p, &b)) NdisFreeBuffer(b);
        NdisFreePacket(p);
    }
}

// ---- Verifier -------------------------------------------------------------------

TEST(PacketVerifier, DoubleFreesAreReportedAndChangeNothing)
{
    Pools pools;
    PNDIS_PACKET p = pools.packet();
    UCHAR data[4];
    PNDIS_BUFFER b = pools.buffer(data, 4);
    NdisFreePacket(p);
    NdisFreeBuffer(b);
    {
        ExpectViolations expect;
        NdisFreePacket(p);
        NdisFreeBuffer(b);
        EXPECT_TRUE(sawMessage(expect, "NdisFreePacket", "freed twice"));
        EXPECT_TRUE(sawMessage(expect, "NdisFreeBuffer", "freed twice"));
    }
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 0u);
    // The free lists are intact: each descriptor comes back once.
    PNDIS_PACKET x = pools.packet(), y = pools.packet();
    EXPECT_NE(x, y);
    NdisFreePacket(x);
    NdisFreePacket(y);
}

TEST(PacketVerifier, PacketWhosePoolFieldNamesAnotherPoolGoesHome)
{
    Pools first, second;
    PNDIS_PACKET p = first.packet();
    p->Private.Pool = second.packets;  // as a driver copying another packet's header would
    {
        ExpectViolations expect;
        NdisFreePacket(p);
        EXPECT_TRUE(sawMessage(expect, "NdisFreePacket", "did not come from"));
    }
    EXPECT_EQ(NdisPacketPoolUsage(first.packets), 0u);
    EXPECT_EQ(NdisPacketPoolUsage(second.packets), 0u);
    EXPECT_EQ(first.packet(), p);
    NdisFreePacket(p);
}

TEST(PacketVerifier, ForeignDescriptorsAndHandlesAreRefused)
{
    Pools pools;
    alignas(8) UCHAR own[0x300] = {};
    auto* packet = reinterpret_cast<PNDIS_PACKET>(own + 16);
    auto* buffer = reinterpret_cast<PNDIS_BUFFER>(own + 0x200);
    ExpectViolations expect;
    NdisFreePacket(packet);
    NdisFreeBuffer(buffer);
    NDIS_STATUS status;
    PNDIS_PACKET p;
    NdisAllocatePacket(&status, &p, pools.buffers);  // a buffer pool handle
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(sawMessage(expect, "NdisFreePacket", "not a packet of any packet pool"));
    EXPECT_TRUE(sawMessage(expect, "NdisFreeBuffer", "not a buffer of any buffer pool"));
    EXPECT_TRUE(sawMessage(expect, "NdisAllocatePacket", "not a packet pool"));
}

TEST(PacketVerifier, PoolFreedWithDescriptorsOutIsKeptUntilTheyReturn)
{
    NDIS_STATUS status;
    NDIS_HANDLE packets, buffers;
    NdisAllocatePacketPool(&status, &packets, 4, 568);
    NdisAllocateBufferPool(&status, &buffers, 4);
    PNDIS_PACKET p;
    NdisAllocatePacket(&status, &p, packets);
    UCHAR data[8];
    PNDIS_BUFFER b;
    NdisAllocateBuffer(&status, &b, buffers, data, 8);
    auto listed = [](const char* kind) {
        for (const auto& o : platform::verifier::outstandingObjects()) {
            if (o.kind == kind) return o.description;
        }
        return std::string();
    };
    EXPECT_NE(listed("packets").find("1 packet(s) not freed"), std::string::npos);
    EXPECT_NE(listed("buffers").find("1 buffer(s) not freed"), std::string::npos);
    {
        ExpectViolations expect;
        NdisFreePacketPool(packets);
        NdisFreeBufferPool(buffers);
        EXPECT_TRUE(sawMessage(expect, "NdisFreePacketPool", "1 packet allocated from it"));
        EXPECT_TRUE(sawMessage(expect, "NdisFreeBufferPool", "1 buffer allocated from it"));
        // The pools are gone for allocation...
        PNDIS_PACKET q;
        NdisAllocatePacket(&status, &q, packets);
        EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
        EXPECT_TRUE(sawMessage(expect, "NdisAllocatePacket", "has been freed"));
    }
    // ...but the descriptors still out stay usable and listed.
    EXPECT_TRUE(platform::ndis::pools().empty());
    std::memset(p->ProtocolReserved, 1, 568);
    EXPECT_NE(listed("packets").find("freed packet pool"), std::string::npos);
    NdisFreePacket(p);
    NdisFreeBuffer(b);
    EXPECT_EQ(listed("packets"), "");
    EXPECT_EQ(listed("buffers"), "");
}

// Each thread keeps a cache of a pool's free descriptors; the pool stays one
// pool. Descriptors freed on one thread are allocated on another once the
// pool's own list is empty, the usage counts what is out on every thread, a
// second free is caught whichever thread's cache holds the descriptor, and a
// pool freed while a live thread's cache holds its descriptors reports
// nothing out; a thread's exit gives its cache back.
TEST(PacketVerifier, ThreadCachesKeepOnePoolAndEveryCheck)
{
    Pools pools(3, 16, 2);
    PNDIS_PACKET p[3];
    for (auto& x : p) x = pools.packet();
    std::promise<void> freed, done;
    std::thread other([&] {
        NdisFreePacket(p[0]);
        NdisFreePacket(p[1]);
        freed.set_value();
        done.get_future().wait();
    });
    freed.get_future().wait();
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 1u);
    {
        ExpectViolations expect;
        NdisFreePacket(p[1]);  // sits in the other thread's cache
        EXPECT_TRUE(sawMessage(expect, "NdisFreePacket", "freed twice"));
    }
    PNDIS_PACKET a = pools.packet(), b = pools.packet();
    EXPECT_TRUE((a == p[0] && b == p[1]) || (a == p[1] && b == p[0]));
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    PNDIS_PACKET none = nullptr;
    NdisAllocatePacket(&status, &none, pools.packets);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 3u);
    for (PNDIS_PACKET x : {a, b, p[2]}) NdisFreePacket(x);
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 0u);

    // A pool whose descriptors sit in a live thread's cache is freed cleanly.
    NDIS_HANDLE cached = nullptr;
    NdisAllocateBufferPool(&status, &cached, 4);
    UCHAR data[4];
    std::promise<void> bufferFreed, poolFreed;
    std::thread keeper([&] {
        PNDIS_BUFFER buffer = nullptr;
        NDIS_STATUS s;
        NdisAllocateBuffer(&s, &buffer, cached, data, 4);
        EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
        NdisFreeBuffer(buffer);
        bufferFreed.set_value();
        poolFreed.get_future().wait();
    });
    bufferFreed.get_future().wait();
    NdisFreeBufferPool(cached);  // no report: nothing is out
    poolFreed.set_value();
    keeper.join();
    done.set_value();
    other.join();
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 0u);
}

// Owners work on their caches without a lock while others reach in: two
// threads allocate past what the pool holds (so that each often finds the
// pool's list empty and takes the other's cache) while a third reads the
// usage. No descriptor is ever handed to two holders at once, the usage
// stays within the pool, and everything comes home.
TEST(PacketVerifier, CachesReachedIntoWhileTheirOwnersWorkHandOutEachDescriptorOnce)
{
    constexpr UINT kDescriptors = 24;
    constexpr int kHeld = 16;
    constexpr int kRounds = 1500;
    Pools pools(kDescriptors, 16, 2);
    std::atomic<int> twice{0};
    std::atomic<int> badUsage{0};
    std::atomic<bool> stop{false};
    auto worker = [&](ULONG me) {
        PNDIS_PACKET held[kHeld];
        for (int round = 0; round < kRounds; ++round) {
            int n = 0;
            for (; n < kHeld; ++n) {
                NDIS_STATUS status;
                NdisAllocatePacket(&status, &held[n], pools.packets);
                if (status != NDIS_STATUS_SUCCESS) break;  // the other holds the rest
                auto* tag = reinterpret_cast<ULONG*>(held[n]->ProtocolReserved);
                if (__atomic_exchange_n(tag, me, __ATOMIC_ACQ_REL) != 0) twice++;
            }
            while (n-- > 0) {
                auto* tag = reinterpret_cast<ULONG*>(held[n]->ProtocolReserved);
                if (__atomic_exchange_n(tag, 0, __ATOMIC_ACQ_REL) != me) twice++;
                NdisFreePacket(held[n]);
            }
        }
    };
    std::thread reader([&] {
        while (!stop.load()) {
            if (NdisPacketPoolUsage(pools.packets) > kDescriptors) badUsage++;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    stop = true;
    reader.join();
    EXPECT_EQ(twice.load(), 0) << "a descriptor was handed out twice";
    EXPECT_EQ(badUsage.load(), 0);
    EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 0u);
}

// A header the driver overwrote is told of, and the descriptor still goes
// home: its pool knows it by its address. The hidden header is the four
// words before the descriptor: mark, pool, free-list link, index.
TEST(PacketVerifier, OverwrittenHeadersAreToldOfAndTheDescriptorGoesHome)
{
    Pools pools(4, 568, 4), other(4, 568, 4);
    struct Case {
        const char* name;
        void (*spoil)(ULONG* header, const Pools& other, bool packet);
    } cases[] = {
        {"index", [](ULONG* h, const Pools&, bool) { h[3] = 0xFFFF; }},
        {"index of a neighbour", [](ULONG* h, const Pools&, bool) { h[3] ^= 1; }},
        {"pool of the same kind",
         [](ULONG* h, const Pools& o, bool packet) { h[1] = reinterpret_cast<ULONG>(packet ? o.packets : o.buffers); }},
        {"pool of the other kind",
         [](ULONG* h, const Pools& o, bool packet) { h[1] = reinterpret_cast<ULONG>(packet ? o.buffers : o.packets); }},
        {"no pool", [](ULONG* h, const Pools&, bool) { h[1] = 0; }},
    };
    UCHAR data[8];
    for (const Case& c : cases) {
        PNDIS_PACKET p = pools.packet();
        PNDIS_BUFFER b = pools.buffer(data, 8);
        c.spoil(reinterpret_cast<ULONG*>(p) - 4, other, true);
        c.spoil(reinterpret_cast<ULONG*>(b) - 4, other, false);
        {
            ExpectViolations expect;
            NdisFreePacket(p);
            NdisFreeBuffer(b);
            EXPECT_TRUE(sawMessage(expect, "NdisFreePacket", "header was overwritten")) << c.name;
            EXPECT_TRUE(sawMessage(expect, "NdisFreeBuffer", "header was overwritten")) << c.name;
            EXPECT_EQ(expect.seen().size(), 2u) << c.name;
        }
        EXPECT_EQ(NdisPacketPoolUsage(pools.packets), 0u) << c.name;
        EXPECT_EQ(NdisPacketPoolUsage(other.packets), 0u) << c.name;
        // Each comes back once, whole.
        PNDIS_PACKET again = pools.packet();
        EXPECT_EQ(again, p) << c.name;
        NdisFreePacket(again);
    }
    for (const auto& o : platform::verifier::outstandingObjects()) {
        EXPECT_NE(o.kind, "buffers") << o.description;
    }
}

// Every attempt is counted, whichever path serves it; a rule armed while
// another thread is already counting applies to that thread's next
// attempt, and once the rule is spent the thread counts on.
TEST(PacketVerifier, AttemptsAreCountedAndRulesReachThreadsAlreadyCounting)
{
    using platform::verifier::Allocation;
    using platform::verifier::allocationCount;
    Pools pools(8, 568, 8);
    const std::size_t packets = allocationCount(Allocation::Packet), buffers = allocationCount(Allocation::Buffer);
    UCHAR data[8];
    PNDIS_PACKET p[3];
    PNDIS_BUFFER b[3];
    for (auto& x : p) x = pools.packet();
    for (auto& x : b) x = pools.buffer(data, 8);
    EXPECT_EQ(allocationCount(Allocation::Packet), packets + 3);
    EXPECT_EQ(allocationCount(Allocation::Buffer), buffers + 3);
    for (PNDIS_PACKET x : p) NdisFreePacket(x);
    for (PNDIS_BUFFER x : b) NdisFreeBuffer(x);

    std::promise<void> counted, armed;
    NDIS_STATUS failed = NDIS_STATUS_SUCCESS, after = NDIS_STATUS_FAILURE;
    std::thread other([&] {
        NDIS_STATUS status;
        PNDIS_PACKET q;
        NdisAllocatePacket(&status, &q, pools.packets);
        NdisFreePacket(q);
        counted.set_value();
        armed.get_future().wait();
        NdisAllocatePacket(&failed, &q, pools.packets);
        NdisAllocatePacket(&after, &q, pools.packets);
        if (after == NDIS_STATUS_SUCCESS) NdisFreePacket(q);
    });
    counted.get_future().wait();
    platform::verifier::failAllocation({Allocation::Packet, 1, 0, 0});
    armed.set_value();
    other.join();
    EXPECT_EQ(failed, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(after, NDIS_STATUS_SUCCESS);
    // The ended thread's attempts stay in the totals.
    EXPECT_EQ(allocationCount(Allocation::Packet), packets + 6);
    PNDIS_PACKET q = pools.packet();
    EXPECT_EQ(allocationCount(Allocation::Packet), packets + 7);
    NdisFreePacket(q);
}

// One thread on more pools than it keeps caches for, each worked past what
// a cache holds: every pool hands out each of its descriptors once, fails
// when they are all out, and counts none out once they are back.
TEST(PacketVerifier, AThreadOnManyPoolsPastWhatItsCachesHold)
{
    constexpr int kPools = 11;
    constexpr UINT kEach = 100;
    std::vector<std::unique_ptr<Pools>> pools;
    for (int i = 0; i < kPools; ++i) pools.push_back(std::make_unique<Pools>(kEach, 16, kEach));
    std::vector<std::vector<PNDIS_PACKET>> held(kPools);
    std::vector<std::vector<PNDIS_BUFFER>> heldBuffers(kPools);
    UCHAR data[4];
    for (int round = 0; round < 2; ++round) {
        const UINT take = round == 0 ? 70 : kEach;  // more than a cache holds, then all
        for (UINT n = 0; n < take; ++n) {
            for (int i = 0; i < kPools; ++i) {
                held[i].push_back(pools[i]->packet());
                heldBuffers[i].push_back(pools[i]->buffer(data, 4));
            }
        }
        for (int i = 0; i < kPools; ++i) {
            std::vector<PNDIS_PACKET> sorted = held[i];
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "pool " << i;
            EXPECT_EQ(NdisPacketPoolUsage(pools[i]->packets), take) << "pool " << i;
            if (take == kEach) {
                NDIS_STATUS status;
                PNDIS_PACKET none;
                PNDIS_BUFFER noBuffer;
                NdisAllocatePacket(&status, &none, pools[i]->packets);
                EXPECT_EQ(status, NDIS_STATUS_RESOURCES) << "pool " << i;
                NdisAllocateBuffer(&status, &noBuffer, pools[i]->buffers, data, 4);
                EXPECT_EQ(status, NDIS_STATUS_RESOURCES) << "pool " << i;
            }
        }
        for (int i = 0; i < kPools; ++i) {
            for (PNDIS_PACKET x : held[i]) NdisFreePacket(x);
            for (PNDIS_BUFFER x : heldBuffers[i]) NdisFreeBuffer(x);
            held[i].clear();
            heldBuffers[i].clear();
            EXPECT_EQ(NdisPacketPoolUsage(pools[i]->packets), 0u) << "pool " << i;
        }
    }
    for (const auto& o : platform::verifier::outstandingObjects()) {
        EXPECT_NE(o.kind, "buffers") << o.description;
        EXPECT_NE(o.kind, "packets") << o.description;
    }
}

// Pools sharing home slots, worked on by one thread. Of two of one home
// (the second made eight pools after the first), the one the thread began
// to use later is in its home slot, where allocation and free in place
// look, and the two do not change places as the thread goes on with both;
// a cache found away from both its slots goes home. Every pool hands out
// and takes back its descriptors throughout.
TEST(PacketVerifier, ACacheAThreadBeginsToUseTakesItsHomeSlot)
{
    Pools first;
    std::vector<std::unique_ptr<Pools>> between;
    for (int i = 0; i < 3; ++i) between.push_back(std::make_unique<Pools>());
    Pools second;                 // the same home slots as `first`
    Pools& across = *between[1];  // home slots where `first`'s displaced caches go
    std::thread([&] {
        UCHAR data[4];
        auto work = [&](Pools& p) {
            for (int round = 0; round < 3; ++round) {
                PNDIS_PACKET packet = p.packet();
                PNDIS_BUFFER buffer = p.buffer(data, 4);
                ASSERT_NE(packet, nullptr);
                ASSERT_NE(buffer, nullptr);
                NdisFreeBuffer(buffer);
                NdisFreePacket(packet);
            }
        };
        auto atHome = [](Pools& p) {
            return platform::detail::threadCacheAtHome(p.packets) && platform::detail::threadCacheAtHome(p.buffers);
        };
        // The first descriptors a thread takes of a pool make its caches.
        auto begin = [&](Pools& p) {
            PNDIS_PACKET packet = p.packet();
            PNDIS_BUFFER buffer = p.buffer(data, 4);
            EXPECT_TRUE(atHome(p));
            NdisFreeBuffer(buffer);
            NdisFreePacket(packet);
            work(p);
        };
        begin(second);
        begin(first);  // takes the home slots; second's caches go to the other slots
        for (int round = 0; round < 2; ++round) {
            work(second);
            EXPECT_FALSE(atHome(second));
            EXPECT_TRUE(atHome(first));
            work(first);
            EXPECT_TRUE(atHome(first));
        }
        begin(across);  // takes its home slots, where second's caches were
        EXPECT_TRUE(atHome(first));
        work(second);  // found away from both its slots: goes home
        EXPECT_TRUE(atHome(second));
        EXPECT_TRUE(atHome(across));
        EXPECT_FALSE(atHome(first));
    }).join();
    for (Pools* p : {&first, &second, &across}) EXPECT_EQ(NdisPacketPoolUsage(p->packets), 0u);
}

TEST(PacketVerifier, DprRoutinesCheckTheLevel)
{
    Pools pools;
    NDIS_STATUS status;
    PNDIS_PACKET p;
    {
        ExpectViolations expect;
        NdisDprAllocatePacket(&status, &p, pools.packets);  // at PASSIVE_LEVEL
        EXPECT_TRUE(expect.sawRoutine("NdisDprAllocatePacket"));
    }
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    NdisDprFreePacket(p);
    NdisDprAllocatePacket(&status, &p, pools.packets);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    NdisDprFreePacket(p);
    KfLowerIrql(old);
}

}  // namespace

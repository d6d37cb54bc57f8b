// Packet and buffer pools. A packet pool takes the memory for all of its
// descriptors when it is made, so that running short of memory shows at pool
// creation and never on the packet path: a pool too large for the nonpaged
// pool fails as a whole and leaves nothing behind.
//
// A packet descriptor is the packet header, the protocol-reserved area the
// pool was asked for, then the out-of-band block and the per-packet
// information array, each part 8-byte aligned.
#include "fault.h"
#include "internal.h"
#include "io_internal.h"
#include "ndis_internal.h"

#include <platform/ndis.h>
#include <platform/verifier.h>

#include <algorithm>
#include <cstdlib>

using platform::detail::NdisBufferPool;
using platform::detail::NdisPacketPool;
using platform::detail::NdisPools;
using platform::detail::ndisPools;

namespace {

constexpr unsigned long long align8(unsigned long long n) { return (n + 7) & ~7ull; }

// Bytes per descriptor for `reserved` protocol-reserved bytes. 64-bit
// arithmetic: no UINT argument can overflow it.
constexpr unsigned long long descriptorBytes(UINT reserved)
{
    using platform::detail::kPacketHeaderBytes;
    using platform::detail::kPacketTrailerBytes;
    return align8(align8(kPacketHeaderBytes + static_cast<unsigned long long>(reserved)) + kPacketTrailerBytes);
}
static_assert(descriptorBytes(0) == 0x38 + 0x20 + 48);
static_assert(descriptorBytes(568) == 0x38 + 568 + 0x20 + 48);
static_assert(descriptorBytes(0xffffffffu) > 0xffffffffull);

}  // namespace

namespace platform::detail {

NdisPools& ndisPools()
{
    static NdisPools* p = new NdisPools;
    return *p;
}

}  // namespace platform::detail

extern "C" void NTAPI NdisAllocatePacketPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT descriptors,
                                             UINT protocolReserved)
{
    *poolHandle = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    platform::detail::requireIrqlAtMost("NdisAllocatePacketPool", DISPATCH_LEVEL);
    if (platform::detail::injectFailure(platform::verifier::Allocation::PacketPool, descriptors)) return;
    const unsigned long long perDescriptor = descriptorBytes(protocolReserved);
    if (descriptors != 0 && perDescriptor > platform::detail::kMaxPoolBytes / descriptors) return;
    const unsigned long long total = perDescriptor * descriptors;
    PUCHAR block = nullptr;
    if (total != 0) {
        block = static_cast<PUCHAR>(std::calloc(1, static_cast<std::size_t>(total)));
        if (block == nullptr) return;
    }
    auto* pool = new (std::nothrow) NdisPacketPool;
    if (pool == nullptr) {
        std::free(block);
        return;
    }
    pool->owner = platform::detail::currentDriver();
    pool->descriptors = descriptors;
    pool->protocolReserved = protocolReserved;
    pool->descriptorSize = static_cast<UINT>(perDescriptor);
    pool->block = block;
    // Thread the free list through the descriptors, first descriptor first.
    for (UINT i = descriptors; i-- > 0;) {
        PUCHAR d = block + static_cast<std::size_t>(i) * pool->descriptorSize;
        *reinterpret_cast<PUCHAR*>(d) = pool->freeList;
        pool->freeList = d;
    }
    pool->freeCount = descriptors;
    NdisPools& pools = ndisPools();
    std::lock_guard guard(pools.lock);
    pools.packetPools.push_back(pool);
    *poolHandle = pool;
    *status = NDIS_STATUS_SUCCESS;
}

extern "C" void NTAPI NdisFreePacketPool(NDIS_HANDLE poolHandle)
{
    platform::detail::requireIrqlAtMost("NdisFreePacketPool", DISPATCH_LEVEL);
    auto* pool = static_cast<NdisPacketPool*>(poolHandle);
    {
        NdisPools& pools = ndisPools();
        std::lock_guard guard(pools.lock);
        auto it = std::find(pools.packetPools.begin(), pools.packetPools.end(), pool);
        if (it == pools.packetPools.end()) {
            platform::verifier::report("NdisFreePacketPool", "the handle is not a live packet pool (freed twice?)");
            return;
        }
        pools.packetPools.erase(it);
    }
    std::free(pool->block);
    delete pool;
}

extern "C" void NTAPI NdisAllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT descriptors)
{
    *poolHandle = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    platform::detail::requireIrqlAtMost("NdisAllocateBufferPool", DISPATCH_LEVEL);
    if (platform::detail::injectFailure(platform::verifier::Allocation::BufferPool, descriptors)) return;
    auto* pool = new (std::nothrow) NdisBufferPool{platform::detail::currentDriver(), descriptors};
    if (pool == nullptr) return;
    NdisPools& pools = ndisPools();
    std::lock_guard guard(pools.lock);
    pools.bufferPools.push_back(pool);
    *poolHandle = pool;
    *status = NDIS_STATUS_SUCCESS;
}

extern "C" void NTAPI NdisFreeBufferPool(NDIS_HANDLE poolHandle)
{
    platform::detail::requireIrqlAtMost("NdisFreeBufferPool", DISPATCH_LEVEL);
    auto* pool = static_cast<NdisBufferPool*>(poolHandle);
    {
        NdisPools& pools = ndisPools();
        std::lock_guard guard(pools.lock);
        auto it = std::find(pools.bufferPools.begin(), pools.bufferPools.end(), pool);
        if (it == pools.bufferPools.end()) {
            platform::verifier::report("NdisFreeBufferPool", "the handle is not a live buffer pool (freed twice?)");
            return;
        }
        pools.bufferPools.erase(it);
    }
    delete pool;
}

namespace platform::ndis {

std::vector<PoolInfo> pools()
{
    NdisPools& all = ndisPools();
    std::lock_guard guard(all.lock);
    std::vector<PoolInfo> out;
    for (NdisPacketPool* p : all.packetPools) {
        out.push_back({p, true, p->descriptors, p->protocolReserved, p->descriptorSize, p->owner});
    }
    for (NdisBufferPool* p : all.bufferPools) out.push_back({p, false, p->descriptors, 0, 0, p->owner});
    return out;
}

}  // namespace platform::ndis

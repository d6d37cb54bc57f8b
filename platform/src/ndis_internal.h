// NDIS inside the platform: the records behind the handles that
// registration and the pool routines give out. The binding machinery works
// on these records directly; drivers only ever see them as handles.
#pragma once
#include <nt/ndis.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace platform::detail {

struct NdisMiniportDriver;
struct NdisProtocol;

// The versions of NdisAllocatePacket and of the per-packet copies, in GCC
// builds (internal.h: PLATFORM_SSE2_VERSIONS). The second of each pair runs
// only on a processor with SSE2.
void NTAPI allocatePacketAnyProcessor(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle);
void NTAPI allocatePacketSse2(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle);
void NTAPI copyPerPacketInfoAnyProcessor(PNDIS_PACKET dst, PNDIS_PACKET src);
void NTAPI copyPerPacketInfoSse2(PNDIS_PACKET dst, PNDIS_PACKET src);

// One per NdisInitializeWrapper call.
struct NdisWrapper {
    PDRIVER_OBJECT driver;
    std::u16string registryPath;
    NdisMiniportDriver* miniport = nullptr;  // guarded by NdisRegistry::lock
    W_MINIPORT_UNLOAD unloadHandler = nullptr;
};

struct NdisMiniportDriver {
    NdisWrapper* wrapper;
    PDRIVER_OBJECT driver;
    bool layered;  // registered by an intermediate driver
    NDIS40_MINIPORT_CHARACTERISTICS characteristics;  // a copy; 4.0 fields zero for a 3.0 driver
    NdisProtocol* protocol = nullptr;  // associated protocol edge; guarded by NdisRegistry::lock
};

struct NdisProtocol {
    PDRIVER_OBJECT driver;  // the driver whose code registered it, or null
    std::u16string name;
    std::vector<WCHAR> nameBuffer;  // characteristics.Ndis30Chars.Name points here
    NDIS40_PROTOCOL_CHARACTERISTICS characteristics;  // a copy; 4.0 fields zero for a 3.0 protocol
    NdisMiniportDriver* miniport = nullptr;  // guarded by NdisRegistry::lock
};

// A device registered with NdisMRegisterDevice. It outlives the wrapper it
// was registered through when the driver leaves it registered at unload.
struct NdisDevice {
    PDRIVER_OBJECT driver;
    PDEVICE_OBJECT device;
    std::u16string name;
    std::u16string symbolicName;  // empty when none was given
    PDRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// Every registration. The lock is never held while a driver's code runs.
struct NdisRegistry {
    std::mutex lock;
    std::vector<NdisWrapper*> wrappers;        // guarded by lock
    std::vector<NdisMiniportDriver*> miniports;  // guarded by lock
    std::vector<NdisProtocol*> protocols;      // guarded by lock
    std::vector<NdisDevice*> devices;          // guarded by lock
};
NdisRegistry& ndisRegistry();

// ---- Pools and their descriptors ---------------------------------------------
// A pool takes the memory for all of its descriptors when it is made and
// keeps them on a free list, so that allocation and free are a few stores
// and never call the system allocator. Each descriptor is preceded by a
// hidden header that names its pool and says whether it is allocated, which
// lets the verifier recognise a descriptor freed twice or returned to the
// wrong pool.
//
// Each thread that uses a pool keeps a cache of the pool's free descriptors
// behind a lock of its own, so that threads allocating and freeing at once
// do not meet on one lock line: the cache is filled from the pool's free
// list and emptied back into it a batch at a time. The pool knows its
// caches; a descriptor in a cache counts as free, so the pool's count of
// descriptors in use is what is off its free list minus what its caches
// hold. A thread that finds the free list empty takes what the other
// threads' caches hold before it fails, so an allocation fails only when the
// pool is truly exhausted.

// Bytes of a packet descriptor before its protocol-reserved area (the
// NDIS_PACKET header), and after it: the out-of-band block and the
// per-packet information array.
constexpr unsigned kPacketHeaderBytes = FIELD_OFFSET(NDIS_PACKET, ProtocolReserved);
constexpr unsigned kPacketOobBytes = sizeof(NDIS_PACKET_OOB_DATA);
constexpr unsigned kPerPacketInfoSlots = MaxPerPacketInfo;
constexpr unsigned kPacketTrailerBytes = kPacketOobBytes + sizeof(NDIS_PACKET_EXTENSION);
// The most nonpaged memory one pool may take: the size of the whole
// nonpaged pool of 32-bit Windows.
constexpr unsigned long long kMaxPoolBytes = 256ull << 20;

// Marks of the hidden descriptor header, and of the pool records.
constexpr ULONG kPacketFree = 0x65657246;        // "Free"
constexpr ULONG kPacketInUse = 0x6b636150;       // "Pack"
constexpr ULONG kBufferFree = 0x66754266;        // "fBuf"
constexpr ULONG kBufferInUse = 0x6c64644d;       // "Mddl"
constexpr ULONG kPacketPoolMark = 0x6c6f5050;    // "PPol"
constexpr ULONG kBufferPoolMark = 0x6c6f5042;    // "BPol"

// Descriptors, the pools' stocks and the threads' caches each start a cache
// line of their own.
constexpr unsigned kCacheLine = 64;

struct DescriptorHeader {
    ULONG mark;                  // kPacketFree, kPacketInUse, kBufferFree or kBufferInUse; flipped atomically on free
    void* pool;                  // the NdisPacketPool or NdisBufferPool that holds it
    DescriptorHeader* nextFree;  // on the pool's free list; guarded by the stock's lock
    ULONG index;                 // the descriptor's place in its pool's block
};
constexpr unsigned kDescriptorHeaderBytes = 16;
static_assert(sizeof(DescriptorHeader) == kDescriptorHeaderBytes);

// A lock for the descriptor free lists: they are held for a few stores, at
// any IRQL up to DISPATCH_LEVEL, so waiters spin (on a read, so that a held
// lock's line is shared rather than fought over).
class PoolLock {
public:
    void lock()
    {
        if (__builtin_expect(held_.load(std::memory_order_relaxed) || held_.exchange(true, std::memory_order_acquire),
                             0)) {
            contended();
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    void contended();
    std::atomic<bool> held_{false};
};

enum class PoolState {
    Live,      // descriptors can be allocated
    Released,  // freed by its driver with descriptors still out: memory kept until they come back
    Gone,      // freed; the record stays so that stale handles are recognised
};

// One thread's cache of a pool's free descriptors, on a line of its own.
//
// Its owner pops and pushes it without a lock: it raises `busy`, and works
// on the list only if nobody is `reaching` in, with plain stores and no
// fence of its own. Anyone else (a thread short of descriptors, the pool's
// accounting, a pool being freed) reaches in by taking `lock`, raising
// `reaching`, running the host's heavy fence (which makes the owner's
// `busy` visible) and waiting for `busy` to drop. An owner that finds
// `reaching` raised takes `lock` too. With no heavy fence on the host the
// owner always takes `lock`.
//
// Lock order: the pool's stock lock, then a cache's lock; the owning thread
// takes its cache's lock alone and never holds it while it takes the pool's.
//
// The free descriptors sit in an array used as a stack, from `held` up to
// `top`: a pop reads the slot the last push wrote, at an address made from
// `top` alone, so the next pop does not wait on a load from the descriptor
// just taken (as it would through a list linked through the descriptors).
// `end` is how far the stack may grow before half of it goes home: the
// array's end, or `held` once detached, so that every free goes to the pool.
constexpr UINT kCacheMost = 64;  // descriptors a cache holds at most
struct alignas(kCacheLine) DescriptorCache {
    PoolLock lock;
    std::atomic<bool> busy{false};  // the owner is in its lock-free section
    // A holder of lock works on the fields below; raised for good when the
    // host has no heavy fence, so that the owner always takes lock.
    std::atomic<bool> reaching{false};
    // Past the last descriptor in held: the owner's section, or lock with
    // reaching raised. end and held are guarded as top is.
    DescriptorHeader** top = held;
    // How far held may fill: its end, or held once detached (the pool took
    // the cache back as it was freed).
    DescriptorHeader** end = held + kCacheMost;
    DescriptorCache* next = nullptr;  // on the stock's list; guarded by the stock's lock
    DescriptorHeader* held[kCacheMost];          // top[-1] is taken next; as top
    DescriptorCache() = default;
    DescriptorCache(const DescriptorCache&) = delete;  // top and end point into the record itself
    DescriptorCache& operator=(const DescriptorCache&) = delete;
};

// What both kinds of pool keep for allocation, on a line of its own.
struct alignas(kCacheLine) DescriptorStock {
    PoolLock lock;
    DescriptorHeader* freeList = nullptr;  // guarded by lock
    UINT taken = 0;                        // descriptors off freeList (allocated or cached); guarded by lock
    PoolState state = PoolState::Live;     // guarded by lock
    DescriptorCache* caches = nullptr;     // the threads' caches (a Live pool only); guarded by lock
    UINT homeSlot = 0;                     // where threads look for their cache of it first; set at creation
};

// Pool records are never deleted, so a stale handle or a stale descriptor
// header still leads to a record that tells what became of the pool.
struct NdisPacketPool {
    ULONG mark = kPacketPoolMark;
    PDRIVER_OBJECT owner;
    UINT descriptors;
    UINT protocolReserved;
    UINT descriptorSize;  // bytes per descriptor, hidden header included
    UINT stride;          // descriptorSize rounded up to whole cache lines: from one descriptor to the next
    USHORT oobOffset;     // NdisPacketOobOffset of its packets
    ULONG privateTail;    // the last word of a new packet's Private part (ValidCounts to NdisPacketOobOffset)
    PUCHAR block;         // descriptors * stride bytes, cache-line aligned
    DescriptorStock stock;
};

struct NdisBufferPool {
    ULONG mark = kBufferPoolMark;
    PDRIVER_OBJECT owner;
    UINT descriptors;
    PUCHAR block;  // descriptors * kBufferSlotBytes bytes, cache-line aligned
    DescriptorStock stock;
};
// A buffer descriptor's slot: a cache line, so that two threads' buffer
// descriptors never share one.
constexpr unsigned kBufferSlotBytes = kCacheLine;
static_assert(kDescriptorHeaderBytes + sizeof(MDL) <= kBufferSlotBytes);

// Pools, for the verifier and the host view.
struct NdisPools {
    std::mutex lock;
    std::vector<NdisPacketPool*> packetPools;  // live; guarded by lock
    std::vector<NdisBufferPool*> bufferPools;  // live; guarded by lock
    // Freed by their drivers while descriptors were still out; guarded by lock.
    std::vector<NdisPacketPool*> releasedPacketPools;
    std::vector<NdisBufferPool*> releasedBufferPools;
    // Freed for good: kept so that stale handles and headers stay readable.
    std::vector<const void*> goneRecords;  // guarded by lock
};
NdisPools& ndisPools();

// One line per pool with descriptors still allocated, for the verifier's
// list of held objects.
struct DescriptorsOut {
    const void* pool;
    bool packets;
    UINT count;
    PDRIVER_OBJECT owner;
    bool poolReleased;
};
std::vector<DescriptorsOut> descriptorsOut();

// Whether the calling thread's cache of a pool (a packet or buffer pool
// handle) sits in the pool's home slot, where allocation and free in place
// look for it. For tests.
bool threadCacheAtHome(NDIS_HANDLE pool);

// What a driver left registered or allocated with NDIS, one line each.
std::vector<std::string> ndisLeftovers(PDRIVER_OBJECT driver);
// Undoes it all: devices deregistered, protocols deregistered, pools freed,
// wrappers and miniport registrations released.
void ndisReclaim(PDRIVER_OBJECT driver);
// TRUE when NdisMRegisterDevice made this device.
bool isNdisDevice(PDEVICE_OBJECT device);

// Bytes of miniport characteristics of version major.minor: 3.0 and 4.0,
// and with `ndis5` also 5.0 and 5.1; 0 for any other version.
UINT miniportCharacteristicsBytes(UCHAR major, UCHAR minor, bool ndis5);

}  // namespace platform::detail

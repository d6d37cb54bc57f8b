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
// under the pool's own lock and never call the system allocator. Each
// descriptor is preceded by a hidden header that names its pool and says
// whether it is allocated, which lets the verifier recognise a descriptor
// freed twice or returned to the wrong pool.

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

struct DescriptorHeader {
    ULONG mark;                  // kPacketFree, kPacketInUse, kBufferFree or kBufferInUse
    void* pool;                  // the NdisPacketPool or NdisBufferPool that holds it
    DescriptorHeader* nextFree;  // on the free list; guarded by the pool's lock
    ULONG index;                 // the descriptor's place in its pool's block
};
constexpr unsigned kDescriptorHeaderBytes = 16;
static_assert(sizeof(DescriptorHeader) == kDescriptorHeaderBytes);

// A lock for the descriptor free lists: they are held for a few stores, at
// any IRQL up to DISPATCH_LEVEL, so waiters spin.
class PoolLock {
public:
    void lock();
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

enum class PoolState {
    Live,      // descriptors can be allocated
    Released,  // freed by its driver with descriptors still out: memory kept until they come back
    Gone,      // freed; the record stays so that stale handles are recognised
};

// Pool records are never deleted, so a stale handle or a stale descriptor
// header still leads to a record that tells what became of the pool.
struct NdisPacketPool {
    ULONG mark = kPacketPoolMark;
    PDRIVER_OBJECT owner;
    UINT descriptors;
    UINT protocolReserved;
    UINT descriptorSize;  // bytes per descriptor, hidden header included
    USHORT oobOffset;     // NdisPacketOobOffset of its packets
    PUCHAR block;         // descriptors * descriptorSize bytes
    PoolLock lock;
    DescriptorHeader* freeList = nullptr;  // guarded by lock
    UINT inUse = 0;                        // guarded by lock
    PoolState state = PoolState::Live;     // guarded by lock
};

struct NdisBufferPool {
    ULONG mark = kBufferPoolMark;
    PDRIVER_OBJECT owner;
    UINT descriptors;
    PUCHAR block;  // descriptors * kBufferSlotBytes bytes
    PoolLock lock;
    DescriptorHeader* freeList = nullptr;  // guarded by lock
    UINT inUse = 0;                        // guarded by lock
    PoolState state = PoolState::Live;     // guarded by lock
};
constexpr unsigned kBufferSlotBytes = (kDescriptorHeaderBytes + sizeof(MDL) + 7) & ~7u;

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

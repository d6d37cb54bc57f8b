// NDIS inside the platform: the records behind the handles that
// registration and the pool routines give out. The binding machinery works
// on these records directly; drivers only ever see them as handles.
#pragma once
#include <nt/ndis.h>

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

// Bytes of a packet descriptor before its protocol-reserved area (the
// NDIS_PACKET header), and after it: the out-of-band block and the
// per-packet information array. The packet layer fixes the fields.
constexpr unsigned kPacketHeaderBytes = 0x38;
constexpr unsigned kPacketOobBytes = 0x20;
constexpr unsigned kPerPacketInfoSlots = 12;
constexpr unsigned kPacketTrailerBytes = kPacketOobBytes + kPerPacketInfoSlots * sizeof(PVOID);
// The most nonpaged memory one pool may take: the size of the whole
// nonpaged pool of 32-bit Windows.
constexpr unsigned long long kMaxPoolBytes = 256ull << 20;

struct NdisPacketPool {
    PDRIVER_OBJECT owner;
    UINT descriptors;
    UINT protocolReserved;
    UINT descriptorSize;
    PUCHAR block;  // descriptors * descriptorSize bytes, zero-filled
    std::mutex lock;
    PUCHAR freeList = nullptr;  // free descriptors, linked through their first word; guarded by lock
    UINT freeCount = 0;         // guarded by lock
};

struct NdisBufferPool {
    PDRIVER_OBJECT owner;
    UINT descriptors;
};

// Pools, for the verifier and the packet layer.
struct NdisPools {
    std::mutex lock;
    std::vector<NdisPacketPool*> packetPools;  // guarded by lock
    std::vector<NdisBufferPool*> bufferPools;  // guarded by lock
};
NdisPools& ndisPools();

// What a driver left registered or allocated with NDIS, one line each.
std::vector<std::string> ndisLeftovers(PDRIVER_OBJECT driver);
// Undoes it all: devices deregistered, protocols deregistered, pools freed,
// wrappers and miniport registrations released.
void ndisReclaim(PDRIVER_OBJECT driver);
// TRUE when NdisMRegisterDevice made this device.
bool isNdisDevice(PDEVICE_OBJECT device);

}  // namespace platform::detail

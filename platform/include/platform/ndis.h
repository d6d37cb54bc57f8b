// Host-side view of NDIS: the miniport drivers, protocols, registered
// devices and pools that drivers have registered, for scenes that bind
// emulated adapters to protocols and for the verifier's reports.
#pragma once
#include <nt/ndis.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::ndis {

struct MiniportDriverInfo {
    NDIS_HANDLE handle;  // the driver handle NdisIMRegisterLayeredMiniport gave out
    NDIS_HANDLE wrapper;
    PDRIVER_OBJECT driver;
    bool layered;
    NDIS40_MINIPORT_CHARACTERISTICS characteristics;
    NDIS_HANDLE protocol;  // the associated protocol, or null
};

struct ProtocolInfo {
    NDIS_HANDLE handle;
    std::string name;
    PDRIVER_OBJECT driver;  // null when registered outside any driver's code
    // A copy. Name.Buffer points into NDIS's own copy of the name, valid
    // while the protocol is registered.
    NDIS40_PROTOCOL_CHARACTERISTICS characteristics;
    NDIS_HANDLE miniportDriver;  // the associated miniport driver, or null
};

struct RegisteredDeviceInfo {
    NDIS_HANDLE handle;
    PDEVICE_OBJECT device;
    std::string name;
    std::string symbolicName;
};

struct PoolInfo {
    NDIS_HANDLE handle;
    bool packets;            // a packet pool (else a buffer pool)
    UINT descriptors;
    UINT protocolReserved;   // packet pools
    UINT descriptorSize;     // packet pools: bytes per descriptor
    PDRIVER_OBJECT owner;
};

std::vector<MiniportDriverInfo> miniportDrivers();
std::vector<ProtocolInfo> protocols();
std::optional<ProtocolInfo> findProtocol(const std::string& name);  // case-insensitive
std::vector<RegisteredDeviceInfo> registeredDevices();
std::vector<PoolInfo> pools();

}  // namespace platform::ndis

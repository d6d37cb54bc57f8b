// NDIS registration: the wrapper a driver gets in DriverEntry, layered
// miniport and protocol registration, their association, the unload
// handler, and devices registered through NDIS.
//
// NDIS owns the driver object of a miniport driver: registering the miniport
// installs NDIS's own create, close and device-control routines and NDIS's
// unload routine, which calls the handler given to NdisMRegisterUnloadHandler
// and then releases the wrapper. Requests for a device registered with
// NdisMRegisterDevice reach NDIS's routines and go on to the dispatch table
// given at registration; a driver that replaces NDIS's routines forwards the
// requests for other devices to them.
#include "internal.h"
#include "io_internal.h"
#include "ndis_bind_internal.h"
#include "ndis_internal.h"

#include <platform/ndis.h>
#include <platform/verifier.h>

#include <algorithm>
#include <cstring>

using platform::detail::NdisDevice;
using platform::detail::NdisMiniportDriver;
using platform::detail::NdisProtocol;
using platform::detail::NdisRegistry;
using platform::detail::NdisWrapper;
using platform::detail::ndisRegistry;
using platform::detail::toU16;
using platform::detail::toUtf8;

namespace {

template <typename T>
bool contains(const std::vector<T*>& records, const void* handle)
{
    return std::find(records.begin(), records.end(), handle) != records.end();
}

template <typename T>
void erase(std::vector<T*>& records, const T* record)
{
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
}

NdisDevice* ndisDeviceFor(PDEVICE_OBJECT device)
{
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    for (NdisDevice* d : r.devices) {
        if (d->device == device) return d;
    }
    return nullptr;
}

NTSTATUS completeWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands a request for a registered device to its dispatch table.
NTSTATUS dispatchRegistered(PDEVICE_OBJECT device, PIRP irp, NdisDevice* record)
{
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    PDRIVER_DISPATCH routine = record->dispatch[major];
    if (routine == nullptr) return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    return routine(device, irp);
}

// NDIS's create and close: registered devices go to their table; opens of
// NDIS's own devices succeed.
NTSTATUS NTAPI ndisCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    if (NdisDevice* record = ndisDeviceFor(device)) return dispatchRegistered(device, irp, record);
    return completeWith(irp, STATUS_SUCCESS);
}

// NDIS's device control. NDIS's own devices answer no control codes yet.
NTSTATUS NTAPI ndisDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    if (NdisDevice* record = ndisDeviceFor(device)) return dispatchRegistered(device, irp, record);
    return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Every other major function of a driver with registered devices.
NTSTATUS NTAPI ndisOtherRequest(PDEVICE_OBJECT device, PIRP irp)
{
    if (NdisDevice* record = ndisDeviceFor(device)) return dispatchRegistered(device, irp, record);
    return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

void releaseWrapperLocked(NdisRegistry& r, NdisWrapper* wrapper)
{
    if (wrapper->miniport != nullptr) {
        NdisMiniportDriver* miniport = wrapper->miniport;
        if (miniport->protocol != nullptr) miniport->protocol->miniport = nullptr;
        erase(r.miniports, miniport);
        delete miniport;
    }
    erase(r.wrappers, wrapper);
    delete wrapper;
}

// NDIS's unload routine for a driver that registered through a wrapper.
void NTAPI ndisUnload(PDRIVER_OBJECT driver)
{
    platform::detail::requirePassive("DriverUnload");
    std::vector<W_MINIPORT_UNLOAD> handlers;
    {
        NdisRegistry& r = ndisRegistry();
        std::lock_guard guard(r.lock);
        for (NdisWrapper* w : r.wrappers) {
            if (w->driver == driver && w->unloadHandler != nullptr) handlers.push_back(w->unloadHandler);
        }
    }
    for (W_MINIPORT_UNLOAD handler : handlers) handler(driver);
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    std::vector<NdisWrapper*> mine;
    for (NdisWrapper* w : r.wrappers) {
        if (w->driver == driver) mine.push_back(w);
    }
    for (NdisWrapper* w : mine) releaseWrapperLocked(r, w);
}

bool liveWrapper(NDIS_HANDLE handle, const char* routine)
{
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    if (contains(r.wrappers, handle)) return true;
    platform::verifier::report(routine, "the wrapper handle is not one NdisInitializeWrapper gave out");
    return false;
}

}  // namespace

namespace platform::detail {

UINT miniportCharacteristicsBytes(UCHAR major, UCHAR minor, bool ndis5)
{
    if (major == 3 && minor == 0) return sizeof(NDIS30_MINIPORT_CHARACTERISTICS);
    if (major == 4 && minor == 0) return sizeof(NDIS40_MINIPORT_CHARACTERISTICS);
    if (ndis5 && major == 5 && minor == 0) return sizeof(NDIS50_MINIPORT_CHARACTERISTICS);
    if (ndis5 && major == 5 && minor == 1) return sizeof(NDIS51_MINIPORT_CHARACTERISTICS);
    return 0;
}


NdisRegistry& ndisRegistry()
{
    static NdisRegistry* r = new NdisRegistry;
    return *r;
}

bool isNdisDevice(PDEVICE_OBJECT device) { return ndisDeviceFor(device) != nullptr; }

}  // namespace platform::detail

extern "C" void NTAPI NdisInitializeWrapper(PNDIS_HANDLE wrapperHandle, PVOID systemSpecific1, PVOID systemSpecific2,
                                            PVOID)
{
    *wrapperHandle = nullptr;
    platform::detail::requirePassive("NdisInitializeWrapper");
    auto* driver = static_cast<PDRIVER_OBJECT>(systemSpecific1);
    if (!platform::detail::isLiveObject(driver, platform::detail::ObjectKind::Driver)) {
        platform::verifier::report("NdisInitializeWrapper", "SystemSpecific1 is not the driver object");
        return;
    }
    auto* wrapper = new NdisWrapper{driver, toU16(static_cast<PCUNICODE_STRING>(systemSpecific2))};
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    r.wrappers.push_back(wrapper);
    *wrapperHandle = wrapper;
}

extern "C" void NTAPI NdisTerminateWrapper(NDIS_HANDLE wrapperHandle, PVOID)
{
    platform::detail::requirePassive("NdisTerminateWrapper");
    if (!liveWrapper(wrapperHandle, "NdisTerminateWrapper")) return;
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    releaseWrapperLocked(r, static_cast<NdisWrapper*>(wrapperHandle));
}

extern "C" NDIS_STATUS NTAPI NdisIMRegisterLayeredMiniport(NDIS_HANDLE wrapperHandle,
                                                           PNDIS_MINIPORT_CHARACTERISTICS chars, UINT length,
                                                           PNDIS_HANDLE driverHandle)
{
    *driverHandle = nullptr;
    platform::detail::requirePassive("NdisIMRegisterLayeredMiniport");
    if (!liveWrapper(wrapperHandle, "NdisIMRegisterLayeredMiniport")) return NDIS_STATUS_FAILURE;
    auto* wrapper = static_cast<NdisWrapper*>(wrapperHandle);
    const UCHAR major = chars->Ndis30Chars.MajorNdisVersion;
    const UCHAR minor = chars->Ndis30Chars.MinorNdisVersion;
    const UINT needed = platform::detail::miniportCharacteristicsBytes(major, minor, false);
    if (needed == 0) return NDIS_STATUS_BAD_VERSION;
    if (length < needed) return NDIS_STATUS_BAD_CHARACTERISTICS;
    NDIS40_MINIPORT_CHARACTERISTICS copy{};
    std::memcpy(&copy, chars, needed);
    const NDIS30_MINIPORT_CHARACTERISTICS& c = copy.Ndis30Chars;
    // The entry points every miniport must have.
    if (c.InitializeHandler == nullptr || c.HaltHandler == nullptr || c.QueryInformationHandler == nullptr ||
        c.SetInformationHandler == nullptr || c.ResetHandler == nullptr ||
        (c.SendHandler == nullptr && copy.SendPacketsHandler == nullptr)) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    auto* miniport = new NdisMiniportDriver{wrapper, wrapper->driver, true, copy};
    {
        NdisRegistry& r = ndisRegistry();
        std::lock_guard guard(r.lock);
        if (wrapper->miniport != nullptr) {
            delete miniport;
            return NDIS_STATUS_FAILURE;
        }
        wrapper->miniport = miniport;
        r.miniports.push_back(miniport);
    }
    PDRIVER_OBJECT driver = wrapper->driver;
    driver->MajorFunction[IRP_MJ_CREATE] = ndisCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = ndisCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ndisDeviceControl;
    driver->DriverUnload = ndisUnload;
    *driverHandle = miniport;
    return NDIS_STATUS_SUCCESS;
}

extern "C" void NTAPI NdisMRegisterUnloadHandler(NDIS_HANDLE wrapperHandle, W_MINIPORT_UNLOAD handler)
{
    platform::detail::requirePassive("NdisMRegisterUnloadHandler");
    if (!liveWrapper(wrapperHandle, "NdisMRegisterUnloadHandler")) return;
    auto* wrapper = static_cast<NdisWrapper*>(wrapperHandle);
    {
        NdisRegistry& r = ndisRegistry();
        std::lock_guard guard(r.lock);
        wrapper->unloadHandler = handler;
    }
    wrapper->driver->DriverUnload = ndisUnload;
}

extern "C" void NTAPI NdisRegisterProtocol(PNDIS_STATUS status, PNDIS_HANDLE protocolHandle,
                                           PNDIS_PROTOCOL_CHARACTERISTICS chars, UINT length)
{
    *protocolHandle = nullptr;
    platform::detail::requirePassive("NdisRegisterProtocol");
    const UCHAR major = chars->Ndis30Chars.MajorNdisVersion;
    const UCHAR minor = chars->Ndis30Chars.MinorNdisVersion;
    UINT needed = 0;
    if (major == 3 && minor == 0) {
        needed = sizeof(NDIS30_PROTOCOL_CHARACTERISTICS);
    } else if (major == 4 && minor == 0) {
        needed = sizeof(NDIS40_PROTOCOL_CHARACTERISTICS);
    } else {
        *status = NDIS_STATUS_BAD_VERSION;
        return;
    }
    if (length < needed) {
        *status = NDIS_STATUS_BAD_CHARACTERISTICS;
        return;
    }
    const std::u16string name = toU16(&chars->Ndis30Chars.Name);
    if (name.empty()) {
        *status = NDIS_STATUS_BAD_CHARACTERISTICS;
        return;
    }
    auto* protocol = new NdisProtocol{};
    protocol->driver = platform::detail::currentDriver();
    protocol->name = name;
    std::memcpy(&protocol->characteristics, chars, needed);
    protocol->nameBuffer.assign(name.begin(), name.end());
    protocol->characteristics.Ndis30Chars.Name.Buffer = protocol->nameBuffer.data();
    protocol->characteristics.Ndis30Chars.Name.MaximumLength = chars->Ndis30Chars.Name.Length;
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    const std::u16string key = platform::detail::nameKey(name);
    for (const NdisProtocol* p : r.protocols) {
        if (platform::detail::nameKey(p->name) == key) {
            // A second protocol of the same name could never be told apart
            // when adapters are bound by name.
            delete protocol;
            *status = NDIS_STATUS_FAILURE;
            return;
        }
    }
    r.protocols.push_back(protocol);
    *protocolHandle = protocol;
    *status = NDIS_STATUS_SUCCESS;
}

extern "C" void NTAPI NdisDeregisterProtocol(PNDIS_STATUS status, NDIS_HANDLE protocolHandle)
{
    platform::detail::requirePassive("NdisDeregisterProtocol");
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    if (!contains(r.protocols, protocolHandle)) {
        platform::verifier::report("NdisDeregisterProtocol", "the handle is not a registered protocol");
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    auto* protocol = static_cast<NdisProtocol*>(protocolHandle);
    if (protocol->miniport != nullptr) protocol->miniport->protocol = nullptr;
    erase(r.protocols, protocol);
    delete protocol;
    *status = NDIS_STATUS_SUCCESS;
}

extern "C" void NTAPI NdisIMAssociateMiniport(NDIS_HANDLE driverHandle, NDIS_HANDLE protocolHandle)
{
    platform::detail::requirePassive("NdisIMAssociateMiniport");
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    if (!contains(r.miniports, driverHandle)) {
        platform::verifier::report("NdisIMAssociateMiniport", "the driver handle is not a registered miniport driver");
        return;
    }
    if (!contains(r.protocols, protocolHandle)) {
        platform::verifier::report("NdisIMAssociateMiniport", "the protocol handle is not a registered protocol");
        return;
    }
    auto* miniport = static_cast<NdisMiniportDriver*>(driverHandle);
    auto* protocol = static_cast<NdisProtocol*>(protocolHandle);
    miniport->protocol = protocol;
    protocol->miniport = miniport;
}

extern "C" NDIS_STATUS NTAPI NdisMRegisterDevice(NDIS_HANDLE wrapperHandle, PNDIS_STRING deviceName,
                                                 PNDIS_STRING symbolicName, PDRIVER_DISPATCH majorFunctions[],
                                                 PDEVICE_OBJECT* deviceObject, NDIS_HANDLE* deviceHandle)
{
    *deviceObject = nullptr;
    *deviceHandle = nullptr;
    platform::detail::requirePassive("NdisMRegisterDevice");
    if (!liveWrapper(wrapperHandle, "NdisMRegisterDevice")) return NDIS_STATUS_FAILURE;
    auto* wrapper = static_cast<NdisWrapper*>(wrapperHandle);
    if (deviceName == nullptr || deviceName->Length == 0 || majorFunctions == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(wrapper->driver, 0, deviceName, FILE_DEVICE_NETWORK, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    const bool withLink = symbolicName != nullptr && symbolicName->Length != 0;
    if (withLink) {
        status = IoCreateSymbolicLink(symbolicName, deviceName);
        if (!NT_SUCCESS(status)) {
            IoDeleteDevice(device);
            return status;
        }
    }
    auto* record = new NdisDevice{wrapper->driver, device, toU16(deviceName), withLink ? toU16(symbolicName) : u"", {}};
    std::copy(majorFunctions, majorFunctions + IRP_MJ_MAXIMUM_FUNCTION + 1, record->dispatch);
    {
        NdisRegistry& r = ndisRegistry();
        std::lock_guard guard(r.lock);
        r.devices.push_back(record);
    }
    // Requests for the device arrive through the driver object: NDIS's
    // routines take the slots nobody has claimed.
    PDRIVER_OBJECT driver = wrapper->driver;
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        PDRIVER_DISPATCH& slot = driver->MajorFunction[major];
        if (slot == platform::detail::invalidDeviceRequest || slot == nullptr) {
            slot = major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE ? ndisCreateClose
                   : major == IRP_MJ_DEVICE_CONTROL               ? ndisDeviceControl
                                                                  : ndisOtherRequest;
        }
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *deviceObject = device;
    *deviceHandle = record;
    return NDIS_STATUS_SUCCESS;
}

extern "C" NDIS_STATUS NTAPI NdisMDeregisterDevice(NDIS_HANDLE deviceHandle)
{
    platform::detail::requirePassive("NdisMDeregisterDevice");
    NdisDevice* record = nullptr;
    {
        NdisRegistry& r = ndisRegistry();
        std::lock_guard guard(r.lock);
        if (!contains(r.devices, deviceHandle)) {
            platform::verifier::report("NdisMDeregisterDevice", "the handle is not a registered device");
            return NDIS_STATUS_FAILURE;
        }
        record = static_cast<NdisDevice*>(deviceHandle);
        erase(r.devices, record);
    }
    if (!record->symbolicName.empty()) {
        std::u16string link = record->symbolicName;
        UNICODE_STRING linkName{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
        IoDeleteSymbolicLink(&linkName);
    }
    IoDeleteDevice(record->device);
    delete record;
    return NDIS_STATUS_SUCCESS;
}

// ---- Leftovers at unload ----------------------------------------------------

namespace platform::detail {

std::vector<std::string> ndisLeftovers(PDRIVER_OBJECT driver)
{
    std::vector<std::string> out = ndisBindingLeftovers(driver);
    {
        NdisRegistry& r = ndisRegistry();
        std::lock_guard guard(r.lock);
        for (const NdisProtocol* p : r.protocols) {
            if (p->driver == driver) out.push_back("protocol \"" + toUtf8(p->name) + "\" still registered");
        }
        for (const NdisDevice* d : r.devices) {
            if (d->driver == driver) {
                out.push_back("device " + toUtf8(d->name) + " still registered with NdisMRegisterDevice");
            }
        }
    }
    NdisPools& pools = ndisPools();
    std::lock_guard guard(pools.lock);
    for (const NdisPacketPool* p : pools.packetPools) {
        if (p->owner == driver) {
            out.push_back("packet pool of " + std::to_string(p->descriptors) + " descriptors (" +
                          std::to_string(p->protocolReserved) + " bytes reserved) not freed");
        }
    }
    for (const NdisBufferPool* p : pools.bufferPools) {
        if (p->owner == driver) {
            out.push_back("buffer pool of " + std::to_string(p->descriptors) + " descriptors not freed");
        }
    }
    return out;
}

void ndisReclaim(PDRIVER_OBJECT driver)
{
    ndisBindingReclaim(driver);
    std::vector<NdisDevice*> devices;
    std::vector<NdisProtocol*> protocols;
    {
        NdisRegistry& r = ndisRegistry();
        std::lock_guard guard(r.lock);
        for (NdisDevice* d : r.devices) {
            if (d->driver == driver) devices.push_back(d);
        }
        for (NdisProtocol* p : r.protocols) {
            if (p->driver == driver) protocols.push_back(p);
        }
    }
    for (NdisDevice* d : devices) NdisMDeregisterDevice(d);
    for (NdisProtocol* p : protocols) {
        NDIS_STATUS status;
        NdisDeregisterProtocol(&status, p);
    }
    std::vector<NDIS_HANDLE> packetPools, bufferPools;
    {
        NdisPools& pools = ndisPools();
        std::lock_guard guard(pools.lock);
        for (NdisPacketPool* p : pools.packetPools) {
            if (p->owner == driver) packetPools.push_back(p);
        }
        for (NdisBufferPool* p : pools.bufferPools) {
            if (p->owner == driver) bufferPools.push_back(p);
        }
    }
    for (NDIS_HANDLE p : packetPools) NdisFreePacketPool(p);
    for (NDIS_HANDLE p : bufferPools) NdisFreeBufferPool(p);
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    std::vector<NdisWrapper*> wrappers;
    for (NdisWrapper* w : r.wrappers) {
        if (w->driver == driver) wrappers.push_back(w);
    }
    for (NdisWrapper* w : wrappers) releaseWrapperLocked(r, w);
}

}  // namespace platform::detail

// ---- Host side --------------------------------------------------------------

namespace platform::ndis {

std::vector<MiniportDriverInfo> miniportDrivers()
{
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    std::vector<MiniportDriverInfo> out;
    for (const NdisMiniportDriver* m : r.miniports) {
        out.push_back({const_cast<NdisMiniportDriver*>(m), m->wrapper, m->driver, m->layered, m->characteristics,
                       m->protocol});
    }
    return out;
}

std::vector<ProtocolInfo> protocols()
{
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    std::vector<ProtocolInfo> out;
    for (const NdisProtocol* p : r.protocols) {
        out.push_back({const_cast<NdisProtocol*>(p), toUtf8(p->name), p->driver, p->characteristics, p->miniport});
    }
    return out;
}

std::optional<ProtocolInfo> findProtocol(const std::string& name)
{
    const std::u16string key = platform::detail::nameKey(toU16(name));
    for (ProtocolInfo& p : protocols()) {
        if (platform::detail::nameKey(toU16(p.name)) == key) return p;
    }
    return std::nullopt;
}

std::vector<RegisteredDeviceInfo> registeredDevices()
{
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    std::vector<RegisteredDeviceInfo> out;
    for (const NdisDevice* d : r.devices) {
        out.push_back({const_cast<NdisDevice*>(d), d->device, toUtf8(d->name), toUtf8(d->symbolicName)});
    }
    return out;
}

}  // namespace platform::ndis

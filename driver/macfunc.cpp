// The virtual-adapter edge: initialisation (medium selection and
// attributes), halt and reset.
#include <nt/seh.h>

#include "binding.h"
#include "context.h"
#include "drvtext.h"
#include "handlers.h"
#include "request.h"
#include "win2000/promain.h"

namespace {

const ULONG kAttributes = NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT | NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT |
                          NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER | NDIS_ATTRIBUTE_DESERIALIZE |
                          NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND;
static_assert(kAttributes == 0x73, "the virtual adapter's attribute flags");

// Where the packet and matching code find the medium's header fields.
void MacSetMediumProperties(Binding* binding, NDIS_MEDIUM medium)
{
    switch (medium) {
    case NdisMedium802_3:
    case NdisMediumWan:
    case NdisMediumWirelessWan:
        binding->headerKind = 1;
        binding->headerTypePosition = 12;
        break;
    case NdisMedium802_5:
        binding->headerKind = 2;
        binding->headerTypePosition = 20;
        break;
    case NdisMediumFddi:
        binding->headerKind = 3;
        binding->headerTypePosition = 11;
        break;
    case NdisMediumDix:
        binding->headerKind = 0;
        binding->headerTypePosition = 12;
        break;
    default:
        break;
    }
}

// The current-address query of the presented medium; the 6-byte answer goes
// to currentAddress.
void QueryAddress(Binding* binding, NDIS_MEDIUM medium)
{
    NDIS_OID oid;
    switch (medium) {
    case NdisMedium802_3:
    case NdisMediumWirelessWan:
        oid = OID_802_3_CURRENT_ADDRESS;
        break;
    case NdisMedium802_5:
        oid = OID_802_5_CURRENT_ADDRESS;
        break;
    case NdisMediumFddi:
        oid = OID_FDDI_LONG_CURRENT_ADDR;
        break;
    case NdisMediumWan:
        oid = OID_WAN_CURRENT_ADDRESS;
        break;
    default:
        binding->currentAddressLength = 0;
        return;
    }
    binding->currentAddressLength = sizeof binding->currentAddress;
    ReqQueryOwn(binding, oid, binding->currentAddress, sizeof binding->currentAddress);
}

// Chooses the medium the virtual adapter presents: the lower adapter's own,
// or Ethernet for an NDISWAN adapter when the protocol offers it.
NDIS_STATUS MacSelectMedium(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray,
                            UINT mediumArraySize, Binding* binding)
{
    volatile NDIS_STATUS status = NDIS_STATUS_FAILURE;
    SEH_TRY {
        binding->protocolTag[0] = 0;
        binding->initializing = 1;
        binding->upperMedium = BINDING_NO_MEDIUM;
        for (UINT i = 0; i < mediumArraySize; ++i) {
            if (mediumArray[i] == binding->lowerMedium) {
                *selectedMediumIndex = i;
                binding->upperMedium = (ULONG)mediumArray[i];
                break;
            }
        }
        if (binding->lowerMedium == NdisMediumWan && binding->isNdisWan) {
            for (UINT i = 0; i < mediumArraySize; ++i) {
                if (mediumArray[i] == NdisMedium802_3) {
                    *selectedMediumIndex = i;
                    binding->upperMedium = (ULONG)NdisMedium802_3;
                    break;
                }
            }
        }
        if (binding->upperMedium == BINDING_NO_MEDIUM) {
            *openErrorStatus = NDIS_STATUS_UNSUPPORTED_MEDIA;
            status = NDIS_STATUS_FAILURE;
        } else {
            MacSetMediumProperties(binding, (NDIS_MEDIUM)binding->upperMedium);
            QueryAddress(binding, (NDIS_MEDIUM)binding->upperMedium);
            binding->initializing = 0;
            status = NDIS_STATUS_SUCCESS;
        }
    } SEH_EXCEPT {
        DrvTrace("macfunc", __LINE__);
        status = NDIS_STATUS_FAILURE;
    } SEH_END;
    return status;
}

bool RequestsInFlight(void)
{
    List* requests = DrvContext->requestList;
    WinLockAcquire(&requests->lock);
    PVOID first = NULL;
    ListFirst(&first, requests);
    WinLockRelease(&requests->lock);
    return first != NULL;
}

}  // namespace

// PASSIVE_LEVEL.
NDIS_STATUS NTAPI MacInitialize(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray,
                                UINT mediumArraySize, NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    Binding* binding = (Binding*)NdisIMGetDeviceContext(miniportAdapterHandle);
    if (!ProIsBinding(binding)) {
        *openErrorStatus = NDIS_STATUS_RESOURCES;
        return NDIS_STATUS_FAILURE;
    }
    WinLockAcquire(&binding->lock);
    if (!binding->initPending) {
        // The bind was abandoned before NDIS got here.
        WinLockRelease(&binding->lock);
        *openErrorStatus = NDIS_STATUS_FAILURE;
        return NDIS_STATUS_FAILURE;
    }
    binding->miniportMediumArray = mediumArray;
    binding->miniportMediumCount = mediumArraySize;
    binding->miniportHandle = miniportAdapterHandle;
    WinLockRelease(&binding->lock);

    NDIS_STATUS status = MacSelectMedium(openErrorStatus, selectedMediumIndex, mediumArray, mediumArraySize, binding);
    binding->completionStatus = status;
    if (status != NDIS_STATUS_SUCCESS) {
        binding->miniportHandle = NULL;
    } else {
        NdisMSetAttributesEx(miniportAdapterHandle, binding, 0, kAttributes, NdisInterfaceInternal);
        RtlCopyMemory(binding->protocolTag, "TCPIP", 6);
        // The first queries and the address query are answered before NDIS
        // sees the adapter as ready.
        while (RequestsInFlight()) NdisMSleep(10);
    }
    WinLockAcquire(&binding->lock);
    binding->initPending = 0;
    WinLockRelease(&binding->lock);
    NdisSetEvent(&binding->initEvent);
    return status;
}

// PASSIVE_LEVEL.
void NTAPI MacHalt(NDIS_HANDLE context)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    Binding* binding = (Binding*)context;
    DriverContext* driver = DrvContext;

    WinLockAcquire(&binding->lock);
    NDIS_HANDLE lower = binding->bindingHandle;
    NDIS_HANDLE unbindContext = binding->unbindContext;
    binding->bindingHandle = NULL;
    binding->unbindContext = NULL;
    WinLockRelease(&binding->lock);

    if (lower != NULL) {
        const NDIS_STATUS status = ProCloseAndWait(binding, lower);
        if (unbindContext != NULL) NdisCompleteUnbindAdapter(unbindContext, status);
    }

    WinLockAcquire(&binding->lock);
    if (!binding->unbinding) {
        // Not halted by an unbind: plugins still have to hear of it.
        binding->lowerAsleep = 0;
        WinLockRelease(&binding->lock);
        NDIS_STATUS ignored;
        ProUnbindAdapter(&ignored, binding, NULL);
    } else {
        WinLockRelease(&binding->lock);
    }
    if (binding->bindHolds) return;  // a bind goes on with this Binding

    ProUnlistBinding(binding);
    List* bindings = driver->bindingList;
    WinLockAcquire(&bindings->lock);
    PVOID first = NULL;
    ListFirst(&first, bindings);
    NDIS_HANDLE device = NULL;
    if (driver->unloading && first == NULL && driver->controlDeviceHandle != NULL) {
        device = driver->controlDeviceHandle;
        driver->controlDeviceHandle = NULL;
    }
    WinLockRelease(&bindings->lock);
    if (device != NULL) NdisMDeregisterDevice(device);
    ProFreeBinding(binding);
}

// IRQL <= DISPATCH_LEVEL. The lower adapter is not reset.
NDIS_STATUS NTAPI MacReset(PBOOLEAN addressingReset, NDIS_HANDLE)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    *addressingReset = FALSE;
    return NDIS_STATUS_SUCCESS;
}

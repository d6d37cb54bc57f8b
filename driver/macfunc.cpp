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

// What the virtual adapter needs of each medium it can present: the header
// kind and frame-type position the packet and matching code read frames
// by, and the query for the adapter's current address. DIX frames carry
// Ethernet addresses, so a DIX adapter is asked the Ethernet OID; an ARCNET
// address is one byte, and ARCNET frames are not read by header kind (its
// header fields stay as the Binding was created).
struct MediumHeader {
    NDIS_MEDIUM medium;
    bool readByHeader;
    ULONG headerKind;
    ULONG headerTypePosition;
    NDIS_OID addressOid;
    ULONG addressLength;
};
const MediumHeader kMediumHeaders[] = {
    {NdisMedium802_3, true, HeaderKindEthernet, 12, OID_802_3_CURRENT_ADDRESS, 6},
    {NdisMediumWirelessWan, true, HeaderKindEthernet, 12, OID_802_3_CURRENT_ADDRESS, 6},
    {NdisMediumWan, true, HeaderKindEthernet, 12, OID_WAN_CURRENT_ADDRESS, 6},
    {NdisMedium802_5, true, HeaderKindTokenRing, 20, OID_802_5_CURRENT_ADDRESS, 6},
    {NdisMediumFddi, true, HeaderKindFddi, 11, OID_FDDI_LONG_CURRENT_ADDR, 6},
    {NdisMediumDix, true, HeaderKindDix, 12, OID_802_3_CURRENT_ADDRESS, 6},
    {NdisMediumArcnet878_2, false, 0, 0, OID_ARCNET_CURRENT_ADDRESS, 1},
};

const MediumHeader* FindMediumHeader(NDIS_MEDIUM medium)
{
    for (const MediumHeader& entry : kMediumHeaders) {
        if (entry.medium == medium) return &entry;
    }
    return NULL;
}

// Takes the presented medium's header fields and queries its current
// address (the answer goes to currentAddress).
void SetUpMedium(Binding* binding, NDIS_MEDIUM medium)
{
    const MediumHeader* entry = FindMediumHeader(medium);
    if (entry != NULL && entry->readByHeader) {
        binding->headerKind = entry->headerKind;
        binding->headerTypePosition = entry->headerTypePosition;
    }
    if (entry == NULL) {
        binding->currentAddressLength = 0;
        return;
    }
    binding->currentAddressLength = entry->addressLength;
    ReqQueryOwn(binding, entry->addressOid, binding->currentAddress, entry->addressLength);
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
            SetUpMedium(binding, (NDIS_MEDIUM)binding->upperMedium);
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
        // The bind was abandoned before NDIS got here; the unbind waits for
        // this answer before it releases the Binding, which is not touched
        // after the event.
        WinLockRelease(&binding->lock);
        *openErrorStatus = NDIS_STATUS_FAILURE;
        NdisSetEvent(&binding->initEvent);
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

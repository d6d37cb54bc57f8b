// Protocol registration.
#include "promain.h"

#include "../context.h"
#include "../handlers.h"

ULONG ProOsMajorVersion = 0;
ULONG ProOsMinorVersion = 0;

static WCHAR protocolNameText[4] = u"VOK";

// PASSIVE_LEVEL, from DriverEntry.
NDIS_STATUS ProRegisterProtocol(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    NDIS_PROTOCOL_CHARACTERISTICS chars;
    RtlZeroMemory(&chars, sizeof chars);
    chars.Ndis30Chars.MajorNdisVersion = 4;
    chars.Ndis30Chars.MinorNdisVersion = 0;
    chars.Ndis30Chars.Reserved = 0;
    chars.Ndis30Chars.OpenAdapterCompleteHandler = ProOpenAdapterComplete;
    chars.Ndis30Chars.CloseAdapterCompleteHandler = ProCloseAdapterComplete;
    chars.Ndis30Chars.SendCompleteHandler = ProSendComplete;
    chars.Ndis30Chars.TransferDataCompleteHandler = ProTransferDataComplete;
    chars.Ndis30Chars.ResetCompleteHandler = ProResetComplete;
    chars.Ndis30Chars.RequestCompleteHandler = ProRequestComplete;
    chars.Ndis30Chars.ReceiveHandler = ProReceive;
    chars.Ndis30Chars.ReceiveCompleteHandler = ProReceiveComplete;
    chars.Ndis30Chars.StatusHandler = ProStatus;
    chars.Ndis30Chars.StatusCompleteHandler = ProStatusComplete;
    chars.Ndis30Chars.Name.Length = 3 * sizeof(WCHAR);
    chars.Ndis30Chars.Name.MaximumLength = sizeof protocolNameText;
    chars.Ndis30Chars.Name.Buffer = protocolNameText;
    if (context->receivePacketEnabled != 0) chars.ReceivePacketHandler = ProReceivePacket;
    chars.BindAdapterHandler = ProBindAdapter;
    chars.UnbindAdapterHandler = ProUnbindAdapter;
    chars.PnPEventHandler = ProPnPEvent;
    chars.UnloadHandler = NULL;

    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisRegisterProtocol(&status, &context->protocolHandle, &chars, sizeof chars);

    PsGetVersion(&ProOsMajorVersion, &ProOsMinorVersion, NULL, NULL);
    if (ProOsMajorVersion > 5) context->newerOs = 1;
    return status;
}

// PASSIVE_LEVEL.
NDIS_STATUS ProDeregisterProtocol(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context->protocolHandle == NULL) return 0;
    List* plugins = context->pluginList;
    WinLockAcquire(&plugins->lock);
    PVOID first = NULL;
    ListFirst(&first, plugins);
    WinLockRelease(&plugins->lock);
    if (first != NULL) return STATUS_UNSUCCESSFUL;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisDeregisterProtocol(&status, context->protocolHandle);
    context->protocolHandle = NULL;
    return status;
}

// Handlers whose modules have not arrived yet: binding, the virtual adapter,
// the packet paths, requests and status. The driver registers them so that
// its NDIS registrations are complete; each declines its work with an NDIS
// failure until its module replaces it (and its definition leaves this file).
// Without binding no virtual adapter exists, so NDIS calls none of the
// miniport handlers, and every adapter it offers is declined.
#include "handlers.h"

NDIS_STATUS NTAPI MacInitialize(PNDIS_STATUS, PUINT, PNDIS_MEDIUM, UINT, NDIS_HANDLE, NDIS_HANDLE)
{
    return NDIS_STATUS_FAILURE;
}
void NTAPI MacHalt(NDIS_HANDLE) {}
NDIS_STATUS NTAPI MacQueryInformation(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG bytesWritten, PULONG bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS NTAPI MacSetInformation(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG bytesRead, PULONG bytesNeeded)
{
    *bytesRead = 0;
    *bytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS NTAPI MacReset(PBOOLEAN addressingReset, NDIS_HANDLE)
{
    *addressingReset = FALSE;
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS NTAPI MacTransferData(PNDIS_PACKET, PUINT bytesTransferred, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT)
{
    *bytesTransferred = 0;
    return NDIS_STATUS_FAILURE;
}
void NTAPI MacReturnPacket(NDIS_HANDLE, PNDIS_PACKET) {}
NDIS_STATUS NTAPI MacSend(NDIS_HANDLE, PNDIS_PACKET, UINT) { return NDIS_STATUS_FAILURE; }

void NTAPI ProOpenAdapterComplete(NDIS_HANDLE, NDIS_STATUS, NDIS_STATUS) {}
void NTAPI ProCloseAdapterComplete(NDIS_HANDLE, NDIS_STATUS) {}
void NTAPI ProSendComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS) {}
void NTAPI ProTransferDataComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS, UINT) {}
void NTAPI ProResetComplete(NDIS_HANDLE, NDIS_STATUS) {}
void NTAPI ProRequestComplete(NDIS_HANDLE, PNDIS_REQUEST, NDIS_STATUS) {}
NDIS_STATUS NTAPI ProReceive(NDIS_HANDLE, NDIS_HANDLE, PVOID, UINT, PVOID, UINT, UINT)
{
    return NDIS_STATUS_NOT_ACCEPTED;
}
void NTAPI ProReceiveComplete(NDIS_HANDLE) {}
void NTAPI ProStatus(NDIS_HANDLE, NDIS_STATUS, PVOID, UINT) {}
void NTAPI ProStatusComplete(NDIS_HANDLE) {}
INT NTAPI ProReceivePacket(NDIS_HANDLE, PNDIS_PACKET) { return 0; }
void NTAPI ProBindAdapter(PNDIS_STATUS status, NDIS_HANDLE, PNDIS_STRING, PVOID, PVOID)
{
    *status = NDIS_STATUS_NOT_SUPPORTED;
}
void NTAPI ProUnbindAdapter(PNDIS_STATUS status, NDIS_HANDLE, NDIS_HANDLE) { *status = NDIS_STATUS_SUCCESS; }
NDIS_STATUS NTAPI ProPnPEvent(NDIS_HANDLE, PNET_PNP_EVENT) { return NDIS_STATUS_SUCCESS; }

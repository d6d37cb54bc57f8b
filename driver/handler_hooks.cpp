// Interim handlers, for the packet paths and power events whose modules
// have not arrived yet. The driver registers them so that its NDIS registrations are
// complete; each declines its work with an NDIS failure until its module
// replaces it (and its definition leaves this file).
#include "handlers.h"

NDIS_STATUS NTAPI MacTransferData(PNDIS_PACKET, PUINT bytesTransferred, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT)
{
    *bytesTransferred = 0;
    return NDIS_STATUS_FAILURE;
}
void NTAPI MacReturnPacket(NDIS_HANDLE, PNDIS_PACKET) {}
NDIS_STATUS NTAPI MacSend(NDIS_HANDLE, PNDIS_PACKET, UINT) { return NDIS_STATUS_FAILURE; }

void NTAPI ProSendComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS) {}
void NTAPI ProTransferDataComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS, UINT) {}
NDIS_STATUS NTAPI ProReceive(NDIS_HANDLE, NDIS_HANDLE, PVOID, UINT, PVOID, UINT, UINT)
{
    return NDIS_STATUS_NOT_ACCEPTED;
}
void NTAPI ProReceiveComplete(NDIS_HANDLE) {}
INT NTAPI ProReceivePacket(NDIS_HANDLE, PNDIS_PACKET) { return 0; }
NDIS_STATUS NTAPI ProPnPEvent(NDIS_HANDLE, PNET_PNP_EVENT) { return NDIS_STATUS_SUCCESS; }

// The handlers the driver registers with NDIS: the virtual adapter's
// (miniport) handlers and the lower edge's (protocol) handlers. All stdcall.
#pragma once
#include <nt/ndis.h>

// Miniport side: the virtual adapter above each bound adapter.
NDIS_STATUS NTAPI MacInitialize(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray,
                                UINT mediumArraySize, NDIS_HANDLE miniportAdapterHandle,
                                NDIS_HANDLE wrapperConfigurationContext);
void NTAPI MacHalt(NDIS_HANDLE miniportAdapterContext);
NDIS_STATUS NTAPI MacQueryInformation(NDIS_HANDLE miniportAdapterContext, NDIS_OID oid, PVOID informationBuffer,
                                      ULONG informationBufferLength, PULONG bytesWritten, PULONG bytesNeeded);
NDIS_STATUS NTAPI MacSetInformation(NDIS_HANDLE miniportAdapterContext, NDIS_OID oid, PVOID informationBuffer,
                                    ULONG informationBufferLength, PULONG bytesRead, PULONG bytesNeeded);
NDIS_STATUS NTAPI MacReset(PBOOLEAN addressingReset, NDIS_HANDLE miniportAdapterContext);
NDIS_STATUS NTAPI MacTransferData(PNDIS_PACKET packet, PUINT bytesTransferred, NDIS_HANDLE miniportAdapterContext,
                                  NDIS_HANDLE miniportReceiveContext, UINT byteOffset, UINT bytesToTransfer);
void NTAPI MacReturnPacket(NDIS_HANDLE miniportAdapterContext, PNDIS_PACKET packet);
NDIS_STATUS NTAPI MacSend(NDIS_HANDLE miniportAdapterContext, PNDIS_PACKET packet, UINT flags);

// Protocol side: the lower adapters.
void NTAPI ProOpenAdapterComplete(NDIS_HANDLE protocolBindingContext, NDIS_STATUS status,
                                  NDIS_STATUS openErrorStatus);
void NTAPI ProCloseAdapterComplete(NDIS_HANDLE protocolBindingContext, NDIS_STATUS status);
void NTAPI ProSendComplete(NDIS_HANDLE protocolBindingContext, PNDIS_PACKET packet, NDIS_STATUS status);
void NTAPI ProTransferDataComplete(NDIS_HANDLE protocolBindingContext, PNDIS_PACKET packet, NDIS_STATUS status,
                                   UINT bytesTransferred);
void NTAPI ProResetComplete(NDIS_HANDLE protocolBindingContext, NDIS_STATUS status);
void NTAPI ProRequestComplete(NDIS_HANDLE protocolBindingContext, PNDIS_REQUEST request, NDIS_STATUS status);
NDIS_STATUS NTAPI ProReceive(NDIS_HANDLE protocolBindingContext, NDIS_HANDLE macReceiveContext, PVOID headerBuffer,
                             UINT headerBufferSize, PVOID lookAheadBuffer, UINT lookaheadBufferSize,
                             UINT packetSize);
void NTAPI ProReceiveComplete(NDIS_HANDLE protocolBindingContext);
void NTAPI ProStatus(NDIS_HANDLE protocolBindingContext, NDIS_STATUS generalStatus, PVOID statusBuffer,
                     UINT statusBufferSize);
void NTAPI ProStatusComplete(NDIS_HANDLE protocolBindingContext);
INT NTAPI ProReceivePacket(NDIS_HANDLE protocolBindingContext, PNDIS_PACKET packet);
void NTAPI ProBindAdapter(PNDIS_STATUS status, NDIS_HANDLE bindContext, PNDIS_STRING deviceName,
                          PVOID systemSpecific1, PVOID systemSpecific2);
void NTAPI ProUnbindAdapter(PNDIS_STATUS status, NDIS_HANDLE protocolBindingContext, NDIS_HANDLE unbindContext);
NDIS_STATUS NTAPI ProPnPEvent(NDIS_HANDLE protocolBindingContext, PNET_PNP_EVENT netPnPEvent);

// NDIS traffic: packets sent down to miniports and completed back, frames
// indicated up as packets or as header plus lookahead, the rest of a frame
// transferred on request, and indicated packets returned to their miniport.
#pragma once
#include <nt/ndis.h>

NT_BEGIN_DECLS

// ---- Protocol side ------------------------------------------------------------
// All at IRQL <= DISPATCH_LEVEL; the miniport's handlers run at DISPATCH_LEVEL.

// Hands the packet to the miniport of the binding. NDIS_STATUS_PENDING: the
// packet completes later through the protocol's SendCompleteHandler; any
// other status is final and the packet is the protocol's again.
// NDIS_STATUS_CLOSING while the binding or its adapter is going away.
NTKERNELAPI void NTAPI NdisSend(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_PACKET Packet);
// Every packet completes through the protocol's SendCompleteHandler.
NTKERNELAPI void NTAPI NdisSendPackets(NDIS_HANDLE NdisBindingHandle, PPNDIS_PACKET PacketArray,
                                       UINT NumberOfPackets);
// From a receive handler given MacReceiveContext (or, on NDIS_STATUS_PENDING,
// completing through the TransferDataCompleteHandler): copies the frame's
// bytes ByteOffset .. ByteOffset + BytesToTransfer - 1, counted after the
// header, into Packet's buffers.
NTKERNELAPI void NTAPI NdisTransferData(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle,
                                        NDIS_HANDLE MacReceiveContext, UINT ByteOffset, UINT BytesToTransfer,
                                        PNDIS_PACKET Packet, PUINT BytesTransferred);
// Gives back packets a ReceivePacketHandler kept (answered a count above 0).
NTKERNELAPI void NTAPI NdisReturnPackets(PPNDIS_PACKET PacketsToReturn, UINT NumberOfPackets);
// Inside a ReceiveHandler: the packet behind the indication, when the
// miniport indicated a packet; null for a lookahead indication.
NTKERNELAPI PNDIS_PACKET NTAPI NdisGetReceivedPacket(NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE MacContext);

// ---- Miniport side --------------------------------------------------------------

// Completes a send the miniport answered NDIS_STATUS_PENDING.
NTKERNELAPI void NTAPI NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet,
                                         NDIS_STATUS Status);
// Indicates received packets to every bound protocol: to its
// ReceivePacketHandler, or (without one) as header plus lookahead to its
// ReceiveHandler, followed by its ReceiveCompleteHandler. A packet whose
// out-of-band status is NDIS_STATUS_RESOURCES is the miniport's again when
// the call returns; any other is returned through the miniport's
// ReturnPacketHandler once no protocol holds it.
NTKERNELAPI void NTAPI NdisMIndicateReceivePacket(NDIS_HANDLE MiniportAdapterHandle, PPNDIS_PACKET ReceivedPackets,
                                                  UINT NumberOfPackets);
// Header plus lookahead indications of the media, and their receive-complete.
NTKERNELAPI void NTAPI NdisMEthIndicateReceive(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportReceiveContext,
                                               PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                               UINT LookaheadBufferSize, UINT PacketSize);
NTKERNELAPI void NTAPI NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle);
NTKERNELAPI void NTAPI NdisMTrIndicateReceive(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportReceiveContext,
                                              PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                              UINT LookaheadBufferSize, UINT PacketSize);
NTKERNELAPI void NTAPI NdisMTrIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle);
NTKERNELAPI void NTAPI NdisMFddiIndicateReceive(NDIS_HANDLE MiniportAdapterHandle,
                                                NDIS_HANDLE MiniportReceiveContext, PVOID HeaderBuffer,
                                                UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                                UINT LookaheadBufferSize, UINT PacketSize);
NTKERNELAPI void NTAPI NdisMFddiIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle);
// Completes a transfer the miniport answered NDIS_STATUS_PENDING.
NTKERNELAPI void NTAPI NdisMTransferDataComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet,
                                                 NDIS_STATUS Status, UINT BytesTransferred);

NT_END_DECLS

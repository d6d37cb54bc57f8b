// NDIS WAN traffic: frames sent by link to a WAN miniport and completed
// back, and frames a WAN miniport indicates on a link.
//
// A WAN miniport's send handler is the SendHandler slot of its
// characteristics called as WanSendHandler (adapter context, the link
// handle the miniport gave at the link's line-up, the WAN packet); a
// protocol bound to it hears of its sends through the SendCompleteHandler
// slot called as WanSendCompleteHandler (binding context, WAN packet,
// status), and of its frames through the ReceiveHandler slot called as
// WanReceiveHandler (the link context the protocol gave at the line-up,
// frame, size), then ReceiveCompleteHandler (binding context).
#pragma once
#include <nt/ndis.h>

NT_BEGIN_DECLS

// One frame on a link: CurrentLength bytes from CurrentBuffer, inside the
// sender's buffer StartBuffer .. EndBuffer. The reserved words belong to the
// protocol that sends it and to the miniport while it has it.
struct _NDIS_WAN_PACKET {
    LIST_ENTRY WanPacketQueue;
    PUCHAR CurrentBuffer;
    ULONG CurrentLength;
    PUCHAR StartBuffer;
    PUCHAR EndBuffer;
    PVOID ProtocolReserved1;
    PVOID ProtocolReserved2;
    PVOID ProtocolReserved3;
    PVOID ProtocolReserved4;
    PVOID MacReserved1;
    PVOID MacReserved2;
    PVOID MacReserved3;
    PVOID MacReserved4;
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_PACKET, CurrentBuffer) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_PACKET, CurrentLength) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_PACKET, ProtocolReserved1) == 24);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_PACKET, MacReserved1) == 40);
NT_ASSERT_LAYOUT(sizeof(NDIS_WAN_PACKET) == 56);

// ---- Protocol side (IRQL <= DISPATCH_LEVEL) -------------------------------------

// Hands the frame to the WAN miniport of the binding for link NdisLinkHandle.
// NDIS_STATUS_PENDING: it completes later through the protocol's
// WanSendCompleteHandler; any other status is final.
// NDIS_STATUS_CLOSING while the binding or its adapter is going away.
NTKERNELAPI void NTAPI NdisWanSend(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE NdisLinkHandle,
                                   PNDIS_WAN_PACKET Packet);

// ---- Miniport side (IRQL <= DISPATCH_LEVEL) --------------------------------------

// Completes a WAN send the miniport answered NDIS_STATUS_PENDING.
NTKERNELAPI void NTAPI NdisMWanSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_WAN_PACKET Packet,
                                            NDIS_STATUS Status);
// Indicates one frame of the link whose protocol context is NdisLinkContext
// to the protocols bound to the miniport; *Status is their answer. The
// frame is the miniport's again when the call returns.
NTKERNELAPI void NTAPI NdisMWanIndicateReceive(PNDIS_STATUS Status, NDIS_HANDLE MiniportAdapterHandle,
                                               NDIS_HANDLE NdisLinkContext, PUCHAR PacketBuffer, UINT PacketSize);
// The end of a run of receive indications on the link.
NTKERNELAPI void NTAPI NdisMWanIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle,
                                                       NDIS_HANDLE NdisLinkContext);

NT_END_DECLS

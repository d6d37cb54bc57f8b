// The entries of the packet paths that the deferred queues re-enter and
// finish packets through: the send walk and its completion, the receive walk
// and the release of a received packet.
//
// Until the send and receive walks exist, packet_path_hooks.cpp provides
// them as interim routines: the walks refuse every packet with StatusNotReady
// (so the queue finishes it as it finishes a discarded one), the completion
// and the release free the driver's packet as the full routines do at their
// end.
#pragma once
#include <nt/ndis.h>
#include <vok/status.h>

#include "packet.h"

// The send walk of a fresh send (a Binding) or a re-entry (a PacketOrigin).
// An NDIS status, or a driver error code (0xE...) for a packet it did not
// take. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS MacSendThroughFilters(PVOID origin, PNDIS_PACKET packet);
// The completion walk of a driver send packet: frees the packet and its
// separate header unless a plugin owns them. IRQL <= DISPATCH_LEVEL.
void ProCompleteSend(PNDIS_PACKET walkPacket, NDIS_STATUS status);
// The lookahead walk and indication; with a PacketOrigin, header and data
// are buffer descriptors and the sizes are ignored. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS ProReceiveThroughFilters(PVOID origin, NDIS_HANDLE receiveContext, PVOID header, UINT headerSize,
                                     PVOID data, UINT dataSize, UINT packetSize);
// The release walk of a received driver packet: frees the packet unless a
// plugin owns it. IRQL <= DISPATCH_LEVEL.
void ProReleaseReceived(PacketOrigin* origin);

// The entries of the packet paths that the deferred queues, the plugin
// services and the handlers re-enter and finish packets through: the send
// walk and its completion, the receive walk and the release of a received
// packet, and the plugin callbacks the walks make.
#pragma once
#include <nt/ndis.h>
#include <vok/plugin.h>
#include <vok/status.h>

#include "packet.h"

// The packet callbacks of a plugin, as the walks call them.
// Send: cookie, &originBinding, filter, &scratch, &header, &packet.
typedef StatusCode(VOK_STDCALL* PktFilterSendFn)(ULONG, PVOID*, FilterContext*, PULONG, PNDIS_BUFFER*,
                                                 PNDIS_PACKET*);
// Send complete and release: cookie, binding, filter, scratch, packet.
typedef void(VOK_STDCALL* PktFilterSendCompleteFn)(ULONG, PVOID, FilterContext*, ULONG, PNDIS_PACKET);
typedef void(VOK_STDCALL* PktFilterReleaseFn)(ULONG, PVOID, FilterContext*, ULONG, PNDIS_PACKET);
// Receive: cookie, &originBinding, filter, &scratch, &header, &first data
// buffer, &packet (read on absorb), &data length.
typedef StatusCode(VOK_STDCALL* PktFilterReceiveFn)(ULONG, PVOID*, FilterContext*, PULONG, PNDIS_BUFFER*,
                                                    PNDIS_BUFFER*, PNDIS_PACKET*, PULONG);

// Whether the plugin of a visit entry (or the origin of a packet) has gone.
// The gone mark is set once, under the chain lock, and never cleared, so one
// read of the word is as good as a read under the lock: the plugin may go
// right after either. IRQL <= DISPATCH_LEVEL.
static inline BOOLEAN PktEntryGone(const VisitEntry* entry)
{
    return (__atomic_load_n(&entry->entryFlags, __ATOMIC_ACQUIRE) & EntryFlagGone) != 0;
}

// The send walk of a fresh send (a Binding) or a re-entry (a PacketOrigin).
// An NDIS status. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS MacSendThroughFilters(PVOID origin, PNDIS_PACKET packet);
// The completion walk of a driver send packet: tells the filters, completes
// the protocol's packet when it was held and resumed, and frees the packet
// and its separate header unless a plugin owns them. IRQL <= DISPATCH_LEVEL.
void ProCompleteSend(PNDIS_PACKET walkPacket, NDIS_STATUS status);
// The lookahead walk and indication; with a PacketOrigin, header and data
// are buffer descriptors and the sizes are ignored. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS ProReceiveThroughFilters(PVOID origin, NDIS_HANDLE receiveContext, PVOID header, UINT headerSize,
                                     PVOID data, UINT dataSize, UINT packetSize);
// The release walk of a received driver packet: tells the filters and frees
// the packet unless a plugin owns it. IRQL <= DISPATCH_LEVEL.
void ProReleaseReceived(PacketOrigin* origin);
// The receive-complete on the virtual adapter of an Ethernet-presenting
// binding. IRQL <= DISPATCH_LEVEL.
void ProIndicateReceiveComplete(PVOID binding);

// Interim entries of the packet paths, until the send and receive walks
// exist: the walks take no packet (StatusNotReady, so the deferred queues
// finish the packet as a discarded one), and the completion and release end
// a driver packet the way the full routines do at their end: a packet of a
// plugin is left to the plugin, any other is freed through its owner with
// its separate header.
#include "packet_path.h"

#include "api_packet.h"
#include "tags.h"

namespace {

BOOLEAN FromPlugin(const PacketOrigin* origin)
{
    return origin->entryHandle != NULL && *(const ULONG*)origin->entryHandle == TagPlugin;
}

void FreeDriverPacket(PNDIS_PACKET packet, BOOLEAN withHeader)
{
    PacketContext* context = PktContext(packet);
    PluginRegistration* owner = (PluginRegistration*)context->ownerHandle;
    PNDIS_BUFFER header = context->origin.headerVar;
    const ULONG flags = context->packetFlags;
    ApiFreePacket(owner, packet, ApiModeDescribe);
    if (withHeader && header != NULL && (flags & PacketFlagInjected) == 0) {
        ApiFreeBuffer(ApiSystemOwner(), header,
                      (flags & PacketFlagHeaderOwnsMemory) ? ApiModeCopy : ApiModeDescribe);
    }
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS MacSendThroughFilters(PVOID, PNDIS_PACKET) { return StatusNotReady; }

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS ProReceiveThroughFilters(PVOID, NDIS_HANDLE, PVOID, UINT, PVOID, UINT, UINT) { return StatusNotReady; }

// IRQL <= DISPATCH_LEVEL.
void ProCompleteSend(PNDIS_PACKET walkPacket, NDIS_STATUS)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (walkPacket == NULL) return;
    PacketOrigin* origin = &PktContext(walkPacket)->origin;
    if (origin->entryHandle == NULL || FromPlugin(origin)) return;
    FreeDriverPacket(walkPacket, TRUE);
}

// IRQL <= DISPATCH_LEVEL.
void ProReleaseReceived(PacketOrigin* origin)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (origin->entryHandle == NULL || FromPlugin(origin)) return;
    if (origin->packetVar != NULL) FreeDriverPacket(origin->packetVar, FALSE);
}

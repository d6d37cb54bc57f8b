// The packet clone the send and receive paths make of every passed packet:
// a packet of the driver's own whose buffer descriptors describe the passed
// packet's memory, so that only the clone is ever changed, split or handed
// to plugins, and no byte is copied.
#include "winabs.h"

#include "api_packet.h"
#include "context.h"
#include "packet.h"

namespace {

// Packet flags, the out-of-band block, the media-specific information
// (shared, not copied) and the per-packet information, source to clone.
void CopyPacketInformation(PNDIS_PACKET clone, PNDIS_PACKET source)
{
    clone->Private.Flags = source->Private.Flags;
    const UCHAR sourceFlags = source->Private.NdisPacketFlags;
    const BOOLEAN sourceOob = (sourceFlags & fPACKET_ALLOCATED_BY_NDIS) != 0;
    if ((clone->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS) == 0) return;
    PNDIS_PACKET_OOB_DATA oob = NDIS_OOB_DATA_FROM_PACKET(clone);
    if (sourceOob) NdisMoveMemory(oob, NDIS_OOB_DATA_FROM_PACKET(source), sizeof(NDIS_PACKET_OOB_DATA));

    PVOID media = NULL;
    UINT size = 0;
    if (sourceOob && (sourceFlags & fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO)) {
        media = NDIS_OOB_DATA_FROM_PACKET(source)->MediaSpecificInformation;
        size = NDIS_OOB_DATA_FROM_PACKET(source)->SizeMediaSpecificInfo;
    }
    if (media != NULL && size != 0) {
        oob->MediaSpecificInformation = media;
        oob->SizeMediaSpecificInfo = size;
        clone->Private.NdisPacketFlags |= fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO;
    } else {
        oob->MediaSpecificInformation = NULL;
        oob->SizeMediaSpecificInfo = 0;
        clone->Private.NdisPacketFlags &= (UCHAR)~fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO;
    }
    NdisIMCopySendPerPacketInfo(clone, source);
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
StatusCode WinClonePacket(PVOID owner, PNDIS_PACKET source, PNDIS_PACKET* out, ULONG mode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PluginRegistration* registration = (PluginRegistration*)owner;
    ULONG total = 0;
    PNDIS_BUFFER buffer = NULL;
    StatusCode status = ApiQueryPacket(registration, source, &total, NULL, &buffer, NULL);
    if (!StatusIsSuccess(status)) return status;

    PNDIS_PACKET clone = NULL;
    status = ApiAllocatePacket(registration, 0, &clone);
    if (!StatusIsSuccess(status)) return status;

    for (; buffer != NULL; buffer = buffer->Next) {
        PVOID address = NULL;
        ULONG length = 0;
        ApiQueryBuffer(registration, buffer, &address, &length);
        if (length == 0) continue;
        PNDIS_BUFFER copy = NULL;
        status = ApiAllocateBuffer(registration, length, address, &copy, mode);
        if (!StatusIsSuccess(status)) goto fail;
        ApiChainBufferAtBack(registration, clone, copy);
    }
    *(PUINT)((PUCHAR)clone + DrvPacketLengthOffset) = total;
    CopyPacketInformation(clone, source);
    *out = clone;
    return StatusSuccess;

fail:
    ApiFreePacket(registration, clone, (mode & ApiModeCopy) ? ApiModeCopy : ApiModeDescribe);
    return status;
}

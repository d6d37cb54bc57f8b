// The packet clone the send and receive paths make of every passed packet:
// a packet of the driver's own whose buffer descriptors describe the passed
// packet's memory, so that only the clone is ever changed, split or handed
// to plugins, and no byte is copied.
#include "winabs.h"

#include <nt/seh.h>

#include "api_packet.h"
#include "context.h"
#include "drvtext.h"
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

// The clone's steps; the caller holds the guard. A failure frees what was
// built. *out is set as soon as the clone exists, so that a fault can free it.
StatusCode CloneSteps(PluginRegistration* owner, PNDIS_PACKET source, PNDIS_PACKET* out, ULONG mode)
{
    PNDIS_PACKET clone = NULL;
    StatusCode status = PktAllocateClone(owner, &clone);
    if (!StatusIsSuccess(status)) return status;
    *out = clone;

    // Valid counts are read as they stand; others are counted on the way
    // through the source's buffers, as the query counts them (every buffer,
    // the empty ones too), and kept in the source as the query keeps them.
    // The clone's chain is built here, so its last buffer is known: its
    // counts end as PktChainAtBack would leave them, without its walks. A
    // failure (or a fault) part way frees whatever is chained by then and
    // leaves the source's counts as they were (not valid).
    const BOOLEAN counted = source->Private.ValidCounts;
    UINT total = 0, buffers = 0, pages = 0;
    PNDIS_BUFFER last = NULL;
    ULONG count = 0;
    for (PNDIS_BUFFER buffer = source->Private.Head; buffer != NULL; buffer = buffer->Next) {
        const ULONG length = buffer->ByteCount;
        if (!counted) {
            total += length;
            buffers += 1;
            pages += NDIS_BUFFER_TO_SPAN_PAGES(buffer);
        }
        if (length == 0) continue;
        PVOID data = MmGetSystemAddressForMdl(buffer);
        PNDIS_BUFFER copy = NULL;
        status = mode == ApiModeDescribe && data != NULL ? PktDescribeBuffer(owner, length, data, &copy)
                                                         : PktAllocateBuffer(owner, length, data, &copy, mode);
        if (!StatusIsSuccess(status)) {
            *out = NULL;
            PktFree(owner, clone, (mode & ApiModeCopy) ? ApiModeCopy : ApiModeDescribe);
            return status;
        }
        copy->Next = NULL;
        if (last == NULL) {
            clone->Private.Head = copy;
        } else {
            last->Next = copy;
        }
        last = copy;
        count += 1;
    }
    if (counted) {
        total = PktTotalLength(source);
    } else {
        *(PUINT)((PUCHAR)source + DrvPacketLengthOffset) = total;
        source->Private.Count = buffers;
        source->Private.PhysicalCount = pages;
        source->Private.ValidCounts = TRUE;
    }
    if (count != 0) {
        clone->Private.Tail = last;
        clone->Private.Count = count;
        clone->Private.ValidCounts = FALSE;
    }
    *(PUINT)((PUCHAR)clone + DrvPacketLengthOffset) = total;
    CopyPacketInformation(clone, source);
    return StatusSuccess;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL. One guard for the whole clone: only the source's
// descriptors and memory can fault; the clone's own come from its pools.
StatusCode WinClonePacket(PVOID owner, PNDIS_PACKET source, PNDIS_PACKET* out, ULONG mode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PluginRegistration* registration = (PluginRegistration*)owner;
    PNDIS_PACKET volatile clone = NULL;
    volatile StatusCode status;
    SEH_TRY {
        status = CloneSteps(registration, source, (PNDIS_PACKET*)&clone, mode);
    } SEH_EXCEPT {
        DrvTrace("winabs", __LINE__);
        // A source that faults leaves no half-built clone behind.
        if (clone != NULL) PktFree(registration, clone, (mode & ApiModeCopy) ? ApiModeCopy : ApiModeDescribe);
        clone = NULL;
        status = StatusException;
    } SEH_END;
    if (StatusIsSuccess(status)) *out = clone;
    return status;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode WinFreePacket(PVOID owner, PNDIS_PACKET packet, ULONG mode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    volatile StatusCode status;
    SEH_TRY {
        status = PktFree((PluginRegistration*)owner, packet, mode);
    } SEH_EXCEPT {
        DrvTrace("winabs", __LINE__);
        status = StatusException;
    } SEH_END;
    return status;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode WinFreeBuffer(PVOID owner, PNDIS_BUFFER buffer, ULONG mode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    volatile StatusCode status;
    SEH_TRY {
        status = PktFreeBuffer((PluginRegistration*)owner, buffer, mode);
    } SEH_EXCEPT {
        DrvTrace("winabs", __LINE__);
        status = StatusException;
    } SEH_END;
    return status;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode WinFreePacketAndBuffer(PVOID owner, PNDIS_PACKET packet, PNDIS_BUFFER buffer, ULONG bufferMode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    volatile StatusCode status;
    volatile BOOLEAN packetDone = FALSE;
    SEH_TRY {
        status = PktFree((PluginRegistration*)owner, packet, ApiModeDescribe);
        packetDone = TRUE;
        PktFreeBuffer((PluginRegistration*)owner, buffer, bufferMode);
    } SEH_EXCEPT {
        DrvTrace("winabs", __LINE__);
        if (!packetDone) {
            status = StatusException;
            WinFreeBuffer(owner, buffer, bufferMode);
        }
    } SEH_END;
    return status;
}

// Packet and buffer services, for plugins and for the driver's own packets
// (with the SystemHandle as owner).
//
// Chain bookkeeping: every service that adds or removes a buffer keeps
// Private.TotalLength (reached through the published total-length word) and
// Private.Count up to date, recomputes Private.Tail (by walking the chain,
// unless the buffer just put at the back is the tail), and clears
// ValidCounts so that the physical page count is recounted when next asked
// for (ApiQueryPacket).
#include "api_packet.h"

#include <nt/seh.h>

#include "api.h"

#include "context.h"
#include "drvtext.h"
#include "memory.h"
#include "packet.h"
#include "tags.h"

// ---- Chain bookkeeping ------------------------------------------------------

static inline PUINT TotalLengthOf(PNDIS_PACKET packet) { return (PUINT)((PUCHAR)packet + DrvPacketLengthOffset); }

// The links must be in their final state before this is called, because the walk follows Next to
// the terminating NULL. An empty chain ends up with a NULL tail.
static void RecomputeTail(PNDIS_PACKET packet)
{
    PNDIS_BUFFER last = packet->Private.Head;
    if (last != NULL) {
        while (last->Next != NULL) last = last->Next;
    }
    packet->Private.Tail = last;
    packet->Private.ValidCounts = FALSE;
}

// The buffer must already be linked, since RecomputeTail walks the chain as it stands. The total
// takes the buffer's ByteCount at this moment, so a later change of length has to go through
// PktSetBufferLength with the packet given, or the total drifts from the chain.
static void CountAdded(PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    *TotalLengthOf(packet) += buffer->ByteCount;
    packet->Private.Count += 1;
    RecomputeTail(packet);
}

// Takes a single descriptor: its Next is overwritten, so anything that followed it is cut off. On
// an empty chain Next becomes NULL and the buffer ends up as both head and tail.
void PktChainAtFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    buffer->Next = packet->Private.Head;
    packet->Private.Head = buffer;
    CountAdded(packet, buffer);
}

void PktChainAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    // Cutting Next keeps buffers that followed this one in another chain from coming along
    // uncounted.
    buffer->Next = NULL;
    if (packet->Private.Head == NULL) {
        packet->Private.Head = buffer;
    } else {
        // Tail serves only as a starting point. If it is missing the walk starts at the head, and
        // if buffers follow it the loop goes on to the real end, so nothing already chained is cut
        // off.
        PNDIS_BUFFER last = packet->Private.Tail != NULL ? packet->Private.Tail : packet->Private.Head;
        while (last->Next != NULL) last = last->Next;
        last->Next = buffer;
    }
    // The buffer now ends the chain: no walk to find the tail.
    *TotalLengthOf(packet) += buffer->ByteCount;
    packet->Private.Count += 1;
    packet->Private.Tail = buffer;
    packet->Private.ValidCounts = FALSE;
}

// For an empty chain only: the old head is overwritten without being looked at.
static void ChainOnly(PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    buffer->Next = NULL;
    packet->Private.Head = buffer;
    CountAdded(packet, buffer);
}

// The position is not searched for, unlike in InsertBefore, so the caller must name a buffer of
// this very packet. Otherwise the buffer would be linked into one chain and counted in another.
StatusCode PktInsertAfter(PNDIS_BUFFER buffer, PNDIS_BUFFER position, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    // No position means the end of the chain. Inserting after the tail is the same thing, and
    // appending spares the walk that CountAdded makes.
    if (position == NULL || position == packet->Private.Tail) {
        PktChainAtBack(packet, buffer);
    } else if (packet->Private.Head == NULL) {
        // An empty chain has no buffer to stand behind, so the given position is ignored and the
        // buffer becomes the whole chain.
        ChainOnly(packet, buffer);
    } else {
        buffer->Next = position->Next;
        position->Next = buffer;
        CountAdded(packet, buffer);
    }
    return StatusSuccess;
}

// The chain is singly linked, so the predecessor of the position has to be found from the head. A
// position that is not on the chain gives StatusNotFound with nothing changed. An empty chain
// takes the buffer whatever the position is.
static StatusCode InsertBefore(PNDIS_BUFFER buffer, PNDIS_BUFFER position, PNDIS_PACKET packet)
{
    PNDIS_BUFFER head = packet->Private.Head;
    if (head == NULL) {
        ChainOnly(packet, buffer);
        return StatusSuccess;
    }
    if (position == head) {
        PktChainAtFront(packet, buffer);
        return StatusSuccess;
    }
    // With a NULL position the walk stops at the last buffer, whose Next is NULL, and the new
    // buffer is appended there.
    PNDIS_BUFFER before = head;
    while (before != NULL && before->Next != position) before = before->Next;
    if (before == NULL) return StatusNotFound;
    buffer->Next = position;
    before->Next = buffer;
    CountAdded(packet, buffer);
    return StatusSuccess;
}

// Takes the buffer off the chain without freeing it; the descriptor and its memory are the
// caller's to release. A buffer that is not on the chain, or an empty chain, gives StatusNotFound
// and leaves the counts alone.
StatusCode PktUnchain(PNDIS_BUFFER buffer, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (buffer == NULL) return StatusBadArgument;
    PNDIS_BUFFER head = packet->Private.Head;
    if (head == buffer) {
        packet->Private.Head = buffer->Next;
    } else {
        PNDIS_BUFFER before = head;
        while (before != NULL && before->Next != buffer) before = before->Next;
        if (before == NULL) return StatusNotFound;
        before->Next = buffer->Next;
    }
    // Only after the neighbours have been joined may the link go: both branches above still read
    // it. Clearing it leaves a lone buffer that can be chained elsewhere.
    buffer->Next = NULL;
    *TotalLengthOf(packet) -= buffer->ByteCount;
    packet->Private.Count -= 1;
    RecomputeTail(packet);
    return StatusSuccess;
}

// Pass the packet whenever the buffer is on a chain, so that its total follows; NULL is for a
// loose buffer. The memory behind the buffer is neither grown nor moved, so the length must fit
// what was allocated.
void PktSetBufferLength(PNDIS_BUFFER buffer, ULONG length, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    // Read before the adjustment overwrites it. The difference is unsigned and wraps when the
    // buffer shrinks, but the sum wraps back: a total of 1514 with a buffer going from 1000 to 400
    // bytes becomes 914.
    ULONG old = buffer->ByteCount;
    NdisAdjustBufferLength(buffer, length);
    if (packet != NULL) {
        *TotalLengthOf(packet) += length - old;
        // The tail stays where it is. The call matters because it drops ValidCounts: a new length
        // can change the number of pages the buffer spans.
        RecomputeTail(packet);
    }
}

// ---- Buffers -----------------------------------------------------------------

StatusCode PktAllocateBuffer(PluginRegistration* owner, ULONG length, PVOID data, PNDIS_BUFFER* out, ULONG mode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PVOID memory;
    // Tells whether this call allocated the memory, and so whether a failure further down has to
    // give it back.
    BOOLEAN own = TRUE;
    // NULL data decides before the mode is looked at: the buffer gets new memory of its own in
    // every mode.
    if (data == NULL) {
        memory = DrvAllocatePluginMemory(length, owner);
        if (memory == NULL) return StatusNoMemory;
    } else if (mode == ApiModeCopy) {
        // No zeroing is needed, as the copy fills the whole block.
        memory = DrvAllocatePluginMemoryNoZero(length, owner);
        if (memory == NULL) return StatusNoMemory;
        NdisMoveMemory(memory, data, length);
    } else if (mode == ApiModeDescribe) {
        // The descriptor points straight at the caller's memory, which has to stay in place as
        // long as the descriptor is used. Freeing such a buffer needs a mode without the memory
        // bits, or the caller's address would be released as plugin memory.
        memory = data;
        own = FALSE;
    } else {
        return StatusBadArgument;
    }
    NDIS_STATUS status;
    PNDIS_BUFFER buffer = NULL;
    NdisAllocateBuffer(&status, &buffer, owner->bufferPool, memory, length);
    if (status != NDIS_STATUS_SUCCESS) {
        // Memory the caller supplied is left alone here.
        if (own) DrvFreePluginMemory(memory, owner);
        return StatusNoBuffer;
    }
    *out = buffer;
    return StatusSuccess;
}

// Either bit is enough. A buffer does not record how it was made, so whoever frees it must pass a
// mode that fits: memory allocated for NULL data under mode 0 is released only if one of these
// bits is given at the free, as AllocateSteps does when it backs out.
static inline bool FreesMemory(ULONG mode) { return (mode & (ApiModeCopy | ApiModeFreeMemory)) != 0; }

// `probe`: the descriptor's address is tested before NdisFreeBuffer (the
// service, given any pointer); the driver's own forms free descriptors it
// took itself and skip the test.
static StatusCode FreeBufferAndMemory(PluginRegistration* owner, PNDIS_BUFFER buffer, BOOLEAN probe)
{
    // Volatile because it is written inside the guarded block and read after it, even when an
    // exception cut the block short.
    volatile StatusCode result = StatusSuccess;
    SEH_TRY {
        PVOID address = NULL;
        UINT length = 0;
        NdisQueryBuffer(buffer, &address, &length);
        if (address != NULL) {
            // The memory goes first, since its address is known only from the descriptor. Failures
            // other than a plugin fault are dropped, and an exception is only traced; in each case
            // the descriptor is still freed below.
            StatusCode released = DrvFreePluginMemory(address, owner);
            // A plugin fault is the service's answer (and the owner's
            // termination, ApiFreeBuffer).
            if (StatusIsPluginFault(released)) result = released;
        }
    } SEH_EXCEPT {
        DrvTrace("api_packet", __LINE__);
    } SEH_END;
    if (!probe || MmIsAddressValid(buffer)) NdisFreeBuffer(buffer);
    return result;
}

// The descriptor alone in place; with its memory out of line (the guard
// keeps that from being inlined).
static inline StatusCode FreeBufferSteps(PluginRegistration* owner, PNDIS_BUFFER buffer, ULONG mode, BOOLEAN probe)
{
    // Nothing to free counts as success. AllocateSteps relies on this when it backs out of a
    // packet that was asked for without data.
    if (buffer == NULL) return StatusSuccess;
    if (FreesMemory(mode)) return FreeBufferAndMemory(owner, buffer, probe);
    if (!probe || MmIsAddressValid(buffer)) NdisFreeBuffer(buffer);
    return StatusSuccess;
}

StatusCode PktFreeBuffer(PluginRegistration* owner, PNDIS_BUFFER buffer, ULONG mode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    return FreeBufferSteps(owner, buffer, mode, FALSE);
}

// ---- Packets -----------------------------------------------------------------

namespace {

// The data buffer is taken before the packet, so a failed packet allocation has just that one
// thing to undo. The packet is published, on the shared list and through `out`, only once its
// context has been filled in.
StatusCode AllocateSteps(PluginRegistration* owner, ULONG dataLength, PNDIS_PACKET* out, BOOLEAN clone)
{
    PNDIS_BUFFER buffer = NULL;
    if (dataLength != 0) {
        StatusCode status = PktAllocateBuffer(owner, dataLength, NULL, &buffer, 0);
        if (!StatusIsSuccess(status)) return status;
    }
    NDIS_STATUS status;
    PNDIS_PACKET packet = NULL;
    NdisAllocatePacket(&status, &packet, owner->packetPool);
    if (status != NDIS_STATUS_SUCCESS) {
        // The buffer was made with NULL data and so has memory of its own; the copy mode makes the
        // free release that memory along with the descriptor.
        PktFreeBuffer(owner, buffer, ApiModeCopy);
        return StatusNoPacket;
    }
    *(PULONG)((PUCHAR)packet + PacketWrapperWordOffset) = 0;

    PacketContext* context = PktContext(packet);
    *TotalLengthOf(packet) = 0;
    // Count and total length must start at zero, because PktChainAtFront adds to them. A request
    // for 60 bytes ends with a total of 60 and a count of 1.
    packet->Private.Count = 0;
    context->visitCount = 0;
    context->takerEntry = NULL;
    context->packetFlags = 0;
    context->attachmentTable = NULL;
    context->inPacketList = 0;
    context->attributeFlags = 0;
    // FreePacketSteps compares this with its caller and refuses everyone else.
    context->ownerHandle = owner;
    // The visit lists are read by the first classification: a recycled
    // descriptor must not bring its last user's entries along.
    context->toVisitHead = context->toVisitTail = NULL;
    context->visitedHead = context->visitedTail = NULL;
    // Only a packet with this flag has the out-of-band area behind it; without the flag these
    // writes would land in other memory. The fields are cleared because a reused descriptor could
    // still carry checksum, IPsec, large send or priority data that belonged to another packet.
    if (packet->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS) {
        PNDIS_PACKET_OOB_DATA oob = NDIS_OOB_DATA_FROM_PACKET(packet);
        oob->MediaSpecificInformation = NULL;
        oob->SizeMediaSpecificInfo = 0;
        packet->Private.NdisPacketFlags &= (UCHAR)~fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO;
        NDIS_PER_PACKET_INFO_FROM_PACKET(packet, TcpIpChecksumPacketInfo) = NULL;
        NDIS_PER_PACKET_INFO_FROM_PACKET(packet, IpSecPacketInfo) = NULL;
        NDIS_PER_PACKET_INFO_FROM_PACKET(packet, TcpLargeSendPacketInfo) = NULL;
        NDIS_PER_PACKET_INFO_FROM_PACKET(packet, Ieee8021pPriority) = NULL;
    }
    context->packetTag = TagPacketVok;
    context->origin.tag = TagPacketOrigin;
    context->entryChunks = NULL;

    if (buffer != NULL) PktChainAtFront(packet, buffer);

    // Only clones owned by the SystemHandle take this way; a clone made for any other owner is
    // listed and counted like an ordinary packet.
    if (clone && owner == (PluginRegistration*)DrvContext->systemHandle) {
        // Neither the shared list nor the SystemHandle's count: a line
        // every processor would write for every packet. The clone is linked
        // onto a clone list by its first visit entry (packet.cpp), under the
        // reader lock that insertion holds anyway: until then nothing on it
        // concerns anyone who walks the lists.
        PktMarkClone(packet);
        context->inPacketList = 1;
    } else {
        List* packets = DrvContext->pluginPacketList;
        WinLockAcquireInPlace(&packets->lock);
        ListInsertTail(packets, packet);
        context->inPacketList = 1;
        // Counts the owner's packets outstanding; ApiFreePacket counts down.
        // Under the list's lock: processors allocate for one owner at once.
        owner->packetCount += 1;
        WinLockReleaseInPlace(&packets->lock);
    }

    *out = packet;
    return StatusSuccess;
}

}  // namespace

// A dataLength of 0 gives a packet without buffers, to which the caller chains its own.
StatusCode PktAllocate(PluginRegistration* owner, ULONG dataLength, PNDIS_PACKET* out)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    return AllocateSteps(owner, dataLength, out, FALSE);
}

// The clone comes without any buffer: filling its chain is up to the caller.
StatusCode PktAllocateClone(PluginRegistration* owner, PNDIS_PACKET* out)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    return AllocateSteps(owner, 0, out, TRUE);
}

// `probe` as for buffers: the service tests the packet's address and every
// buffer's before freeing them.
static StatusCode FreePacketSteps(PluginRegistration* owner, PNDIS_PACKET packet, ULONG mode, BOOLEAN probe)
{
    PacketContext* context = PktContext(packet);
    // Checked before anything is touched, so a refused packet is still whole.
    if (context->ownerHandle != owner) return StatusNotOwner;

    StatusCode result = StatusSuccess;
    for (;;) {
        PNDIS_BUFFER buffer = packet->Private.Head;
        if (buffer == NULL) break;
        // The buffer is unlinked before it is freed, since its Next must not be read afterwards.
        // The head moves along with it, so the packet never points at a freed descriptor.
        packet->Private.Head = buffer->Next;
        buffer->Next = NULL;
        StatusCode freed = FreeBufferSteps(owner, buffer, mode, probe);
        // A failure does not stop the loop: the remaining buffers are freed all the same. If
        // several fail, the last failure is the one returned.
        if (!StatusIsSuccess(freed)) result = freed;
    }
    packet->Private.Tail = NULL;
    *TotalLengthOf(packet) = 0;
    packet->Private.Count = 0;

    if (context->packetFlags & PacketFlagOnCloneList) {
        // Unlinked from its clone list with its visits, below.
        context->inPacketList = 0;
    } else {
        List* packets = DrvContext->pluginPacketList;
        WinLockAcquireInPlace(&packets->lock);
        owner->packetCount -= 1;
        // The count goes down in any case on this branch; the mark only decides whether there is a
        // list entry to remove.
        if (context->inPacketList) {
            ListRemove(packets, packet);
            context->inPacketList = 0;
        }
        WinLockReleaseInPlace(&packets->lock);
    }

    // Has to come before NdisFreePacket, because the visit lists hang off the packet's own
    // context.
    PktReleaseVisits(packet);
    // The flag stays set until the visits are gone, as a clone leaves its list together with them.
    context->packetFlags &= ~PacketFlagOnCloneList;
    if (!probe || MmIsAddressValid(packet)) NdisFreePacket(packet);
    return result;
}

StatusCode PktFree(PluginRegistration* owner, PNDIS_PACKET packet, ULONG mode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    return FreePacketSteps(owner, packet, mode, FALSE);
}

// Every out pointer may be NULL. Asking only for the first or last buffer never triggers the
// recount.
StatusCode PktQuery(PNDIS_PACKET packet, PULONG totalLength, PULONG bufferCount, PNDIS_BUFFER* first,
                       PNDIS_BUFFER* last)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if ((totalLength != NULL || bufferCount != NULL) && !packet->Private.ValidCounts) {
        // The recount takes its numbers from the chain itself and replaces the running counters,
        // so it also corrects them if a length was changed directly on a descriptor.
        UINT total = 0, count = 0, pages = 0;
        for (PNDIS_BUFFER b = packet->Private.Head; b != NULL; b = b->Next) {
            UINT offset = 0, length = 0;
            NdisQueryBufferOffset(b, &offset, &length);
            total += length;
            count += 1;
            // Pages touched, not bytes divided by the page size: with 4096-byte pages, 100 bytes
            // starting at offset 4050 of a page span two.
            pages += NDIS_BUFFER_TO_SPAN_PAGES(b);
        }
        *TotalLengthOf(packet) = total;
        packet->Private.Count = count;
        packet->Private.PhysicalCount = pages;
        packet->Private.ValidCounts = TRUE;
    }
    if (totalLength != NULL) *totalLength = *TotalLengthOf(packet);
    if (bufferCount != NULL) *bufferCount = packet->Private.Count;
    if (first != NULL) *first = packet->Private.Head;
    if (last != NULL) *last = packet->Private.Tail;
    return StatusSuccess;
}

// `data` works both ways: on entry it holds the caller's copy area or NULL, on return with
// StatusDataInPlace it points into the packet. Callers must therefore read through `*data`
// afterwards and not through the area they passed in.
StatusCode PktReadData(PNDIS_PACKET packet, ULONG offset, ULONG length, PVOID* data)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ULONG total = *TotalLengthOf(packet);
    // offset + length > total, without the sum wrapping round.
    if (length > total || offset > total - length) return StatusOutOfRange;
    // Counts the bytes in front of the current buffer. With buffers of 14, 20 and 1480 bytes and
    // an offset of 30, the walk stops at the second with `before` at 14, so `inner` is 16 and
    // `here` is 4. Reading 8 bytes then takes 4 from the second buffer and 4 from the third. Empty
    // buffers are stepped over.
    ULONG before = 0;
    PNDIS_BUFFER buffer = packet->Private.Head;
    while (buffer != NULL && before + buffer->ByteCount <= offset) {
        before += buffer->ByteCount;
        buffer = buffer->Next;
    }
    // Reached by a zero-length read at the very end of the packet, which passes the range check
    // but has no byte to point at.
    if (buffer == NULL) return StatusOutOfRange;
    PUCHAR bytes = (PUCHAR)MmGetSystemAddressForMdl(buffer);
    ULONG inner = offset - before;
    ULONG here = buffer->ByteCount - inner;
    if (length <= here) {
        *data = bytes + inner;
        // The pointer leads to the packet's own bytes: writing through it changes the packet, and
        // it is good only as long as the buffer is.
        return StatusDataInPlace;
    }
    // The range crosses a buffer boundary and there is nowhere to gather it. Nothing has been
    // copied; the caller can ask again with an area of at least `length` bytes.
    if (*data == NULL) return StatusNeedCopyArea;
    PUCHAR area = (PUCHAR)*data;
    NdisMoveMemory(area, bytes + inner, here);
    ULONG copied = here;
    for (buffer = buffer->Next; buffer != NULL && copied < length; buffer = buffer->Next) {
        ULONG take = buffer->ByteCount;
        // The last buffer usually holds more than is still wanted; without this cut the copy would
        // run past the caller's area.
        if (take > length - copied) take = length - copied;
        NdisMoveMemory(area + copied, MmGetSystemAddressForMdl(buffer), take);
        copied += take;
    }
    // Falls short only if the chain holds fewer bytes than the packet's total says.
    return copied == length ? StatusDataCopied : StatusOutOfRange;
}

// Overwrites bytes in place and never lengthens the packet. The range is not tested beforehand: if
// the chain runs out, StatusOutOfRange is returned and the bytes copied up to then remain written.
static StatusCode WritePacketData(PNDIS_PACKET packet, ULONG offset, ULONG length, PVOID data, ULONG flags)
{
    ULONG before = 0;
    PNDIS_BUFFER buffer = packet->Private.Head;
    while (buffer != NULL && before + buffer->ByteCount <= offset) {
        before += buffer->ByteCount;
        buffer = buffer->Next;
    }
    // The offset is at or beyond the end. Writing nothing there is fine, and there is nothing
    // behind it to cut off either.
    if (buffer == NULL) return length == 0 ? StatusSuccess : StatusOutOfRange;
    const PUCHAR source = (PUCHAR)data;
    ULONG inner = offset - before;
    ULONG written = 0;
    PNDIS_BUFFER lastWritten = buffer;
    ULONG lastEnd = inner;  // bytes of lastWritten up to and including the last byte written
    // `inner` applies to the first buffer only; each later one is written from its start.
    for (; buffer != NULL && written < length; buffer = buffer->Next, inner = 0) {
        ULONG room = buffer->ByteCount - inner;
        ULONG take = room < length - written ? room : length - written;
        // An empty buffer takes nothing and must not become `lastWritten`, which marks where the
        // packet may be cut.
        if (take == 0) continue;
        NdisMoveMemory((PUCHAR)MmGetSystemAddressForMdl(buffer) + inner, source + written, take);
        written += take;
        lastWritten = buffer;
        lastEnd = inner + take;
    }
    if (written < length) return StatusOutOfRange;
    // Ends the packet behind the last byte written. With buffers of 14, 20 and 1480 bytes, writing
    // 30 bytes at offset 14 fills the second and puts 10 into the third, which is cut to 10 for a
    // total of 44. With a length of 0 the loop is skipped and the packet is cut at the offset
    // itself.
    if (flags & ApiWriteEndsPacket) {
        PktSetBufferLength(lastWritten, lastEnd, packet);
        // The buffers behind stay on the chain with length 0 and are freed along with the packet.
        // Those already empty are passed over, which spares a tail walk for each.
        for (PNDIS_BUFFER later = lastWritten->Next; later != NULL; later = later->Next) {
            if (later->ByteCount != 0) PktSetBufferLength(later, 0, packet);
        }
    }
    return StatusSuccess;
}


// ---- The services: each body runs inside an exception guard ------------------

#define API_GUARDED(body)                      \
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL); \
    volatile StatusCode result_;               \
    SEH_TRY {                                  \
        result_ = (body);                      \
    } SEH_EXCEPT {                             \
        DrvTrace("api_packet", __LINE__);      \
        result_ = StatusException;             \
    } SEH_END;                                 \
    return result_

// Lets the driver call the same services as a plugin. The result is used as a full registration:
// its pools and packet count are read like those of any other owner.
PluginRegistration* ApiSystemOwner(void) { return (PluginRegistration*)DrvContext->systemHandle; }

StatusCode VOK_STDCALL ApiAllocatePacket(PluginRegistration* registration, ULONG dataLength, PNDIS_PACKET* packet)
{
    API_GUARDED(PktAllocate(registration, dataLength, packet));
}

StatusCode VOK_STDCALL ApiFreePacket(PluginRegistration* registration, PNDIS_PACKET packet, ULONG mode)
{
    API_GUARDED(FreePacketSteps(registration, packet, mode, TRUE));
}

StatusCode VOK_STDCALL ApiClonePacket(PluginRegistration* registration, PNDIS_PACKET packet, PNDIS_PACKET* clone,
                                      ULONG mode)
{
    API_GUARDED(WinClonePacket(registration, packet, clone, mode));
}

StatusCode VOK_STDCALL ApiAllocateBuffer(PluginRegistration* registration, ULONG length, PVOID data,
                                         PNDIS_BUFFER* buffer, ULONG mode)
{
    API_GUARDED(PktAllocateBuffer(registration, length, data, buffer, mode));
}

// A release that finds a plugin fault (another owner's block, an overwritten
// trailer) terminates the owner; a fault of the service itself does not.
#define API_GUARDED_RELEASE(body)                                              \
    volatile StatusCode result_;                                               \
    volatile BOOLEAN raised_ = FALSE;                                          \
    SEH_TRY {                                                                  \
        result_ = (body);                                                      \
    } SEH_EXCEPT {                                                             \
        DrvTrace("api_packet", __LINE__);                                      \
        raised_ = TRUE;                                                        \
        result_ = StatusException;                                             \
    } SEH_END;                                                                 \
    if (!raised_ && StatusIsPluginFault(result_))                              \
        ApiTerminatePlugin(registration, result_, ApiViolationMessage, NULL);  \
    return result_

// By the time a plugin fault is reported here the descriptor has been freed as well, so
// terminating the owner does not leave it behind.
StatusCode VOK_STDCALL ApiFreeBuffer(PluginRegistration* registration, PNDIS_BUFFER buffer, ULONG mode)
{
    API_GUARDED_RELEASE(FreeBufferSteps(registration, buffer, mode, TRUE));
}

namespace {

// The mode decides what is shared: ApiModeCopy gives the new buffer memory of its own,
// ApiModeDescribe a second descriptor for the same bytes, so a write through one shows in the
// other.
StatusCode CopyBuffer(PluginRegistration* owner, PNDIS_BUFFER buffer, PNDIS_BUFFER* copy, ULONG mode)
{
    PVOID address = NULL;
    UINT length = 0;
    NdisQueryBuffer(buffer, &address, &length);
    return PktAllocateBuffer(owner, length, address, copy, mode);
}

StatusCode ReplaceBuffer(PluginRegistration* owner, PNDIS_BUFFER* buffer, PVOID data, ULONG length, ULONG mode,
                         PNDIS_PACKET packet)
{
    PNDIS_BUFFER fresh = NULL;
    // The new buffer is made before the old one is touched, so a failure changes nothing. It also
    // allows `data` to point into the old buffer in copy mode, since the bytes are copied before
    // that memory is released.
    StatusCode status = PktAllocateBuffer(owner, length, data, &fresh, mode);
    if (!StatusIsSuccess(status)) return status;
    PNDIS_BUFFER old = *buffer;
    if (packet != NULL) {
        // Inserting first and unchaining second keeps the place in the chain: the new buffer
        // stands directly in front of the old one when that goes.
        status = InsertBefore(fresh, old, packet);
        if (StatusIsSuccess(status)) {
            status = PktUnchain(old, packet);
            // InsertBefore accepts any position on an empty chain, so the old buffer may turn out
            // not to be there. The new one is then taken off again before it is freed, leaving the
            // packet as it was.
            if (!StatusIsSuccess(status)) PktUnchain(fresh, packet);
        }
        if (!StatusIsSuccess(status)) {
            FreeBufferSteps(owner, fresh, mode, TRUE);
            return status;
        }
    }
    // The old buffer is released under the mode that made the new one. With ApiModeCopy its memory
    // is freed too and must belong to the owner; with ApiModeDescribe it stays with whoever
    // supplied it.
    FreeBufferSteps(owner, old, mode, TRUE);
    *buffer = fresh;
    return StatusSuccess;
}

StatusCode AllocateMemory(PluginRegistration* owner, ULONG size, PVOID* memory)
{
    if (memory == NULL) return StatusZeroSize;
    if (size == 0) {
        *memory = NULL;
        return StatusZeroSize;
    }
    const PluginCharacteristics* characteristics = owner->characteristics;
    // Memory is zeroed unless the plugin asked otherwise by flag; a plugin without characteristics
    // gets it zeroed.
    BOOLEAN zero = characteristics == NULL || (characteristics->flags & PluginFlagNoZeroMemory) == 0;
    PVOID block = zero ? DrvAllocatePluginMemory(size, owner) : DrvAllocatePluginMemoryNoZero(size, owner);
    *memory = block;
    return block != NULL ? StatusSuccess : StatusNoMemory;
}

// Leaves the plugin's flag out of account: the block's contents are undefined whatever the plugin
// declared.
StatusCode AllocateMemoryNoZero(PluginRegistration* owner, ULONG size, PVOID* memory)
{
    PVOID block = DrvAllocatePluginMemoryNoZero(size, owner);
    *memory = block;
    return block != NULL ? StatusSuccess : StatusNoMemory;
}

// Moves the caller's pointer in place. After the last buffer it becomes NULL, and a loop must stop
// there, since there is no Next to read from NULL.
StatusCode NextBuffer(PNDIS_BUFFER* buffer)
{
    *buffer = (*buffer)->Next;
    return StatusSuccess;
}

StatusCode QueryBuffer(PNDIS_BUFFER buffer, PVOID* address, PULONG length)
{
    // NdisQueryBuffer writes a UINT while the service hands out a ULONG, hence the local in
    // between.
    UINT bytes = 0;
    NdisQueryBuffer(buffer, address, &bytes);
    *length = bytes;
    return StatusSuccess;
}

// The guard macro stores the status of its body, and the chain functions return none; this wrapper
// and the ones for the back and the length supply it.
StatusCode ChainFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    PktChainAtFront(packet, buffer);
    return StatusSuccess;
}

StatusCode ChainBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    PktChainAtBack(packet, buffer);
    return StatusSuccess;
}

StatusCode SetLength(PNDIS_BUFFER buffer, ULONG length, PNDIS_PACKET packet)
{
    PktSetBufferLength(buffer, length, packet);
    return StatusSuccess;
}

// An empty chain is no error: the caller gets NULL along with StatusSuccess.
StatusCode FirstBuffer(PNDIS_PACKET packet, PNDIS_BUFFER* buffer)
{
    *buffer = packet->Private.Head;
    return StatusSuccess;
}

}  // namespace

StatusCode VOK_STDCALL ApiCopyBuffer(PluginRegistration* registration, PNDIS_BUFFER buffer, PNDIS_BUFFER* copy,
                                     ULONG mode)
{
    API_GUARDED(CopyBuffer(registration, buffer, copy, mode));
}

StatusCode VOK_STDCALL ApiReplaceBuffer(PluginRegistration* registration, PNDIS_BUFFER* buffer, PVOID data,
                                        ULONG length, ULONG mode, PNDIS_PACKET packet)
{
    API_GUARDED(ReplaceBuffer(registration, buffer, data, length, mode, packet));
}

// The registration is not looked at here, so nothing checks whose buffer is being chained. It
// matters later: freeing the packet with its memory releases every buffer's block in the name of
// the packet's owner.
StatusCode VOK_STDCALL ApiChainBufferAtFront(PluginRegistration*, PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    API_GUARDED(ChainFront(packet, buffer));
}

StatusCode VOK_STDCALL ApiChainBufferAtBack(PluginRegistration*, PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    API_GUARDED(ChainBack(packet, buffer));
}

StatusCode VOK_STDCALL ApiInsertBufferAfter(PluginRegistration*, PNDIS_BUFFER buffer, PNDIS_BUFFER position,
                                            PNDIS_PACKET packet)
{
    API_GUARDED(PktInsertAfter(buffer, position, packet));
}

StatusCode VOK_STDCALL ApiInsertBufferBefore(PluginRegistration*, PNDIS_BUFFER buffer, PNDIS_BUFFER position,
                                             PNDIS_PACKET packet)
{
    API_GUARDED(InsertBefore(buffer, position, packet));
}

StatusCode VOK_STDCALL ApiUnchainBuffer(PluginRegistration*, PNDIS_BUFFER buffer, PNDIS_PACKET packet)
{
    API_GUARDED(PktUnchain(buffer, packet));
}

StatusCode VOK_STDCALL ApiSetBufferLength(PluginRegistration*, PNDIS_BUFFER buffer, ULONG length,
                                          PNDIS_PACKET packet)
{
    API_GUARDED(SetLength(buffer, length, packet));
}

StatusCode VOK_STDCALL ApiQueryPacket(PluginRegistration*, PNDIS_PACKET packet, PULONG totalLength,
                                      PULONG bufferCount, PNDIS_BUFFER* firstBuffer, PNDIS_BUFFER* lastBuffer)
{
    API_GUARDED(PktQuery(packet, totalLength, bufferCount, firstBuffer, lastBuffer));
}

StatusCode VOK_STDCALL ApiQueryFirstBuffer(PluginRegistration*, PNDIS_PACKET packet, PNDIS_BUFFER* buffer)
{
    API_GUARDED(FirstBuffer(packet, buffer));
}

StatusCode VOK_STDCALL ApiNextBuffer(PluginRegistration*, PNDIS_BUFFER* buffer)
{
    API_GUARDED(NextBuffer(buffer));
}

StatusCode VOK_STDCALL ApiQueryBuffer(PluginRegistration*, PNDIS_BUFFER buffer, PVOID* address, PULONG length)
{
    API_GUARDED(QueryBuffer(buffer, address, length));
}

StatusCode VOK_STDCALL ApiReadPacketData(PluginRegistration*, PNDIS_PACKET packet, ULONG offset, ULONG length,
                                         PVOID* data)
{
    API_GUARDED(PktReadData(packet, offset, length, data));
}

StatusCode VOK_STDCALL ApiWritePacketData(PluginRegistration*, PNDIS_PACKET packet, ULONG offset, ULONG length,
                                          PVOID data, ULONG flags)
{
    API_GUARDED(WritePacketData(packet, offset, length, data, flags));
}

StatusCode VOK_STDCALL ApiAllocateMemory(PluginRegistration* registration, ULONG size, PVOID* memory)
{
    API_GUARDED(AllocateMemory(registration, size, memory));
}

StatusCode VOK_STDCALL ApiAllocateMemoryNoZero(PluginRegistration* registration, ULONG size, PVOID* memory)
{
    API_GUARDED(AllocateMemoryNoZero(registration, size, memory));
}

// A block that the release reports as a plugin fault ends the plugin, while an exception during
// the release only gives StatusException.
StatusCode VOK_STDCALL ApiFreeMemory(PluginRegistration* registration, PVOID memory)
{
    API_GUARDED_RELEASE(DrvFreePluginMemory(memory, registration));
}

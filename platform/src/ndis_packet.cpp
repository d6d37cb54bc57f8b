// Packet and buffer routines that work on descriptors the caller holds:
// buffer queries, the buffer chain of a packet, packet queries, per-packet
// information and data copies. None takes a lock: a packet is worked on by
// one thread at a time, as NDIS requires of its callers.
#include "internal.h"
#include "ndis_internal.h"

#include <nt/ndis.h>

#include <cstring>

namespace {

// Recomputes the packet's counts from its chain.
void countBuffers(PNDIS_PACKET packet)
{
    // Page spans are summed per buffer, not merged: with 4096-byte pages, a 100-byte buffer
    // starting at page offset 4090 adds 2 to physical, 1 to buffers and 100 to total.
    UINT physical = 0, buffers = 0, total = 0;
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr; b = b->Next) {
        physical += NDIS_BUFFER_TO_SPAN_PAGES(b);
        ++buffers;
        total += b->ByteCount;
    }
    packet->Private.PhysicalCount = physical;
    packet->Private.Count = buffers;
    packet->Private.TotalLength = total;
    // Marks the cached counts as usable, so later queries skip the walk until a routine that
    // changes the chain clears the flag again.
    packet->Private.ValidCounts = TRUE;
}

// The chain must have at least one buffer and end in a null Next: the first test already
// dereferences it, and a ring would never end.
PNDIS_BUFFER lastOf(PNDIS_BUFFER chain)
{
    while (chain->Next != nullptr) chain = chain->Next;
    return chain;
}

// Built into each version of the per-packet copies.
__attribute__((always_inline)) inline void copyPerPacketInfo(PNDIS_PACKET dst, PNDIS_PACKET src)
{
    // Only packets allocated by NDIS carry the array.
    if (!(dst->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS) ||
        !(src->Private.NdisPacketFlags & fPACKET_ALLOCATED_BY_NDIS)) {
        return;
    }
    // Each side's array is found from its own packet, because the offset depends on the
    // protocol-reserved size of the pool it came from; the two packets may belong to pools of
    // different layouts.
    std::memcpy(NDIS_PACKET_EXTENSION_FROM_PACKET(dst), NDIS_PACKET_EXTENSION_FROM_PACKET(src),
                sizeof(NDIS_PACKET_EXTENSION));
}

// Moves (buffer, offset) forward by `skip` bytes of data; false past the end.
bool seek(PNDIS_BUFFER& buffer, UINT& offset, UINT skip)
{
    while (buffer != nullptr) {
        // Needs offset <= ByteCount, since the subtraction is unsigned. Skipping 70 bytes from the
        // start of buffers of 50 and 40 bytes leaves 20 after the first and stops at offset 20 of
        // the second.
        UINT left = buffer->ByteCount - offset;
        // The strict comparison means a position just past a buffer's data moves on to the next
        // buffer, so success always leaves at least one byte to read. With a skip of 0 this also
        // steps over empty buffers.
        if (skip < left) {
            offset += skip;
            return true;
        }
        skip -= left;
        buffer = buffer->Next;
        offset = 0;
    }
    return false;
}

}  // namespace

extern "C" void NTAPI NdisQueryBuffer(PNDIS_BUFFER buffer, PVOID* virtualAddress, PUINT length)
{
    if (virtualAddress != nullptr) *virtualAddress = MmGetSystemAddressForMdl(buffer);
    *length = buffer->ByteCount;
}

extern "C" void NTAPI NdisQueryBufferSafe(PNDIS_BUFFER buffer, PVOID* virtualAddress, PUINT length,
                                          MM_PAGE_PRIORITY)
{
    // Buffers are always mapped: the address never fails.
    if (virtualAddress != nullptr) *virtualAddress = MmGetSystemAddressForMdl(buffer);
    *length = buffer->ByteCount;
}

extern "C" void NTAPI NdisQueryBufferOffset(PNDIS_BUFFER buffer, PUINT offset, PUINT length)
{
    *offset = buffer->ByteOffset;
    *length = buffer->ByteCount;
}

extern "C" void NTAPI NdisAdjustBufferLength(PNDIS_BUFFER buffer, UINT length) { buffer->ByteCount = length; }

extern "C" void NTAPI NdisGetNextBuffer(PNDIS_BUFFER currentBuffer, PNDIS_BUFFER* nextBuffer)
{
    *nextBuffer = currentBuffer->Next;
}

extern "C" ULONG NTAPI NdisBufferSpanPages(PNDIS_BUFFER buffer) { return NDIS_BUFFER_TO_SPAN_PAGES(buffer); }

extern "C" void NTAPI NdisReinitializePacket(PNDIS_PACKET packet)
{
    // Only the links held by the packet are dropped. The buffers are neither freed nor unlinked
    // from each other, so the caller must have taken them off or kept a pointer to them first.
    packet->Private.Head = nullptr;
    packet->Private.Tail = nullptr;
    // The old counts described the dropped chain; the next query that wants counts walks the empty
    // list and stores zeros.
    packet->Private.ValidCounts = FALSE;
}

extern "C" void NTAPI NdisQueryPacket(PNDIS_PACKET packet, PUINT physicalBufferCount, PUINT bufferCount,
                                      PNDIS_BUFFER* firstBuffer, PUINT totalPacketLength)
{
    if (firstBuffer != nullptr) *firstBuffer = packet->Private.Head;
    // The head pointer needs no counts, so a caller that asks for nothing else is spared the walk
    // over the chain.
    if (physicalBufferCount == nullptr && bufferCount == nullptr && totalPacketLength == nullptr) return;
    if (!packet->Private.ValidCounts) countBuffers(packet);
    if (physicalBufferCount != nullptr) *physicalBufferCount = packet->Private.PhysicalCount;
    if (bufferCount != nullptr) *bufferCount = packet->Private.Count;
    if (totalPacketLength != nullptr) *totalPacketLength = packet->Private.TotalLength;
}

extern "C" void NTAPI NdisQueryPacketLength(PNDIS_PACKET packet, PUINT totalPacketLength)
{
    if (!packet->Private.ValidCounts) countBuffers(packet);
    *totalPacketLength = packet->Private.TotalLength;
}

extern "C" void NTAPI NdisChainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    // The argument may itself be a chain, so its last buffer is what gets linked to the old head.
    // Putting A, B in front of C gives A, B, C, and Tail stays at C.
    PNDIS_BUFFER last = lastOf(buffer);
    // Tail changes only when the packet was empty; this test has to come before Head is
    // overwritten.
    if (packet->Private.Head == nullptr) packet->Private.Tail = last;
    last->Next = packet->Private.Head;
    packet->Private.Head = buffer;
    packet->Private.ValidCounts = FALSE;
}

extern "C" void NTAPI NdisChainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer)
{
    PNDIS_BUFFER last = lastOf(buffer);
    // Head alone decides whether the packet is empty; Tail is followed only when Head is set, so
    // every routine that leaves a chain must keep Tail on its last buffer.
    if (packet->Private.Head != nullptr) {
        packet->Private.Tail->Next = buffer;
    } else {
        packet->Private.Head = buffer;
    }
    packet->Private.Tail = last;
    packet->Private.ValidCounts = FALSE;
}

extern "C" void NTAPI NdisUnchainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER* buffer)
{
    PNDIS_BUFFER b = packet->Private.Head;
    *buffer = b;
    if (b == nullptr) return;
    // Head must take b's successor before b->Next is cleared below, or the rest of the chain would
    // be lost.
    packet->Private.Head = b->Next;
    if (packet->Private.Head == nullptr) packet->Private.Tail = nullptr;
    // The caller gets a single buffer: a leftover link would make a later chaining call pull the
    // old successors in with it.
    b->Next = nullptr;
    packet->Private.ValidCounts = FALSE;
}

extern "C" void NTAPI NdisUnchainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER* buffer)
{
    PNDIS_BUFFER b = packet->Private.Head;
    *buffer = nullptr;
    if (b == nullptr) return;
    if (b->Next == nullptr) {
        packet->Private.Head = nullptr;
        packet->Private.Tail = nullptr;
    } else {
        // The list is singly linked, so the new tail can only be found by walking from the head.
        // For A, B, C the walk stops at B, C is handed out and B becomes Tail; the cost grows with
        // the chain length.
        PNDIS_BUFFER before = b;
        while (before->Next->Next != nullptr) before = before->Next;
        b = before->Next;
        before->Next = nullptr;
        packet->Private.Tail = before;
    }
    b->Next = nullptr;
    *buffer = b;
    packet->Private.ValidCounts = FALSE;
}

// The per-packet copies are made for every packet a driver passes on; the
// version built for SSE2 moves the 48-byte array in three 16-byte moves.
#if PLATFORM_SSE2_VERSIONS
namespace platform::detail {
void NTAPI copyPerPacketInfoAnyProcessor(PNDIS_PACKET dst, PNDIS_PACKET src) { copyPerPacketInfo(dst, src); }
PLATFORM_FOR_SSE2 void NTAPI copyPerPacketInfoSse2(PNDIS_PACKET dst, PNDIS_PACKET src) { copyPerPacketInfo(dst, src); }
}  // namespace platform::detail
// Send and send-complete copies do the same work, so both exported names choose between the same
// two functions.
PLATFORM_CHOSEN_AT_LOAD(NdisIMCopySendPerPacketInfo, platform::detail::copyPerPacketInfoAnyProcessor,
                        platform::detail::copyPerPacketInfoSse2)
PLATFORM_CHOSEN_AT_LOAD(NdisIMCopySendCompletePerPacketInfo, platform::detail::copyPerPacketInfoAnyProcessor,
                        platform::detail::copyPerPacketInfoSse2)
#else
extern "C" void NTAPI NdisIMCopySendPerPacketInfo(PNDIS_PACKET dstPacket, PNDIS_PACKET srcPacket)
{
    copyPerPacketInfo(dstPacket, srcPacket);
}

extern "C" void NTAPI NdisIMCopySendCompletePerPacketInfo(PNDIS_PACKET dstPacket, PNDIS_PACKET srcPacket)
{
    copyPerPacketInfo(dstPacket, srcPacket);
}
#endif

extern "C" void NTAPI NdisCopyFromPacketToPacket(PNDIS_PACKET destination, UINT destinationOffset,
                                                 UINT bytesToCopy, PNDIS_PACKET source, UINT sourceOffset,
                                                 PUINT bytesCopied)
{
    *bytesCopied = 0;
    PNDIS_BUFFER d = destination->Private.Head, s = source->Private.Head;
    UINT dOff = 0, sOff = 0;
    // An offset equal to or beyond the packet's data length makes seek fail, and the call ends
    // with zero bytes copied.
    if (!seek(d, dOff, destinationOffset) || !seek(s, sOff, sourceOffset)) return;
    UINT copied = 0;
    while (copied < bytesToCopy && d != nullptr && s != nullptr) {
        // Each piece is the smallest of what is still wanted, the room left in d and the data left
        // in s. Copying 100 bytes from buffers of 80 and 50 into buffers of 60 and 60 takes pieces
        // of 60, 20 and 20.
        UINT n = bytesToCopy - copied;
        n = n < d->ByteCount - dOff ? n : d->ByteCount - dOff;
        n = n < s->ByteCount - sOff ? n : s->ByteCount - sOff;
        // Buffers of the two packets may describe overlapping memory, which memmove allows and
        // memcpy does not.
        std::memmove(static_cast<PUCHAR>(d->MappedSystemVa) + dOff, static_cast<PUCHAR>(s->MappedSystemVa) + sOff, n);
        copied += n;
        dOff += n;
        sOff += n;
        // Step over exhausted buffers (and empty ones) to the next data byte.
        if (dOff == d->ByteCount) seek(d, dOff, 0);
        // At the end of a chain seek leaves the pointer null, which ends the loop; its result is
        // not needed here. A short packet therefore gives a smaller count, not an error.
        if (sOff == s->ByteCount) seek(s, sOff, 0);
    }
    *bytesCopied = copied;
}

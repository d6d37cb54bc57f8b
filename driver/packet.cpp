// The per-packet context: visit lists, the clone lists the driver's clones
// are on while they hold visits (api_packet.h), MAC header length and header
// isolation.
#include "packet.h"

#include <nt/seh.h>

#include "api_packet.h"
#include "binding.h"
#include "context.h"
#include "drvtext.h"
#include "filter.h"
#include "list.h"
#include "memory.h"
#include "packet_visit.h"
#include "tags.h"

namespace {

// ---- Visit entries -----------------------------------------------------------

// Drops the entry's reference on its filter: TRUE when the entry holds none
// any more. FALSE: the last reference of a filter marked for deletion, kept
// by the entry until the caller, with the shared side given back, drops it
// under the exclusive side (ReleaseLeftReferences). Chain lock held (shared
// suffices).
BOOLEAN ReleaseReference(VisitEntry* entry)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    FilterContext* filter = entry->filterContext;
    if (filter == NULL) return TRUE;
    if (!FiltDropReference(filter)) return FALSE;
    entry->filterContext = NULL;
    return TRUE;
}

// The references the entries of the list from `entry` on still hold, dropped
// under the exclusive side (where the last one deletes its filter).
// IRQL <= DISPATCH_LEVEL; no chain lock held shared.
void ReleaseLeftReferences(VisitEntry* entry)
{
    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    WinLockAcquire(chain);
    for (; entry != NULL; entry = entry->nextEntry) ReleaseReference(entry);
    WinLockRelease(chain);
}

void ReleaseEntry(VisitEntry* entry)
{
    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    RecursiveLock* reader = WinLockAcquireShared(chain);
    const BOOLEAN released = ReleaseReference(entry);
    WinLockReleaseShared(reader);
    if (!released) ReleaseLeftReferences(entry);  // unlinked: this entry alone
}

// Unlinks `entry` from the list head..tail.
void Unlink(VisitEntry** head, VisitEntry** tail, VisitEntry* entry)
{
    if (entry->prevEntry != NULL) entry->prevEntry->nextEntry = entry->nextEntry;
    else *head = entry->nextEntry;
    if (entry->nextEntry != NULL) entry->nextEntry->prevEntry = entry->prevEntry;
    else *tail = entry->prevEntry;
    entry->nextEntry = entry->prevEntry = NULL;
}

void AppendTail(VisitEntry** head, VisitEntry** tail, VisitEntry* entry)
{
    entry->nextEntry = NULL;
    entry->prevEntry = *tail;
    if (*tail != NULL) (*tail)->nextEntry = entry;
    else *head = entry;
    *tail = entry;
}

void InsertHead(VisitEntry** head, VisitEntry** tail, VisitEntry* entry)
{
    entry->prevEntry = NULL;
    entry->nextEntry = *head;
    if (*head != NULL) (*head)->prevEntry = entry;
    else *tail = entry;
    *head = entry;
}

// Appends the list second..secondTail after first..firstTail.
void Concatenate(VisitEntry** first, VisitEntry** firstTail, VisitEntry* second, VisitEntry* secondTail)
{
    if (second == NULL) return;
    if (*firstTail == NULL) {
        *first = second;
    } else {
        (*firstTail)->nextEntry = second;
        second->prevEntry = *firstTail;
    }
    *firstTail = secondTail;
}

// ---- Clone lists -------------------------------------------------------------

// Clone list k, on a line of its own:
//   - reader lock k of the filter chain (WinReaderStripes[k]): head, tail and
//     the list words of the clones on it, and each clone's cloneStripe while
//     it is on the list. A reader links and unlinks under the reader lock of
//     its own stripe, so a clone records the list it went on.
//   - The List's own lock is taken only by the walkers of the lists, who hold
//     the chain exclusive (every reader lock) as well.
typedef struct CloneList {
    List list;
} WIN_STRIPE_ALIGNED CloneList;

CloneList cloneLists[WinStripeCount];

// Links a clone at the tail of clone list k: the list routines' steps,
// without their guard (the elements are the driver's own descriptors).
// Reader lock k held.
inline void LinkClone(PNDIS_PACKET packet, ULONG k)
{
    List* list = &cloneLists[k].list;
    PacketContext* context = PktContext(packet);
    context->packetListNext = NULL;
    if (list->head != NULL && list->tail != NULL) {
        context->packetListPrev = list->tail;
        PktContext((PNDIS_PACKET)list->tail)->packetListNext = packet;
    } else {
        context->packetListPrev = NULL;
        list->head = packet;
    }
    list->tail = packet;
    context->cloneStripe = k;
}

// UnlinkClone for a clone that is not its list's only element.
__attribute__((noinline)) void UnlinkCloneAmongOthers(PNDIS_PACKET packet, List* list)
{
    PacketContext* context = PktContext(packet);
    if (list->head == NULL || list->tail == NULL) {
        ListRemove(list, packet);  // not a well-formed list: the list routine's own answer
        return;
    }
    PNDIS_PACKET prev = (PNDIS_PACKET)context->packetListPrev;
    PNDIS_PACKET next = (PNDIS_PACKET)context->packetListNext;
    if (packet == list->head) {
        list->head = next;
        if (next != NULL) PktContext(next)->packetListPrev = NULL;
        if (list->tail == packet) list->tail = NULL;
    } else if (packet == list->tail) {
        list->tail = prev;
        if (prev != NULL) PktContext(prev)->packetListNext = NULL;
    } else {
        if (prev != NULL) PktContext(prev)->packetListNext = next;
        if (next != NULL) PktContext(next)->packetListPrev = prev;
    }
}

// Unlinks a clone from the clone list it is on. Its reader lock held.
inline void UnlinkClone(PNDIS_PACKET packet)
{
    PacketContext* context = PktContext(packet);
    List* list = &cloneLists[context->cloneStripe].list;
    context->cloneStripe = PktCloneUnlinked;
    // Mostly the only clone its thread has in flight.
    if (__builtin_expect(list->head == packet && list->tail == packet, 1)) {
        list->head = list->tail = NULL;
        return;
    }
    UnlinkCloneAmongOthers(packet, list);
}


// ---- Header bytes ------------------------------------------------------------

const UCHAR LlcSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// The packet's bytes at offset .. offset + length, in place or copied into
// `area`; null when the packet does not hold them. `guarded`: each read
// through the packet-data service under a guard of its own (a fault reads
// as missing bytes); otherwise the caller's one guard covers the reads.
inline const UCHAR* ReadBytes(PNDIS_PACKET packet, ULONG offset, ULONG length, UCHAR* area, BOOLEAN guarded)
{
    if (!guarded) {
        const UCHAR* here = PktDataInFirstBuffer(packet, offset, length);
        if (here != NULL) return here;
    }
    PVOID data = area;
    StatusCode status = guarded ? ApiReadPacketData(ApiSystemOwner(), packet, offset, length, &data)
                                : PktReadData(packet, offset, length, &data);
    if (status == StatusDataInPlace || status == StatusDataCopied) return (const UCHAR*)data;
    return NULL;
}

// 1 equal, 0 different, -1 unreadable.
inline int CompareSnap(PNDIS_PACKET packet, ULONG offset, BOOLEAN guarded)
{
    UCHAR area[sizeof LlcSnap];
    const UCHAR* bytes = ReadBytes(packet, offset, sizeof LlcSnap, area, guarded);
    if (bytes == NULL) return -1;
    for (ULONG i = 0; i < sizeof LlcSnap; ++i)
        if (bytes[i] != LlcSnap[i]) return 0;
    return 1;
}

// ---- Buffer surgery ----------------------------------------------------------

PUCHAR AddressOf(PNDIS_BUFFER buffer) { return (PUCHAR)MmGetSystemAddressForMdl(buffer); }

// Moves the buffer's start `count` bytes on, keeping its description of the
// same memory consistent. The packet's totals are the caller's.
void Advance(PNDIS_BUFFER buffer, ULONG count)
{
    PUCHAR address = AddressOf(buffer) + count;
    buffer->MappedSystemVa = address;
    buffer->StartVa = (PVOID)((ULONG_PTR)address & ~(ULONG_PTR)(PAGE_SIZE - 1));
    buffer->ByteOffset = (ULONG)((ULONG_PTR)address & (PAGE_SIZE - 1));
    buffer->ByteCount -= count;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
StatusCode PktInsertVisit(PNDIS_PACKET packet, FilterAttachment* attachment)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    RecursiveLock* reader = WinLockAcquireShared(chain);
    StatusCode status = PktInsertVisitLocked(packet, attachment);
    WinLockReleaseShared(reader);
    return status;
}

// Chain lock held (shared suffices).
StatusCode PktInsertVisitLocked(PNDIS_PACKET packet, FilterAttachment* attachment)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    PacketContext* context = PktContext(packet);
    const ULONG rank = attachment->rank;
    // Entries mostly arrive in rank order: search from the tail.
    VisitEntry* after = context->visitedTail;
    while (after != NULL && after->orderKey > rank) after = after->prevEntry;
    if (after != NULL && after->orderKey == rank) return StatusSuccess;
    if (context->entryChunks == NULL) {
        // The packet's first entry: its chain comes from the reader stripe,
        // and a clone goes onto the stripe's clone list.
        StatusCode status = WinChunkGetShared(&context->entryChunks);
        if (!StatusIsSuccess(status)) return status;
        if (context->packetFlags & PacketFlagOnCloneList) LinkClone(packet, WinCurrentStripe());
    }
    PVOID element = NULL;
    StatusCode status = WinChunkTakeElementInPlace(&context->entryChunks, &element);
    if (!StatusIsSuccess(status)) return status;
    VisitEntry* entry = (VisitEntry*)element;
    PktFillVisitEntry(entry, attachment);

    if (after == NULL) {
        InsertHead(&context->visitedHead, &context->visitedTail, entry);
    } else if (after == context->visitedTail) {
        AppendTail(&context->visitedHead, &context->visitedTail, entry);
    } else {
        entry->prevEntry = after;
        entry->nextEntry = after->nextEntry;
        after->nextEntry->prevEntry = entry;
        after->nextEntry = entry;
    }
    context->visitCount += 1;
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL.
VisitEntry* PktFirstVisit(VisitEntry** entry, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PacketContext* context = PktContext(packet);
    // Normally nothing is left to visit here. Should a walk have been left
    // unfinished, its remaining entries join the list at their place in rank
    // order (after the walked ones on a send walk, before them on a receive
    // walk) instead of being lost with their references.
    VisitEntry* head = context->visitedHead;
    VisitEntry* tail = context->visitedTail;
    if (context->toVisitHead != NULL) {
        if (context->direction == PktDirectionReceive) {
            VisitEntry* first = context->toVisitHead;
            VisitEntry* last = context->toVisitTail;
            Concatenate(&first, &last, head, tail);
            head = first;
            tail = last;
        } else {
            Concatenate(&head, &tail, context->toVisitHead, context->toVisitTail);
        }
    }
    context->toVisitHead = head;
    context->toVisitTail = tail;
    context->visitedHead = context->visitedTail = NULL;
    return PktNextVisitInPlace(entry, packet);
}

// IRQL <= DISPATCH_LEVEL.
VisitEntry* PktNextVisit(VisitEntry** out, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PacketContext* context = PktContext(packet);
    const BOOLEAN send = context->direction != PktDirectionReceive;
    VisitEntry* entry;
    for (;;) {
        // The end of the to-visit list the walk takes from: nothing lies
        // beyond it, so only its neighbour's link changes. Its own links are
        // set again by the visit list below.
        if (send) {
            entry = context->toVisitHead;
            if (entry == NULL) break;
            PktTakeToVisitHead(context, entry);
        } else {
            entry = context->toVisitTail;
            if (entry == NULL) break;
            VisitEntry* prev = entry->prevEntry;
            context->toVisitTail = prev;
            if (prev != NULL) prev->nextEntry = NULL;
            else context->toVisitHead = NULL;
        }
        // The gone mark is set once and never cleared, so a plain read is as
        // good as one under the chain lock: the plugin may go right after
        // either.
        if ((entry->entryFlags & EntryFlagGone) == 0) break;
        entry->nextEntry = entry->prevEntry = NULL;
        ReleaseEntry(entry);
    }
    if (entry != NULL) {
        if (send) AppendTail(&context->visitedHead, &context->visitedTail, entry);
        else InsertHead(&context->visitedHead, &context->visitedTail, entry);
        if (PktVisitsOnce(entry->entryHandle)) {
            VisitEntry* other = context->toVisitHead;
            while (other != NULL) {
                VisitEntry* next = other->nextEntry;
                if (other->entryHandle == entry->entryHandle) {
                    Unlink(&context->toVisitHead, &context->toVisitTail, other);
                    ReleaseEntry(other);
                }
                other = next;
            }
        }
    }
    *out = entry;
    return entry;
}

// IRQL <= DISPATCH_LEVEL.
void PktAbandonWalk(PNDIS_PACKET packet, ULONG how)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PacketContext* context = PktContext(packet);
    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    VisitEntry* last = NULL;
    BOOLEAN released = TRUE;
    RecursiveLock* reader = WinLockAcquireShared(chain);
    if (how == PktAbandonDrop) {
        last = context->direction == PktDirectionReceive ? context->visitedHead : context->visitedTail;
        if (last != NULL) {
            Unlink(&context->visitedHead, &context->visitedTail, last);
            released = ReleaseReference(last);
        }
    }
    for (VisitEntry* entry = context->toVisitHead; entry != NULL; entry = entry->nextEntry)
        released &= ReleaseReference(entry);
    WinLockReleaseShared(reader);
    if (!released) {
        if (last != NULL) ReleaseLeftReferences(last);  // unlinked: this entry alone
        ReleaseLeftReferences(context->toVisitHead);
    }
    context->toVisitHead = context->toVisitTail = NULL;
}

// IRQL <= DISPATCH_LEVEL; no reader lock held (or the chain lock held
// exclusive).
void PktReleaseVisits(PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PacketContext* context = PktContext(packet);
    if (context->toVisitHead == NULL && context->visitedHead == NULL && context->attachmentTable == NULL &&
        context->entryChunks == NULL)
        return;
    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    BOOLEAN released = TRUE;
    RecursiveLock* reader = WinLockAcquireShared(chain);
    for (VisitEntry* e = context->toVisitHead; e != NULL; e = e->nextEntry) released &= ReleaseReference(e);
    for (VisitEntry* e = context->visitedHead; e != NULL; e = e->nextEntry) released &= ReleaseReference(e);
    if (context->attachmentTable != NULL) RankRelease((AttachmentRanking*)context->attachmentTable);
    context->attachmentTable = NULL;
    // A clone linked by this stripe leaves its list under the same hold;
    // one linked by another stripe, under that stripe's lock afterwards.
    ULONG elsewhere = PktCloneUnlinked;
    if ((context->packetFlags & PacketFlagOnCloneList) && context->cloneStripe != PktCloneUnlinked) {
        if (WinLockHeld(&WinReaderStripes[context->cloneStripe].lock)) {
            UnlinkClone(packet);
        } else {
            elsewhere = context->cloneStripe;
        }
    }
    // Unless references are left to drop, which the entries hold: their
    // chain goes back once that is done.
    if (released && context->entryChunks != NULL) {
        WinChunkReturnChainShared(context->entryChunks);
        context->entryChunks = NULL;
    }
    WinLockReleaseShared(reader);
    if (elsewhere != PktCloneUnlinked) {
        ASSERTMSG("a clone of another stripe is unlinked with no reader lock held", !WinLockHeld(reader));
        RecursiveLock* other = &WinReaderStripes[elsewhere].lock;
        WinLockAcquireInPlace(other);
        UnlinkClone(packet);
        WinLockReleaseInPlace(other);
    }
    if (!released) {
        ReleaseLeftReferences(context->toVisitHead);
        ReleaseLeftReferences(context->visitedHead);
    }
    context->toVisitHead = context->toVisitTail = NULL;
    context->visitedHead = context->visitedTail = NULL;
    if (context->entryChunks != NULL) {
        WinChunkReturnChain(context->entryChunks);
        context->entryChunks = NULL;
    }
}

// ---- Clone lists -------------------------------------------------------------

List* PktCloneList(ULONG k) { return &cloneLists[k].list; }

// PASSIVE_LEVEL, with the context.
StatusCode PktInitializeCloneLists(void)
{
    for (CloneList& c : cloneLists) {
        if (ListInitialize(&c.list, PACKET_CONTEXT_AT(packetListNext), PACKET_CONTEXT_AT(packetListPrev)) == NULL)
            return StatusNoMemory;
    }
    return StatusSuccess;
}

// PASSIVE_LEVEL, teardown: nobody reads or links any more.
void PktFreeCloneLists(void)
{
    for (CloneList& c : cloneLists) {
        if (c.list.tag != TagList) continue;
        WinLockAcquire(&c.list.lock);
        for (;;) {
            PVOID element = NULL;
            ListRemoveHead(&element, &c.list);
            if (element == NULL) break;
            PacketContext* context = PktContext((PNDIS_PACKET)element);
            context->inPacketList = 0;
            context->cloneStripe = PktCloneUnlinked;
        }
        WinLockRelease(&c.list.lock);
        ListFreeLock(&c.list);
        c.list.tag = 0;
    }
}

namespace {

// The header length by the rules of the kind; `Guarded` as for ReadBytes.
// The unguarded form is expanded inside the caller's guard.
template <BOOLEAN Guarded>
inline __attribute__((always_inline)) ULONG HeaderLengthSteps(ULONG headerKind, PNDIS_PACKET packet)
{
    const BOOLEAN guarded = Guarded;
    UCHAR area[2];
    switch (headerKind) {
    case HeaderKindDix:
    case HeaderKindEthernet: {
        const UCHAR* field = ReadBytes(packet, 12, 2, area, guarded);
        if (field == NULL) return 14;
        ULONG typeOrLength = ((ULONG)field[0] << 8) | field[1];
        if (typeOrLength > EthernetMaxLength) return 14;
        return CompareSnap(packet, 14, guarded) == 1 ? 22 : 14;
    }
    case HeaderKindTokenRing: {
        ULONG h = 14;
        const UCHAR* source = ReadBytes(packet, 8, 1, area, guarded);
        if (source == NULL) return 14;
        if (source[0] & 0x80) {
            const UCHAR* routing = ReadBytes(packet, 14, 1, area, guarded);
            if (routing == NULL) return 14;
            h = 14 + (routing[0] & 0x1F);
        }
        int snap = CompareSnap(packet, h, guarded);
        return snap == 1 ? h + 8 : snap == 0 ? h : 0;
    }
    case HeaderKindFddi:
        return CompareSnap(packet, 13, guarded) == 1 ? 21 : 13;
    default:
        return 0;
    }
}

}  // namespace

// IRQL <= DISPATCH_LEVEL. The reads run under one guard; should any of them
// fault, the rules run again read by read, each read guarded, so a fault
// counts as unreadable bytes at exactly the step where it happens.
ULONG PktHeaderLengthOfKind(ULONG headerKind, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    volatile ULONG length = 0;
    volatile BOOLEAN faulted = FALSE;
    SEH_TRY {
        length = HeaderLengthSteps<FALSE>(headerKind, packet);
    } SEH_EXCEPT {
        DrvTrace("packet", __LINE__);
        faulted = TRUE;
    } SEH_END;
    if (faulted) length = HeaderLengthSteps<TRUE>(headerKind, packet);
    return length;
}

// IRQL <= DISPATCH_LEVEL.
ULONG PktHeaderLength(PVOID binding, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    return PktHeaderLengthOfKind(((Binding*)binding)->headerKind, packet);
}

// IRQL <= DISPATCH_LEVEL.
StatusCode PktIsolateHeader(PNDIS_PACKET packet, ULONG length)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PluginRegistration* system = ApiSystemOwner();
    PNDIS_BUFFER first = packet->Private.Head;
    if (first == NULL) return StatusNoOobData;
    const ULONG firstLength = first->ByteCount;
    if (firstLength == length) return StatusSuccess;

    if (firstLength > length) {
        // The rest of the first buffer gets a descriptor of its own.
        // The total stays: the bytes only move from one descriptor to the
        // next.
        PNDIS_BUFFER rest = NULL;
        if (!StatusIsSuccess(PktDescribeBuffer(system, firstLength - length, AddressOf(first) + length, &rest)))
            return StatusInvalidParameter;
        NdisAdjustBufferLength(first, length);
        rest->Next = first->Next;
        first->Next = rest;
        packet->Private.Count += 1;
        PNDIS_BUFFER last = rest;
        while (last->Next != NULL) last = last->Next;
        packet->Private.Tail = last;
        packet->Private.ValidCounts = FALSE;
        return StatusSuccess;
    }

    PNDIS_BUFFER second = first->Next;
    if (second == NULL) return StatusNoOobData;
    ULONG missing = length - firstLength;
    if (AddressOf(first) + firstLength == AddressOf(second) && second->ByteCount >= missing) {
        // Adjacent in memory: move the boundary between the two.
        first->ByteCount += missing;
        Advance(second, missing);
        packet->Private.ValidCounts = FALSE;
        return StatusSuccess;
    }

    // Gather into a header of its own. Everything that can fail is done
    // before the chain is touched, so a failure leaves the packet as it was.
    ULONG available = 0;
    for (PNDIS_BUFFER b = first; b != NULL && available < length; b = b->Next) available += b->ByteCount;
    if (available < length) return StatusInvalidParameter;
    PNDIS_BUFFER header = NULL;
    if (!StatusIsSuccess(PktAllocateBuffer(system, length, NULL, &header, 0))) return StatusInvalidParameter;

    PUCHAR target = AddressOf(header);
    NdisMoveMemory(target, AddressOf(first), firstLength);
    PktUnchain(first, packet);
    PktFreeBuffer(system, first, ApiModeDescribe);
    PktChainAtFront(packet, header);
    PktContext(packet)->packetFlags |= PacketFlagHeaderOwnsMemory;

    ULONG copied = firstLength;
    PNDIS_BUFFER next = header->Next;
    while (copied < length) {
        PNDIS_BUFFER b = next;
        next = b->Next;
        const ULONG still = length - copied;
        if (b->ByteCount > still) {
            NdisMoveMemory(target + copied, AddressOf(b), still);
            Advance(b, still);
            *(PUINT)((PUCHAR)packet + DrvPacketLengthOffset) -= still;
            copied = length;
        } else {
            NdisMoveMemory(target + copied, AddressOf(b), b->ByteCount);
            copied += b->ByteCount;
            PktUnchain(b, packet);
            PktFreeBuffer(system, b, ApiModeDescribe);
        }
    }
    packet->Private.ValidCounts = FALSE;
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode PktTakeHeader(PNDIS_PACKET packet, ULONG length, PNDIS_BUFFER* header)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    *header = NULL;
    PNDIS_BUFFER first = packet->Private.Head;
    if (first == NULL) return StatusNoOobData;
    const ULONG firstLength = first->ByteCount;
    if (firstLength > length) {
        // The split: the rest of the first buffer gets a descriptor of its
        // own, which takes the first buffer's place in the chain.
        PNDIS_BUFFER rest = NULL;
        if (!StatusIsSuccess(
                PktDescribeBuffer(ApiSystemOwner(), firstLength - length, AddressOf(first) + length, &rest)))
            return StatusInvalidParameter;
        NdisAdjustBufferLength(first, length);
        rest->Next = first->Next;
        first->Next = NULL;
        packet->Private.Head = rest;
        if (rest->Next == NULL) packet->Private.Tail = rest;
        *(PUINT)((PUCHAR)packet + DrvPacketLengthOffset) -= length;
        packet->Private.ValidCounts = FALSE;
        *header = first;
        return StatusSuccess;
    }
    if (firstLength != length) {
        StatusCode status = PktIsolateHeader(packet, length);
        if (!StatusIsSuccess(status)) return status;
        first = packet->Private.Head;
    }
    StatusCode status = PktUnchain(first, packet);
    if (!StatusIsSuccess(status)) return status;
    *header = first;
    return StatusSuccess;
}

// Per-processor deferred work and the per-thread call-out depth.
//
// How it works: 32 slots, each a send DPC and a receive DPC, are dealt out
// over the active processors at start (processors 0 and 1 active: even
// slots on 0, odd on 1). Queuing a packet appends it to the queue and
// queues the next slot's DPC in rotation (the first packet uses slot 1, the
// 32nd slot 0). A DPC that runs detaches the whole queue under the queue
// lock and walks it without the lock, so several DPCs drain disjoint
// batches and a DPC that finds the queue empty does nothing.
//
// The call-out depths are kept in stripes by thread (WinStripeOf), each with
// a few slots that belong to a thread from its first walk on: entering and
// leaving a walk finds the thread's slot without a lock and changes only its
// depth. Only the claim of a slot takes the stripe's lock. Threads beyond a
// stripe's slots keep chunk records under that lock, as every thread would
// without the slots; a record that ends at depth 0 leaves its chunk as the
// stripe's spare, so that such a walk takes no chunk from the pool either.
#include "winabs.h"

#include "packet_path.h"
#include "tags.h"

namespace {

DeferredWork deferred;

// The DPC routines ignore their arguments: any one DPC drains everything
// queued so far, whichever slot it belongs to.
void NTAPI WinSendDpc(PKDPC, PVOID, PVOID, PVOID)
{
    WinRunSendQueue(deferred.stopping);
}

void NTAPI WinReceiveDpc(PKDPC, PVOID, PVOID, PVOID)
{
    WinRunReceiveQueue(deferred.stopping);
}

// A driver error code: the top four bits are 0xE.
inline bool IsDriverError(ULONG status) { return (status >> 28) == 0xE; }

// Appends `packet` to a queue and queues the next slot's DPC; or, when
// stopping, answers FALSE (the caller finishes the packet).
BOOLEAN Enqueue(PNDIS_PACKET* head, PNDIS_PACKET* tail, KDPC* dpcs, PVOID origin, PNDIS_PACKET packet)
{
    WinLockAcquire(&deferred.queueLock);
    if (deferred.stopping) {
        WinLockRelease(&deferred.queueLock);
        return FALSE;
    }
    deferred.rotationIndex += 1;
    if (deferred.rotationIndex >= DeferredSlotCount) deferred.rotationIndex = 0;
    PktContext(packet)->deferLink = NULL;
    if (*tail == NULL) {
        *head = packet;
    } else {
        PktContext(*tail)->deferLink = packet;
    }
    *tail = packet;
    KeInsertQueueDpc(&dpcs[deferred.rotationIndex], origin, packet);
    WinLockRelease(&deferred.queueLock);
    return TRUE;
}

// Detaches a whole queue under the queue lock.
PNDIS_PACKET Detach(PNDIS_PACKET* head, PNDIS_PACKET* tail)
{
    // Every send looks here first: an empty queue is left alone, without a
    // write to its line. A packet queued right after the look has its DPC.
    if (__atomic_load_n(head, __ATOMIC_RELAXED) == NULL) return NULL;
    WinLockAcquire(&deferred.queueLock);
    PNDIS_PACKET first = *head;
    *head = NULL;
    *tail = NULL;
    WinLockRelease(&deferred.queueLock);
    return first;
}

// The stripe that holds `thread`'s record.
inline CallOutStripe* StripeOf(PKTHREAD thread) { return &deferred.callOutStripes[WinStripeOf(thread)]; }

// `thread`'s slot, or null. No lock: only `thread` can have put its
// identity in a slot.
WIN_FORCEINLINE CallOutSlot* FindSlot(CallOutStripe* stripe, PKTHREAD thread)
{
    for (CallOutSlot& slot : stripe->slots)
        if (slot.thread == thread) return &slot;
    return NULL;
}

// Every slot free; nobody is in a walk.
void FreeSlots(CallOutStripe* stripe)
{
    for (CallOutSlot& slot : stripe->slots) {
        slot.thread = NoOwner;
        slot.depth = 0;
    }
}

// `thread`'s record, or null; the lock of its stripe is held.
CallOutRecord* FindRecord(CallOutStripe* stripe, PKTHREAD thread, CallOutRecord*** link)
{
    CallOutRecord** at = &stripe->records;
    while (*at != NULL && (*at)->thread != thread) at = &(*at)->next;
    if (link != NULL) *link = at;
    return *at;
}

}  // namespace

const DeferredWork* WinDeferredState(void) { return &deferred; }

// PASSIVE_LEVEL.
StatusCode WinDeferredInitialize(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(PASSIVE_LEVEL);
    KAFFINITY mask = KeQueryActiveProcessors();
    if (mask == 0) mask = 1;
    UCHAR active[DeferredSlotCount];
    for (ULONG n = 0; n < DeferredSlotCount; ++n) active[n] = (UCHAR)((mask >> n) & 1);

    for (CallOutStripe& stripe : deferred.callOutStripes) {
        WinLockInitialize(&stripe.lock);
        FreeSlots(&stripe);
        stripe.records = NULL;
        stripe.spare = NULL;
    }
    WinLockInitialize(&deferred.queueLock);

    WinLockAcquire(&deferred.queueLock);
    ULONG cursor = 0;
    for (ULONG slot = 0; slot < DeferredSlotCount; ++slot) {
        KeInitializeDpc(&deferred.receiveDpcs[slot], WinReceiveDpc, NULL);
        KeInitializeDpc(&deferred.sendDpcs[slot], WinSendDpc, NULL);
        // The next active processor from the cursor on (at least one bit of
        // the low 32 is set, so this ends).
        while (!active[cursor]) cursor = (cursor + 1) % DeferredSlotCount;
        KeSetTargetProcessorDpc(&deferred.receiveDpcs[slot], (CCHAR)cursor);
        KeSetTargetProcessorDpc(&deferred.sendDpcs[slot], (CCHAR)cursor);
        cursor = (cursor + 1) % DeferredSlotCount;
    }
    deferred.sendQueueHead = deferred.sendQueueTail = NULL;
    deferred.receiveQueueHead = deferred.receiveQueueTail = NULL;
    deferred.rotationIndex = 0;
    deferred.stopping = 0;
    WinLockRelease(&deferred.queueLock);
    return StatusSuccess;
}

// PASSIVE_LEVEL, from the unload handler.
StatusCode WinDeferredStop(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(PASSIVE_LEVEL);
    WinLockAcquire(&deferred.queueLock);
    deferred.stopping = 1;
    WinLockRelease(&deferred.queueLock);

    for (ULONG slot = 0; slot < DeferredSlotCount; ++slot) {
        KeRemoveQueueDpc(&deferred.receiveDpcs[slot]);
        KeRemoveQueueDpc(&deferred.sendDpcs[slot]);
    }
    WinRunReceiveQueue(1);
    WinRunSendQueue(1);
    // A DPC that was already running when it was removed may still be
    // walking its batch; the driver must not go away under it.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();

    // Records left by walks that never left return their chunks, which
    // would otherwise be lost to the pool's teardown; so do the spares.
    for (CallOutStripe& stripe : deferred.callOutStripes) {
        WinLockAcquire(&stripe.lock);
        CallOutRecord* record = stripe.records;
        Chunk* spare = stripe.spare;
        FreeSlots(&stripe);
        stripe.records = NULL;
        stripe.spare = NULL;
        WinLockRelease(&stripe.lock);
        if (spare != NULL) WinChunkReturnChain(spare);
        while (record != NULL) {
            CallOutRecord* next = record->next;
            WinChunkReturnChain(record->chunk);
            record = next;
        }
    }
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode WinQueueSend(PVOID origin, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (!Enqueue(&deferred.sendQueueHead, &deferred.sendQueueTail, deferred.sendDpcs, origin, packet)) {
        ProCompleteSend(packet, StatusSuccess);
    }
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode WinQueueReceive(PVOID origin, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (!Enqueue(&deferred.receiveQueueHead, &deferred.receiveQueueTail, deferred.receiveDpcs, origin, packet)) {
        ProReleaseReceived(&PktContext(packet)->origin);
    }
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL, no driver lock held.
ULONG WinRunSendQueue(ULONG discard)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ULONG taken = 0;
    PNDIS_PACKET packet = Detach(&deferred.sendQueueHead, &deferred.sendQueueTail);
    while (packet != NULL) {
        PacketContext* context = PktContext(packet);
        PNDIS_PACKET next = context->deferLink;
        context->deferLink = NULL;
        taken += 1;
        if (discard || IsDriverError(MacSendThroughFilters(&context->origin, packet))) {
            ProCompleteSend(packet, StatusSuccess);
        }
        packet = next;
    }
    return taken;
}

// IRQL <= DISPATCH_LEVEL, no driver lock held.
ULONG WinRunReceiveQueue(ULONG discard)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ULONG taken = 0;
    PNDIS_PACKET packet = Detach(&deferred.receiveQueueHead, &deferred.receiveQueueTail);
    while (packet != NULL) {
        PacketContext* context = PktContext(packet);
        PNDIS_PACKET next = context->deferLink;
        context->deferLink = NULL;
        taken += 1;
        PacketOrigin* origin = &context->origin;
        if (discard || IsDriverError(ProReceiveThroughFilters(origin, origin->entryHandle, origin->headerVar, 0,
                                                              packet->Private.Head, 0, PktTotalLength(packet)))) {
            ProReleaseReceived(origin);
        }
        packet = next;
    }
    return taken;
}

namespace {

// Entering without a slot: a record found, a slot claimed, or a record made.
__attribute__((noinline)) void EnterSlowly(CallOutStripe* stripe, PKTHREAD thread)
{
    WinLockAcquireInPlace(&stripe->lock);
    CallOutRecord* record = FindRecord(stripe, thread, NULL);
    if (record != NULL) {
        record->depth += 1;
        WinLockReleaseInPlace(&stripe->lock);
        return;
    }
    for (CallOutSlot& slot : stripe->slots) {
        if (slot.thread == NoOwner) {
            slot.depth = 1;
            slot.thread = thread;
            WinLockReleaseInPlace(&stripe->lock);
            return;
        }
    }
    Chunk* chunk = stripe->spare;
    stripe->spare = NULL;
    if (chunk == NULL) {
        // Got without the stripe's lock: a pool short of chunks takes the
        // spares of every stripe.
        WinLockReleaseInPlace(&stripe->lock);
        if (!StatusIsSuccess(WinChunkGet(&chunk))) return;  // nothing recorded
        WinLockAcquireInPlace(&stripe->lock);
    }
    record = (CallOutRecord*)WinChunkElements(chunk);
    record->chunk = chunk;
    record->thread = thread;
    record->depth = 1;
    record->next = stripe->records;
    stripe->records = record;
    WinLockReleaseInPlace(&stripe->lock);
}

// Leaving without a slot: the record's depth, and the record gone at 0.
__attribute__((noinline)) void LeaveSlowly(CallOutStripe* stripe, PKTHREAD thread)
{
    Chunk* release = NULL;
    WinLockAcquireInPlace(&stripe->lock);
    CallOutRecord** link = NULL;
    CallOutRecord* record = FindRecord(stripe, thread, &link);
    if (record != NULL) {
        record->depth -= 1;
        if (record->depth == 0) {
            *link = record->next;
            if (stripe->spare == NULL) {
                stripe->spare = record->chunk;
            } else {
                release = record->chunk;
            }
        }
    }
    WinLockReleaseInPlace(&stripe->lock);
    if (release != NULL) WinChunkReturnChain(release);
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
void WinEnterCallOut(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PKTHREAD thread = KeGetCurrentThreadInline();
    CallOutStripe* stripe = StripeOf(thread);
    CallOutSlot* slot = FindSlot(stripe, thread);
    if (__builtin_expect(slot != NULL, 1)) {
        slot->depth += 1;
        return;
    }
    EnterSlowly(stripe, thread);
}

// IRQL <= DISPATCH_LEVEL.
void WinLeaveCallOut(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PKTHREAD thread = KeGetCurrentThreadInline();
    CallOutStripe* stripe = StripeOf(thread);
    CallOutSlot* slot = FindSlot(stripe, thread);
    if (__builtin_expect(slot != NULL, 1)) {
        // Not in a walk: nothing to leave. The slot stays the thread's.
        if (slot->depth != 0) slot->depth -= 1;
        return;
    }
    LeaveSlowly(stripe, thread);
}

// IRQL <= DISPATCH_LEVEL.
ULONG WinCallOutSpareCount(void)
{
    ULONG n = 0;
    for (CallOutStripe& stripe : deferred.callOutStripes) {
        WinLockAcquire(&stripe.lock);
        if (stripe.spare != NULL) n += 1;
        WinLockRelease(&stripe.lock);
    }
    return n;
}

// IRQL <= DISPATCH_LEVEL.
Chunk* WinCallOutTakeSpare(void)
{
    for (CallOutStripe& stripe : deferred.callOutStripes) {
        WinLockAcquire(&stripe.lock);
        Chunk* spare = stripe.spare;
        stripe.spare = NULL;
        WinLockRelease(&stripe.lock);
        if (spare != NULL) return spare;
    }
    return NULL;
}

// IRQL <= DISPATCH_LEVEL.
ULONG WinCallOutDepth(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PKTHREAD thread = KeGetCurrentThreadInline();
    CallOutStripe* stripe = StripeOf(thread);
    const CallOutSlot* slot = FindSlot(stripe, thread);
    if (slot != NULL) return slot->depth;
    WinLockAcquireInPlace(&stripe->lock);
    CallOutRecord* record = FindRecord(stripe, thread, NULL);
    ULONG depth = record != NULL ? record->depth : 0;
    WinLockReleaseInPlace(&stripe->lock);
    return depth;
}

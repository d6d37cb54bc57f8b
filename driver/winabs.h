// Kernel abstractions: the driver's one lock kind, the recursive spin lock;
// per-processor deferred work, the call-out depth and the chunk pool; the
// packet clone the paths use.
//
// A RecursiveLock is an NDIS spin lock that remembers its owner thread and
// how often the owner has taken it, so a routine holding a lock may call a
// routine that takes the same lock again. From the outermost acquisition to
// the outermost release the holder runs at DISPATCH_LEVEL; the level of the
// outermost acquisition is restored at the outermost release.
//
// Acquire and release are expanded in place on the hot paths
// (WinLockAcquireInPlace / WinLockReleaseInPlace); WinLockAcquire and
// WinLockRelease are the same steps as shared routines for the other sites,
// and the only way to a lock open to readers (below).
//
// A lock read far more often than it is changed can be opened to readers
// (WinLockOpenToReaders; one lock at a time, the filter chain's). Beside it
// sit WinStripeCount reader locks, one per stripe of threads (WinStripeOf),
// each a RecursiveLock on a line of its own. A reader takes only its
// stripe's lock (WinLockAcquireShared), so readers on different processors
// write no common line. Whoever takes the lock itself (WinLockAcquire) is
// its exclusive holder: at the outermost acquisition it also takes every
// reader lock, in stripe order, and so waits for the readers inside to
// leave and keeps new ones out; it gives them back at the outermost
// release. The exclusive holder may take the shared side (it holds its
// stripe already: a recursion); a reader must not take the lock exclusive
// (it would wait for its own stripe behind a writer that waits for it).
// Lock order: the lock, then the reader locks by stripe.
#pragma once
#include <nt/ke.h>
#include <nt/ndis.h>
#include <vok/status.h>

typedef struct RecursiveLock {
    LONG recursionCount;     // acquisitions by the owner not yet released; 0 when free
    KIRQL savedIrql;         // level of the outermost acquisition
    UCHAR openToReaders;     // 1: readers hold it through the reader locks
    PKTHREAD ownerThread;    // the holder, or NoOwner when free
    NDIS_SPIN_LOCK spinLock; // the underlying spin lock
} RecursiveLock;
NT_ASSERT_LAYOUT(FIELD_OFFSET(RecursiveLock, savedIrql) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(RecursiveLock, openToReaders) == 5);
NT_ASSERT_LAYOUT(FIELD_OFFSET(RecursiveLock, ownerThread) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(RecursiveLock, spinLock) == 12);
NT_ASSERT_LAYOUT(sizeof(RecursiveLock) == 20);

// The owner of a free lock: all ones, so that no thread, not even one whose
// identity reads as null, is taken for the owner.
#define NoOwner ((PKTHREAD)~(ULONG_PTR)0)

#define WIN_FORCEINLINE static inline __attribute__((always_inline))

// Any IRQL <= DISPATCH_LEVEL; the lock's record is not yet shared.
void WinLockInitialize(RecursiveLock* lock);
// IRQL <= DISPATCH_LEVEL; returns at DISPATCH_LEVEL holding the lock (a
// lock open to readers: exclusive, every reader gone).
void WinLockAcquire(RecursiveLock* lock);
// Caller holds the lock; the outermost release restores the saved IRQL.
void WinLockRelease(RecursiveLock* lock);
// Nobody holds the lock or can reach it any more.
void WinLockFree(RecursiveLock* lock);

// Whether the current thread holds `lock`. Any IRQL: the owner word can
// name this thread only while this thread holds the lock.
WIN_FORCEINLINE BOOLEAN WinLockHeld(const RecursiveLock* lock)
{
    return lock->ownerThread == KeGetCurrentThreadInline();
}

// Per-thread state lives in stripes chosen by the thread's identity, each
// with its own lock on a line of its own, so that threads working at once
// do not meet on one lock. A thread always finds the same stripe.
#define WinStripeCount 32
#define WIN_STRIPE_ALIGNED __attribute__((aligned(64)))

// The stripe of `thread`: the high bits of a multiplicative hash, which
// spreads thread records that lie a power of two apart.
WIN_FORCEINLINE ULONG WinStripeOf(PKTHREAD thread)
{
    return (ULONG)(((ULONG_PTR)thread * 0x9E3779B1u) >> 27);
}
NT_ASSERT_LAYOUT(WinStripeCount == 1u << (32 - 27));

// The stripe of the current thread.
WIN_FORCEINLINE ULONG WinCurrentStripe(void) { return WinStripeOf(KeGetCurrentThreadInline()); }

// One stripe's reader lock of the lock open to readers, and what its
// readers keep beside it. The lock guards the fields after it: whoever holds
// it (a reader of this stripe, or the exclusive holder, who holds every
// stripe) works on them without another lock, so that a reader who takes
// visit-entry chunks or links a packet while it reads takes no second lock.
// Lock order: a reader lock before the chunk pool's locks.
typedef struct ReaderStripe {
    RecursiveLock lock;
    struct Chunk* chunks;  // free chunks kept for this stripe's readers
    ULONG chunkCount;      // at most the chunks on `chunks` (a returned chain counts one)
} WIN_STRIPE_ALIGNED ReaderStripe;
extern ReaderStripe WinReaderStripes[WinStripeCount];

// Opens `lock` (initialised, not held) to readers; the lock open before it,
// if any, must have been freed. PASSIVE_LEVEL, at initialisation.
void WinLockOpenToReaders(RecursiveLock* lock);

// Whether the current thread holds `lock` shared or exclusive (a lock not
// open to readers: exclusive). Any IRQL.
WIN_FORCEINLINE BOOLEAN WinLockHeldShared(const RecursiveLock* lock)
{
    if (lock->openToReaders) return WinLockHeld(&WinReaderStripes[WinCurrentStripe()].lock);
    return WinLockHeld(lock);
}

// The precondition of a routine whose caller holds `lock`, checked in
// checked builds (the tests) and gone from Release ones, like
// ASSERT_IRQL_LESS_OR_EQUAL beside it.
#define ASSERT_LOCK_HELD(lock) ASSERTMSG("the caller must hold " #lock, WinLockHeld(lock))
// The same where holding the shared side suffices.
#define ASSERT_LOCK_HELD_SHARED(lock) \
    ASSERTMSG("the caller must hold " #lock " (shared at least)", WinLockHeldShared(lock))

// The acquisition's steps: TRUE when they were the outermost acquisition.
// IRQL <= DISPATCH_LEVEL; returns at DISPATCH_LEVEL holding the lock.
//
// The spin lock itself raises to DISPATCH_LEVEL and keeps the caller's
// level, which is the outermost acquisition's: savedIrql is that level, and
// the outermost release returns to it through the spin lock's release. A
// nested acquisition or release leaves the level alone (the owner is at
// DISPATCH_LEVEL already).
WIN_FORCEINLINE BOOLEAN WinLockTakeInPlace(RecursiveLock* lock)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PKTHREAD thread = KeGetCurrentThreadInline();
    // Reading the owner without the spin lock is sound: only this thread can
    // have stored its own identity there, and it is reset before release.
    if (lock->ownerThread == thread) {
        lock->recursionCount += 1;
        return FALSE;
    }
    NdisAcquireSpinLockInline(&lock->spinLock);
    lock->ownerThread = thread;
    lock->savedIrql = lock->spinLock.OldIrql;
    lock->recursionCount = 1;
    return TRUE;
}

// IRQL <= DISPATCH_LEVEL; returns at DISPATCH_LEVEL holding the lock.
WIN_FORCEINLINE void WinLockAcquireInPlace(RecursiveLock* lock)
{
    if (WinLockTakeInPlace(lock))
        ASSERTMSG("a lock open to readers is taken through WinLockAcquire", !lock->openToReaders);
}

// Caller holds the lock; the outermost release restores the saved IRQL.
WIN_FORCEINLINE void WinLockReleaseInPlace(RecursiveLock* lock)
{
    ASSERT(WinLockHeld(lock) && lock->recursionCount > 0);
    lock->recursionCount -= 1;
    if (lock->recursionCount == 0) {
        lock->ownerThread = NoOwner;
        // Returns to spinLock.OldIrql, which is savedIrql: read before the
        // lock word is released, since the next owner overwrites it.
        NdisReleaseSpinLockInline(&lock->spinLock);
    }
}

// The shared side of `lock` (open to readers): the current stripe's reader
// lock, answered for the release. IRQL <= DISPATCH_LEVEL; returns at
// DISPATCH_LEVEL.
WIN_FORCEINLINE RecursiveLock* WinLockAcquireShared(RecursiveLock* lock)
{
    ASSERT(lock->openToReaders);
    (void)lock;
    RecursiveLock* reader = &WinReaderStripes[WinCurrentStripe()].lock;
    WinLockAcquireInPlace(reader);
    return reader;
}

// Gives back the shared side taken as `reader`.
WIN_FORCEINLINE void WinLockReleaseShared(RecursiveLock* reader) { WinLockReleaseInPlace(reader); }

// ---- Per-processor deferred work -------------------------------------------
//
// Packets that a plugin injects or resumes while the thread is already deep
// in plugin callbacks are handed to one of two queues (send, receive)
// instead of being walked on the same stack. Each queue is drained by DPCs:
// DeferredSlotCount slots, each with a send and a receive DPC, bound to the
// active processors in turn, so that queued packets spread over the
// processors. Any one DPC drains everything queued so far.
//
// Beside it: the per-thread call-out depth (how many plugin walks are nested
// on the current thread) and the chunk pool, from which per-packet visit
// entries and the call-out records are taken.

#define DeferredSlotCount 32

// A thread's call-out depth in its stripe's slots: the slot belongs to
// `thread` from its first walk until the deferred work stops (a driver is
// told of no thread's end; a new thread that finds its own identity in a
// slot takes the slot over, at the depth 0 where the last one left it).
typedef struct CallOutSlot {
    PKTHREAD thread;  // NoOwner while free; claimed under the stripe's lock
    ULONG depth;      // written by `thread` alone, read by it alone
} CallOutSlot;

#define CallOutSlotCount 4

// One thread's call-out depth beyond its stripe's slots; lives at the start
// of a chunk's elements.
typedef struct CallOutRecord {
    struct CallOutRecord* next;  // the next record of its stripe (the stripe's lock)
    struct Chunk* chunk;         // the chunk that holds the record
    PKTHREAD thread;
    ULONG depth;
} CallOutRecord;

// The call-out depths of one stripe of threads. A thread finds its slot
// without the lock: a slot can name it only if it claimed it itself (or a
// thread of the same identity did, now gone), as with a lock's owner word;
// nobody else writes a claimed slot. So entering and leaving a walk, nested
// or not, write only the thread's own slot once it has one. A thread that
// finds every slot taken keeps its depth in a record in a chunk under the
// lock, which goes at depth 0. A thread leaving such a record keeps its
// chunk as the stripe's spare, which the next record of the stripe takes
// instead of a chunk from the pool. A spare is a free chunk: the pool counts
// it, takes it back before it allocates, and frees it at teardown.
typedef struct CallOutStripe {
    RecursiveLock lock;        // guards claiming a slot, records and spare
    CallOutSlot slots[CallOutSlotCount];
    CallOutRecord* records;    // the records of the threads of this stripe
    struct Chunk* spare;       // a free chunk kept for the next record, or null
} WIN_STRIPE_ALIGNED CallOutStripe;
NT_ASSERT_LAYOUT(sizeof(CallOutStripe) == 64);

// Static state of the deferred work (outside DriverContext).
typedef struct DeferredWork {
    PNDIS_PACKET sendQueueTail;         // queue lock
    RecursiveLock queueLock;            // guards both queues, rotationIndex and stopping
    ULONG rotationIndex;                // the slot whose DPCs were queued last
    KDPC receiveDpcs[DeferredSlotCount];
    PNDIS_PACKET receiveQueueHead;      // queue lock
    PNDIS_PACKET receiveQueueTail;      // queue lock
    PNDIS_PACKET sendQueueHead;         // queue lock
    KDPC sendDpcs[DeferredSlotCount];
    UCHAR stopping;                     // 1 once WinDeferredStop has run
    CallOutStripe callOutStripes[WinStripeCount];
} DeferredWork;

// The deferred work's state, for inspection (tests, diagnostics).
const DeferredWork* WinDeferredState(void);

// Deals the DPC slots out over the active processors and opens the queues.
// Always StatusSuccess. PASSIVE_LEVEL, after the global initialisation.
StatusCode WinDeferredInitialize(void);
// Closes the queues: from now on queued packets are finished at once; the
// slots' DPCs are taken off their queues, everything still queued is
// finished, and (at PASSIVE_LEVEL) running DPCs are waited for. The
// call-out records' chunks go back to the pool. Always StatusSuccess.
// PASSIVE_LEVEL, from the unload handler.
StatusCode WinDeferredStop(void);

// Queues a driver packet for the send walk (or, when stopping, completes it
// at once with StatusSuccess). Always StatusSuccess. IRQL <= DISPATCH_LEVEL.
StatusCode WinQueueSend(PVOID origin, PNDIS_PACKET packet);
// Queues a driver packet for the receive walk (or, when stopping, releases
// it at once). Always StatusSuccess. IRQL <= DISPATCH_LEVEL.
StatusCode WinQueueReceive(PVOID origin, PNDIS_PACKET packet);
// Takes the whole send (receive) queue and re-enters each packet, or with
// `discard` completes (releases) it; answers the number taken.
// IRQL <= DISPATCH_LEVEL, no driver lock held.
ULONG WinRunSendQueue(ULONG discard);
ULONG WinRunReceiveQueue(ULONG discard);

// Call-out depth of the current thread. IRQL <= DISPATCH_LEVEL.
void WinEnterCallOut(void);
void WinLeaveCallOut(void);
ULONG WinCallOutDepth(void);
// The call-out stripes' spare chunks, for the chunk pool: how many there
// are, and one taken (null when there is none). IRQL <= DISPATCH_LEVEL.
ULONG WinCallOutSpareCount(void);
struct Chunk* WinCallOutTakeSpare(void);

// ---- The chunk pool --------------------------------------------------------
//
// A chunk is a block of equal-size elements taken in sequence by moving a
// cursor; elements are never freed one by one. Chunks form chains (newest
// first, the first chunk knowing the chain's last) that go back to the
// pool's free list whole, in constant time. Chunks are plugin memory of the
// SystemHandle; the free list and its lock are in DriverContext.
//
// In front of that free list each stripe of threads (WinStripeOf) keeps a
// short free list of its own under its own lock: a chunk is taken from the
// stripe, which is refilled from the shared list a few chunks at a time,
// and a chain goes back to the stripe, which sends what is beyond its
// bound on to the shared list. A stripe's lock comes before the pool lock.

typedef struct Chunk {
    ULONG elementSize;
    ULONG elementsPerChunk;
    ULONG capacity;          // elementSize * elementsPerChunk
    PUCHAR cursor;           // the next free element
    ULONG unused;
    struct Chunk* next;      // on the free list, or in a chain
    struct Chunk* last;      // first chunk of a chain: its last chunk, or null
} Chunk;
NT_ASSERT_LAYOUT(sizeof(Chunk) == 28);

// The first element of a chunk.
#define WinChunkElements(chunk) ((PUCHAR)(chunk) + sizeof(Chunk))
// Bytes a chunk takes beyond its elements.
#define WinChunkOverhead 32

// Whether the chunk has room for one more element.
WIN_FORCEINLINE BOOLEAN WinChunkHasRoom(const Chunk* chunk)
{
    return chunk->cursor + chunk->elementSize <= WinChunkElements(chunk) + chunk->capacity;
}

// A chunk taken off a free list, made fresh: cursor at its first element,
// not chained.
WIN_FORCEINLINE void WinChunkFreshen(Chunk* chunk)
{
    chunk->cursor = WinChunkElements(chunk);
    chunk->next = NULL;
    chunk->last = NULL;
}

// Remembers the element geometry and puts `chunks` new chunks on the free
// list. StatusSuccess; StatusNoMemory at the first failed allocation (the
// chunks made so far stay in the pool). PASSIVE_LEVEL, at initialisation.
StatusCode WinChunkPreallocate(ULONG elementSize, ULONG elementsPerChunk, ULONG chunks);
// A fresh chunk (cursor at its first element, not chained): from the free
// list, or newly allocated. StatusSuccess or StatusNoMemory.
// IRQL <= DISPATCH_LEVEL; takes the pool lock.
StatusCode WinChunkGet(Chunk** chunk);
// The next element of the chain whose first chunk is *head (not null); a
// full first chunk gets a new chunk put in front of it. StatusSuccess or
// WinChunkGet's failure (nothing taken). Takes no lock: a chain belongs to
// one packet or one thread record. IRQL <= DISPATCH_LEVEL.
StatusCode WinChunkTakeElement(Chunk** head, PVOID* element);
// The same, in place while the first chunk has room.
WIN_FORCEINLINE StatusCode WinChunkTakeElementInPlace(Chunk** head, PVOID* element)
{
    Chunk* first = *head;
    if (__builtin_expect(WinChunkHasRoom(first), 1)) {
        *element = first->cursor;
        first->cursor += first->elementSize;
        return StatusSuccess;
    }
    return WinChunkTakeElement(head, element);
}
// Returns the whole chain to the free list. StatusSuccess; StatusInvalidParameter
// for a null chain. IRQL <= DISPATCH_LEVEL; takes the pool lock.
StatusCode WinChunkReturnChain(Chunk* first);
// WinChunkGet and WinChunkReturnChain for a holder of the lock open to
// readers (its shared side at least): the chunk comes from, and the chain
// goes back to, the free chunks of the current thread's reader stripe,
// which the holder already holds, so no lock is taken in the common case.
// The stripe is refilled from and spills to the shared list a few chunks at
// a time (the out-of-line halves below). Results as theirs.
StatusCode WinChunkGetSharedSlowly(Chunk** chunk);
void WinChunkSpillShared(ReaderStripe* stripe);
#define WinChunkSharedMost 8

#define ASSERT_READER_STRIPE_HELD(stripe)                                                        \
    ASSERTMSG("the caller must hold &DrvContext->filterChainList->lock (shared at least)", \
              WinLockHeld(&(stripe)->lock))

WIN_FORCEINLINE StatusCode WinChunkGetShared(Chunk** out)
{
    ReaderStripe* stripe = &WinReaderStripes[WinCurrentStripe()];
    ASSERT_READER_STRIPE_HELD(stripe);
    Chunk* chunk = stripe->chunks;
    if (__builtin_expect(chunk == NULL, 0)) return WinChunkGetSharedSlowly(out);
    stripe->chunks = chunk->next;
    if (stripe->chunkCount != 0) stripe->chunkCount -= 1;
    WinChunkFreshen(chunk);
    *out = chunk;
    return StatusSuccess;
}

WIN_FORCEINLINE StatusCode WinChunkReturnChainShared(Chunk* first)
{
    ReaderStripe* stripe = &WinReaderStripes[WinCurrentStripe()];
    ASSERT_READER_STRIPE_HELD(stripe);
    if (first == NULL) return StatusInvalidParameter;
    Chunk* last = first->last != NULL ? first->last : first;
    last->next = stripe->chunks;
    stripe->chunks = first;
    stripe->chunkCount += 1;
    if (__builtin_expect(stripe->chunkCount > WinChunkSharedMost, 0)) WinChunkSpillShared(stripe);
    return StatusSuccess;
}
// Free chunks, on the shared list and the stripes'. IRQL <= DISPATCH_LEVEL.
ULONG WinChunkFreeCount(void);
// The first chunk of the current thread's stripe's free list (the chunk
// taken next), or null. IRQL <= DISPATCH_LEVEL.
Chunk* WinChunkNextFree(void);
// Frees every free chunk. Always StatusSuccess. PASSIVE_LEVEL, at teardown.
StatusCode WinChunkFreeAll(void);

// ---- The clone for the paths ---------------------------------------------

// A new packet from `owner`'s pools whose buffers describe the source's
// non-empty buffers (mode 1: the same memory, nothing copied; mode 2: a
// private copy), with the source's total length, packet flags, out-of-band
// block, media-specific information and per-packet information. Any failure
// frees what was built and is answered (StatusNoPacket, StatusNoBuffer,
// StatusNoMemory, StatusBadArgument). IRQL <= DISPATCH_LEVEL.
// Runs under one exception guard of its own: a source that faults answers
// StatusException and leaves nothing allocated.
StatusCode WinClonePacket(PVOID owner, PNDIS_PACKET source, PNDIS_PACKET* clone, ULONG mode);
// Frees a packet (a buffer) of `owner`'s pools that the driver made for
// itself, a clone or an assembled packet: ApiFreePacket's (ApiFreeBuffer's)
// steps and results under one guard, without testing the addresses of
// descriptors the driver took from its own pools. IRQL <= DISPATCH_LEVEL.
StatusCode WinFreePacket(PVOID owner, PNDIS_PACKET packet, ULONG mode);
StatusCode WinFreeBuffer(PVOID owner, PNDIS_BUFFER buffer, ULONG mode);
// WinFreePacket (packet, ApiModeDescribe) and then WinFreeBuffer (buffer,
// bufferMode), for a clone and its separate header: the same steps and
// results, under one guard for both. A fault in the packet's steps leaves
// the buffer to be freed under a guard of its own, as WinFreeBuffer would.
// Answers the packet's result. IRQL <= DISPATCH_LEVEL.
StatusCode WinFreePacketAndBuffer(PVOID owner, PNDIS_PACKET packet, PNDIS_BUFFER buffer, ULONG bufferMode);

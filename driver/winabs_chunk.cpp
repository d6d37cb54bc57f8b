// The chunk pool: preallocated blocks of equal-size elements for per-packet
// visit entries and the call-out records, kept off the system allocator on
// the packet paths.
//
// A chain is built newest first: taking 25 elements of a 24-element
// geometry from a fresh chunk A gives the chain B -> A with B.last = A, and
// returning the chain links A (the last) to the free list head and makes B
// the head: constant time however long the chain.
//
// The free lists: the shared one in DriverContext, and one per stripe of
// threads in front of it. A stripe that runs dry takes up to
// ChunkStripeRefill chunks from the shared list at once; a stripe that
// holds more than ChunkStripeMost after a return sends all but its newest
// ChunkStripeRefill on to the shared list. Chunks made or kept by one
// thread are so reused by it, and the shared list's lock is taken once per
// batch rather than once per chunk. With the shared list empty too, a chunk
// is taken from another stripe before new memory is allocated, so chunks
// kept by idle stripes are never lost to the others; nor are the call-out
// stripes' spare chunks (winabs_deferred.cpp), which count as free and are
// taken before new memory is allocated.
//
// Readers of the filter chain (classification inserting visit entries, a
// packet's free dropping them) keep a third, smaller free list in their
// reader stripe (ReaderStripe), guarded by the reader lock they hold anyway:
// a packet's chunk is taken and given back without a lock of its own. It is
// refilled from and spills to the shared list like a thread stripe's list,
// with ReaderStripeRefill and ReaderStripeMost. It is kept small because a
// holder of one reader lock must not take another (an exclusive holder takes
// them all in order), so no stripe can take the chunks another reader
// stripe keeps: at most WinStripeCount * ReaderStripeMost chunks wait there.
#include "winabs.h"

#include "context.h"
#include "memory.h"

namespace {

// The geometry remembered from WinChunkPreallocate for later chunks. Set at
// initialisation, read-only afterwards.
ULONG chunkElementSize;
ULONG chunkElementCount;

#define ChunkStripeRefill 4
#define ChunkStripeMost 16

typedef struct ChunkStripe {
    RecursiveLock lock;  // guards the fields below; before the pool lock
    Chunk* freeList;
    ULONG count;         // at most the number of chunks on freeList (a returned chain counts one)
} WIN_STRIPE_ALIGNED ChunkStripe;

ChunkStripe chunkStripes[WinStripeCount];

#define ReaderStripeRefill 4
#define ReaderStripeMost WinChunkSharedMost

inline ChunkStripe* CurrentStripe(void) { return &chunkStripes[WinStripeOf(KeGetCurrentThreadInline())]; }

// Up to `most` chunks from the shared list onto an empty stripe list
// (*list, *count); the stripe's lock is held.
void Refill(Chunk** list, ULONG* count, ULONG most)
{
    DriverContext* context = DrvContext;
    WinLockAcquireInPlace(&context->chunkPoolLock);
    Chunk* first = (Chunk*)context->chunkFreeList;
    Chunk* last = first;
    ULONG n = 0;
    if (first != NULL) {
        n = 1;
        while (n < most && last->next != NULL) {
            last = last->next;
            n += 1;
        }
        context->chunkFreeList = last->next;
        last->next = NULL;
    }
    WinLockReleaseInPlace(&context->chunkPoolLock);
    *list = first;
    *count = n;
}

// Sends a stripe list's chunks beyond its newest `keep` to the shared list;
// the stripe's lock is held and the list holds more than `keep`.
void Spill(Chunk** list, ULONG* count, ULONG keep)
{
    Chunk* kept = *list;
    for (ULONG i = 1; i < keep; ++i) kept = kept->next;
    Chunk* first = kept->next;
    Chunk* last = first;
    while (last->next != NULL) last = last->next;
    kept->next = NULL;
    *count = keep;
    DriverContext* context = DrvContext;
    WinLockAcquireInPlace(&context->chunkPoolLock);
    last->next = (Chunk*)context->chunkFreeList;
    context->chunkFreeList = first;
    WinLockReleaseInPlace(&context->chunkPoolLock);
}

// The free list `list` (or null) put in front of `onto`: the new head.
Chunk* Prepend(Chunk* list, Chunk* onto)
{
    if (list == NULL) return onto;
    Chunk* last = list;
    while (last->next != NULL) last = last->next;
    last->next = onto;
    return list;
}

Chunk* AllocateChunk(void)
{
    ULONG capacity = chunkElementSize * chunkElementCount;
    Chunk* chunk = (Chunk*)DrvAllocatePluginMemoryNoZero(capacity + WinChunkOverhead, DrvContext->systemHandle);
    if (chunk == NULL) return NULL;
    chunk->elementSize = chunkElementSize;
    chunk->elementsPerChunk = chunkElementCount;
    chunk->capacity = capacity;
    chunk->cursor = WinChunkElements(chunk);
    chunk->unused = 0;
    chunk->next = NULL;
    chunk->last = NULL;
    return chunk;
}

}  // namespace

// PASSIVE_LEVEL, at initialisation.
StatusCode WinChunkPreallocate(ULONG elementSize, ULONG elementsPerChunk, ULONG chunks)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    chunkElementSize = elementSize;
    chunkElementCount = elementsPerChunk;
    for (ChunkStripe& stripe : chunkStripes) {
        WinLockInitialize(&stripe.lock);
        stripe.freeList = NULL;
        stripe.count = 0;
    }
    for (ReaderStripe& stripe : WinReaderStripes) {
        stripe.chunks = NULL;
        stripe.chunkCount = 0;
    }
    DriverContext* context = DrvContext;
    for (ULONG i = 0; i < chunks; ++i) {
        Chunk* chunk = AllocateChunk();
        if (chunk == NULL) return StatusNoMemory;
        WinLockAcquireInPlace(&context->chunkPoolLock);
        chunk->next = (Chunk*)context->chunkFreeList;
        context->chunkFreeList = chunk;
        WinLockReleaseInPlace(&context->chunkPoolLock);
    }
    return StatusSuccess;
}

// A chunk when the stripe's list was empty: refilled from the shared list,
// else another stripe's, else a call-out spare, else new memory; null when
// none can be had.
__attribute__((noinline)) static Chunk* GetChunkSlowly(ChunkStripe* stripe)
{
    WinLockAcquireInPlace(&stripe->lock);
    if (stripe->freeList == NULL) Refill(&stripe->freeList, &stripe->count, ChunkStripeRefill);
    Chunk* chunk = stripe->freeList;
    if (chunk != NULL) {
        stripe->freeList = chunk->next;
        if (stripe->count != 0) stripe->count -= 1;
    }
    WinLockReleaseInPlace(&stripe->lock);
    // The shared list is empty too: before memory is allocated, a chunk
    // another stripe keeps (one stripe lock at a time).
    for (ULONG i = 0; chunk == NULL && i < WinStripeCount; ++i) {
        ChunkStripe* other = &chunkStripes[i];
        if (other == stripe) continue;
        WinLockAcquireInPlace(&other->lock);
        chunk = other->freeList;
        if (chunk != NULL) {
            other->freeList = chunk->next;
            if (other->count != 0) other->count -= 1;
        }
        WinLockReleaseInPlace(&other->lock);
    }
    if (chunk == NULL) chunk = WinCallOutTakeSpare();
    if (chunk == NULL) chunk = AllocateChunk();
    return chunk;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode WinChunkGet(Chunk** out)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ChunkStripe* stripe = CurrentStripe();
    WinLockAcquireInPlace(&stripe->lock);
    Chunk* chunk = stripe->freeList;
    if (__builtin_expect(chunk != NULL, 1)) {
        stripe->freeList = chunk->next;
        if (stripe->count != 0) stripe->count -= 1;
    }
    WinLockReleaseInPlace(&stripe->lock);
    if (__builtin_expect(chunk == NULL, 0)) {
        chunk = GetChunkSlowly(stripe);
        if (chunk == NULL) return StatusNoMemory;
    }
    WinChunkFreshen(chunk);
    *out = chunk;
    return StatusSuccess;
}

// Chain lock held (shared suffices); the stripe's list is empty.
StatusCode WinChunkGetSharedSlowly(Chunk** out)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    ReaderStripe* stripe = &WinReaderStripes[WinCurrentStripe()];
    if (stripe->chunks == NULL) Refill(&stripe->chunks, &stripe->chunkCount, ReaderStripeRefill);
    // The shared list is empty too: the thread stripes', the call-out
    // spares or new memory.
    if (stripe->chunks == NULL) return WinChunkGet(out);
    return WinChunkGetShared(out);  // refilled: the in-place pop
}

// IRQL <= DISPATCH_LEVEL; the chain belongs to the caller.
StatusCode WinChunkTakeElement(Chunk** head, PVOID* element)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Chunk* first = *head;
    if (!WinChunkHasRoom(first)) {
        Chunk* fresh = NULL;
        StatusCode status = WinChunkGet(&fresh);
        if (!StatusIsSuccess(status)) return status;
        fresh->last = first->last != NULL ? first->last : first;
        fresh->next = first;
        *head = fresh;
        first = fresh;
    }
    *element = first->cursor;
    first->cursor += first->elementSize;
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode WinChunkReturnChain(Chunk* first)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (first == NULL || DrvContext == NULL) return StatusInvalidParameter;
    Chunk* last = first->last != NULL ? first->last : first;
    ChunkStripe* stripe = CurrentStripe();
    WinLockAcquireInPlace(&stripe->lock);
    last->next = stripe->freeList;
    stripe->freeList = first;
    // A chain counts as one chunk (most are): count stays at most the
    // list's length, and the return stays constant time.
    stripe->count += 1;
    if (stripe->count > ChunkStripeMost) Spill(&stripe->freeList, &stripe->count, ChunkStripeRefill);
    WinLockReleaseInPlace(&stripe->lock);
    return StatusSuccess;
}

// Chain lock held (shared suffices); the stripe holds more than its bound.
void WinChunkSpillShared(ReaderStripe* stripe)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    Spill(&stripe->chunks, &stripe->chunkCount, ReaderStripeRefill);
}

// IRQL <= DISPATCH_LEVEL; no reader lock held (or the lock open to readers
// held exclusive).
ULONG WinChunkFreeCount(void)
{
    ULONG n = 0;
    for (ReaderStripe& stripe : WinReaderStripes) {
        WinLockAcquireInPlace(&stripe.lock);
        for (Chunk* c = stripe.chunks; c != NULL; c = c->next) n += 1;
        WinLockReleaseInPlace(&stripe.lock);
    }
    for (ChunkStripe& stripe : chunkStripes) {
        WinLockAcquire(&stripe.lock);
        for (Chunk* c = stripe.freeList; c != NULL; c = c->next) n += 1;
        WinLockRelease(&stripe.lock);
    }
    DriverContext* context = DrvContext;
    WinLockAcquire(&context->chunkPoolLock);
    for (Chunk* c = (Chunk*)context->chunkFreeList; c != NULL; c = c->next) n += 1;
    WinLockRelease(&context->chunkPoolLock);
    return n + WinCallOutSpareCount();
}

// IRQL <= DISPATCH_LEVEL.
Chunk* WinChunkNextFree(void)
{
    ChunkStripe* stripe = CurrentStripe();
    WinLockAcquire(&stripe->lock);
    Chunk* next = stripe->freeList;
    WinLockRelease(&stripe->lock);
    return next;
}

// PASSIVE_LEVEL, at teardown.
StatusCode WinChunkFreeAll(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL) return StatusSuccess;
    Chunk* chunk = NULL;
    for (Chunk* spare = WinCallOutTakeSpare(); spare != NULL; spare = WinCallOutTakeSpare()) {
        spare->next = chunk;
        chunk = spare;
    }
    // The reader stripes' lists: their locks may have gone with the chain
    // already, and nobody reads any more.
    for (ReaderStripe& stripe : WinReaderStripes) {
        chunk = Prepend(stripe.chunks, chunk);
        stripe.chunks = NULL;
        stripe.chunkCount = 0;
    }
    for (ChunkStripe& stripe : chunkStripes) {
        WinLockAcquire(&stripe.lock);
        chunk = Prepend(stripe.freeList, chunk);
        stripe.freeList = NULL;
        stripe.count = 0;
        WinLockRelease(&stripe.lock);
    }
    WinLockAcquire(&context->chunkPoolLock);
    chunk = Prepend(chunk, (Chunk*)context->chunkFreeList);
    context->chunkFreeList = NULL;
    WinLockRelease(&context->chunkPoolLock);
    // Freed outside the pool lock: the list is detached and nobody else can
    // reach it.
    while (chunk != NULL) {
        Chunk* next = chunk->next;
        DrvFreePluginMemory(chunk, context->systemHandle);
        chunk = next;
    }
    return StatusSuccess;
}

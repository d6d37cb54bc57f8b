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

inline ChunkStripe* CurrentStripe(void) { return &chunkStripes[WinStripeOf(KeGetCurrentThreadInline())]; }

// Up to ChunkStripeRefill chunks from the shared list onto the stripe's
// empty list; the stripe's lock is held.
void RefillStripe(ChunkStripe* stripe)
{
    DriverContext* context = DrvContext;
    WinLockAcquireInPlace(&context->chunkPoolLock);
    Chunk* first = (Chunk*)context->chunkFreeList;
    Chunk* last = first;
    ULONG n = 0;
    if (first != NULL) {
        n = 1;
        while (n < ChunkStripeRefill && last->next != NULL) {
            last = last->next;
            n += 1;
        }
        context->chunkFreeList = last->next;
        last->next = NULL;
    }
    WinLockReleaseInPlace(&context->chunkPoolLock);
    stripe->freeList = first;
    stripe->count = n;
}

// Sends the stripe's chunks beyond its newest ChunkStripeRefill to the
// shared list; the stripe's lock is held and it holds more than that.
void SpillStripe(ChunkStripe* stripe)
{
    Chunk* keep = stripe->freeList;
    for (ULONG i = 1; i < ChunkStripeRefill; ++i) keep = keep->next;
    Chunk* first = keep->next;
    Chunk* last = first;
    while (last->next != NULL) last = last->next;
    keep->next = NULL;
    stripe->count = ChunkStripeRefill;
    DriverContext* context = DrvContext;
    WinLockAcquireInPlace(&context->chunkPoolLock);
    last->next = (Chunk*)context->chunkFreeList;
    context->chunkFreeList = first;
    WinLockReleaseInPlace(&context->chunkPoolLock);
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
    if (stripe->freeList == NULL) RefillStripe(stripe);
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
    chunk->cursor = WinChunkElements(chunk);
    chunk->next = NULL;
    chunk->last = NULL;
    *out = chunk;
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL; the chain belongs to the caller.
StatusCode WinChunkTakeElement(Chunk** head, PVOID* element)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Chunk* first = *head;
    if (first->cursor + first->elementSize > WinChunkElements(first) + first->capacity) {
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
    if (stripe->count > ChunkStripeMost) SpillStripe(stripe);
    WinLockReleaseInPlace(&stripe->lock);
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL.
ULONG WinChunkFreeCount(void)
{
    ULONG n = 0;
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
    for (ChunkStripe& stripe : chunkStripes) {
        WinLockAcquire(&stripe.lock);
        if (stripe.freeList != NULL) {
            Chunk* last = stripe.freeList;
            while (last->next != NULL) last = last->next;
            last->next = chunk;
            chunk = stripe.freeList;
        }
        stripe.freeList = NULL;
        stripe.count = 0;
        WinLockRelease(&stripe.lock);
    }
    WinLockAcquire(&context->chunkPoolLock);
    if (chunk != NULL) {
        Chunk* last = chunk;
        while (last->next != NULL) last = last->next;
        last->next = (Chunk*)context->chunkFreeList;
    } else {
        chunk = (Chunk*)context->chunkFreeList;
    }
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

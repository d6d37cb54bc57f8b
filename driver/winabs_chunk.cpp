// The chunk pool: preallocated blocks of equal-size elements for per-packet
// visit entries and the call-out records, kept off the system allocator on
// the packet paths.
//
// A chain is built newest first: taking 25 elements of a 24-element
// geometry from a fresh chunk A gives the chain B -> A with B.last = A, and
// returning the chain links A (the last) to the free list head and makes B
// the head: constant time however long the chain.
#include "winabs.h"

#include "context.h"
#include "memory.h"

namespace {

// The geometry remembered from WinChunkPreallocate for later chunks. Set at
// initialisation, read-only afterwards.
ULONG chunkElementSize;
ULONG chunkElementCount;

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

// IRQL <= DISPATCH_LEVEL.
StatusCode WinChunkGet(Chunk** out)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* context = DrvContext;
    WinLockAcquireInPlace(&context->chunkPoolLock);
    Chunk* chunk = (Chunk*)context->chunkFreeList;
    if (chunk != NULL) context->chunkFreeList = chunk->next;
    WinLockReleaseInPlace(&context->chunkPoolLock);
    if (chunk == NULL) {
        chunk = AllocateChunk();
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
    DriverContext* context = DrvContext;
    Chunk* last = first->last != NULL ? first->last : first;
    WinLockAcquireInPlace(&context->chunkPoolLock);
    last->next = (Chunk*)context->chunkFreeList;
    context->chunkFreeList = first;
    WinLockReleaseInPlace(&context->chunkPoolLock);
    return StatusSuccess;
}

// PASSIVE_LEVEL, at teardown.
StatusCode WinChunkFreeAll(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL) return StatusSuccess;
    WinLockAcquire(&context->chunkPoolLock);
    Chunk* chunk = (Chunk*)context->chunkFreeList;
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

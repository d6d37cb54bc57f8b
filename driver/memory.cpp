// Framed allocators, plugin pool tags and tagged objects. See memory.h for
// the frame layout.
#include "memory.h"

#include "context.h"
#include "list.h"

// Largest size whose frame still fits a 32-bit length.
#define MEMORY_MAX_SIZE (0xFFFFFFFFUL - MEMORY_FRAME_OVERHEAD)

// Puts a 24-byte header before and a 4-byte trailer after the bytes each caller gets, and releases
// a block only while those marks still read as written. The general and plugin allocators share
// the steps that obtain, stamp and release a frame, and differ in tag, owner and pool tag. Tagged
// objects are general blocks that circulate through the context's free list under its lock, so
// NDIS is asked for memory only when that list is empty.
static inline MemoryFrame* FrameOf(PVOID address)
{
    // In integers: the address may be anything a plugin handed in, and
    // pointer arithmetic that wraps is undefined.
    return (MemoryFrame*)((ULONG_PTR)address - sizeof(MemoryFrame));
}

// A frame word of a block being given back. Such pointers may be anything
// (a plugin's own buffer, a stale block): the tags are read before the
// block is trusted, so the read is kept out of the sanitizers' bounds checks.
__attribute__((no_sanitize("address"))) static inline ULONG PeekWord(const void* at)
{
    ULONG word;
    __builtin_memcpy(&word, at, sizeof word);
    return word;
}

static inline ULONG ReadTag(const MemoryFrame* frame) { return PeekWord(&frame->tag); }

// The trailer follows the caller's bytes and need not be aligned.
static inline ULONG ReadTrailer(const MemoryFrame* frame)
{
    return PeekWord((const UCHAR*)(frame + 1) + PeekWord(&frame->size));
}

// Finds its place through frame->size, so the size must be stored before this runs. For size 5 the
// trailer starts 29 bytes into the block, hence the byte copy instead of a ULONG store.
static inline void WriteTrailer(MemoryFrame* frame, ULONG word)
{
    RtlCopyMemory((PUCHAR)(frame + 1) + frame->size, &word, sizeof word);
}

// Asks NDIS for a frame of `size` caller bytes; null on failure.
static MemoryFrame* AllocateFrame(ULONG size, ULONG poolTag)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    // The overhead is 28 bytes, so the largest accepted size, 0xFFFFFFE3, gives a total of exactly
    // 0xFFFFFFFF. One more would wrap the sum below to 0 and yield a block far too small.
    if (size > MEMORY_MAX_SIZE) {
        return NULL;
    }
    PVOID block = NULL;
    if (NdisAllocateMemoryWithTag(&block, size + MEMORY_FRAME_OVERHEAD, poolTag) !=
            NDIS_STATUS_SUCCESS ||
        block == NULL) {
        return NULL;
    }
    return (MemoryFrame*)block;
}

static inline PVOID FinishFrame(MemoryFrame* frame, ULONG tag, ULONG size, PVOID owner)
{
    frame->tag = tag;
    frame->size = size;
    frame->owner = owner;
    frame->flags = 0;
    WriteTrailer(frame, TagEmem);
    return frame + 1;
}

static inline void ReleaseFrame(MemoryFrame* frame)
{
    // NDIS wants the length given at allocation, rebuilt here from the stored size. Callers must
    // have checked tag and trailer first, since this trusts the size.
    ULONG length = frame->size + MEMORY_FRAME_OVERHEAD;
    frame->tag = 0;
    WriteTrailer(frame, 0);
    NdisFreeMemory(frame, length, 0);
}

PVOID DrvAllocateMemory(ULONG size)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    MemoryFrame* frame = AllocateFrame(size, DrvPoolTag);
    if (frame == NULL) {
        return NULL;
    }
    RtlZeroMemory(frame, size + MEMORY_FRAME_OVERHEAD);
    return FinishFrame(frame, TagMem, size, NULL);
}

PVOID DrvAllocateMemoryNoZero(ULONG size)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    MemoryFrame* frame = AllocateFrame(size, DrvPoolTag);
    if (frame == NULL) {
        return NULL;
    }
    // The owner word stays undefined here, unlike in FinishFrame; DrvFreeMemory never reads it.
    frame->tag = TagMem;
    frame->size = size;
    frame->flags = 0;
    WriteTrailer(frame, TagEmem);
    return frame + 1;
}

void DrvFreeMemory(PVOID address)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (address == NULL) {
        return;
    }
    MemoryFrame* frame = FrameOf(address);
    // The order matters: the trailer is located through the size word, which means something only
    // once the tag has matched.
    if (ReadTag(frame) != TagMem || ReadTrailer(frame) != TagEmem) {
        return;
    }
    ReleaseFrame(frame);
}

ULONG DrvPluginPoolTag(PVOID owner)
{
    const ULONG fallback = DRV_TAG('*', 'p', 'i', '*');
    PCUNICODE_STRING name =
        owner != NULL ? *(PUNICODE_STRING*)((PUCHAR)owner + OWNER_NAME_OFFSET) : NULL;
    if (name == NULL || name->Buffer == NULL) {
        return fallback;
    }
    // Length counts bytes, not characters: 6 means three UTF-16 units. An empty name, or an odd
    // length below 6, ends at the fallback.
    ULONG length = name->Length;
    const WCHAR* c = name->Buffer;
    if (length >= 6) {
        // The first character lands in the second-lowest byte, so the tag reads in order in
        // little-endian memory: "abc" gives 0x6362612A, stored as "*abc". Shorter names are padded
        // in front, "ab" as "**ab" and "a" as "***a".
        return (((ULONG)c[2] * 256 + c[1]) * 256 + c[0]) * 256 + 0x2A;
    }
    if (length == 4) {
        return ((ULONG)c[1] * 256 + c[0]) * 65536 + 0x2A2A;
    }
    if (length == 2) {
        return (ULONG)c[0] * 0x1000000UL + 0x2A2A2A;
    }
    return fallback;
}

PVOID DrvAllocatePluginMemory(ULONG size, PVOID owner)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    MemoryFrame* frame = AllocateFrame(size, DrvPluginPoolTag(owner));
    if (frame == NULL) {
        return NULL;
    }
    // The trailer is left out of the clear because FinishFrame writes it next.
    RtlZeroMemory(frame, size + sizeof(MemoryFrame));
    return FinishFrame(frame, TagPmem, size, owner);
}

PVOID DrvAllocatePluginMemoryNoZero(ULONG size, PVOID owner)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    MemoryFrame* frame = AllocateFrame(size, DrvPluginPoolTag(owner));
    if (frame == NULL) {
        return NULL;
    }
    return FinishFrame(frame, TagPmem, size, owner);
}

StatusCode DrvFreePluginMemory(PVOID address, PVOID owner)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (address == NULL) {
        return StatusNoMemory;
    }
    MemoryFrame* frame = FrameOf(address);
    if (ReadTag(frame) != TagPmem) {
        return StatusInvalidParameter;
    }
    // Comparing the owner keeps one plugin from releasing another's block; the block stays
    // allocated on a mismatch.
    if ((PVOID)PeekWord(&frame->owner) != owner || ReadTrailer(frame) != TagEmem) {
        return StatusMemoryViolation;
    }
    ReleaseFrame(frame);
    return StatusSuccess;
}

StatusCode DrvFreeSystemPluginMemory(PVOID address)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* context = DrvContext;
    // Without a system handle the owner passed on would be null, which would match plugin blocks
    // allocated with a null owner.
    if (context == NULL || context->systemHandle == NULL) {
        return StatusInvalidParameter;
    }
    return DrvFreePluginMemory(address, context->systemHandle);
}

PVOID DrvAllocateObject(ULONG tag)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* context = DrvContext;
    ASSERT(context != NULL && context->freeObjectList != NULL);
    if (context == NULL || context->freeObjectList == NULL) {
        return NULL;
    }
    List* freeList = context->freeObjectList;
    PVOID object = NULL;

    WinLockAcquireInPlace(&freeList->lock);
    ListRemoveHead(&object, freeList);
    if (object != NULL) {
        // Clears the last 72 of the 108 bytes. Header words other than the tag may still hold
        // values from the previous use, whereas a fresh record starts all zero.
        RtlZeroMemory((PUCHAR)object + TAGGED_OBJECT_KIND_DATA,
                      TAGGED_OBJECT_SIZE - TAGGED_OBJECT_KIND_DATA);
    } else {
        object = DrvAllocateMemory(TAGGED_OBJECT_SIZE);
        if (object == NULL) {
            // The lock is held across the allocation, so this exit must release it too; the count
            // has not changed yet.
            WinLockReleaseInPlace(&freeList->lock);
            return NULL;
        }
    }
    ((TaggedObjectHeader*)object)->tag = tag;
    // Counts records handed out, not those waiting on the free list; DrvFreeObject takes the one
    // back.
    context->liveObjectCount += 1;
    WinLockReleaseInPlace(&freeList->lock);
    return object;
}

void DrvFreeObject(PVOID object)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* context = DrvContext;
    ASSERT(context != NULL && context->freeObjectList != NULL);
    if (object == NULL || context == NULL || context->freeObjectList == NULL) {
        return;
    }
    List* freeList = context->freeObjectList;
    // A released record no longer passes for its kind: a stale pointer to
    // it fails the tag check.
    ((TaggedObjectHeader*)object)->tag = 0;
    WinLockAcquireInPlace(&freeList->lock);
    ListInsertHead(freeList, object);
    context->liveObjectCount -= 1;
    WinLockReleaseInPlace(&freeList->lock);
}

void DrvReleaseFreeObjects(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL || context->freeObjectList == NULL) {
        return;
    }
    List* freeList = context->freeObjectList;
    WinLockAcquire(&freeList->lock);
    for (;;) {
        PVOID object = NULL;
        ListRemoveHead(&object, freeList);
        if (object == NULL) {
            break;
        }
        // Works because each record began as a DrvAllocateMemory block and its frame stays intact
        // while listed. Records still handed out are not on the list and are not touched.
        DrvFreeMemory(object);
    }
    WinLockRelease(&freeList->lock);
}

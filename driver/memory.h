// The driver's memory: three allocators that frame every block with tags
// checked when it is given back, and the small fixed-size tagged objects.
//
// Frame of every block, as NDIS hands it out:
//
//     +0   tag     TagMem (general) or TagPmem (plugin)
//     +4   size    the size the caller asked for
//     +8   owner   plugin blocks: the owner record; general blocks: unused
//     +12  flags   0
//     +16  two reserved words
//     +24  the caller's bytes (the address handed out)
//     +24+size     trailer TagEmem
//
// General blocks carry the pool tag "VOK "; plugin blocks a tag made from
// their owner's name (DrvPluginPoolTag), so leaks show per plugin.
//
// Tagged objects are 108-byte general blocks whose first word names their
// kind. Released objects wait on DriverContext's freeObjectList (linked
// through their words at byte positions 8 and 12) and are reused newest
// first; their memory goes back to NDIS only at teardown.
//
// The allocators take no lock and run at any IRQL <= DISPATCH_LEVEL.
#pragma once
#include <nt/ndis.h>
#include <vok/status.h>

#include "tags.h"

#include <cstddef>
#include <utility>

typedef struct List List;

// Zero-fills a fixed-size record (a multiple of four bytes) with one 32-bit
// store per word: the clears made for every packet (visit entries, packet
// keys) would otherwise become a loop or a string instruction that costs
// more than the stores.
template <typename Record>
inline void DrvZeroRecord(Record* record)
{
    static_assert(sizeof(Record) % sizeof(ULONG) == 0);
    ULONG* words = reinterpret_cast<ULONG*>(record);
    [words]<std::size_t... I>(std::index_sequence<I...>) {
        ((words[I] = 0), ...);
    }(std::make_index_sequence<sizeof(Record) / sizeof(ULONG)>{});
}

typedef struct MemoryFrame {
    ULONG tag;
    ULONG size;
    PVOID owner;
    ULONG flags;
    ULONG reserved[2];
} MemoryFrame;
NT_ASSERT_LAYOUT(sizeof(MemoryFrame) == 24);

// Bytes a frame adds to the caller's size: header and trailer.
#define MEMORY_FRAME_OVERHEAD (sizeof(MemoryFrame) + sizeof(ULONG))

// The first 36 bytes of every tagged object. Reuse keeps them and zeroes the
// rest; the kind's own fields start at byte position 36.
typedef struct TaggedObjectHeader {
    ULONG tag;          // kind: TagSystemHandle, TagWedge, TagFilterContext, ...
    ULONG reserved0;
    PVOID next;         // links on freeObjectList, then the kind's first list
    PVOID prev;
    List* bucket;       // the hash bucket the record is filed in, if any
    ULONG reserved[4];
} TaggedObjectHeader;
NT_ASSERT_LAYOUT(FIELD_OFFSET(TaggedObjectHeader, next) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(TaggedObjectHeader, prev) == 12);
NT_ASSERT_LAYOUT(sizeof(TaggedObjectHeader) == 36);

#define TAGGED_OBJECT_SIZE 108
#define TAGGED_OBJECT_KIND_DATA sizeof(TaggedObjectHeader)

// Byte position, in an owner record (a plugin registration or the
// SystemHandle), of the pointer to its counted UTF-16 name.
#define OWNER_NAME_OFFSET 0x24

// General allocator. IRQL <= DISPATCH_LEVEL.
PVOID DrvAllocateMemory(ULONG size);        // zero-filled, or null
PVOID DrvAllocateMemoryNoZero(ULONG size);  // uninitialised, or null
// Null, a block without the general tag, or one whose trailer was
// overwritten: nothing happens.
void DrvFreeMemory(PVOID address);

// Plugin allocator: blocks charged to an owner record. IRQL <= DISPATCH_LEVEL.
PVOID DrvAllocatePluginMemory(ULONG size, PVOID owner);
PVOID DrvAllocatePluginMemoryNoZero(ULONG size, PVOID owner);
// StatusSuccess; StatusNoMemory for null; StatusInvalidParameter for a block
// that is not plugin memory; StatusMemoryViolation (a plugin fault) for
// another owner's block or an overwritten trailer. Only success frees.
StatusCode DrvFreePluginMemory(PVOID address, PVOID owner);
// The NDIS pool tag of an owner's blocks, from its name.
ULONG DrvPluginPoolTag(PVOID owner);
// The release used for records of the driver's own that may be plugin memory
// of the SystemHandle: frees `address` only when it is such a block and leaves
// every other record alone. Answers DrvFreePluginMemory's result.
// IRQL <= DISPATCH_LEVEL.
StatusCode DrvFreeSystemPluginMemory(PVOID address);

// Tagged objects. IRQL <= DISPATCH_LEVEL; the context must be initialised.
// Both take freeObjectList's lock, which also guards liveObjectCount.
PVOID DrvAllocateObject(ULONG tag);   // a 108-byte record, or null
void DrvFreeObject(PVOID object);     // null: nothing
// Teardown: returns every record on freeObjectList to NDIS. PASSIVE_LEVEL,
// single-threaded.
void DrvReleaseFreeObjects(void);

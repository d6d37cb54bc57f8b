// Hash tables: a power-of-two array of List buckets over intrusive elements,
// indexed by a 32-bit key. The table never allocates or frees elements; it
// knows only their two link fields (given at creation) and their `bucket`
// word (the TaggedObjectHeader's), which HashInsert sets to the bucket the
// element went into.
//
// Beside each bucket's list the table keeps the bucket's run: its elements
// with their keys, packed in one array in no particular order, so that a
// lookup finds the elements filed under one key by reading a few
// consecutive words instead of every element record of the bucket. A run
// exists while its bucket has elements.
//
// Locks: the table's lock guards the bucket array, the runs and the table's
// count; a bucket's lock guards that bucket. Order: the table before a
// bucket.
#pragma once
#include "list.h"
#include "memory.h"
#include "winabs.h"

typedef struct HashTable HashTable;
typedef ULONG (*HashFunction)(HashTable* table, ULONG key);

// One element of a run and the key it was filed under.
typedef struct HashRunEntry {
    ULONG key;
    PVOID element;
} HashRunEntry;

// The elements of one bucket, `count` of the `capacity` entries behind the
// header in use.
typedef struct HashRun {
    ULONG count;
    ULONG capacity;
} HashRun;

static inline HashRunEntry* HashRunEntries(HashRun* run) { return (HashRunEntry*)(run + 1); }
static inline const HashRunEntry* HashRunEntries(const HashRun* run) { return (const HashRunEntry*)(run + 1); }

struct HashTable {
    ULONG tag;                  // TagHash once created
    List** buckets;             // bucketCount bucket lists (table lock)
    ULONG bucketCount;          // a power of two
    ULONG mask;                 // bucketCount - 1
    ULONG count;                // elements in the whole table (table lock)
    HashFunction hashFunction;  // key -> bucket index
    RecursiveLock lock;         // guards buckets, runs and count
    HashRun** runs;             // bucketCount runs by bucket index, null for an empty bucket (table lock)
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(HashTable, lock) == 24);

// Byte position of the `bucket` word inside every element.
#define HASH_ELEMENT_BUCKET_OFFSET FIELD_OFFSET(TaggedObjectHeader, bucket)

// HashCreate's results (not StatusCodes).
#define HASH_CREATED 0
#define HASH_COUNT_TOO_LARGE 0x10000
#define HASH_NO_MEMORY 0x10001

// Sets up `table` with the requested count rounded down to a power of two.
// HASH_COUNT_TOO_LARGE (nothing written) for a count of 0 or of 0xFFFFFFFE
// and more; HASH_NO_MEMORY when the buckets cannot be allocated. Whatever the
// result, once the tag is written HashDestroy undoes what was made.
// IRQL <= DISPATCH_LEVEL; the table is not yet shared.
ULONG HashCreate(HashTable* table, ULONG requestedCount, LONG nextOffset, LONG prevOffset,
                 HashFunction hashFunction);
// Empties every bucket, handing each element to the SystemHandle's plugin
// memory release (which frees only the SystemHandle's plugin blocks), and
// frees the buckets, the runs, the arrays and the lock. Nobody may use the
// table any more. IRQL <= DISPATCH_LEVEL.
void HashDestroy(HashTable* table);
// The bucket for `key`, or null when the hash function gives no valid index.
// IRQL <= DISPATCH_LEVEL; takes the table's lock.
List* HashBucketFor(HashTable* table, ULONG key);
// Files `element` at the head (where == 1) or tail of its key's bucket,
// and in the bucket's run. Answers the element, or null (nothing filed)
// when the key has no bucket or memory for the run is short.
// IRQL <= DISPATCH_LEVEL; takes the table's lock, then the bucket's.
PVOID HashInsert(HashTable* table, PVOID element, ULONG key, ULONG where);
// Takes `element` out of the bucket its `bucket` word names, and out of the
// bucket's run; the word is kept.
// IRQL <= DISPATCH_LEVEL; takes the table's lock, then the bucket's.
PVOID HashRemove(HashTable* table, PVOID element);
// The default hash: key AND mask above 1023 buckets, else
// ((key * 17) / 13) AND mask, in unsigned 32-bit arithmetic.
ULONG HashDefault(HashTable* table, ULONG key);
static inline ULONG HashDefaultInline(const HashTable* table, ULONG key)
{
    if (table->bucketCount > 1023) return key & table->mask;
    return ((key * 17UL) / 13UL) & table->mask;
}
// The bucket index of `key` by the table's function, the default one
// computed in place rather than called.
static inline ULONG HashIndexOf(HashTable* table, ULONG key)
{
    const HashFunction function = table->hashFunction;
    if (function == HashDefault || function == NULL) return HashDefaultInline(table, key);
    return function(table, key);
}

// The run of the bucket for `key`, or null when that bucket is empty (an
// empty table costs one test). For readers that keep every change out (the
// indexes: changes happen under the filter-chain lock, whose shared side
// the reader holds), without the table's lock. IRQL <= DISPATCH_LEVEL.
static inline const HashRun* HashRunFor(HashTable* table, ULONG key)
{
    if (table->count == 0) return NULL;
    ULONG slot;
    if (__builtin_expect(table->hashFunction == HashDefault, 1)) {
        slot = HashDefaultInline(table, key);  // always a bucket
    } else {
        slot = HashIndexOf(table, key);
        if (slot >= table->bucketCount) return NULL;
    }
    return table->runs[slot];
}

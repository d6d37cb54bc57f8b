// Hash tables over List buckets.
#include "hash.h"

#define ELEMENT_BUCKET(element) (*(List**)((PUCHAR)(element) + HASH_ELEMENT_BUCKET_OFFSET))

// The largest power of two not above `count` (count >= 1).
static ULONG RoundDownToPowerOfTwo(ULONG count)
{
    ULONG power = 1;
    while (power <= count / 2) {
        power <<= 1;
    }
    return power;
}

ULONG HashDefault(HashTable* table, ULONG key) { return HashDefaultInline(table, key); }

// Adds (key, element) to the run at `slot`, making or doubling it as
// needed. FALSE when memory is short (the run is as it was). Table lock held.
static BOOLEAN RunAppend(HashRun** slot, ULONG key, PVOID element)
{
    HashRun* run = *slot;
    if (run == NULL || run->count == run->capacity) {
        const ULONG capacity = run == NULL ? 4 : 2 * run->capacity;
        if (capacity > (0xFFFFFFFFUL - sizeof(HashRun)) / sizeof(HashRunEntry)) return FALSE;
        HashRun* grown = (HashRun*)DrvAllocateMemoryNoZero(sizeof(HashRun) + capacity * sizeof(HashRunEntry));
        if (grown == NULL) return FALSE;
        grown->capacity = capacity;
        grown->count = 0;
        if (run != NULL) {
            RtlCopyMemory(HashRunEntries(grown), HashRunEntries(run), run->count * sizeof(HashRunEntry));
            grown->count = run->count;
            DrvFreeMemory(run);
        }
        *slot = run = grown;
    }
    HashRunEntries(run)[run->count++] = HashRunEntry{key, element};
    return TRUE;
}

// Takes `element` out of the run at `slot` (the last entry takes its
// place); an emptied run is freed. Table lock held.
static void RunRemove(HashRun** slot, PVOID element)
{
    HashRun* run = *slot;
    if (run == NULL) return;
    HashRunEntry* entries = HashRunEntries(run);
    for (ULONG i = 0; i < run->count; i++) {
        if (entries[i].element != element) continue;
        entries[i] = entries[--run->count];
        break;
    }
    if (run->count == 0) {
        DrvFreeMemory(run);
        *slot = NULL;
    }
}

ULONG HashCreate(HashTable* table, ULONG requestedCount, LONG nextOffset, LONG prevOffset,
                 HashFunction hashFunction)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (requestedCount >= 0xFFFFFFFEUL || requestedCount == 0) {
        return HASH_COUNT_TOO_LARGE;
    }
    table->tag = TagHash;
    ULONG count = RoundDownToPowerOfTwo(requestedCount);
    table->mask = count - 1;
    table->bucketCount = count;
    table->hashFunction = hashFunction != NULL ? hashFunction : HashDefault;
    table->count = 0;
    table->buckets = NULL;
    table->runs = NULL;
    // The lock exists from here on, so HashDestroy can always free it.
    WinLockInitialize(&table->lock);

    if (count > 0xFFFFFFFFUL / sizeof(List*)) {
        return HASH_NO_MEMORY;
    }
    table->runs = (HashRun**)DrvAllocateMemory(count * sizeof(HashRun*));
    if (table->runs == NULL) {
        return HASH_NO_MEMORY;
    }
    table->buckets = (List**)DrvAllocateMemory(count * sizeof(List*));
    if (table->buckets == NULL) {
        return HASH_NO_MEMORY;
    }
    for (ULONG i = 0; i < count; i++) {
        List* bucket = (List*)DrvAllocateMemory(sizeof(List));
        if (bucket == NULL) {
            return HASH_NO_MEMORY;
        }
        table->buckets[i] = bucket;
        ListInitialize(bucket, nextOffset, prevOffset);
        bucket->bucketIndex = i;
        bucket->count = 0;
    }
    return HASH_CREATED;
}

void HashDestroy(HashTable* table)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (table->tag != TagHash) {
        return;  // never created, or destroyed already
    }
    if (table->buckets != NULL) {
        for (ULONG i = 0; i < table->bucketCount; i++) {
            List* bucket = table->buckets[i];
            if (bucket == NULL) {
                continue;  // left by a failed creation
            }
            WinLockAcquire(&bucket->lock);
            for (;;) {
                PVOID element = NULL;
                ListRemoveHead(&element, bucket);
                if (element == NULL) {
                    break;
                }
                // Records the driver filed itself (filter contexts) are left
                // to their owners; only SystemHandle plugin blocks go.
                DrvFreeSystemPluginMemory(element);
            }
            WinLockRelease(&bucket->lock);
            ListFreeLock(bucket);
            DrvFreeMemory(bucket);
            table->buckets[i] = NULL;
        }
    }
    if (table->runs != NULL) {
        for (ULONG i = 0; i < table->bucketCount; i++) DrvFreeMemory(table->runs[i]);
    }
    WinLockFree(&table->lock);
    DrvFreeMemory(table->runs);
    table->runs = NULL;
    DrvFreeMemory(table->buckets);
    table->buckets = NULL;
    table->count = 0;
    table->tag = 0;
}

List* HashBucketFor(HashTable* table, ULONG key)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ULONG index = HashIndexOf(table, key);
    List* bucket = NULL;
    WinLockAcquireInPlace(&table->lock);
    if (table->buckets != NULL && index < table->bucketCount) {
        bucket = table->buckets[index];
    }
    WinLockReleaseInPlace(&table->lock);
    return bucket;
}

PVOID HashInsert(HashTable* table, PVOID element, ULONG key, ULONG where)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    List* bucket = HashBucketFor(table, key);
    if (bucket == NULL) {
        return NULL;
    }
    WinLockAcquireInPlace(&table->lock);
    if (!RunAppend(&table->runs[bucket->bucketIndex], key, element)) {
        WinLockReleaseInPlace(&table->lock);
        return NULL;
    }
    WinLockAcquireInPlace(&bucket->lock);
    bucket->count += 1;
    table->count += 1;
    if (where == 1) {
        ListInsertHead(bucket, element);
    } else {
        ListInsertTail(bucket, element);
    }
    ELEMENT_BUCKET(element) = bucket;
    WinLockReleaseInPlace(&bucket->lock);
    WinLockReleaseInPlace(&table->lock);
    return element;
}

PVOID HashRemove(HashTable* table, PVOID element)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    WinLockAcquireInPlace(&table->lock);
    List* bucket = ELEMENT_BUCKET(element);
    if (bucket == NULL) {
        // Never filed: there is nothing to take it out of.
        WinLockReleaseInPlace(&table->lock);
        return element;
    }
    RunRemove(&table->runs[bucket->bucketIndex], element);
    WinLockAcquireInPlace(&bucket->lock);
    ListRemove(bucket, element);
    bucket->count -= 1;
    table->count -= 1;
    WinLockReleaseInPlace(&bucket->lock);
    WinLockReleaseInPlace(&table->lock);
    return element;
}

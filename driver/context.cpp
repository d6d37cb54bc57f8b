// The global record's allocation, initialisation and teardown, and the
// SystemHandle.
#include "context.h"

#include "api_packet.h"

#include "api.h"
#include "binding.h"
#include "config.h"
#include "filter.h"
#include "memory.h"
#include "observe.h"
#include "order.h"
#include "packet.h"

DriverContext* DrvContext = NULL;
ULONG DrvPacketLengthOffset = 0;
const WalkObserver* volatile DrvWalkObserver = NULL;

// The SystemHandle's name: the counted string "VOK".
static WCHAR systemHandleNameText[] = u"VOK";
static UNICODE_STRING systemHandleName = {
    3 * sizeof(WCHAR), sizeof(systemHandleNameText), systemHandleNameText};

// The driver's own characteristics, in the layout of a plugin's: first word 1,
// version 1, packet-pool size 768, buffer-pool size 1536, twelve empty
// callback entries, no flags.
static const ULONG ownCharacteristics[17] = {1, 1, 768, 1536};

// Byte positions inside an NDIS packet that plugin-side code reads: packet
// context words, then Private.TotalLength, Tail, Count and Pool. Constants of
// the plugin interface.
static const ULONG packetLayoutWords[DRV_PACKET_LAYOUT_WORDS] = {
    0xE0, 0xE4, 0xE8, 0xEC, 0xF0, 4, 0xC0, 0xC, 0x14, 0x114, 0x118, 0x11C, 0x120, 0x110, 0x10};

// Link positions: most lists link through the element's words at 8 and 12.
#define LINK_NEXT 8
#define LINK_PREV 12
#define PACKET_LINK_NEXT 0x48
#define PACKET_LINK_PREV 0x4C
#define FILTER_LINK_NEXT 0x3C
#define FILTER_LINK_PREV 0x40

namespace {

struct ListSpec {
    List* DriverContext::*pointer;
    List DriverContext::*record;
    LONG next;
    LONG prev;
};

const ListSpec kLists[] = {
    {&DriverContext::requestList, &DriverContext::requestListRecord, LINK_NEXT, LINK_PREV},
    {&DriverContext::freeObjectList, &DriverContext::freeObjectListRecord, LINK_NEXT, LINK_PREV},
    {&DriverContext::filterChainList, &DriverContext::filterChainListRecord, LINK_NEXT, LINK_PREV},
    {&DriverContext::pluginList, &DriverContext::pluginListRecord, LINK_NEXT, LINK_PREV},
    {&DriverContext::bindingList, &DriverContext::bindingListRecord, LINK_NEXT, LINK_PREV},
    {&DriverContext::pluginPacketList, &DriverContext::pluginPacketListRecord, PACKET_LINK_NEXT, PACKET_LINK_PREV},
    {&DriverContext::generalFilterList, &DriverContext::generalFilterListRecord, FILTER_LINK_NEXT, FILTER_LINK_PREV},
    {&DriverContext::adapterFilterList, &DriverContext::adapterFilterListRecord, FILTER_LINK_NEXT, FILTER_LINK_PREV},
};

struct IndexSpec {
    HashTable* DriverContext::*pointer;
    HashTable DriverContext::*record;
    ULONG buckets;
};

const IndexSpec kIndexes[] = {
    {&DriverContext::sourceAddressIndex, &DriverContext::sourceAddressIndexRecord, 256},
    {&DriverContext::destinationAddressIndex, &DriverContext::destinationAddressIndexRecord, 512},
    {&DriverContext::sourcePortIndex, &DriverContext::sourcePortIndexRecord, 1024},
    {&DriverContext::destinationPortIndex, &DriverContext::destinationPortIndexRecord, 1024},
    {&DriverContext::byteValueIndex, &DriverContext::byteValueIndexRecord, 256},
};

// 768 chunks of 24 elements of 108 bytes for the visit entries and the
// call-out records.
StatusCode PreallocateChunks(DriverContext*) { return WinChunkPreallocate(VisitEntryElementSize, 24, 768); }
// Frees the chunk pool's chunks.
void FreeAllChunks(DriverContext*) { WinChunkFreeAll(); }

void FreeSystemPools(DriverContext* context)
{
    SystemHandle* system = context->systemHandle;
    if (system == NULL) return;
    if (system->packetPool != NULL) {
        NdisFreePacketPool(system->packetPool);
        system->packetPool = NULL;
    }
    if (system->bufferPool != NULL) {
        NdisFreeBufferPool(system->bufferPool);
        system->bufferPool = NULL;
    }
    context->packetPoolCopy = NULL;
    context->bufferPoolCopy = NULL;
}

// Takes every element off `list`; `release` disposes of each (null: only
// unlinked).
void EmptyList(List* list, void (*release)(PVOID))
{
    if (list == NULL) return;
    WinLockAcquire(&list->lock);
    for (;;) {
        PVOID element = NULL;
        ListRemoveHead(&element, list);
        if (element == NULL) break;
        if (release != NULL) release(element);
    }
    WinLockRelease(&list->lock);
}

void ReleaseTaggedObject(PVOID object) { DrvFreeObject(object); }

// A Binding still listed at teardown (one whose lower open failed, which
// NDIS never unbinds) goes back with everything it holds.
void ReleaseBinding(PVOID binding) { ProFreeBinding((Binding*)binding); }

// Undoes whatever initialisation made, newest first; safe on any partial
// state. Used by a failed initialisation and by teardown alike.
void ReleaseContents(DriverContext* context)
{
    ApiReclaimDeparted();
    FreeSystemPools(context);
    FiltReleaseOrderTable();

    // The filter chain first, under statusLock, then the other lists:
    // records the driver made go back to their allocator, records of plugins
    // (registrations, their packets) and filters filed in the general and
    // adapter lists (owned by the chain) are only unlinked.
    if (context->filterChainList != NULL) {
        WinLockAcquire(&context->statusLock);
        EmptyList(context->filterChainList, FiltReleaseChained);
        WinLockRelease(&context->statusLock);
    }
    context->allTrafficFilter = NULL;
    context->postScanFilter = NULL;
    context->filterCount = 0;
    EmptyList(context->requestList, ReleaseTaggedObject);
    EmptyList(context->pluginList, NULL);
    EmptyList(context->bindingList, ReleaseBinding);
    EmptyList(context->pluginPacketList, NULL);
    PktFreeCloneLists();
    EmptyList(context->generalFilterList, NULL);
    EmptyList(context->adapterFilterList, NULL);
    DrvReleaseFreeObjects();
    for (const ListSpec& spec : kLists) {
        List*& list = context->*spec.pointer;
        if (list != NULL) {
            ListFreeLock(list);
            list = NULL;
        }
    }

    for (const IndexSpec& spec : kIndexes) {
        HashTable*& table = context->*spec.pointer;
        if (table != NULL) {
            HashDestroy(table);
            table = NULL;
        }
    }

    if (context->attachmentRanking != NULL) {
        DrvFreeMemory(context->attachmentRanking);
        context->attachmentRanking = NULL;
    }
    FreeAllChunks(context);
    WinLockFree(&context->chunkPoolLock);

    // The SystemHandle outlives freeObjectList (the indexes release through
    // it), so its memory goes straight back.
    if (context->systemHandle != NULL) {
        DrvFreeMemory(context->systemHandle);
        context->liveObjectCount -= 1;
        context->systemHandle = NULL;
    }
    WinLockFree(&context->statusLock);
    context->initialized = 0;
}

}  // namespace

// PASSIVE_LEVEL.
StatusCode DrvAllocateContext(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(PASSIVE_LEVEL);
    if (DrvContext != NULL) {
        return StatusInvalidParameter;
    }
    DriverContext* context = (DriverContext*)DrvAllocateMemory(sizeof(DriverContext));
    if (context == NULL) {
        return StatusNoMemory;
    }
    DrvContext = context;
    return StatusSuccess;
}

// PASSIVE_LEVEL, single-threaded, during start.
StatusCode DrvInitializeContext(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL) {
        return StatusNoMemory;
    }
    if (context->initialized == 1) {
        return StatusInvalidParameter;
    }

    WinLockInitialize(&context->chunkPoolLock);
    WinLockInitialize(&context->statusLock);
    context->initialized = 1;

    for (ULONG i = 0; i < DRV_PACKET_LAYOUT_WORDS; ++i) context->packetLayout[i] = packetLayoutWords[i];
    DrvPacketLengthOffset = packetLayoutWords[5];

    NDIS_STATUS status;
    SystemHandle* system;
    FilterContext* filter;

    for (const ListSpec& spec : kLists) {
        List* list = &(context->*spec.record);
        if (ListInitialize(list, spec.next, spec.prev) == NULL) goto fail;
        context->*spec.pointer = list;
    }
    // Classification and the visit entries read the chain far more often
    // than anything changes it.
    WinLockOpenToReaders(&context->filterChainList->lock);
    if (!StatusIsSuccess(PktInitializeCloneLists())) goto fail;
    for (const IndexSpec& spec : kIndexes) {
        HashTable* table = &(context->*spec.record);
        ULONG created = HashCreate(table, spec.buckets, FILTER_LINK_NEXT, FILTER_LINK_PREV, NULL);
        context->*spec.pointer = table;  // HashDestroy undoes a partial creation
        if (created != HASH_CREATED) goto fail;
    }

    context->serviceTable = &ApiServices;

    system = (SystemHandle*)DrvAllocateObject(TagSystemHandle);
    if (system == NULL) goto fail;
    system->name = &systemHandleName;
    system->characteristics = ownCharacteristics;
    context->systemHandle = system;

    if (!StatusIsSuccess(DrvReadParameters())) goto fail;

    context->orderTable = NULL;
    NdisAllocatePacketPool(&status, &system->packetPool, context->packetPoolSize, DRV_PACKET_CONTEXT_SIZE);
    if (status != NDIS_STATUS_SUCCESS) {
        system->packetPool = NULL;
        goto fail;  // StatusNoPacket, reported as StatusNoMemory
    }
    context->packetPoolCopy = system->packetPool;

    NdisAllocateBufferPool(&status, &system->bufferPool, context->fragmentPoolSize);
    if (status != NDIS_STATUS_SUCCESS) {
        system->bufferPool = NULL;
        goto fail;  // StatusNoBuffer, reported as StatusNoMemory
    }
    context->bufferPoolCopy = system->bufferPool;

    DrvWriteVersion();

    if (!StatusIsSuccess(FiltCreateClassified(FilterTypeAllTraffic, NULL, &filter))) goto fail;

    context->attachmentRanking = (PULONG)RankAllocate();  // state 1, no attachment
    if (context->attachmentRanking == NULL) goto fail;

    if (!StatusIsSuccess(FiltLoadOrder())) goto fail;
    if (!StatusIsSuccess(FiltCreateClassified(FilterTypePostScan, NULL, &filter))) goto fail;
    if (!StatusIsSuccess(PreallocateChunks(context))) goto fail;

    DrvApplyBindingLock(context->lockBinding);
    return StatusSuccess;

fail:
    ReleaseContents(context);
    return StatusNoMemory;
}

// PASSIVE_LEVEL, nothing else running.
StatusCode DrvFreeContext(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL) {
        return StatusInvalidParameter;
    }
    if (context->initialized) ReleaseContents(context);
    DrvContext = NULL;
    DrvFreeMemory(context);
    return StatusSuccess;
}

// PASSIVE_LEVEL.
void DrvWriteVersion(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    HANDLE key = NULL;
    if (DrvRegOpenKey(DRV_HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VOK", &key) != 0) return;
    // "major.minor.revision.build" and its terminating zero.
    char text[48];
    ULONG length = 0;
    const ULONG parts[4] = {DRV_VERSION_MAJOR, DRV_VERSION_MINOR, DRV_VERSION_REVISION, DRV_VERSION_BUILD};
    for (ULONG i = 0; i < 4; ++i) {
        if (i != 0) text[length++] = '.';
        char digits[10];
        ULONG n = 0, value = parts[i];
        do {
            digits[n++] = (char)('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n != 0) text[length++] = digits[--n];
    }
    text[length++] = 0;
    DrvRegSetValue(key, "Version", REG_SZ, text, length);
    DrvRegCloseKey(key);
}

// The global record's allocation, initialisation and teardown, and the
// SystemHandle.
#include "context.h"

#include "memory.h"

DriverContext* DrvContext = NULL;

// The SystemHandle's name: the counted string "VOK".
static WCHAR systemHandleNameText[] = u"VOK";
static UNICODE_STRING systemHandleName = {
    3 * sizeof(WCHAR), sizeof(systemHandleNameText), systemHandleNameText};

// The driver's own characteristics, in the layout of a plugin's: first word 1,
// version 1, packet-pool size 768, buffer-pool size 1536, twelve empty
// callback entries, no flags.
static const ULONG ownCharacteristics[17] = {1, 1, 768, 1536};

// Tagged objects on freeObjectList link through their words at 8 and 12.
#define OBJECT_LINK_NEXT FIELD_OFFSET(TaggedObjectHeader, next)
#define OBJECT_LINK_PREV FIELD_OFFSET(TaggedObjectHeader, prev)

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

    // The context's own locks (chunk pool, statusLock) are initialised here
    // once they exist.
    context->initialized = 1;

    // Packet layout words: set here once they exist.

    // Guarded lists.
    context->freeObjectList = &context->freeObjectListRecord;
    if (ListInitialize(context->freeObjectList, OBJECT_LINK_NEXT, OBJECT_LINK_PREV) == NULL) {
        context->freeObjectList = NULL;
        goto failLists;
    }
    // The other guarded lists and the filter indexes follow here; the
    // service table is filled after them.

    // The SystemHandle.
    context->systemHandle = (SystemHandle*)DrvAllocateObject(TagSystemHandle);
    if (context->systemHandle == NULL) {
        goto failSystemHandle;
    }
    context->systemHandle->name = &systemHandleName;
    context->systemHandle->characteristics = ownCharacteristics;

    // Parameters, the SystemHandle's pools, the version value, the head and
    // tail filters, the attachment ranking, the plugin order, the chunk pool
    // and the binding flag follow here, each unwinding above on failure.

    return StatusSuccess;

failSystemHandle:
    DrvReleaseFreeObjects();
    ListFreeLock(context->freeObjectList);
    context->freeObjectList = NULL;
failLists:
    context->initialized = 0;
    return StatusNoMemory;
}

StatusCode DrvFreeContext(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL) {
        return StatusInvalidParameter;
    }
    if (context->initialized) {
        // The SystemHandle's pools, the plugin order, the filter chain and the
        // other lists are emptied here first, once they exist.

        // Released tagged objects go back to NDIS with their list.
        DrvReleaseFreeObjects();
        ListFreeLock(context->freeObjectList);
        context->freeObjectList = NULL;

        // The filter indexes, the attachment ranking and the chunk pool are
        // released here.

        // The SystemHandle outlives freeObjectList (the indexes release
        // through it), so its memory goes straight back.
        if (context->systemHandle != NULL) {
            DrvFreeMemory(context->systemHandle);
            context->liveObjectCount -= 1;
            context->systemHandle = NULL;
        }
        // statusLock is freed here.
        context->initialized = 0;
    }
    DrvContext = NULL;
    DrvFreeMemory(context);
    return StatusSuccess;
}

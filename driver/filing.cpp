// Filing of filter contexts into the general list, the adapter list and the
// indexes, and their removal.
#include "filing.h"

#include "filter.h"
#include "hash.h"

namespace {

void FileInList(FilterContext* context, List* list)
{
    WinLockAcquire(&list->lock);
    ListInsertHead(list, context);
    WinLockRelease(&list->lock);
    context->container = list;
    context->matchTerm = NULL;
}

// Special filters to the general list, adapter-bound ones to the adapter
// list, everything else (for now) to the general list.
StatusCode FileByRule(FilterContext* context, ULONG type)
{
    DriverContext* driver = DrvContext;
    if (type != FilterTypeAllTraffic && type != FilterTypePostScan && context->description != NULL &&
        context->description->adapterName != NULL) {
        FileInList(context, driver->adapterFilterList);
    } else {
        FileInList(context, driver->generalFilterList);
    }
    return StatusSuccess;
}

// Takes one context out of the container it records; the record is kept.
void RemoveFromContainer(FilterContext* context)
{
    PVOID container = context->container;
    if (container == NULL) return;
    if (*(PULONG)container == TagHash) {
        HashRemove((HashTable*)container, context);
    } else if (*(PULONG)container == TagList) {
        List* list = (List*)container;
        WinLockAcquire(&list->lock);
        ListRemove(list, context);
        WinLockRelease(&list->lock);
    }
    context->container = NULL;
}

}  // namespace

// Caller holds the chain lock.
StatusCode FiltFileSimple(FilterContext* context, ULONG type) { return FileByRule(context, type); }

// Caller holds the chain lock.
StatusCode FiltFileExtended(FilterContext* context, ULONG type) { return FileByRule(context, type); }

// Caller holds the chain lock.
void FiltUnfile(FilterContext* context)
{
    RemoveFromContainer(context);
    // The deepest twin first: each is cut off the chain, out of its index,
    // and freed.
    while (context->twin != NULL) {
        FilterContext* before = context;
        FilterContext* last = context->twin;
        while (last->twin != NULL) {
            before = last;
            last = last->twin;
        }
        before->twin = NULL;
        RemoveFromContainer(last);
        DrvFreeObject(last);
    }
}

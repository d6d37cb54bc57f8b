// Filter attachment services: plugins create filters from their
// descriptions, attach to them with a value of their own, detach, release,
// enumerate and inspect them.
//
// Every service takes the chain lock around an exception-guarded body, so a
// fault on a pointer the plugin passed ends the call with StatusException
// and leaves no lock held: after a fault the chain lock is brought back to
// the depth it had when the service began, whatever routine inside had
// taken it again. A FilterContext handed in is trusted only when it is
// readable and carries the filter tag (released records lose it), checked
// under the chain lock.
//
// The copy of a description is one block of the plugin's memory: the
// 40-byte header, each term (88 bytes) followed by its content bytes padded
// to a multiple of 8, the name and the adapter name; every pointer inside
// points into the block. Masked fields are stored reduced by their masks, so
// equal filters compare equal.
#include "api.h"

#include <nt/seh.h>

#include "api_packet.h"
#include "context.h"
#include "drvtext.h"
#include "filter.h"
#include "tags.h"

namespace {

inline RecursiveLock* ChainLock(void) { return &DrvContext->filterChainList->lock; }

// Holds the chain lock around a guarded body; an exception answers `failure`.
#define CHAIN_GUARDED(failure, body)                                                    \
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);                                          \
    RecursiveLock* lock_ = ChainLock();                                                 \
    WinLockAcquire(lock_);                                                              \
    const LONG depth_ = lock_->recursionCount;                                          \
    volatile StatusCode result_;                                                        \
    SEH_TRY {                                                                           \
        result_ = (body);                                                               \
    } SEH_EXCEPT {                                                                      \
        DrvTrace("api_filter", __LINE__);                                               \
        result_ = (failure);                                                            \
        while (lock_->recursionCount > depth_) WinLockRelease(lock_);                   \
    } SEH_END;                                                                          \
    WinLockRelease(lock_);                                                              \
    return result_

// A live FilterContext. Chain lock held.
BOOLEAN LiveFilter(FilterContext* filter)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    return filter != NULL && MmIsAddressValid(filter) && MmIsAddressValid((PUCHAR)filter + sizeof *filter - 1) &&
           filter->tag == TagFilterContext;
}

ULONG TextLength(PCSTR text)
{
    ULONG length = 0;
    while (text[length] != 0) ++length;
    return length;
}

inline ULONG Padded(ULONG length) { return (length + 7) & ~7UL; }

// The largest description copy taken: far beyond any real filter, and small
// enough that no size computation wraps.
const ULONGLONG CopyLimit = 16UL * 1024 * 1024;

// Copies the plugin's description into one block of its memory, recorded in
// *out as soon as it exists, so that a fault while copying does not lose it.
StatusCode CopyDescription(PluginRegistration* plugin, const FilterDescription* source,
                           FilterDescription* volatile* out)
{
    *out = NULL;
    if (source == NULL || source->firstTerm == NULL) return StatusZeroSize;
    const ULONG termCount = source->termCount;
    ULONGLONG size = sizeof(FilterDescription) + (ULONGLONG)sizeof(FilterTerm) * termCount;
    ULONG copied = 0;
    for (const FilterTerm* t = source->firstTerm; t != NULL && copied < termCount && size <= CopyLimit; t = t->next) {
        size += Padded(t->contentLength);
        copied += 1;
    }
    const ULONG nameLength = source->name != NULL ? TextLength(source->name) : 0;
    const ULONG adapterLength = source->adapterName != NULL ? TextLength(source->adapterName) : 0;
    if (source->name != NULL) size += nameLength + 1;
    if (source->adapterName != NULL) size += adapterLength + 1;
    if (size > CopyLimit) return StatusNoMemory;

    PVOID block = NULL;
    StatusCode status = ApiAllocateMemory(plugin, (ULONG)size, &block);
    if (!StatusIsSuccess(status)) return status;
    *out = (FilterDescription*)block;  // from here the caller frees it unless a filter takes it

    // The plugin's records are read again while copying: a plugin changing
    // them meanwhile gets a refusal, never a copy beyond the block.
    FilterDescription* copy = (FilterDescription*)block;
    const PUCHAR end = (PUCHAR)block + size;
    *copy = *source;
    copy->firstTerm = NULL;
    copy->name = NULL;
    copy->adapterName = NULL;
    copy->termCount = copied;
    PUCHAR at = (PUCHAR)(copy + 1);
    FilterTerm* previous = NULL;
    const FilterTerm* t = source->firstTerm;
    for (ULONG i = 0; i < copied; ++i, t = t->next) {
        if (t == NULL || (ULONG)(end - at) < sizeof(FilterTerm)) return StatusInvalidParameter;
        FilterTerm* term = (FilterTerm*)at;
        *term = *t;
        at += sizeof(FilterTerm);
        term->content = NULL;
        term->next = NULL;
        if (term->contentLength != 0) {
            if ((ULONG)(end - at) < Padded(term->contentLength)) return StatusInvalidParameter;
            RtlCopyMemory(at, t->content, term->contentLength);
            term->content = at;
            at += Padded(term->contentLength);
        }
        if (term->fieldFlags & TermSourcePortMasked) term->sourcePort &= term->sourcePortMask;
        if (term->fieldFlags & TermDestinationPortMasked) term->destinationPort &= term->destinationPortMask;
        if (term->fieldFlags & TermSourceAddressMasked) term->sourceAddress &= term->sourceAddressMask;
        if (term->fieldFlags & TermDestinationAddressMasked) term->destinationAddress &= term->destinationAddressMask;
        if (term->fieldFlags & TermByteMasked) term->byteValue &= term->byteMask;
        if (previous != NULL) previous->next = term;
        else copy->firstTerm = term;
        previous = term;
    }
    if (source->name != NULL && (ULONG)(end - at) > nameLength) {
        RtlCopyMemory(at, source->name, nameLength);
        at[nameLength] = 0;
        copy->name = (PCHAR)at;
        at += nameLength + 1;
    }
    if (source->adapterName != NULL && (ULONG)(end - at) > adapterLength) {
        RtlCopyMemory(at, source->adapterName, adapterLength);
        at[adapterLength] = 0;
        copy->adapterName = (PCHAR)at;
    }
    return StatusSuccess;
}

// Chain lock held.
StatusCode CreateFilter(PluginRegistration* plugin, FilterDescription* description, FilterContext** out,
                        FilterDescription* volatile* pending)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    *out = NULL;  // an unwritable out pointer faults before anything is made
    StatusCode status = CopyDescription(plugin, description, pending);
    if (!StatusIsSuccess(status)) return status;
    FilterDescription* copy = *pending;
    // A base filter is evaluated before the description: it must be a filter.
    if (copy->baseFilter != NULL && !LiveFilter((FilterContext*)copy->baseFilter)) return StatusInvalidParameter;

    FilterContext* filter = FiltFindEqual(FilterTypePlugin, copy);
    if (filter != NULL) {
        filter->flags &= ~FilterDeletePending;
    } else {
        status = FiltCreateClassified(FilterTypePlugin, copy, &filter);
        if (!StatusIsSuccess(status)) return status;
        filter->owner = plugin;
        *pending = NULL;  // the filter owns the copy now
    }
    filter->refCount += 1;
    *out = filter;
    if (*pending != NULL) {
        ApiFreeMemory(plugin, copy);
        *pending = NULL;
    }
    return StatusSuccess;
}

// Chain lock held.
StatusCode ReleaseFilter(PluginRegistration* plugin, FilterContext* filter)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    if (!LiveFilter(filter)) return StatusInvalidParameter;
    if (FiltReferenceCount(filter) != 0) filter->refCount -= 1;  // the count is refCount and the stripes'
    return FiltDelete(filter, plugin);
}

// Chain lock held.
StatusCode AttachFilter(PluginRegistration* plugin, ULONG value, FilterContext* filter)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    if (!LiveFilter(filter)) return StatusInvalidParameter;
    // The attachment keeps the record for every walk: it must be a plugin's.
    if (plugin != (PluginRegistration*)DrvContext->systemHandle && !ApiIsRegistered(plugin))
        return StatusInvalidParameter;
    FilterAttachment* attachment = NULL;
    return FiltAttach(filter, plugin, &attachment, value);
}

// Chain lock held.
StatusCode DetachFilter(PluginRegistration* plugin, FilterContext* filter, BOOLEAN byValue, ULONG value)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    if (!LiveFilter(filter)) return StatusInvalidParameter;
    FilterAttachment* attachment =
        byValue ? FiltFindAttachmentByValue(filter, plugin, value) : FiltFindAttachment(filter, plugin);
    if (attachment != NULL) FiltDetach(attachment);
    return StatusSuccess;
}

// Chain lock held. Each filter is held by one more reference while its
// attachments go, so that a detach (or what the plugin does when told of
// it) cannot delete it under the walk.
StatusCode DetachEverything(PluginRegistration* plugin)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    List* chain = DrvContext->filterChainList;
    PVOID element = NULL;
    ListFirst(&element, chain);
    while (element != NULL) {
        FilterContext* filter = (FilterContext*)element;
        FiltTakeReference(filter);
        for (;;) {
            FilterAttachment* attachment = FiltFindAttachment(filter, plugin);
            if (attachment == NULL) break;
            FiltDetach(attachment);
        }
        PVOID next = NULL;
        ListNext(&next, chain, filter, ListForward);
        FiltDropReference(filter);  // exclusive: deletes a marked filter left without references
        element = next;
    }
    return StatusSuccess;
}

StatusCode DetachAll(PluginRegistration* plugin)
{
    DrvContext->detachAllInProgress = 1;
    DetachEverything(plugin);
    DrvContext->detachAllInProgress = 0;
    return StatusSuccess;
}

// Chain lock held.
StatusCode Enumerate(PluginRegistration* plugin, FilterContext** filters, PULONG count, BOOLEAN attachedOnly)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    List* chain = DrvContext->filterChainList;
    const ULONG room = *count;
    ULONG stored = 0;
    for (PVOID e = NULL; ListNext(&e, chain, e, ListForward) != NULL;) {
        FilterContext* filter = (FilterContext*)e;
        if (attachedOnly && !FiltIsAttached(filter, plugin)) continue;
        if (stored == room) return StatusMoreEntries;
        filters[stored++] = filter;
    }
    *count = stored;
    return StatusSuccess;
}

// Chain lock held.
StatusCode QueryDescription(FilterContext* filter, PCHAR* name, PCHAR* adapterName,
                            FilterDescription** description)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    if (!LiveFilter(filter)) return StatusInvalidParameter;
    FilterDescription* d = filter->description;
    if (name != NULL) *name = d != NULL ? d->name : NULL;
    if (adapterName != NULL) *adapterName = d != NULL ? d->adapterName : NULL;
    if (description != NULL) *description = d;
    return StatusSuccess;
}

StatusCode QueryCount(PULONG count)
{
    *count = DrvContext->filterCount;
    return StatusSuccess;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL; takes the chain lock.
void ApiDetachPlugin(PluginRegistration* plugin)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    RecursiveLock* lock = ChainLock();
    WinLockAcquire(lock);
    const LONG depth = lock->recursionCount;
    SEH_TRY {
        DetachEverything(plugin);
    } SEH_EXCEPT {
        DrvTrace("api_filter", __LINE__);
        while (lock->recursionCount > depth) WinLockRelease(lock);
    } SEH_END;
    WinLockRelease(lock);
}

// ---- The services (IRQL <= DISPATCH_LEVEL; each takes the chain lock) --------

StatusCode VOK_STDCALL ApiCreateFilter(PluginRegistration* registration, FilterDescription* description,
                                       FilterContext** filter)
{
    FilterDescription* volatile pending = NULL;
    RecursiveLock* lock = ChainLock();
    WinLockAcquire(lock);
    const LONG depth = lock->recursionCount;
    volatile StatusCode result;
    SEH_TRY {
        result = CreateFilter(registration, description, filter, &pending);
    } SEH_EXCEPT {
        DrvTrace("api_filter", __LINE__);
        result = StatusException;
        while (lock->recursionCount > depth) WinLockRelease(lock);
    } SEH_END;
    WinLockRelease(lock);
    // A copy that no filter took (refused, or abandoned by a fault).
    if (pending != NULL) ApiFreeMemory(registration, pending);
    return result;
}

StatusCode VOK_STDCALL ApiReleaseFilter(PluginRegistration* registration, FilterContext* filter)
{
    CHAIN_GUARDED(StatusException, ReleaseFilter(registration, filter));
}

StatusCode VOK_STDCALL ApiAttachFilter(PluginRegistration* registration, ULONG contextValue, FilterContext* filter)
{
    CHAIN_GUARDED(StatusException, AttachFilter(registration, contextValue, filter));
}

StatusCode VOK_STDCALL ApiDetachFilter(PluginRegistration* registration, FilterContext* filter)
{
    CHAIN_GUARDED(StatusException, DetachFilter(registration, filter, FALSE, 0));
}

StatusCode VOK_STDCALL ApiDetachFilterByContext(PluginRegistration* registration, ULONG contextValue,
                                                FilterContext* filter)
{
    CHAIN_GUARDED(StatusException, DetachFilter(registration, filter, TRUE, contextValue));
}

StatusCode VOK_STDCALL ApiDetachAll(PluginRegistration* registration)
{
    RecursiveLock* lock = ChainLock();
    WinLockAcquire(lock);
    const LONG depth = lock->recursionCount;
    volatile StatusCode result;
    SEH_TRY {
        result = DetachAll(registration);
    } SEH_EXCEPT {
        DrvTrace("api_filter", __LINE__);
        DrvContext->detachAllInProgress = 0;
        result = StatusInvalidParameter;
        while (lock->recursionCount > depth) WinLockRelease(lock);
    } SEH_END;
    WinLockRelease(lock);
    return result;
}

StatusCode VOK_STDCALL ApiEnumerateFilters(PluginRegistration* registration, FilterContext** filters, PULONG count)
{
    CHAIN_GUARDED(StatusException, Enumerate(registration, filters, count, FALSE));
}

StatusCode VOK_STDCALL ApiEnumeratePluginFilters(PluginRegistration* registration, FilterContext** filters,
                                                 PULONG count)
{
    CHAIN_GUARDED(StatusException, Enumerate(registration, filters, count, TRUE));
}

StatusCode VOK_STDCALL ApiQueryFilterCount(PluginRegistration*, PULONG count)
{
    CHAIN_GUARDED(StatusException, QueryCount(count));
}

StatusCode VOK_STDCALL ApiQueryFilterNames(PluginRegistration*, FilterContext* filter, PCHAR* name,
                                           PCHAR* adapterName, PVOID)
{
    CHAIN_GUARDED(StatusException, QueryDescription(filter, name, adapterName, NULL));
}

StatusCode VOK_STDCALL ApiQueryFilterDescription(PluginRegistration*, FilterContext* filter, PCHAR* name,
                                                 PCHAR* adapterName, PVOID, FilterDescription** description)
{
    CHAIN_GUARDED(StatusException, QueryDescription(filter, name, adapterName, description));
}

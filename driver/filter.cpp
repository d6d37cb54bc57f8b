// Filter contexts, attachments and the attachment ranking.
//
// How the ranking works. The ranking is one array of attachment pointers,
// kept sorted; an attachment's `rank` is its index. Insertion walks the
// occupied slots from 0 and stops at the first attachment E that the new
// attachment A must precede:
//   - the lower plugin order value first;
//   - with equal order values: attachments to AllTraffic, then to ordinary
//     filters, then to POST_SCAN;
//   - within one of those groups, older attachments first (A goes behind
//     every equal one).
// Everything from E on moves up one slot and takes its new index as rank.
// Removal moves the slots above down. A rebuild (after the order values
// changed) inserts the attachments again, in their old rank order, into a
// new ranking, so attach order survives inside every group.
//
// Example, order values in brackets, filter after the slash:
//     P[5]/AllTraffic  Q[5]/F  R[5]/POST_SCAN  S[9]/AllTraffic
// A new T[5]/F goes behind Q (equal group, newer) and before R: rank 2,
// R and S move to ranks 3 and 4. A new U[3]/POST_SCAN goes first: the order
// value decides before the special filters do.
#include "filter.h"

#include <nt/seh.h>

#include "description.h"
#include "drvtext.h"
#include "filing.h"
#include "hash.h"
#include "notify.h"
#include "order.h"

ReferenceStripe FiltReferenceStripes[WinStripeCount];

namespace {

inline List* Chain(void) { return DrvContext->filterChainList; }

// The attach limit as the ranking can hold it: filterAttachLimit, but never
// more slots than a ranking has.
inline ULONG EffectiveLimit(void)
{
    ULONG limit = DrvContext->filterAttachLimit;
    return limit < RankingSlots ? limit : RankingSlots;
}

// ---- References per stripe ---------------------------------------------------

// The slots of the stripes' filter counts (exclusive side). Slot 0 is none.
struct ReferenceSlots {
    ULONG capacity;   // slots each stripe's array holds, 0 before the first
    ULONG inUse;      // slots given to filters
    ULONG fresh;      // the lowest slot never given out
    ULONG freeCount;  // slots given back, on freeList
    ULONG* freeList;
};
ReferenceSlots referenceSlots;

// A stripe's array is kept this many counts (a cache line) away from its
// neighbours' at both ends.
constexpr ULONG kSlotPadding = 16;

void FreeReferenceSlots(void)
{
    for (ReferenceStripe& stripe : FiltReferenceStripes) {
        if (stripe.filters != NULL) DrvFreeMemory(stripe.filters - kSlotPadding);
        stripe.filters = NULL;
    }
    DrvFreeMemory(referenceSlots.freeList);
    referenceSlots = ReferenceSlots{};
}

// Makes room for twice the slots. FALSE when memory is short (nothing changed).
BOOLEAN GrowReferenceSlots(void)
{
    const ULONG capacity = referenceSlots.capacity != 0 ? 2 * referenceSlots.capacity : 64;
    LONG* grown[WinStripeCount] = {};
    ULONG* freeList = (ULONG*)DrvAllocateMemory(capacity * sizeof(ULONG));
    BOOLEAN ok = freeList != NULL;
    for (ULONG i = 0; ok && i < WinStripeCount; ++i) {
        LONG* block = (LONG*)DrvAllocateMemory((capacity + 2 * kSlotPadding) * sizeof(LONG));
        if (block == NULL) ok = FALSE;
        else grown[i] = block + kSlotPadding;
    }
    if (!ok) {
        for (LONG* counts : grown)
            if (counts != NULL) DrvFreeMemory(counts - kSlotPadding);
        DrvFreeMemory(freeList);
        return FALSE;
    }
    for (ULONG i = 0; i < WinStripeCount; ++i) {
        ReferenceStripe& stripe = FiltReferenceStripes[i];
        if (stripe.filters != NULL) {
            RtlCopyMemory(grown[i], stripe.filters, referenceSlots.capacity * sizeof(LONG));
            DrvFreeMemory(stripe.filters - kSlotPadding);
        }
        stripe.filters = grown[i];
    }
    if (referenceSlots.freeList != NULL) {
        RtlCopyMemory(freeList, referenceSlots.freeList, referenceSlots.freeCount * sizeof(ULONG));
        DrvFreeMemory(referenceSlots.freeList);
    }
    referenceSlots.freeList = freeList;
    referenceSlots.capacity = capacity;
    if (referenceSlots.fresh == 0) referenceSlots.fresh = 1;
    return TRUE;
}

// A slot for a new filter, or 0 when memory is short (the filter then
// counts on refCount alone). Exclusive side held.
ULONG TakeReferenceSlot(void)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    ReferenceSlots& slots = referenceSlots;
    ULONG slot;
    if (slots.freeCount != 0) {
        slot = slots.freeList[--slots.freeCount];
    } else {
        if ((slots.fresh == 0 || slots.fresh == slots.capacity) && !GrowReferenceSlots()) return 0;
        slot = slots.fresh++;
    }
    slots.inUse += 1;
    return slot;
}

// Gives the filter's slot back, its counts cleared; the last one frees the
// stripes' arrays. Exclusive side held.
void ReleaseReferenceSlot(FilterContext* context)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    const ULONG slot = context->referenceSlot;
    if (slot == 0) return;
    context->referenceSlot = 0;
    for (ReferenceStripe& stripe : FiltReferenceStripes) stripe.filters[slot] = 0;
    ReferenceSlots& slots = referenceSlots;
    slots.freeList[slots.freeCount++] = slot;
    if (--slots.inUse == 0) FreeReferenceSlots();
}

// Moves the stripes' counts of `context` into its refCount. Exclusive side held.
void GatherReferences(FilterContext* context)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    const ULONG slot = context->referenceSlot;
    if (slot == 0) return;
    for (ReferenceStripe& stripe : FiltReferenceStripes) {
        context->refCount += (ULONG)stripe.filters[slot];
        stripe.filters[slot] = 0;
    }
}

inline FilterContext* AllTraffic(void) { return (FilterContext*)DrvContext->allTrafficFilter; }
inline FilterContext* PostScan(void) { return (FilterContext*)DrvContext->postScanFilter; }

// The description of a special filter: a zeroed header whose name is the
// text stored right behind it, in one block of the SystemHandle's memory.
FilterDescription* NewSpecialDescription(PCSTR name)
{
    ULONG length = 0;
    while (name[length] != 0) ++length;
    FilterDescription* description = (FilterDescription*)DrvAllocatePluginMemory(
        sizeof(FilterDescription) + length + 1, DrvContext->systemHandle);
    if (description == NULL) return NULL;
    PCHAR text = (PCHAR)(description + 1);
    RtlCopyMemory(text, name, length + 1);
    description->name = text;
    return description;
}

// Whether `a` is ranked before `e`, which now holds the slot.
inline BOOLEAN RanksBefore(const FilterAttachment* a, const FilterAttachment* e)
{
    const ULONG aOrder = a->plugin->orderValue;
    const ULONG eOrder = e->plugin->orderValue;
    if (eOrder != aOrder) return eOrder > aOrder;
    if (a->filter == AllTraffic()) return e->filter != AllTraffic();
    if (a->filter == PostScan()) return FALSE;
    return e->filter == PostScan();
}

// Every twin of `context` shares its attachments. Chain lock held.
void SyncTwins(FilterContext* context)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    for (FilterContext* twin = context->twin; twin != NULL; twin = twin->twin) {
        twin->attachments = context->attachments;
    }
}

// Guarded: a fault in the plugin's AttachHandler ends only that call.
void NotifyAttach(FilterAttachment* attachment, FilterContext* filter, ULONG event)
{
    PluginRegistration* plugin = attachment->plugin;
    ULONG value = attachment->pluginValue;
    SEH_TRY {
        if (PluginOffersCallback(plugin, CallbackAttach) == StatusSuccess)
            ((AttachHandlerFn)PluginCallback(plugin, CallbackAttach))(&value, filter, event);
    } SEH_EXCEPT {
        DrvTrace("filter", __LINE__);
    } SEH_END;
}

// Takes a context off the chain and frees it with its description when the
// description is owned (special filters, and plugin filters once created).
// Chain lock held; the context is no longer filed.
void DiscardContext(FilterContext* context)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    DriverContext* driver = DrvContext;
    ListRemove(Chain(), context);
    if (driver->allTrafficFilter == context) driver->allTrafficFilter = NULL;
    if (driver->postScanFilter == context) driver->postScanFilter = NULL;
    if (context->description != NULL && context->owner != NULL) {
        DrvFreePluginMemory(context->description, context->owner);
    }
    driver->filterCount -= 1;
    ReleaseReferenceSlot(context);
    DrvFreeObject(context);
}

// FiltDetach; `completeDelete` is false when the caller decides about the
// filter's deletion itself (FiltDelete's own detach loop).
void DetachAttachment(FilterAttachment* attachment, BOOLEAN completeDelete)
{
    FilterContext* filter = attachment->filter;
    RankRemove(attachment);

    List* chain = Chain();
    WinLockAcquire(&chain->lock);
    for (FilterAttachment** link = &filter->attachments; *link != NULL; link = &(*link)->next) {
        if (*link == attachment) {
            *link = attachment->next;
            break;
        }
    }
    SyncTwins(filter);
    WinLockRelease(&chain->lock);

    NotifyAttach(attachment, filter, AttachNotifyDetached);
    if (completeDelete && (filter->flags & FilterDeletePending) != 0) {
        FiltDelete(filter, NULL);
    }
    DrvFreeObject(attachment);
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
AttachmentRanking* RankAllocate(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    AttachmentRanking* ranking = (AttachmentRanking*)DrvAllocateMemory(sizeof(AttachmentRanking));
    if (ranking == NULL) return NULL;
    ranking->state = RankingInForce;
    // The first ranking of a driver: no packet counts yet.
    if (RankCurrent() == NULL) {
        for (ReferenceStripe& stripe : FiltReferenceStripes) stripe.rankingPackets = 0;
    }
    return ranking;
}

// Chain lock held (shared suffices). Readers on other stripes count on
// refCount at the same time: atomic steps.
void FiltTakeCountedReference(FilterContext* filter)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    __atomic_add_fetch(&filter->refCount, 1, __ATOMIC_RELAXED);
}

// Chain lock held (shared suffices).
BOOLEAN FiltDropCountedReference(FilterContext* filter)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    const BOOLEAN pending = (filter->flags & FilterDeletePending) != 0;
    if (WinLockHeld(&DrvContext->filterChainList->lock)) {
        // Exclusive: marked filters count on refCount alone (FiltDelete
        // gathered their stripes' counts), so zero there is zero.
        filter->refCount -= 1;
        if (pending && filter->refCount == 0) FiltDelete(filter, NULL);
        return TRUE;
    }
    if (!pending) {
        __atomic_sub_fetch(&filter->refCount, 1, __ATOMIC_RELAXED);
        return TRUE;
    }
    // Marked for deletion: every drop but the last; the last one deletes,
    // and only the exclusive side may.
    ULONG count = __atomic_load_n(&filter->refCount, __ATOMIC_RELAXED);
    do {
        if (count <= 1) return FALSE;
    } while (!__atomic_compare_exchange_n(&filter->refCount, &count, count - 1, FALSE, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    return TRUE;
}

// Chain lock held (exclusive), or nothing classified or released meanwhile.
ULONG FiltReferenceCount(const FilterContext* filter)
{
    ULONG count = filter->refCount;
    const ULONG slot = filter->referenceSlot;
    if (slot != 0) {
        for (const ReferenceStripe& stripe : FiltReferenceStripes) count += (ULONG)stripe.filters[slot];
    }
    return count;
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode FiltCreate(ULONG type, FilterDescription* description, FilterContext** out)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    *out = NULL;
    if (type > FilterTypePlugin) return StatusInvalidParameter;
    DriverContext* driver = DrvContext;
    FilterContext* context = (FilterContext*)DrvAllocateObject(TagFilterContext);
    if (context == NULL) return StatusNoMemory;

    List* chain = Chain();
    WinLockAcquire(&chain->lock);
    if (type == FilterTypePlugin) {
        PVOID first = NULL;
        ListFirst(&first, chain);
        ListInsertAfter(chain, first, context);
    } else {
        description = NewSpecialDescription(type == FilterTypeAllTraffic ? "AllTraffic" : "POST_SCAN");
        if (description == NULL) {
            WinLockRelease(&chain->lock);
            DrvFreeObject(context);
            return StatusNoMemory;
        }
        context->owner = driver->systemHandle;
        if (type == FilterTypeAllTraffic) {
            ListInsertHead(chain, context);
            driver->allTrafficFilter = context;
        } else {
            ListInsertTail(chain, context);
            driver->postScanFilter = context;
        }
    }
    context->type = type;
    context->description = description;
    context->referenceSlot = TakeReferenceSlot();
    driver->filterCount += 1;
    WinLockRelease(&chain->lock);
    *out = context;
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode FiltCreateClassified(ULONG type, FilterDescription* description, FilterContext** out)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    *out = NULL;
    const ULONG kind = description != NULL ? description->kind : DescriptionSimple;
    // Refused before creation: a context that cannot be filed would stay on
    // the chain pointing at a description its creator then releases.
    if (kind != DescriptionSimple && kind != DescriptionExtended) return StatusInvalidParameter;

    List* chain = Chain();
    WinLockAcquire(&chain->lock);
    FilterContext* context = NULL;
    StatusCode status = FiltCreate(type, description, &context);
    if (StatusIsSuccess(status)) {
        context->twin = NULL;
        status = kind == DescriptionSimple ? FiltFileSimple(context, type) : FiltFileExtended(context, type);
        if (StatusIsSuccess(status)) {
            *out = context;
        } else {
            FiltUnfile(context);
            DiscardContext(context);
        }
    }
    WinLockRelease(&chain->lock);
    return status;
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock.
FilterContext* FiltFindEqual(ULONG type, const FilterDescription* description)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (description == NULL) return NULL;
    List* chain = Chain();
    FilterContext* found = NULL;
    WinLockAcquire(&chain->lock);
    // An indexable plugin filter: an equal one is in the same bucket, so
    // finding it does not grow with the number of filters.
    ULONG key = 0;
    HashTable* index = type == FilterTypePlugin ? FiltIndexFor(description, &key) : NULL;
    List* bucket = index != NULL ? HashBucketFor(index, key) : NULL;
    if (bucket != NULL) {
        WinLockAcquire(&bucket->lock);
        for (PVOID element = NULL; ListNext(&element, bucket, element, ListForward) != NULL;) {
            FilterContext* context = (FilterContext*)element;
            // Twins share their first's description but are on no chain.
            if (context->chainPrev != NULL && context->type == type && context->description != NULL &&
                context->description->kind == description->kind &&
                FiltDescriptionsEqual(context->description, description)) {
                found = context;
                break;
            }
        }
        WinLockRelease(&bucket->lock);
        WinLockRelease(&chain->lock);
        return found;
    }
    for (PVOID element = NULL; ListNext(&element, chain, element, ListForward) != NULL;) {
        FilterContext* context = (FilterContext*)element;
        if (context->type == type && context->description != NULL &&
            context->description->kind == description->kind &&
            FiltDescriptionsEqual(context->description, description)) {
            found = context;
            break;
        }
    }
    WinLockRelease(&chain->lock);
    return found;
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode FiltDelete(FilterContext* context, PluginRegistration* plugin)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* driver = DrvContext;
    if (context == NULL || context == driver->allTrafficFilter || context == driver->postScanFilter) {
        return StatusSuccess;
    }
    List* chain = Chain();
    WinLockAcquire(&chain->lock);
    if (context->tag != TagFilterContext) {
        WinLockRelease(&chain->lock);
        return StatusSuccess;
    }
    if (plugin != NULL) {
        // From the head each time: a detach notification may itself change
        // the attachments. The deletion is decided below, once.
        for (;;) {
            FilterAttachment* attachment = FiltFindAttachment(context, plugin);
            if (attachment == NULL) break;
            DetachAttachment(attachment, FALSE);
        }
    }
    if (FiltReferenceCount(context) != 0 || context->attachments != NULL) {
        // From now on its references count on refCount alone, so that the
        // drop of the last one is seen.
        GatherReferences(context);
        context->flags |= FilterDeletePending;
    } else {
        FiltUnfile(context);
        DiscardContext(context);
    }
    WinLockRelease(&chain->lock);
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL; pluginList's lock not held.
StatusCode FiltAttach(FilterContext* context, PluginRegistration* plugin, FilterAttachment** out,
                      ULONG pluginValue)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    *out = NULL;
    DriverContext* driver = DrvContext;
    // filterAttachLimit - 1 attachments at most; a limit of 0 makes the
    // ranking refuse every one.
    if (RankCurrent()->count >= driver->filterAttachLimit - 1) return StatusAttachLimit;

    FiltApplyOrder();

    FilterAttachment* attachment = (FilterAttachment*)DrvAllocateObject(TagFilterAttachment);
    if (attachment == NULL) return StatusNoMemory;

    List* chain = Chain();
    WinLockAcquire(&chain->lock);
    attachment->plugin = plugin;
    attachment->pluginValue = pluginValue;
    attachment->filter = context;
    attachment->next = context->attachments;
    context->attachments = attachment;
    StatusCode status = RankInsert(attachment, RankCurrent());
    if (!StatusIsSuccess(status)) {
        context->attachments = attachment->next;
        WinLockRelease(&chain->lock);
        DrvFreeObject(attachment);
        return status;
    }
    SyncTwins(context);
    *out = attachment;
    NotifyAttach(attachment, context, AttachNotifyAttached);
    WinLockRelease(&chain->lock);
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock's shared side.
FilterAttachment* FiltFindAttachment(FilterContext* context, PluginRegistration* plugin)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    RecursiveLock* chain = &Chain()->lock;
    RecursiveLock* reader = WinLockAcquireShared(chain);
    FilterAttachment* attachment = context->attachments;
    while (attachment != NULL && attachment->plugin != plugin) attachment = attachment->next;
    WinLockReleaseShared(reader);
    return attachment;
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock's shared side.
FilterAttachment* FiltFindAttachmentByValue(FilterContext* context, PluginRegistration* plugin, ULONG pluginValue)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    RecursiveLock* chain = &Chain()->lock;
    RecursiveLock* reader = WinLockAcquireShared(chain);
    FilterAttachment* attachment = context->attachments;
    while (attachment != NULL && (attachment->plugin != plugin || attachment->pluginValue != pluginValue)) {
        attachment = attachment->next;
    }
    WinLockReleaseShared(reader);
    return attachment;
}

// Chain lock held.
BOOLEAN FiltIsAttached(FilterContext* context, PluginRegistration* plugin)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    for (FilterAttachment* a = context->attachments; a != NULL; a = a->next) {
        if (a->plugin == plugin) return TRUE;
    }
    return FALSE;
}

// IRQL <= DISPATCH_LEVEL.
void FiltDetach(FilterAttachment* attachment)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DetachAttachment(attachment, TRUE);
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode RankInsert(FilterAttachment* attachment, AttachmentRanking* ranking)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    List* chain = Chain();
    WinLockAcquire(&chain->lock);
    const ULONG limit = EffectiveLimit();
    StatusCode status = StatusAttachLimit;
    // A full ranking has nowhere to move its slots to.
    if (ranking->count < limit) {
        // The slots are in rank order and the new attachment goes behind
        // every one it does not precede: search from the tail, where most
        // attachments land.
        ULONG i = ranking->count;
        while (i > 0 && RanksBefore(attachment, ranking->slots[i - 1])) --i;
        for (ULONG j = ranking->count; j > i; --j) {
            ranking->slots[j] = ranking->slots[j - 1];
            ranking->slots[j]->rank = j;
        }
        ranking->slots[i] = attachment;
        attachment->rank = i;
        ranking->count += 1;
        status = StatusSuccess;
    }
    WinLockRelease(&chain->lock);
    return status;
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock.
void RankRemove(FilterAttachment* attachment)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    List* chain = Chain();
    WinLockAcquire(&chain->lock);
    AttachmentRanking* ranking = RankCurrent();
    const ULONG rank = attachment->rank;
    if (ranking != NULL && rank < ranking->count && ranking->slots[rank] == attachment) {
        for (ULONG j = rank; j + 1 < ranking->count; ++j) {
            ranking->slots[j] = ranking->slots[j + 1];
            ranking->slots[j]->rank = j;
        }
        ranking->count -= 1;
        ranking->slots[ranking->count] = NULL;
    }
    WinLockRelease(&chain->lock);
}

// Chain lock held (shared suffices). Nothing counts on a replaced ranking
// any more, so the one drop that reaches zero is the last.
void RankReleaseReplaced(AttachmentRanking* ranking)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    if (__atomic_sub_fetch(&ranking->packets, 1, __ATOMIC_ACQ_REL) == 0) DrvFreeMemory(ranking);
}

// Chain lock held (exclusive), or nothing classified or released meanwhile.
ULONG RankPackets(const AttachmentRanking* ranking)
{
    if (ranking->state != RankingInForce) return ranking->packets;
    LONG sum = 0;
    for (const ReferenceStripe& stripe : FiltReferenceStripes) sum += stripe.rankingPackets;
    return (ULONG)sum;
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock.

StatusCode RankRebuild(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    AttachmentRanking* fresh = RankAllocate();
    if (fresh == NULL) return StatusNoMemory;

    List* chain = Chain();
    WinLockAcquire(&chain->lock);
    AttachmentRanking* old = RankCurrent();
    if (old != NULL) {
        for (ULONG i = 0; i < old->count; ++i) {
            StatusCode status = RankInsert(old->slots[i], fresh);
            if (!StatusIsSuccess(status)) {
                // Keep the ranking in force as it was.
                for (ULONG j = 0; j < old->count; ++j) old->slots[j]->rank = j;
                WinLockRelease(&chain->lock);
                DrvFreeMemory(fresh);
                return status;
            }
        }
        // Packets classified under the old ranking still point at it: the
        // last of them frees it. The stripes count for the new one.
        old->packets = RankPackets(old);
        for (ReferenceStripe& stripe : FiltReferenceStripes) stripe.rankingPackets = 0;
        old->state = RankingReplaced;
        if (old->packets == 0) DrvFreeMemory(old);
    }
    DrvContext->attachmentRanking = (PULONG)fresh;
    WinLockRelease(&chain->lock);
    return StatusSuccess;
}

// Single-threaded teardown; the emptying of the chain holds the chain lock.
void FiltReleaseChained(PVOID filter)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    FilterContext* context = (FilterContext*)filter;
    FiltUnfile(context);
    // Nothing can be attached any more: plugins are gone. What is left goes
    // back without notifications.
    while (context->attachments != NULL) {
        FilterAttachment* attachment = context->attachments;
        context->attachments = attachment->next;
        DrvFreeObject(attachment);
    }
    if (context->description != NULL && context->owner != NULL) {
        DrvFreePluginMemory(context->description, context->owner);
    }
    ReleaseReferenceSlot(context);
    DrvFreeObject(context);
}

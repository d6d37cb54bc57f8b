// Filing of filter contexts into the general list, the adapter list and the
// five indexes, and their removal.
//
// How it works. A filter that stands or falls with one exact header value is
// filed in the index of that field under that value, so classification finds
// it by looking up the packet's value and never looks at it for any other
// value; every other filter sits on the general list, evaluated in full for
// every packet. Only a term whose indexed answer is the same as its full
// evaluation is filed in an index:
//   - not negated (a negated term matches the packets that lack the value);
//   - without content (the key never carries content, so the lookup could
//     not test it); for the simple family a header term (its masks, byte
//     value, either-direction and direction bits passed over, as its
//     evaluation passes them over), filed under its first exact field whose
//     mask bit is clear;
//   - in a description without a base filter (its result comes first on
//     the stack and the index cannot know it).
// An either-direction term is found through two contexts: the filter's own,
// under the source field, and a twin under the destination field with the
// same value. The two-term shape [A, B, OpOr] is filed under A and a twin
// under B. When any part of this cannot be made, the filter goes to the
// general list instead, so no filter is ever found for only some of the
// packets it selects.
//
// Example: extended {protocol 6, source port 80, either-direction ports}
//     sourcePortIndex[80]      -> the filter       (packets from port 80)
//     destinationPortIndex[80] -> its twin         (packets to port 80)
// Both contexts share the filter's attachments, and a packet from 80 to 80
// collects them twice, which the visit list keeps once.
//
// Port indexes are keyed by the port number (host order): wire-order values
// of the usual ports differ only in their high byte, which the index's hash
// (the low bits) would fold into a handful of buckets.
#include "filing.h"

#include "filter.h"
#include "hash.h"
#include "match.h"

namespace {

void FileInList(FilterContext* context, List* list)
{
    WinLockAcquire(&list->lock);
    ListInsertHead(list, context);
    WinLockRelease(&list->lock);
    context->container = list;
    context->matchTerm = NULL;
}

// Files `context` at the head of `index`'s bucket for `key`, the value of
// the term's field `guaranteed` (a packet looked up there has that value
// already), and sets how the lookup compares the rest of the term.
BOOLEAN FileInIndex(FilterContext* context, HashTable* index, ULONG key, FilterTerm* term, ULONG guaranteed)
{
    if (HashInsert(index, context, key, 1) == NULL) return FALSE;
    context->container = index;
    context->matchTerm = term;
    context->matchValue = key;
    context->matchNeed = term->fieldFlags & (TermHeaderFields | TermContentBits);
    context->matchCompare = FiltIndexedCompare(context->description->kind, term, guaranteed);
    return TRUE;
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
    context->matchTerm = NULL;
}

// Out of its container, and every twin out of its own and freed, the
// deepest twin first.
void UnfileAll(FilterContext* context)
{
    RemoveFromContainer(context);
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

// A new context that copies `context` and joins its twin chain right behind
// it, not filed anywhere; null when memory is short. Chain lock held.
FilterContext* FiltCloneContext(FilterContext* context)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    FilterContext* twin = (FilterContext*)DrvAllocateObject(TagFilterContext);
    if (twin == NULL) return NULL;
    const ULONG from = FIELD_OFFSET(FilterContext, type);
    RtlCopyMemory((PUCHAR)twin + from, (PUCHAR)context + from, sizeof(FilterContext) - from);
    // The twin is on no chain and in no container of its own yet.
    twin->chainNext = NULL;
    twin->chainPrev = NULL;
    twin->bucket = NULL;
    twin->container = NULL;
    twin->containerNext = NULL;
    twin->containerPrev = NULL;
    twin->matchTerm = NULL;
    twin->referenceSlot = 0;  // references are taken on the first, whose attachments it shares
    twin->twin = context->twin;
    context->twin = twin;
    return twin;
}

// Whether `term`'s answer through an index equals its full evaluation.
BOOLEAN Indexable(const FilterTerm* term, ULONG kind)
{
    if (term == NULL || term->opcode != OpTerm) return FALSE;
    if (kind == DescriptionSimple) return FiltIsSimpleHeaderTerm(term);
    return (term->fieldFlags & TermContentBits) == 0;
}

// The index `term` is filed in and its key: its first exact field among
// source port, destination address, destination port and source address
// (one whose mask bit is set passed over: the lookup compares the term in
// full either way), then, for the extended family, the byte value; `field`
// is that field (0 for the byte value, which the lookup compares anyway).
// Null when the term has none or cannot be indexed.
HashTable* IndexFor(const FilterTerm* term, ULONG kind, ULONG* key, ULONG* field)
{
    DriverContext* driver = DrvContext;
    if (!Indexable(term, kind)) return NULL;
    const ULONG f = term->fieldFlags;
    if ((f & TermSourcePort) && !(f & TermSourcePortMasked)) {
        *key = FiltPortNumber(term->sourcePort);
        *field = TermSourcePort;
        return driver->sourcePortIndex;
    }
    if ((f & TermDestinationAddress) && !(f & TermDestinationAddressMasked)) {
        *key = term->destinationAddress;
        *field = TermDestinationAddress;
        return driver->destinationAddressIndex;
    }
    if ((f & TermDestinationPort) && !(f & TermDestinationPortMasked)) {
        *key = FiltPortNumber(term->destinationPort);
        *field = TermDestinationPort;
        return driver->destinationPortIndex;
    }
    if ((f & TermSourceAddress) && !(f & TermSourceAddressMasked)) {
        *key = term->sourceAddress;
        *field = TermSourceAddress;
        return driver->sourceAddressIndex;
    }
    if (kind == DescriptionExtended && (f & TermByteValue) && !(f & TermByteMasked)) {
        *key = term->byteValue;
        *field = 0;
        return driver->byteValueIndex;
    }
    return NULL;
}

BOOLEAN SpecialOrBound(FilterContext* context, ULONG type)
{
    DriverContext* driver = DrvContext;
    if (type == FilterTypeAllTraffic || type == FilterTypePostScan || context->description == NULL) {
        FileInList(context, driver->generalFilterList);
        return TRUE;
    }
    if (context->description->adapterName != NULL) {
        FileInList(context, driver->adapterFilterList);
        return TRUE;
    }
    return FALSE;
}

// Files `context` in an index under the extended `term`, with a twin for an
// either-direction source field. FALSE when the term cannot be indexed or a
// part could not be made; whatever was filed is left for the caller to
// unfile.
BOOLEAN FileExtendedTerm(FilterContext* context, FilterTerm* term)
{
    DriverContext* driver = DrvContext;
    ULONG key = 0;
    ULONG field = 0;
    HashTable* index = IndexFor(term, DescriptionExtended, &key, &field);
    if (index == NULL || !FileInIndex(context, index, key, term, field)) return FALSE;
    // An either-direction source field: the twin finds the packets that
    // carry the value in the destination field.
    HashTable* twinIndex = NULL;
    if (term->fieldFlags & TermEitherDirection) {
        if (field == TermSourcePort && (term->eitherDirection & EitherPort)) {
            twinIndex = driver->destinationPortIndex;
        } else if (field == TermSourceAddress && (term->eitherDirection & EitherAddress)) {
            twinIndex = driver->destinationAddressIndex;
        }
    }
    if (twinIndex == NULL) return TRUE;
    FilterContext* twin = FiltCloneContext(context);
    return twin != NULL && FileInIndex(twin, twinIndex, key, term, field);
}

}  // namespace

// Chain lock held.
HashTable* FiltIndexFor(const FilterDescription* description, ULONG* key)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    if (description == NULL || description->adapterName != NULL || description->baseFilter != NULL) return NULL;
    const FilterTerm* term = description->firstTerm;
    ULONG field = 0;
    if (description->kind == DescriptionSimple) {
        return description->termCount == 1 ? IndexFor(term, DescriptionSimple, key, &field) : NULL;
    }
    if (description->kind != DescriptionExtended || term == NULL) return NULL;
    if (description->termCount == 1) return IndexFor(term, DescriptionExtended, key, &field);
    const FilterTerm* b = term->next;
    const FilterTerm* op = b != NULL ? b->next : NULL;
    if (description->termCount == 3 && op != NULL && term->opcode == OpTerm && b->opcode == OpTerm &&
        op->opcode == OpOr)
        return IndexFor(term, DescriptionExtended, key, &field);
    return NULL;
}

// Chain lock held.
StatusCode FiltFileSimple(FilterContext* context, ULONG type)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    if (SpecialOrBound(context, type)) return StatusSuccess;
    DriverContext* driver = DrvContext;
    const FilterDescription* description = context->description;
    FilterTerm* term = description->firstTerm;
    if (description->termCount == 1 && description->baseFilter == NULL) {
        ULONG key = 0;
        ULONG field = 0;
        HashTable* index = IndexFor(term, DescriptionSimple, &key, &field);
        if (index != NULL && FileInIndex(context, index, key, term, field)) return StatusSuccess;
    }
    FileInList(context, driver->generalFilterList);
    return StatusSuccess;
}

// Chain lock held.
StatusCode FiltFileExtended(FilterContext* context, ULONG type)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    if (SpecialOrBound(context, type)) return StatusSuccess;
    DriverContext* driver = DrvContext;
    const FilterDescription* description = context->description;
    FilterTerm* a = description->firstTerm;
    BOOLEAN filed = FALSE;
    if (description->baseFilter == NULL && a != NULL) {
        FilterTerm* b = a->next;
        FilterTerm* op = b != NULL ? b->next : NULL;
        if (description->termCount == 3 && op != NULL && a->opcode == OpTerm && b->opcode == OpTerm &&
            op->opcode == OpOr) {
            // The context under A, a twin (made first, so it copies the
            // unfiled context) under B.
            FilterContext* twin = FiltCloneContext(context);
            filed = twin != NULL && FileExtendedTerm(context, a) && FileExtendedTerm(twin, b);
        } else if (description->termCount == 1) {
            filed = FileExtendedTerm(context, a);
        }
    }
    if (!filed) {
        UnfileAll(context);
        FileInList(context, driver->generalFilterList);
    }
    return StatusSuccess;
}

// Chain lock held.
void FiltUnfile(FilterContext* context)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    UnfileAll(context);
}

// Filter contexts, attachments and the attachment ranking.
//
// Every FilterContext sits on DriverContext's filterChainList, which begins
// with the special filter "AllTraffic" and ends with "POST_SCAN"; plugin
// filters lie between them, newest first. A plugin attaches to a filter
// through a FilterAttachment; all attachments of all filters are ranked in
// one AttachmentRanking, and packets visit the attachments of the filters
// they match in rank order (ascending on send, descending on receive).
//
// Rules. The chain lock (filterChainList's RecursiveLock) guards the chain,
// every filter's attachments, flags, references and filing (container,
// links, matchTerm, matchValue, matchNeed, matchCompare, twin), every
// attachment's rank and next, the ranking in force and the indexes' buckets. It is open to readers
// (winabs.h): classification, visit entries and the release of their
// references only read what it guards (and count on their own stripe), and
// hold its shared side (WinLockAcquireShared), the lock of their stripe of
// threads; everything
// that changes what it guards takes the lock itself, the exclusive side,
// which keeps every reader out. A reader never takes the exclusive side:
// what must change under it (the deletion of a filter whose last reference
// goes) waits until the shared side is given back. Fixed from creation to
// release, read without a lock by whoever holds a reference (a visit entry,
// a create that returned it): a filter's type, description, owner and
// referenceSlot, an attachment's plugin, pluginValue and filter. Routines
// that need the chain lock assert it (ASSERT_LOCK_HELD, or
// ASSERT_LOCK_HELD_SHARED where the shared side suffices). Lock order: the
// chain lock before the packet list's lock and before pluginList's lock;
// the attach callback runs under the chain lock (exclusive), and so do the
// connection notifications' NotifyHandler calls (with pluginList's lock
// inside it, connection.h); no other plugin callback does.
//
// References. A filter's references are the creates that returned it plus
// its visit entries. Each stripe of threads keeps, per filter slot, the
// references taken on it less those dropped on it (a stripe's count may go
// below zero; only the sum means anything), so that processors taking and
// dropping references on one filter write no common line. A filter's count
// is refCount plus every stripe's count for its referenceSlot, summed under
// the exclusive side (FiltReferenceCount). Marking a filter for deletion
// (exclusive) moves the stripes' counts into refCount; from then on
// references of that filter are taken and dropped on refCount itself, with
// atomic steps, and a reader never drops the last one: it hands it to the
// exclusive side (FiltDropReference answers FALSE), where the drop that
// leaves no reference deletes the filter, exactly once. A marked filter
// that a create finds equal again is no longer marked: refCount keeps what
// it holds, and the stripes count on top of it. A filter without a
// slot (referenceSlot 0: one not made by FiltCreate, or made when memory for
// the stripes' counts was short) always counts on refCount.
#pragma once
#include <vok/filter.h>
#include <vok/plugin.h>
#include <vok/status.h>

#include "context.h"
#include "list.h"
#include "memory.h"

typedef struct FilterAttachment FilterAttachment;
typedef struct FilterContext FilterContext;

// Filter types.
#define FilterTypeAllTraffic 0
#define FilterTypePostScan 1
#define FilterTypePlugin 2

// FilterContext flags.
#define FilterDeletePending 0x1u

// One filter (tagged object TagFilterContext). The container links sit at
// 0x3C/0x40, where the general and adapter lists and the indexes link.
struct FilterContext {
    ULONG tag;                       // 0x00: TagFilterContext
    ULONG reserved04;
    FilterContext* chainNext;        // 0x08: filterChainList links
    FilterContext* chainPrev;        // 0x0C
    List* bucket;                    // 0x10: index bucket, written by the hash table
    ULONG reserved14[6];             // 0x14 .. 0x2B
    ULONG type;                      // 0x2C: FilterTypeAllTraffic, ...PostScan, ...Plugin
    FilterDescription* description;  // 0x30: for the special filters only a name
    PVOID owner;                     // 0x34: creator; the description is its memory
    PVOID container;                 // 0x38: index (TagHash) or list (TagList) filed in
    FilterContext* containerNext;    // 0x3C
    FilterContext* containerPrev;    // 0x40
    ULONG flags;                     // 0x44: FilterDeletePending (chain lock)
    FilterAttachment* attachments;   // 0x48: newest first (chain lock)
    ULONG refCount;                  // 0x4C: references beyond the stripes' counts (References above)
    FilterContext* twin;             // 0x50: next context of the twin chain, or null
    FilterTerm* matchTerm;           // 0x54: the term it is filed under in an index
    ULONG matchValue;                // 0x58: the index key it is filed under (chain lock)
    ULONG referenceSlot;             // 0x5C: its slot in the stripes' reference counts, or 0
    ULONG matchNeed;                 // 0x60: fields a key must have for matchTerm to be compared (chain lock)
    ULONG matchCompare;              // 0x64: how the index lookup compares matchTerm (FiltIndexedCompare, chain lock)
    ULONG reserved68;                // 0x68
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, chainNext) == FIELD_OFFSET(TaggedObjectHeader, next));
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, bucket) == HASH_ELEMENT_BUCKET_OFFSET);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, type) >= TAGGED_OBJECT_KIND_DATA);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, containerNext) == 0x3C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, containerPrev) == 0x40);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, referenceSlot) == 0x5C);
NT_ASSERT_LAYOUT(sizeof(FilterContext) == TAGGED_OBJECT_SIZE);

// One plugin attached to one filter (tagged object TagFilterAttachment).
struct FilterAttachment {
    ULONG tag;                    // 0x00: TagFilterAttachment
    ULONG reserved04[8];          // 0x04 .. 0x23: the tagged-object header
    ULONG pluginValue;            // 0x24: the plugin's own value, its filterCookie
    PluginRegistration* plugin;   // 0x28: registration (or the SystemHandle)
    ULONG rank;                   // 0x2C: slot in the ranking in force (chain lock)
    FilterContext* filter;        // 0x30
    FilterAttachment* next;       // 0x34: next attachment of the same filter
    ULONG reserved38[13];         // 0x38 .. 0x6B
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterAttachment, pluginValue) == TAGGED_OBJECT_KIND_DATA);
NT_ASSERT_LAYOUT(sizeof(FilterAttachment) == TAGGED_OBJECT_SIZE);

// Room of a ranking; also the highest effective attach limit.
#define RankingSlots 20000u
#define RankingInForce 1u
#define RankingReplaced 2u

// Slots 0 .. count - 1 hold the attachments in rank order; slot i holds the
// attachment whose rank is i. Every packet classified under a ranking points
// at it (attachmentTable) and counts as its packet, so a ranking replaced
// while packets still walk is freed by the last of them (RankRelease). The
// packets of the ranking in force are counted per stripe of threads, like
// filter references; the ranking that replaces it moves their sum into the
// old one's `packets`, which from then on only falls (atomic steps).
typedef struct AttachmentRanking {
    ULONG state;  // RankingInForce, or RankingReplaced once superseded (chain lock)
    ULONG count;
    FilterAttachment* slots[RankingSlots];
    ULONG packets;  // once replaced: packets whose attachmentTable it is
} AttachmentRanking;
NT_ASSERT_LAYOUT(sizeof(AttachmentRanking) == DRV_ATTACHMENT_RANKING_SIZE);

// The ranking in force (chain lock), or null before initialisation made it.
static inline AttachmentRanking* RankCurrent(void)
{
    return (AttachmentRanking*)DrvContext->attachmentRanking;
}

// Creates a filter of `type` and puts it on the chain: AllTraffic at the
// head, POST_SCAN at the tail (each with a description holding only its
// name, charged to the SystemHandle, which owns them), a plugin filter right
// after AllTraffic with `description` (owner left to the caller).
// StatusSuccess; StatusNoMemory; StatusInvalidParameter for an unknown type.
// IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode FiltCreate(ULONG type, FilterDescription* description, FilterContext** context);

// FiltCreate, then files the context where classification finds it, all
// under the chain lock. No description counts as a simple one. A kind other
// than DescriptionSimple or DescriptionExtended is refused before anything
// is made: StatusInvalidParameter, *context null.
// IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode FiltCreateClassified(ULONG type, FilterDescription* description, FilterContext** context);

// The first filter in chain order of `type` whose description equals
// `description`, or null. IRQL <= DISPATCH_LEVEL; takes the chain lock.
FilterContext* FiltFindEqual(ULONG type, const FilterDescription* description);

// Detaches `plugin`'s attachments of `context` (no plugin: none), then
// deletes the filter when no reference and no attachment is left, or marks
// it FilterDeletePending. The special filters and records without the
// filter tag are left alone. Always StatusSuccess.
// IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode FiltDelete(FilterContext* context, PluginRegistration* plugin);

// Attaches `plugin` to `context` with its own `pluginValue`, ranks the new
// attachment and tells the plugin (AttachHandler, AttachNotifyAttached)
// under the chain lock. StatusSuccess; StatusAttachLimit when
// filterAttachLimit - 1 attachments exist or the ranking is full;
// StatusNoMemory (*attachment null).
// IRQL <= DISPATCH_LEVEL; the chain lock may be held, pluginList's must not.
StatusCode FiltAttach(FilterContext* context, PluginRegistration* plugin, FilterAttachment** attachment,
                      ULONG pluginValue);

// The first attachment of `plugin` on `context` (with `pluginValue` in the
// second form), or null. IRQL <= DISPATCH_LEVEL; takes the chain lock.
FilterAttachment* FiltFindAttachment(FilterContext* context, PluginRegistration* plugin);
FilterAttachment* FiltFindAttachmentByValue(FilterContext* context, PluginRegistration* plugin, ULONG pluginValue);

// Whether `plugin` has an attachment on `context`. Caller holds the chain lock.
BOOLEAN FiltIsAttached(FilterContext* context, PluginRegistration* plugin);

// Takes the attachment out of the ranking and off its filter, tells the
// plugin (AttachHandler, AttachNotifyDetached) without taking the chain lock
// for the call, completes a pending delete of the filter and frees the
// attachment. IRQL <= DISPATCH_LEVEL.
void FiltDetach(FilterAttachment* attachment);

// Puts `attachment` into `ranking` at its place in rank order, moving the
// ones behind it up. StatusSuccess; StatusAttachLimit when no slot is left.
// IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode RankInsert(FilterAttachment* attachment, AttachmentRanking* ranking);
// Takes `attachment` out of the ranking in force if it is there.
// IRQL <= DISPATCH_LEVEL; takes the chain lock.
void RankRemove(FilterAttachment* attachment);
// Ranks every attachment anew (after the order values changed) in a new
// ranking that replaces the one in force. StatusSuccess; StatusNoMemory
// (nothing changed). IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode RankRebuild(void);

// A packet is done with a replaced ranking: frees it with the last packet.
void RankReleaseReplaced(AttachmentRanking* ranking);
// Packets pointing at `ranking`. Chain lock held (exclusive), or nothing
// classified or released meanwhile (tests).
ULONG RankPackets(const AttachmentRanking* ranking);

// One stripe of threads' counts (References above); the stripe's reader
// lock of the chain guards them, and the exclusive side holds every stripe.
typedef struct ReferenceStripe {
    LONG* filters;        // by referenceSlot: references taken less those dropped here
    LONG rankingPackets;  // packets counted less those released here, under the ranking in force
} WIN_STRIPE_ALIGNED ReferenceStripe;
extern ReferenceStripe FiltReferenceStripes[WinStripeCount];

// The steps of the two below for a filter that counts on refCount.
void FiltTakeCountedReference(FilterContext* filter);
BOOLEAN FiltDropCountedReference(FilterContext* filter);

// A packet classified now points at `ranking`, the ranking in force: counts
// it. Chain lock held (shared suffices).
WIN_FORCEINLINE void RankTake(AttachmentRanking* ranking)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    ASSERT(ranking->state == RankingInForce);
    (void)ranking;
    FiltReferenceStripes[WinCurrentStripe()].rankingPackets += 1;
}

// A packet is done with `ranking` (its attachmentTable): frees a replaced
// ranking that no packet points at any more. Chain lock held (shared
// suffices).
WIN_FORCEINLINE void RankRelease(AttachmentRanking* ranking)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    if (__builtin_expect(ranking->state == RankingInForce, 1)) {
        FiltReferenceStripes[WinCurrentStripe()].rankingPackets -= 1;
    } else {
        RankReleaseReplaced(ranking);
    }
}

// Takes a reference on `filter`. Chain lock held (shared suffices).
WIN_FORCEINLINE void FiltTakeReference(FilterContext* filter)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    const ULONG slot = filter->referenceSlot;
    if (__builtin_expect(slot != 0 && (filter->flags & FilterDeletePending) == 0, 1)) {
        FiltReferenceStripes[WinCurrentStripe()].filters[slot] += 1;
    } else {
        FiltTakeCountedReference(filter);
    }
}

// Drops a reference on `filter`: TRUE. Under the shared side the last
// reference of a filter marked for deletion is not dropped (FALSE): the
// caller drops it again once it holds the exclusive side. Under the
// exclusive side the drop that leaves a marked filter without references
// deletes it (FiltDelete). Chain lock held (shared suffices).
WIN_FORCEINLINE BOOLEAN FiltDropReference(FilterContext* filter)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    const ULONG slot = filter->referenceSlot;
    if (__builtin_expect(slot != 0 && (filter->flags & FilterDeletePending) == 0, 1)) {
        FiltReferenceStripes[WinCurrentStripe()].filters[slot] -= 1;
        return TRUE;
    }
    return FiltDropCountedReference(filter);
}
// The references of `filter`. Chain lock held (exclusive), or nothing
// classified or released meanwhile (tests).
ULONG FiltReferenceCount(const FilterContext* filter);

// Allocates a ranking in force, with no attachment; null when memory is short.
// IRQL <= DISPATCH_LEVEL.
AttachmentRanking* RankAllocate(void);

// Teardown of one filter taken off the chain: unfiles it, frees its twins,
// any attachment left, its description (through its owner) and the record.
// Single-threaded teardown; the caller holds the chain lock.
void FiltReleaseChained(PVOID filter);

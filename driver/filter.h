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
// every filter's attachments, flags, refCount and filing (container, links,
// matchTerm, matchValue, twin), every attachment's rank and next, the
// ranking in force and the indexes' buckets. Fixed from creation to release,
// read without a lock by whoever holds a reference (a visit entry, a create
// that returned it): a filter's type, description and owner, an
// attachment's plugin, pluginValue and filter. Routines that need the chain
// lock assert it (ASSERT_LOCK_HELD). Lock order: the chain lock before the
// packet list's lock and before pluginList's lock; the attach callback runs
// under the chain lock, and so do the connection notifications'
// NotifyHandler calls (with pluginList's lock inside it, connection.h); no
// other plugin callback does.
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
    ULONG refCount;                  // 0x4C: creates returning it + visit entries (chain lock)
    FilterContext* twin;             // 0x50: next context of the twin chain, or null
    FilterTerm* matchTerm;           // 0x54: the term it is filed under in an index
    ULONG matchValue;                // 0x58: the index key it is filed under (chain lock)
    ULONG reserved5C[4];             // 0x5C .. 0x6B
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, chainNext) == FIELD_OFFSET(TaggedObjectHeader, next));
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, bucket) == HASH_ELEMENT_BUCKET_OFFSET);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, type) >= TAGGED_OBJECT_KIND_DATA);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, containerNext) == 0x3C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FilterContext, containerPrev) == 0x40);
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
// at it (attachmentTable) and counts in `packets`, so a ranking replaced
// while packets still walk is freed by the last of them (RankRelease).
typedef struct AttachmentRanking {
    ULONG state;  // RankingInForce, or RankingReplaced once superseded
    ULONG count;
    FilterAttachment* slots[RankingSlots];
    ULONG packets;  // packets whose attachmentTable it is (chain lock)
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

// A packet is done with `ranking` (its attachmentTable): frees a replaced
// ranking that no packet points at any more. Chain lock held.
void RankRelease(AttachmentRanking* ranking);

// Allocates a ranking in force, with no attachment; null when memory is short.
// IRQL <= DISPATCH_LEVEL.
AttachmentRanking* RankAllocate(void);

// Teardown of one filter taken off the chain: unfiles it, frees its twins,
// any attachment left, its description (through its owner) and the record.
// Single-threaded teardown; the caller holds the chain lock.
void FiltReleaseChained(PVOID filter);

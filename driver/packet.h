// The per-packet context: the 568 bytes of protocol-reserved space of every
// driver packet, which carry all per-packet state (owner, origin, visit
// lists, flags, the words published to plugins); the origin and visit-entry
// records; the visit-list walk; the MAC header length and header isolation.
//
// Visit lists. A packet carries the VisitEntry records of the attachments it
// must visit, kept in ascending orderKey (rank) order on the visit list
// (visitedHead .. visitedTail). A walk starts with PktFirstVisit, which moves
// the whole list to the to-visit list; PktNextVisit takes the lowest rank
// (send) or the highest (receive) and puts it back on the visit list, so a
// full walk leaves the list as it found it and the completion walk that
// follows sees the same entries in the same direction.
//
//     visit list 3 7 9, send walk:    PktNextVisit -> 3, 7, 9
//     visit list 3 7 9, receive walk: PktNextVisit -> 9, 7, 3
//
// Every entry holds one reference on its FilterContext, taken and released
// under the filter-chain lock. All other list changes are made by the one
// thread walking the packet and take no lock.
#pragma once
#include <nt/ndis.h>
#include <vok/plugin.h>
#include <vok/status.h>

#include "winabs.h"

typedef struct FilterContext FilterContext;
typedef struct FilterAttachment FilterAttachment;

// Where a packet came from, or one attachment a packet visits. 88 bytes; the
// origin embedded in the packet has the same layout, so the routines that
// call a filter can treat the origin like one more visited entry.
typedef struct VisitEntry {
    ULONG tag;                       // 0x00: TagPacketOrigin in the origin
    ULONG reserved04[8];             // 0x04 .. 0x23
    ULONG orderKey;                  // 0x24: the attachment's rank (sort key)
    PVOID entryHandle;               // 0x28: plugin registration, Binding (origin) or SystemHandle
    PVOID originBinding;             // 0x2C: origin: the Binding the packet travels on
    ULONG filterCookie;              // 0x30: the plugin's value for the attachment
    ULONG pluginScratch;             // 0x34: the plugin's word per packet and filter
    FilterContext* filterContext;    // 0x38: holds one reference
    PNDIS_PACKET packetVar;          // 0x3C: the packet as this filter last saw it
    PNDIS_BUFFER headerVar;          // 0x40: the header as this filter last saw it
    PNDIS_PACKET originalPacket;     // 0x44: origin: the passed packet
    PVOID macReceiveContext;         // 0x48: origin: the lower receive context
    ULONG entryFlags;                // 0x4C: EntryFlagGone
    struct VisitEntry* nextEntry;    // 0x50: toward higher ranks
    struct VisitEntry* prevEntry;    // 0x54: toward lower ranks
} VisitEntry;
typedef VisitEntry PacketOrigin;
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, orderKey) == 0x24);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, entryHandle) == 0x28);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, originBinding) == 0x2C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, filterCookie) == 0x30);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, pluginScratch) == 0x34);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, filterContext) == 0x38);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, packetVar) == 0x3C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, headerVar) == 0x40);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, originalPacket) == 0x44);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, macReceiveContext) == 0x48);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, entryFlags) == 0x4C);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, nextEntry) == 0x50);
NT_ASSERT_LAYOUT(FIELD_OFFSET(VisitEntry, prevEntry) == 0x54);
NT_ASSERT_LAYOUT(sizeof(VisitEntry) == 88);

// entryFlags: the plugin has gone; the entry is skipped and dropped (origin:
// the packet is freed without completion).
#define EntryFlagGone 0x1u

// Visit entries come from chunks of this geometry (the pool's own).
#define VisitEntryElementSize 108
NT_ASSERT_LAYOUT(sizeof(VisitEntry) <= VisitEntryElementSize);

// The protocol-reserved area of a driver packet. Offsets in the comments are
// offsets in the packet (the area starts at ProtocolReserved, 0x38); plugins
// read several of them through packetLayout, so none may move.
typedef struct PacketContext {
    ULONG cloneStripe;               // 0x38: a clone's clone list (api_packet.h), or PktCloneUnlinked
    ULONG reserved3C[3];             // 0x3C .. 0x47
    PVOID packetListNext;            // 0x48: the driver's packet list (its lock)
    PVOID packetListPrev;            // 0x4C
    PVOID ownerHandle;               // 0x50: SystemHandle or plugin registration
    PacketOrigin origin;             // 0x54 .. 0xAB
    VisitEntry* takerEntry;          // 0xAC: received packet: the absorbing entry
    PNDIS_PACKET deferLink;          // 0xB0: deferred queue link (queue lock)
    ULONG reservedB4[2];             // 0xB4 .. 0xBB
    ULONG packetFlags;               // 0xBC: PacketFlag...
    FilterContext* currentFilter;    // 0xC0: published
    ULONG reservedC4[2];             // 0xC4 .. 0xCB
    StatusCode resumeStatus;         // 0xCC
    PacketOrigin* walkOrigin;        // 0xD0
    ULONG visitCount;                // 0xD4: entries added to the packet
    PVOID attachmentTable;           // 0xD8: the ranking in force at classification
    PNDIS_PACKET walkPacket;         // 0xDC
    ULONG publishedE0;               // 0xE0: plugins' word; the driver never touches it
    ULONG headerLength;              // 0xE4: published
    ULONG publishedE8;               // 0xE8: plugins' word
    ULONG publishedEC;               // 0xEC: plugins' word
    ULONG attributeWordF0;           // 0xF0: packet attribute services
    Chunk* entryChunks;              // 0xF4: chain the visit entries come from
    VisitEntry* toVisitHead;         // 0xF8
    VisitEntry* toVisitTail;         // 0xFC
    VisitEntry* visitedHead;         // 0x100
    VisitEntry* visitedTail;         // 0x104
    ULONG direction;                 // 0x108: PktDirectionSend or PktDirectionReceive
    ULONG inPacketList;              // 0x10C: 1 while on the packet list
    ULONG attributeWords[4];         // 0x110 .. 0x11F: published, packet attribute services
    PUCHAR headerCopy;               // 0x120: published
    ULONG packetTag;                 // 0x124: TagPacketVok
    ULONG attributeFlags;            // 0x128: packet attribute services
    ULONG attributeArea[49];         // 0x12C .. 0x1EF: packet attribute services
    UCHAR mediaInfoCopy[128];        // 0x1F0 .. 0x26F
} PacketContext;

#define PACKET_CONTEXT_AT(field) (FIELD_OFFSET(NDIS_PACKET, ProtocolReserved) + FIELD_OFFSET(PacketContext, field))
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(packetListNext) == 0x48);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(packetListPrev) == 0x4C);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(ownerHandle) == 0x50);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(origin) == 0x54);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(takerEntry) == 0xAC);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(deferLink) == 0xB0);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(packetFlags) == 0xBC);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(currentFilter) == 0xC0);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(resumeStatus) == 0xCC);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(walkOrigin) == 0xD0);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(visitCount) == 0xD4);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(attachmentTable) == 0xD8);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(walkPacket) == 0xDC);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(publishedE0) == 0xE0);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(headerLength) == 0xE4);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(publishedE8) == 0xE8);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(publishedEC) == 0xEC);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(attributeWordF0) == 0xF0);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(entryChunks) == 0xF4);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(toVisitHead) == 0xF8);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(toVisitTail) == 0xFC);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(visitedHead) == 0x100);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(visitedTail) == 0x104);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(direction) == 0x108);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(inPacketList) == 0x10C);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(attributeWords) == 0x110);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(headerCopy) == 0x120);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(packetTag) == 0x124);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(attributeFlags) == 0x128);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(attributeArea) == 0x12C);
NT_ASSERT_LAYOUT(PACKET_CONTEXT_AT(mediaInfoCopy) == 0x1F0);
NT_ASSERT_LAYOUT(sizeof(PacketContext) == 568);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PACKET, ProtocolReserved) + sizeof(PacketContext) == 0x270);

// The packet word in the wrapper's reserved area that allocation clears.
#define PacketWrapperWordOffset 0x2C

// packetFlags bits.
#define PacketFlagOnCloneList 0x00000001u  // a clone whose list is a clone list (api_packet.h), not pluginPacketList
#define PacketFlagHeaderOwnsMemory 0x00001000u
#define PacketFlagResumed 0x00100000u
#define PacketFlagDataTransferred 0x00200000u
#define PacketFlagDecidedDrop 0x00400000u
#define PacketFlagDecidedPass 0x00800000u
#define PacketFlagDecidedAbsorb 0x01000000u
#define PacketFlagInjected 0x10000000u
#define PacketFlagHeaderChained 0x20000000u
#define PacketFlagInFilter 0x40000000u

// Walk directions.
#define PktDirectionSend 1u
#define PktDirectionReceive 2u

// How PktAbandonWalk ends a walk.
#define PktAbandonDrop 1u
#define PktAbandonAbsorb 2u

// The context of a driver packet.
static inline PacketContext* PktContext(PNDIS_PACKET packet)
{
    return (PacketContext*)packet->ProtocolReserved;
}

// cloneStripe of a clone on no clone list.
#define PktCloneUnlinked 0xFFFFFFFFu

// Makes a new packet of the SystemHandle a clone whose list is a clone list.
// It is linked onto the clone list of the thread that gives it its first
// visit entry, under that stripe's reader lock, and unlinked when its visits
// are released (PktReleaseVisits): a clone is on a list exactly while it
// holds a chunk chain, which is everything on it that a plugin's departure
// must reach.
static inline void PktMarkClone(PNDIS_PACKET packet)
{
    PacketContext* context = PktContext(packet);
    context->packetFlags |= PacketFlagOnCloneList;
    context->cloneStripe = PktCloneUnlinked;
}

// The packet's total length, read through the published offset word.
static inline UINT PktTotalLength(PNDIS_PACKET packet)
{
    extern ULONG DrvPacketLengthOffset;
    return *(PUINT)((PUCHAR)packet + DrvPacketLengthOffset);
}

// Adds a visit entry for `attachment` at its place in ascending rank order;
// a rank already on the list is not added again. Takes the filter-chain lock
// for the reference on the filter. StatusSuccess (also for a duplicate) or
// the chunk pool's failure (nothing added). IRQL <= DISPATCH_LEVEL.
StatusCode PktInsertVisit(PNDIS_PACKET packet, FilterAttachment* attachment);
// The same for a caller that already holds the filter-chain lock
// (classification): no lock taken again.
StatusCode PktInsertVisitLocked(PNDIS_PACKET packet, FilterAttachment* attachment);
// Starts a walk: the whole visit list becomes the to-visit list; answers the
// first entry as PktNextVisit does. IRQL <= DISPATCH_LEVEL.
VisitEntry* PktFirstVisit(VisitEntry** entry, PNDIS_PACKET packet);
// The next entry of the walk (null at the end), moved back onto the visit
// list: lowest rank first on a send walk, highest first on a receive walk.
// Entries of gone plugins are dropped; after an entry of a plugin that is
// visited once per walk, its other entries still to visit are dropped.
// IRQL <= DISPATCH_LEVEL; may take the filter-chain lock.
VisitEntry* PktNextVisit(VisitEntry** entry, PNDIS_PACKET packet);
// Whether the plugin of an entry (its entryHandle) is visited once per walk.
static inline BOOLEAN PktVisitsOnce(PVOID plugin)
{
    if (plugin == NULL) return FALSE;
    const PluginCharacteristics* characteristics = ((PluginRegistration*)plugin)->characteristics;
    return characteristics != NULL && (characteristics->flags & PluginFlagVisitOnce) != 0;
}
// Takes `entry`, the head of the to-visit list, off it: nothing lies before
// it, so only its successor's link changes; its own links are left for the
// list it goes to next.
static inline __attribute__((always_inline)) void PktTakeToVisitHead(PacketContext* context, VisitEntry* entry)
{
    VisitEntry* next = entry->nextEntry;
    context->toVisitHead = next;
    if (next != NULL) next->prevEntry = NULL;
    else context->toVisitTail = NULL;
}
// PktNextVisit with its common steps in place: on a send walk, the end of
// the walk, or a next entry that is not gone and whose plugin is not
// visited once per walk (nothing to drop); anything else goes to
// PktNextVisit. The same results.
static inline __attribute__((always_inline)) VisitEntry* PktNextVisitInPlace(VisitEntry** out, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PacketContext* context = PktContext(packet);
    VisitEntry* entry = context->toVisitHead;
    if (__builtin_expect(context->direction == PktDirectionReceive, 0)) return PktNextVisit(out, packet);
    if (entry != NULL) {
        if (__builtin_expect((entry->entryFlags & EntryFlagGone) != 0 || PktVisitsOnce(entry->entryHandle), 0))
            return PktNextVisit(out, packet);
        // Off the head of the to-visit list, onto the tail of the visit list.
        PktTakeToVisitHead(context, entry);
        VisitEntry* tail = context->visitedTail;
        entry->nextEntry = NULL;
        entry->prevEntry = tail;
        if (tail != NULL) tail->nextEntry = entry;
        else context->visitedHead = entry;
        context->visitedTail = entry;
    }
    *out = entry;
    return entry;
}
// Ends a walk early: with PktAbandonDrop the entry visited last is dropped
// first (its filter gets no completion); every entry still to visit is
// dropped. IRQL <= DISPATCH_LEVEL; may take the filter-chain lock.
void PktAbandonWalk(PNDIS_PACKET packet, ULONG how);
// Drops every entry on both lists (releasing their filter references) and
// returns the packet's chunk chain. IRQL <= DISPATCH_LEVEL.
void PktReleaseVisits(PNDIS_PACKET packet);

// The largest length an 802.3 header's length field holds; a larger value
// in that place is an Ethernet frame type.
#define EthernetMaxLength 1500u

// Length of the packet's MAC header for a HeaderKind (binding.h); 0 for an
// unknown kind. IRQL <= DISPATCH_LEVEL.
ULONG PktHeaderLengthOfKind(ULONG headerKind, PNDIS_PACKET packet);
// The same for the Binding's lower header kind.
ULONG PktHeaderLength(PVOID binding, PNDIS_PACKET packet);

// Makes the first buffer of the packet (a SystemHandle packet) hold exactly
// `length` bytes without changing the packet's data. StatusSuccess;
// StatusNoOobData (0xE1230007) when the first buffer is short and there is
// no second; StatusInvalidParameter (0xE1230008) when the packet holds too
// few bytes or an allocation fails. On failure the packet is as it was.
// IRQL <= DISPATCH_LEVEL.
StatusCode PktIsolateHeader(PNDIS_PACKET packet, ULONG length);
// PktIsolateHeader, then the first buffer (now exactly the header) taken
// off the packet and answered in *header: the same results, the packet as
// the two steps leave it, and on failure as it was (*header null). The
// split of a longer first buffer, the common case, is made in place: the
// header's rest goes straight to the head of the chain, and the counts
// move without a walk. The packet's Tail must be its last buffer (a fresh
// clone's is). IRQL <= DISPATCH_LEVEL.
StatusCode PktTakeHeader(PNDIS_PACKET packet, ULONG length, PNDIS_BUFFER* header);

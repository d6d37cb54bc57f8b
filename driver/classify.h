// Packet classification: the attachments a packet must visit, found through
// the five filter indexes and the general filter list, and put on the
// packet's visit list in rank order.
#pragma once
#include <nt/ndis.h>
#include <vok/status.h>

#include "match.h"

typedef struct FilterAttachment FilterAttachment;
typedef struct FilterContext FilterContext;
typedef struct HashTable HashTable;

// FiltClassifyPacket flags: the reference attachment itself is collected.
#define ClassifyIncludeReference 0x1u

// Counts kept for diagnostics and tests (per stripe of threads, summed when
// read).
typedef struct ClassifyCounters {
    ULONG keysExtracted;     // packets whose key was read
    ULONG indexComparisons;  // indexed terms compared with a key
    ULONG generalEvaluations;// general-list filters evaluated
} ClassifyCounters;

// Builds the visit list of `packet` (whose MAC header is the separate
// descriptor `header`) travelling on `binding` in `direction`
// (PktDirectionSend or PktDirectionReceive): every attachment of every
// filter that matches, or with a `reference` attachment only those ranked
// after it on the send direction (before it on the receive direction), the
// reference itself included with ClassifyIncludeReference. Sets the
// packet's attachmentTable and direction. The key is read only when plugin
// filters exist. Always StatusSuccess: an entry that cannot be made leaves
// the packet without it. IRQL <= DISPATCH_LEVEL; takes the chain lock's
// shared side.
StatusCode FiltClassifyPacket(FilterAttachment* reference, ULONG direction, PNDIS_BUFFER header,
                              PNDIS_PACKET packet, ULONG flags, PVOID binding);

// Collects the contexts of `index`'s bucket for `value` whose indexed term
// matches `key`. Chain lock held (shared suffices).
void FiltLookupIndex(HashTable* index, ULONG value, const PacketKey* key, FilterAttachment* reference,
                     ULONG flags, PNDIS_PACKET packet, PNDIS_BUFFER header);

// Hands the attachments of `context` to the packet's visit list, all of
// them, or with `reference` those on the far side of it in `direction`
// (ranks compared unsigned). Chain lock held (shared suffices).
void FiltCollect(FilterContext* context, FilterAttachment* reference, ULONG direction, ULONG flags,
                 PNDIS_PACKET packet);

// The counters, and setting them to zero. Chain lock held, or no packet
// being classified.
const ClassifyCounters* FiltClassifyCounters(void);
void FiltResetClassifyCounters(void);

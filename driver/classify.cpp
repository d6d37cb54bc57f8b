// Packet classification.
//
// How it works. Under the chain lock the packet's key is read once (only
// when a plugin filter exists: AllTraffic and POST_SCAN match without one),
// then:
//   1. each index is looked up with the key's value for its field (source
//      port, destination address, destination port, byte value, source
//      address); in the one bucket for that value, each context filed under
//      that very value (other values share buckets) whose term needs only
//      fields the key has is compared with the key by its family's term
//      rule, and collected on a match;
//   2. every context on the general list is evaluated in full and collected
//      on a match.
// A context without attachments is passed over in both: it would collect
// nothing (the special filters, mostly, until someone attaches to them).
// Collecting hands the context's attachments to the visit list, which keeps
// them sorted by rank and drops an attachment already there, so a filter
// reached through several indexes or twins is visited once. A reference
// attachment (a packet injected again by a plugin) limits the collected
// attachments to those after it in the walk's direction.
//
// Example: filters F1 {source port 80} (sourcePortIndex) and F2 {protocol 17}
// (general list); a TCP packet from port 80 to port 5000:
//     sourcePortIndex[80]         F1 compared: match, collected
//     destinationPortIndex[5000]  empty bucket
//     general list                AllTraffic, POST_SCAN collected; F2 no match
// A packet from port 81 reaches bucket 81 only; F1 is never compared.
//
// The indexes' bucket arrays are fixed from their creation to the driver's
// teardown, and every bucket changes only under the chain lock, which the
// lookup holds: the bucket is found and walked without the table's or the
// bucket's own lock.
#include "classify.h"

#include "filter.h"
#include "hash.h"
#include "packet.h"

namespace {

ClassifyCounters counters;

// Whether `term`, filed in an index, matches `key`.
inline BOOLEAN IndexedTermMatches(const FilterContext* context, const PacketKey* key, PNDIS_PACKET packet,
                                  PNDIS_BUFFER header)
{
    const FilterTerm* term = context->matchTerm;
    // Fields the key lacks (content never is in a key) rule the term out.
    if ((term->fieldFlags & (TermHeaderFields | TermContentBits)) & ~key->fieldFlags) return FALSE;
    counters.indexComparisons += 1;
    if (context->description->kind == DescriptionSimple) return FiltMatchSimpleTerm(term, key, packet, header);
    if ((term->fieldFlags & TermDirectionBound) && term->direction != key->direction) return FALSE;
    return FiltMatchExtendedTerm(term, key, packet, header);
}

}  // namespace

// Chain lock held.
void FiltCollect(FilterContext* context, FilterAttachment* reference, ULONG direction, ULONG flags,
                 PNDIS_PACKET packet)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    const BOOLEAN include = (flags & ClassifyIncludeReference) != 0;
    for (FilterAttachment* attachment = context->attachments; attachment != NULL; attachment = attachment->next) {
        if (reference != NULL) {
            const ULONG rank = attachment->rank;
            const ULONG limit = reference->rank;
            const BOOLEAN beyond = direction == PktDirectionSend ? rank > limit : rank < limit;
            if (!beyond && !(include && rank == limit)) continue;
        }
        PktInsertVisitLocked(packet, attachment);
    }
}

// Chain lock held.
void FiltLookupIndex(HashTable* index, ULONG value, const PacketKey* key, FilterAttachment* reference,
                     ULONG flags, PNDIS_PACKET packet, PNDIS_BUFFER header)
{
    ASSERT_LOCK_HELD(&DrvContext->filterChainList->lock);
    if (index->count == 0) return;
    const ULONG slot = index->hashFunction != NULL ? index->hashFunction(index, value) : HashDefault(index, value);
    if (slot >= index->bucketCount) return;
    List* bucket = index->buckets[slot];
    for (FilterContext* context = (FilterContext*)bucket->head; context != NULL; context = context->containerNext) {
        // Values that share the bucket are passed over unexamined, and so
        // are filters nobody is attached to: they would collect nothing.
        if (context->matchValue != value || context->attachments == NULL) continue;
        if (IndexedTermMatches(context, key, packet, header)) {
            FiltCollect(context, reference, key->direction, flags, packet);
        }
    }
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock.
StatusCode FiltClassifyPacket(FilterAttachment* reference, ULONG direction, PNDIS_BUFFER header,
                              PNDIS_PACKET packet, ULONG flags, PVOID binding)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* driver = DrvContext;
    PacketContext* packetContext = PktContext(packet);
    packetContext->direction = direction;
    List* chain = driver->filterChainList;
    WinLockAcquireInPlace(&chain->lock);
    // The ranking is read, and counted as the packet's, under the chain lock:
    // a re-ranking may replace it at any time, and frees it only when no
    // packet points at it.
    AttachmentRanking* ranking = RankCurrent();
    if (packetContext->attachmentTable != NULL) RankRelease((AttachmentRanking*)packetContext->attachmentTable);
    packetContext->attachmentTable = ranking;
    if (ranking != NULL) ranking->packets += 1;
    if (ranking == NULL || ranking->count == 0) {
        WinLockReleaseInPlace(&chain->lock);
        return StatusSuccess;
    }

    PacketKey key;
    if (driver->filterCount <= 2) {
        DrvZeroRecord(&key);
        key.direction = direction;
    } else {
        FiltExtractKey(header, packet, binding, &key);
        key.direction = direction;
        counters.keysExtracted += 1;
        const ULONG have = key.fieldFlags;
        if (have & TermSourcePort) {
            FiltLookupIndex(driver->sourcePortIndex, FiltPortNumber(key.sourcePort), &key, reference, flags, packet,
                            header);
        }
        if (have & TermDestinationAddress) {
            FiltLookupIndex(driver->destinationAddressIndex, key.destinationAddress, &key, reference, flags, packet,
                            header);
        }
        if (have & TermDestinationPort) {
            FiltLookupIndex(driver->destinationPortIndex, FiltPortNumber(key.destinationPort), &key, reference,
                            flags, packet, header);
        }
        if (KeyHasByteValue(&key)) {
            FiltLookupIndex(driver->byteValueIndex, key.byteValue, &key, reference, flags, packet, header);
        }
        if (have & TermSourceAddress) {
            FiltLookupIndex(driver->sourceAddressIndex, key.sourceAddress, &key, reference, flags, packet, header);
        }
    }

    List* general = driver->generalFilterList;
    for (FilterContext* context = (FilterContext*)general->head; context != NULL; context = context->containerNext) {
        if (context->attachments == NULL) continue;  // nothing to collect (AllTraffic, POST_SCAN mostly)
        counters.generalEvaluations += 1;
        if (FiltEvaluate(context, &key, packet, header)) FiltCollect(context, reference, direction, flags, packet);
    }
    WinLockReleaseInPlace(&chain->lock);
    return StatusSuccess;
}

const ClassifyCounters* FiltClassifyCounters(void) { return &counters; }

void FiltResetClassifyCounters(void)
{
    counters.keysExtracted = 0;
    counters.indexComparisons = 0;
    counters.generalEvaluations = 0;
}

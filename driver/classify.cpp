// Packet classification.
//
// How it works. Under the chain lock the packet's key is read once (only
// when a plugin filter exists: AllTraffic and POST_SCAN match without one),
// then:
//   1. each index is looked up with the key's value for its field (source
//      port, destination address, destination port, byte value, source
//      address); in the one bucket for that value, whose contexts and
//      their values lie packed in the bucket's run, each context filed under
//      that very value (other values share buckets) whose term needs only
//      fields the key has is compared with the key by its family's term
//      rule, and collected on a match. A term of header fields is compared
//      in place, by the word its filing made (matchCompare): only the
//      fields the bucket does not already guarantee, so a one-field term
//      costs no comparison at all. An empty index costs one test, an empty
//      bucket two;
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
// teardown, and every bucket and its run change only under the chain lock,
// whose shared side the lookup holds: the bucket's run (its contexts and
// their values packed in one array, hash.h) is found and read without the
// table's or the bucket's own lock. The counters are kept per stripe of
// threads, under the stripe's reader lock, and summed when read.
#include "classify.h"

#include "binding.h"
#include "filter.h"
#include "hash.h"
#include "packet.h"
#include "packet_visit.h"

namespace {

struct CounterStripe {
    ClassifyCounters counters;
} WIN_STRIPE_ALIGNED;

CounterStripe counterStripes[WinStripeCount];
ClassifyCounters counterSum;

// The current stripe's counters. Chain lock held (shared suffices).
inline ClassifyCounters& Counters(void) { return counterStripes[WinCurrentStripe()].counters; }

// What every index lookup of one classification is given.
struct Lookup {
    const PacketKey* key;
    FilterAttachment* reference;
    ULONG flags;
    PNDIS_PACKET packet;
    PNDIS_BUFFER header;
    ClassifyCounters* counters;
};

// Whether the term `context` is filed under matches `key`, the bucket's
// field being the key's already: by the compare word made at filing, in
// place for a term of header fields, by the family's whole rule otherwise.
inline BOOLEAN IndexedTermMatches(const FilterContext* context, const Lookup* lookup)
{
    const PacketKey* key = lookup->key;
    // Fields the key lacks (content never is in a key) rule the term out.
    if (context->matchNeed & ~key->fieldFlags) return FALSE;
    lookup->counters->indexComparisons += 1;
    const ULONG compare = context->matchCompare;
    if (__builtin_expect((compare & MatchFullRule) != 0, 0)) {
        return FiltMatchTermOfKind(context->description->kind, context->matchTerm, key, lookup->packet,
                                   lookup->header);
    }
    return FiltIndexedFieldsMatch(compare, context->matchTerm, key);
}

// FiltCollect's steps, expanded in place in the index lookup. Chain lock
// held (shared suffices).
inline __attribute__((always_inline)) void CollectSteps(FilterContext* context, FilterAttachment* reference,
                                                        ULONG direction, ULONG flags, PNDIS_PACKET packet)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    const BOOLEAN include = (flags & ClassifyIncludeReference) != 0;
    for (FilterAttachment* attachment = context->attachments; attachment != NULL; attachment = attachment->next) {
        if (reference != NULL) {
            const ULONG rank = attachment->rank;
            const ULONG limit = reference->rank;
            const BOOLEAN beyond = direction == PktDirectionSend ? rank > limit : rank < limit;
            if (!beyond && !(include && rank == limit)) continue;
        }
        PktInsertVisitInPlace(packet, attachment);
    }
}

// Collects `context`, filed under the key's value, if its term matches.
__attribute__((noinline)) void CollectIfMatching(FilterContext* context, const Lookup* lookup)
{
    // Filters nobody is attached to would collect nothing.
    if (context->attachments == NULL) return;
    if (IndexedTermMatches(context, lookup)) {
        CollectSteps(context, lookup->reference, lookup->key->direction, lookup->flags, lookup->packet);
    }
}

// Collects the contexts of `run` that are filed under `value` and whose
// term matches. Values that share the bucket are passed over by their key
// alone, without reading their contexts.
inline void CollectRun(const HashRun* run, ULONG value, const Lookup* lookup)
{
    const HashRunEntry* entries = HashRunEntries(run);
    const ULONG count = run->count;
    for (ULONG i = 0; i < count; ++i) {
        if (entries[i].key == value) CollectIfMatching((FilterContext*)entries[i].element, lookup);
    }
}

// Collects the contexts of `index` that match, filed under `value`.
inline void LookUp(HashTable* index, ULONG value, const Lookup* lookup)
{
    const HashRun* run = HashRunFor(index, value);
    if (run != NULL) CollectRun(run, value, lookup);
}

}  // namespace

// Chain lock held (shared suffices).
void FiltCollect(FilterContext* context, FilterAttachment* reference, ULONG direction, ULONG flags,
                 PNDIS_PACKET packet)
{
    CollectSteps(context, reference, direction, flags, packet);
}

// Chain lock held (shared suffices).
void FiltLookupIndex(HashTable* index, ULONG value, const PacketKey* key, FilterAttachment* reference,
                     ULONG flags, PNDIS_PACKET packet, PNDIS_BUFFER header)
{
    ASSERT_LOCK_HELD_SHARED(&DrvContext->filterChainList->lock);
    const Lookup lookup = {key, reference, flags, packet, header, &Counters()};
    LookUp(index, value, &lookup);
}

// IRQL <= DISPATCH_LEVEL; takes the chain lock's shared side.
StatusCode FiltClassifyPacket(FilterAttachment* reference, ULONG direction, PNDIS_BUFFER header,
                              PNDIS_PACKET packet, ULONG flags, PVOID binding)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* driver = DrvContext;
    PacketContext* packetContext = PktContext(packet);
    packetContext->direction = direction;
    RecursiveLock* chain = &driver->filterChainList->lock;
    RecursiveLock* reader = WinLockAcquireShared(chain);
    // The ranking is read, and counted as the packet's, under the chain lock:
    // a re-ranking may replace it at any time, and frees it only when no
    // packet points at it.
    AttachmentRanking* ranking = RankCurrent();
    if (packetContext->attachmentTable != NULL) RankRelease((AttachmentRanking*)packetContext->attachmentTable);
    packetContext->attachmentTable = ranking;
    if (ranking != NULL) RankTake(ranking);
    if (ranking == NULL || ranking->count == 0) {
        WinLockReleaseShared(reader);
        return StatusSuccess;
    }
    ClassifyCounters& counters = Counters();

    PacketKey key;
    if (driver->filterCount <= 2) {
        FiltStartKey(&key);
        key.direction = direction;
    } else {
        const Binding* b = (const Binding*)binding;
        FiltExtractKeyOfKind(b->headerKind, b->headerTypePosition, header, packet, &key);
        key.direction = direction;
        counters.keysExtracted += 1;
        const ULONG have = key.fieldFlags;
        const Lookup lookup = {&key, reference, flags, packet, header, &counters};
        if (have & TermSourcePort) LookUp(driver->sourcePortIndex, FiltPortNumber(key.sourcePort), &lookup);
        if (have & TermDestinationAddress) LookUp(driver->destinationAddressIndex, key.destinationAddress, &lookup);
        if (have & TermDestinationPort) {
            LookUp(driver->destinationPortIndex, FiltPortNumber(key.destinationPort), &lookup);
        }
        if (KeyHasByteValue(&key)) LookUp(driver->byteValueIndex, key.byteValue, &lookup);
        if (have & TermSourceAddress) LookUp(driver->sourceAddressIndex, key.sourceAddress, &lookup);
    }

    List* general = driver->generalFilterList;
    for (FilterContext* context = (FilterContext*)general->head; context != NULL; context = context->containerNext) {
        if (context->attachments == NULL) continue;  // nothing to collect (AllTraffic, POST_SCAN mostly)
        counters.generalEvaluations += 1;
        if (FiltEvaluate(context, &key, packet, header)) FiltCollect(context, reference, direction, flags, packet);
    }
    WinLockReleaseShared(reader);
    return StatusSuccess;
}

const ClassifyCounters* FiltClassifyCounters(void)
{
    counterSum = ClassifyCounters{};
    for (const CounterStripe& stripe : counterStripes) {
        counterSum.keysExtracted += stripe.counters.keysExtracted;
        counterSum.indexComparisons += stripe.counters.indexComparisons;
        counterSum.generalEvaluations += stripe.counters.generalEvaluations;
    }
    return &counterSum;
}

void FiltResetClassifyCounters(void)
{
    for (CounterStripe& stripe : counterStripes) stripe.counters = ClassifyCounters{};
}

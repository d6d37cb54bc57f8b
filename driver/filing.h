// Filing of filter contexts where packet classification looks for them: the
// five indexes of DriverContext, generalFilterList (evaluated for every
// packet) and adapterFilterList (adapter-bound filters, read only by the
// connection notifications). A filed context records its container; an
// indexed one also its matchTerm and bucket.
//
// Every routine here runs under the chain lock.
#pragma once
#include <nt/ntdef.h>
#include <vok/status.h>

typedef struct FilterContext FilterContext;
typedef struct FilterDescription FilterDescription;
typedef struct HashTable HashTable;

// Files a context with a simple description (or none). The special filters
// go to the general list, adapter-bound filters to the adapter list; a
// one-term description whose term is a not negated header test (the
// modifiers the simple family passes over allowed) is filed in the index of
// its first exact field without its mask bit among source port,
// destination address, destination port and source address; everything
// else goes to the head of the general list.
// Caller holds the chain lock. StatusSuccess.
StatusCode FiltFileSimple(FilterContext* context, ULONG type);
// The same for an extended description: one term, or the shape [A, B, OpOr]
// (A under the context, B under a twin), filed by the first exact field
// among source port, destination address, destination port, source address
// and byte value; an either-direction source field gets a twin under the
// destination field. Whatever cannot be filed whole goes to the general
// list. Caller holds the chain lock. StatusSuccess, also for the fallback.
StatusCode FiltFileExtended(FilterContext* context, ULONG type);
// The index and key under which a plugin filter with `description` is (or
// would be) filed first, or null when such a filter goes to a list. Equal
// descriptions are filed alike, so an equal filter is in that bucket.
// Caller holds the chain lock.
HashTable* FiltIndexFor(const FilterDescription* description, ULONG* key);
// Takes a context out of its container, chosen by the container's tag, and
// frees its twins (each taken out of its own index first, the deeper twins
// first). Caller holds the chain lock.
void FiltUnfile(FilterContext* context);

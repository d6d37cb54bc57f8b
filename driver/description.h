// Filter descriptions: the equality by which an existing filter is reused
// for a plugin that creates an equal one.
#pragma once
#include <vok/filter.h>

// Whether two descriptions select the same packets in the same way: same
// kind, version, term count, base filter and adapter binding (both unbound,
// or both bound to the same name), and pairwise equal terms. Names are not
// compared. Any IRQL; the descriptions are not changed while it runs.
BOOLEAN FiltDescriptionsEqual(const FilterDescription* left, const FilterDescription* right);

// Binding records: one per adapter the driver binds to, pairing the opened
// lower adapter with the virtual adapter above it. This part of the module
// numbers the adapters: each adapter's subkey of Parameters\Adapters holds
// an "enum" ordinal that orders the bindings.
#pragma once
#include <nt/ntdef.h>

// Ordinal of an adapter that has none.
#define PRO_NO_ORDINAL 0xFFFFFFFFUL
// Ordinals handed out per start, from 1, stay below this.
#define PRO_ORDINAL_LIMIT 4096UL

// At start, before anything else: numbers the subkeys of the service's
// Parameters\Adapters 1, 2, 3 ... in registry enumeration order.
// `servicePath` is the service key path. PASSIVE_LEVEL.
void ProNumberAdapterKeys(PCUNICODE_STRING servicePath);
// The ordinal of the adapter `lowerName` ("\DEVICE\..."): its subkey's
// "enum", which a subkey without one is given from the counter; or
// PRO_NO_ORDINAL. Uses DriverContext's registryPathCopy. PASSIVE_LEVEL.
ULONG ProAdapterOrdinal(PCUNICODE_STRING lowerName);
// The ordinal lookup for an explicit service key path.
ULONG ProAdapterOrdinalUnder(PCUNICODE_STRING servicePath, PCUNICODE_STRING lowerName);

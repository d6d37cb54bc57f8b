// WAN links: the links a binding's WAN line-ups recorded.
#pragma once
#include <nt/ndis.h>

typedef struct Binding Binding;

// Records the link of a line-up indication; TRUE when the same link (the
// same two IPv4 addresses) was already recorded. IRQL <= DISPATCH_LEVEL.
BOOLEAN WanLineUp(Binding* binding, PVOID lineUp, UINT size);
// Forgets the link of a line-down indication. IRQL <= DISPATCH_LEVEL.
void WanLineDown(Binding* binding, PVOID lineDown, UINT size);

// WAN links.
//
// Interim: link records arrive with the WAN module; until then no link is
// recorded, so every line-up is new and a line-down has nothing to forget.
#include "wanppp.h"

BOOLEAN WanLineUp(Binding*, PVOID, UINT) { return FALSE; }
void WanLineDown(Binding*, PVOID, UINT) {}

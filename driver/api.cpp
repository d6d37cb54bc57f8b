// The plugin interface.
#include "api.h"

#include "context.h"

// PASSIVE_LEVEL, during start.
void ApiFillServiceTable(PVOID* table)
{
    for (ULONG slot = 0; slot < DRV_SERVICE_SLOTS; ++slot) table[slot] = NULL;
}

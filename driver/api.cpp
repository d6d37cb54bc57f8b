// The plugin interface.
//
// Plugin registration, its services and termination arrive with the plugin
// interface. Until then the service slots are null, registration is refused
// with StatusNotReady, and pluginList stays empty, so the unload request and
// termination have no plugin to address.
#include "api.h"

#include "context.h"

// PASSIVE_LEVEL, during start.
void ApiFillServiceTable(PVOID* table)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    for (ULONG slot = 0; slot < DRV_SERVICE_SLOTS; ++slot) table[slot] = NULL;
}

// PASSIVE_LEVEL.
StatusCode ApiRegisterPlugin(PVOID) { return StatusNotReady; }

// PASSIVE_LEVEL.
UCHAR ApiNotifyUnloadRequest(void) { return 1; }

// PASSIVE_LEVEL.
UCHAR ApiTerminateForUnload(void) { return 0; }

// The plugin interface: registration and the service table.
#pragma once
#include <nt/ntdef.h>
#include <vok/status.h>

// Fills the 65 service slots handed to plugins. PASSIVE_LEVEL.
void ApiFillServiceTable(PVOID* table);

// Registers the plugin whose PluginRegistration is `registration`.
// PASSIVE_LEVEL.
StatusCode ApiRegisterPlugin(PVOID registration);

// Sends NotifyUnloadRequest to every registered plugin; answers 1 when every
// one agreed to detach (an empty list agrees). PASSIVE_LEVEL, no lock held.
UCHAR ApiNotifyUnloadRequest(void);
// Terminates every plugin still registered with StatusUnloadTermination;
// answers 1 when a plugin's hold on the driver could not be released.
// PASSIVE_LEVEL, no lock held.
UCHAR ApiTerminateForUnload(void);

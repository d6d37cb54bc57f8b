// Driver entry and unload.
#pragma once
#include <nt/io.h>

// Loads the driver: copies the service key path, numbers the adapter keys,
// builds DriverContext, registers with NDIS as layered miniport and as
// protocol, takes over the driver object's dispatch entries, registers the
// control device and repairs the installation state. STATUS_SUCCESS,
// STATUS_INSUFFICIENT_RESOURCES for any failure before the control device,
// or the status of the control device's registration. PASSIVE_LEVEL.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// The unload handler: stops deferred work, deregisters the protocol (while a
// plugin is registered nothing else happens and the driver keeps its state),
// the control device, prepares the registry for removal and tears
// DriverContext down. PASSIVE_LEVEL.
void NTAPI DrvUnload(PDRIVER_OBJECT driverObject);

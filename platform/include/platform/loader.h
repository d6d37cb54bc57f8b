// The driver loader: creates a driver object for a service, calls the
// driver's DriverEntry with the service key path, and unloads it again,
// reporting to the verifier whatever the driver left behind.
#pragma once
#include <nt/io.h>

#include <string>
#include <vector>

namespace platform::loader {

using DriverEntryRoutine = NTSTATUS(NTAPI*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// "\Registry\Machine\System\CurrentControlSet\Services\<serviceName>"
std::u16string serviceKeyPath(const std::string& serviceName);

// Loads a driver: a driver object "\Driver\<serviceName>", DriverEntry at
// PASSIVE_LEVEL with the service key path (valid during the call only, as on
// Windows). On success *driver is the driver object; devices made during
// DriverEntry are ready for opening. When DriverEntry fails the driver object
// is deleted, anything the driver left registered is reported and released,
// and DriverEntry's status is returned. A service name already loaded is
// STATUS_OBJECT_NAME_COLLISION.
NTSTATUS loadDriver(const std::string& serviceName, DriverEntryRoutine entry, PDRIVER_OBJECT* driver);

// Unloads a loaded driver: its unload routine at PASSIVE_LEVEL (for an NDIS
// driver, NDIS's, which calls the handler registered with
// NdisMRegisterUnloadHandler), then a verifier report for each device,
// symbolic link, NDIS registration and pool the driver left, which the
// loader then releases. A driver without an unload routine cannot be
// unloaded: STATUS_INVALID_DEVICE_REQUEST, nothing changes.
NTSTATUS unloadDriver(PDRIVER_OBJECT driver);

// What an unload would report for the driver now, one line per item.
std::vector<std::string> leftovers(PDRIVER_OBJECT driver);

}  // namespace platform::loader

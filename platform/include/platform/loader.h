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

// Loads a driver built apart as a shared object: maps `file`, finds its
// DriverEntry and loads it as loadDriver does under `serviceName` (empty:
// the file's name without directory and extension). The object's undefined
// symbols resolve against the platform routines the program exports. On
// failure *error says why: STATUS_OBJECT_NAME_NOT_FOUND (no such file),
// STATUS_INVALID_IMAGE_FORMAT (not a loadable object, or a routine it needs
// is missing), STATUS_PROCEDURE_NOT_FOUND (no DriverEntry), or DriverEntry's
// own status; nothing stays mapped. unloadDriver unmaps it after its unload.
NTSTATUS loadDriverFile(const std::string& file, const std::string& serviceName, PDRIVER_OBJECT* driver,
                        std::string* error);

// What an unload would report for the driver now, one line per item.
std::vector<std::string> leftovers(PDRIVER_OBJECT driver);

}  // namespace platform::loader

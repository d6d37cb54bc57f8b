// Installation state in the registry: the service's removal mark
// ("DeleteFlag"), the public parameter location (a symbolic link to the
// service's parameters while installed, a real copy once the driver is being
// removed), and the file paths of the network-configuration notify object's
// COM registration.
//
// Everything here runs at PASSIVE_LEVEL; no failure stops the driver, each
// only skips its step.
#pragma once
#include <nt/zw.h>

// Clears the removal state: deletes "DeleteFlag" and removes the public
// parameter links (not their targets). Answers 0.
ULONG DrvClearUninstallState(void);
// Prepares removal: turns the public parameters from a link into a real key
// holding a copy of the link's target (without its "Adapters" subkey) and
// sets "DeleteFlag" = 1.
void DrvPrepareUninstall(void);
// Rewrites the notify object's COM paths in expandable form, in the keys
// that exist.
void DrvRepairNotifyObjectRegistration(void);

// Opens the key at `path` itself (not the target of a link) and reads its
// "SymbolicLinkValue" into `buffer` (or a buffer of its own when null).
// Succeeds only for a link key; the key is then left open.
NTSTATUS DrvOpenLinkKey(PCWSTR path, PHANDLE key, PKEY_VALUE_FULL_INFORMATION buffer, ULONG bufferSize);
// Copies the key tree `sourceName` (relative to `sourceParent`, or absolute
// when it is null) to `destinationName` (likewise), every value and every
// subkey except one named "Adapters".
NTSTATUS DrvCopyKeyTree(HANDLE sourceParent, PCUNICODE_STRING sourceName, HANDLE destinationParent,
                        PCUNICODE_STRING destinationName);

// Configuration: the tuning parameters read once at start from
// SYSTEM\CurrentControlSet\Services\VOK\Parameters, the registry routines
// every registry access of the driver goes through, and the fixed-binding
// mark of the driver's network component.
//
// Everything here runs at PASSIVE_LEVEL during driver start.
#pragma once
#include <nt/zw.h>
#include <vok/status.h>

// The absolute root: a path given with it is taken under \Registry\Machine\.
// Any other root is an open parent key and the path is relative to it.
#define DRV_HKEY_LOCAL_MACHINE ((HANDLE)0x80000002UL)

// Registry routines. Paths are 8-bit text with '\' separators; keys are
// opened with KEY_ALL_ACCESS and case-insensitive names. Each answers 0 for
// success and 1 for failure.

// Opens an existing key (an absolute path is limited to 260 characters).
ULONG DrvRegOpenKey(HANDLE root, PCSTR path, PHANDLE key);
// Creates each component of the path in turn, each relative to the one
// before; the last key is handed out.
ULONG DrvRegCreateKey(HANDLE root, PCSTR path, PHANDLE key);
ULONG DrvRegCloseKey(HANDLE key);
// Opens the path, creating every missing component on the way.
ULONG DrvRegOpenPath(HANDLE root, PCSTR path, PHANDLE key);
// The name of the index-th subkey as zero-terminated 8-bit text in a buffer
// of `size` characters.
ULONG DrvRegEnumKey(HANDLE key, ULONG index, PCHAR text, ULONG size);
// Reads a value into `data` (`*size` bytes, or characters for the string
// types, which arrive as 8-bit text). On success `*type` and `*size` describe
// what was stored; when the value is larger than `*size`, `*size` becomes
// the size it needs and the answer is 1.
ULONG DrvRegQueryValue(HANDLE key, PCSTR name, PULONG type, PVOID data, PULONG size);
// Writes a value. For REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ `data` is 8-bit
// text of `length` characters, stored widened (2 * length bytes); any other
// type is stored as `length` bytes.
ULONG DrvRegSetValue(HANDLE key, PCSTR name, ULONG type, const void* data, ULONG length);

// Reads every tuning parameter into DriverContext, writing missing or
// unreadable ones back with their defaults. StatusSuccess, or
// StatusInvalidParameter when the parameters key cannot be opened or created.
StatusCode DrvReadParameters(void);

// Sets (lockBinding non-zero) or clears the fixed-binding flag of the
// driver's component in the network configuration, rewriting the
// configuration only when the flag changes.
void DrvApplyBindingLock(ULONG lockBinding);

// The component id and flag DrvApplyBindingLock looks for.
#define DRV_NETWORK_COMPONENT_ID u"orv_vok"
#define NCF_FIXED_BINDING 0x20000UL

// The plugin order: the administrator's table under
// SYSTEM\CurrentControlSet\Services\VOK\Parameters\Order (HKEY_LOCAL_MACHINE)
// that gives each plugin, by name, the order value by which its filter
// attachments are ranked. A lower value is visited earlier on the send path.
//
// Each subkey of the Order key is one entry: "Type" (OrderTypeDefault: the
// value for plugins no entry names), "Order" and "Name". The table is read
// once at initialisation into DriverContext's orderTable; pluginList's lock
// guards the table and every plugin's orderValue.
#pragma once
#include <vok/plugin.h>
#include <vok/status.h>

#include "context.h"

#define OrderTypeDefault 1u
// The least number of entries the table has room for.
#define OrderMinimumCapacity 24u
// Characters of a subkey name or a "Name" value, terminator included.
#define OrderNameSize 260u

// One entry (a general block).
typedef struct OrderEntry {
    PCHAR name;   // allocated 8-bit text
    ULONG type;   // OrderTypeDefault or any other value (an ordinary entry)
    ULONG order;  // compared as an unsigned number
} OrderEntry;

// orderTable is an array of capacity + 1 entry pointers; the first null slot
// ends it.
static inline OrderEntry** OrderSlots(OrderTable* table) { return (OrderEntry**)table; }

// The number of subkeys of the Order key, but never less than
// OrderMinimumCapacity (also when the key cannot be opened). PASSIVE_LEVEL.
ULONG FiltCountOrderEntries(void);
// Reads the Order key (creating it when missing) into a new table, installs
// it, gives every registered plugin its order value and ranks the
// attachments anew. StatusSuccess; StatusNoMemory when no table can be
// allocated (the installed one is kept). PASSIVE_LEVEL; no lock held.
StatusCode FiltLoadOrder(void);
// Sets the plugin's orderValue: the order of the first entry whose name
// equals the plugin's (ignoring the case of a-z), else the order of the last
// OrderTypeDefault entry, else 0. IRQL <= DISPATCH_LEVEL; takes pluginList's
// lock.
void FiltPluginOrder(PluginRegistration* plugin);
// FiltPluginOrder for every plugin on pluginList. IRQL <= DISPATCH_LEVEL;
// takes pluginList's lock.
void FiltApplyOrder(void);
// Frees each entry of the installed table and clears its slot; the array
// stays. IRQL <= DISPATCH_LEVEL; takes pluginList's lock.
void FiltFreeOrderTable(void);
// Teardown: FiltFreeOrderTable, then frees the array and clears orderTable.
// PASSIVE_LEVEL, single-threaded.
void FiltReleaseOrderTable(void);

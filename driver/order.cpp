// The plugin order table and the order values of the plugins.
#include "order.h"

#include "config.h"
#include "drvtext.h"
#include "filter.h"
#include "memory.h"

namespace {

const char kOrderPath[] = "SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order";

ULONG TextLength(PCSTR text)
{
    ULONG length = 0;
    while (text[length] != 0) ++length;
    return length;
}

void FreeEntry(OrderEntry* entry)
{
    if (entry == NULL) return;
    DrvFreeMemory(entry->name);
    DrvFreeMemory(entry);
}

// Frees the entries of `slots` up to the first null slot, clearing each.
void FreeEntries(OrderEntry** slots)
{
    for (ULONG i = 0; slots[i] != NULL; ++i) {
        FreeEntry(slots[i]);
        slots[i] = NULL;
    }
}

// Reads the subkeys of the open Order key into the first `capacity` slots.
// Stops when the keys run out, the slots are full or memory is short; what
// was read stays.
void ReadEntries(HANDLE orderKey, OrderEntry** slots, ULONG capacity)
{
    ULONG used = 0;
    OrderEntry* spare = NULL;  // allocated, not yet in a slot
    CHAR subkeyName[OrderNameSize];
    for (ULONG index = 0; DrvRegEnumKey(orderKey, index, subkeyName, sizeof subkeyName) == 0; ++index) {
        HANDLE subkey = NULL;
        if (DrvRegOpenKey(orderKey, subkeyName, &subkey) != 0) continue;
        if (spare == NULL) {
            spare = (OrderEntry*)DrvAllocateMemory(sizeof(OrderEntry));
            if (spare == NULL) {
                DrvRegCloseKey(subkey);
                break;
            }
        }
        // One spare character keeps a name of the full size terminated.
        CHAR name[OrderNameSize + 1];
        RtlZeroMemory(name, sizeof name);
        ULONG type = 0, size = sizeof spare->type;
        if (DrvRegQueryValue(subkey, "Type", &type, &spare->type, &size) != 0) goto skip;
        size = sizeof spare->order;
        if (DrvRegQueryValue(subkey, "Order", &type, &spare->order, &size) != 0) goto skip;
        size = OrderNameSize;
        if (DrvRegQueryValue(subkey, "Name", &type, name, &size) != 0) goto skip;
        {
            const ULONG length = TextLength(name);
            spare->name = (PCHAR)DrvAllocateMemory(length + 1);
            if (spare->name == NULL) {
                DrvRegCloseKey(subkey);
                break;
            }
            RtlCopyMemory(spare->name, name, length + 1);
        }
        if (used == capacity) {
            DrvRegCloseKey(subkey);
            break;  // more entries than counted: the spare is dropped below
        }
        slots[used++] = spare;
        spare = NULL;
        if (DrvRegCloseKey(subkey) != 0) break;
        continue;
    skip:
        DrvRegCloseKey(subkey);
    }
    FreeEntry(spare);
}

}  // namespace

// PASSIVE_LEVEL.
ULONG FiltCountOrderEntries(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    HANDLE key = NULL;
    if (DrvRegOpenKey(DRV_HKEY_LOCAL_MACHINE, kOrderPath, &key) != 0) return OrderMinimumCapacity;
    ULONG count = 0;
    CHAR name[OrderNameSize];
    while (DrvRegEnumKey(key, count, name, sizeof name) == 0) ++count;
    DrvRegCloseKey(key);
    return count < OrderMinimumCapacity ? OrderMinimumCapacity : count;
}

// PASSIVE_LEVEL; no lock held.
StatusCode FiltLoadOrder(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* driver = DrvContext;
    const ULONG capacity = FiltCountOrderEntries();
    OrderEntry** slots = (OrderEntry**)DrvAllocateMemory((capacity + 1) * sizeof(OrderEntry*));
    if (slots == NULL) return StatusNoMemory;

    HANDLE key = NULL;
    if (DrvRegOpenPath(DRV_HKEY_LOCAL_MACHINE, kOrderPath, &key) != 0) {
        // No table to read: one default entry gives every plugin 0.
        OrderEntry* entry = (OrderEntry*)DrvAllocateMemory(sizeof(OrderEntry));
        if (entry != NULL) entry->name = (PCHAR)DrvAllocateMemory(1);
        if (entry == NULL || entry->name == NULL) {
            FreeEntry(entry);
            DrvFreeMemory(slots);
            return StatusNoMemory;
        }
        entry->type = OrderTypeDefault;
        entry->order = 0;
        slots[0] = entry;
    } else {
        ReadEntries(key, slots, capacity);
        DrvRegCloseKey(key);
    }

    List* plugins = driver->pluginList;
    WinLockAcquire(&plugins->lock);
    if (driver->orderTable != NULL) {
        FiltFreeOrderTable();
        DrvFreeMemory(driver->orderTable);
    }
    driver->orderTable = (OrderTable*)slots;
    FiltApplyOrder();
    WinLockRelease(&plugins->lock);

    // A ranking that cannot be rebuilt keeps the old ranks until the next
    // attach recomputes the values.
    RankRebuild();
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL; takes pluginList's lock.
void FiltPluginOrder(PluginRegistration* plugin)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* driver = DrvContext;
    CHAR name[OrderNameSize];
    name[0] = 0;
    if (plugin->name != NULL) DrvNarrowCountedString(name, sizeof name, plugin->name);

    List* plugins = driver->pluginList;
    WinLockAcquire(&plugins->lock);
    ULONG value = 0;
    if (driver->orderTable != NULL) {
        OrderEntry** slots = OrderSlots(driver->orderTable);
        for (ULONG i = 0; slots[i] != NULL; ++i) {
            if (DrvCompareTextNoCase(slots[i]->name, name) == 0) {
                value = slots[i]->order;
                break;
            }
            if (slots[i]->type == OrderTypeDefault) value = slots[i]->order;
        }
    }
    plugin->orderValue = value;
    WinLockRelease(&plugins->lock);
}

// IRQL <= DISPATCH_LEVEL; takes pluginList's lock.
void FiltApplyOrder(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    List* plugins = DrvContext->pluginList;
    WinLockAcquire(&plugins->lock);
    for (PVOID element = NULL; ListNext(&element, plugins, element, ListForward) != NULL;) {
        FiltPluginOrder((PluginRegistration*)element);
    }
    WinLockRelease(&plugins->lock);
}

// IRQL <= DISPATCH_LEVEL; takes pluginList's lock.
void FiltFreeOrderTable(void)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* driver = DrvContext;
    List* plugins = driver->pluginList;
    WinLockAcquire(&plugins->lock);
    if (driver->orderTable != NULL) FreeEntries(OrderSlots(driver->orderTable));
    WinLockRelease(&plugins->lock);
}

// PASSIVE_LEVEL, single-threaded.
void FiltReleaseOrderTable(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* driver = DrvContext;
    if (driver->orderTable == NULL) return;
    if (driver->pluginList != NULL) {
        FiltFreeOrderTable();
    } else {
        FreeEntries(OrderSlots(driver->orderTable));
    }
    DrvFreeMemory(driver->orderTable);
    driver->orderTable = NULL;
}

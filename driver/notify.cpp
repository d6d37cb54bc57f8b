// Plugin notifications: whether a plugin offers a callback, and rounds of
// plugin calls made without pluginList's lock (see notify.h).
#include "notify.h"

#include <nt/seh.h>

#include "api.h"
#include "context.h"
#include "drvtext.h"
#include "memory.h"
#include "tags.h"
#include "winabs.h"

const ULONG CallbackMinimumVersion[CallbackCount] = {
    1, 1, 1, 1, 1, 1, 0x10003, 1, 0x10003, 0x10003, 0x20000, 0x20000,
};

namespace {

inline RecursiveLock* PluginLock(void) { return &DrvContext->pluginList->lock; }

// The plugin's wedge when the record names one of ours for it.
PluginWedge* WedgeOf(const PluginRegistration* plugin)
{
    PluginWedge* wedge = (PluginWedge*)plugin->wedge;
    if (wedge == NULL || !MmIsAddressValid(wedge) || !MmIsAddressValid((PUCHAR)wedge + sizeof *wedge - 1)) return NULL;
    if (wedge->header.tag != TagWedge || wedge->plugin != plugin) return NULL;
    return wedge;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
BOOLEAN DrvBeginPluginRound(PluginRound* round, ULONG entry, BOOLEAN backward, PluginRegistration* after,
                            PluginRegistration* skip)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    List* plugins = DrvContext->pluginList;
    const ULONG direction = backward ? ListBackward : ListForward;
    round->count = 0;
    round->entries = round->local;
    WinLockAcquire(&plugins->lock);
    PVOID first = NULL;
    if (backward) {
        ListLast(&first, plugins);
    } else {
        ListFirst(&first, plugins);
    }
    if (after != NULL) {
        while (first != NULL && first != after) ListNext(&first, plugins, first, direction);
        if (first != NULL) ListNext(&first, plugins, first, direction);
    }
    ULONG room = 0;
    for (PVOID e = first; e != NULL; ListNext(&e, plugins, e, direction)) ++room;
    if (room > PluginRoundLocal) {
        round->entries = (PluginRoundEntry*)DrvAllocateMemory(room * sizeof(PluginRoundEntry));
        if (round->entries == NULL) {
            WinLockRelease(&plugins->lock);
            round->entries = round->local;
            return FALSE;
        }
    }
    for (PVOID e = first; e != NULL && round->count < room; ListNext(&e, plugins, e, direction)) {
        PluginRegistration* plugin = (PluginRegistration*)e;
        if (plugin == skip || !StatusIsSuccess(PluginOffersCallback(plugin, entry))) continue;
        PluginWedge* wedge = WedgeOf(plugin);
        if (wedge != NULL) wedge->roundCalls += 1;
        round->entries[round->count++] = {plugin, wedge};
    }
    WinLockRelease(&plugins->lock);
    return TRUE;
}

// No driver lock held.
PVOID DrvRoundCallback(PluginRound* round, ULONG i, ULONG entry)
{
    PluginRegistration* plugin = round->entries[i].plugin;
    // Still registered: a call made after this may still be running when
    // the plugin deregisters, which is what the count on its wedge covers.
    if (!ApiIsRegistered(plugin)) return NULL;
    return PluginCallback(plugin, entry);
}

// No driver lock held.
BOOLEAN DrvNotifyRoundCall(PluginRound* round, ULONG i, PVOID binding, ULONG code, PVOID buffer, ULONG length,
                           StatusCode* answer, BOOLEAN* faulted)
{
    *answer = StatusException;
    *faulted = FALSE;
    auto handler = (NotifyHandlerFn)DrvRoundCallback(round, i, CallbackNotify);
    if (handler == NULL) return FALSE;
    volatile StatusCode result = StatusException;
    volatile BOOLEAN fault = FALSE;
    WinEnterCallOut();
    SEH_TRY {
        result = handler(binding, code, buffer, length);
    } SEH_EXCEPT {
        DrvTrace("notify", __LINE__);
        fault = TRUE;
    } SEH_END;
    WinLeaveCallOut();
    *answer = result;
    *faulted = fault;
    return TRUE;
}

// IRQL <= DISPATCH_LEVEL.
void DrvEndPluginRound(PluginRound* round)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    WinLockAcquire(PluginLock());
    for (ULONG i = 0; i < round->count; ++i)
        if (round->entries[i].wedge != NULL) round->entries[i].wedge->roundCalls -= 1;
    WinLockRelease(PluginLock());
    if (round->entries != round->local) DrvFreeMemory(round->entries);
    round->entries = round->local;
    round->count = 0;
}

// IRQL <= DISPATCH_LEVEL.
StatusCode DrvNotifyPlugins(PVOID binding, ULONG code, PVOID buffer, ULONG length, BOOLEAN stopOnDrop)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    StatusCode result = StatusSuccess;
    PluginRound round;
    if (!DrvBeginNotifyRound(&round, NULL, NULL)) return result;
    for (ULONG i = 0; i < round.count; ++i) {
        StatusCode answer;
        BOOLEAN faulted;
        if (DrvNotifyRoundCall(&round, i, binding, code, buffer, length, &answer, &faulted) && !faulted &&
            answer == StatusDrop && stopOnDrop) {
            result = StatusDrop;
            break;
        }
    }
    DrvEndPluginRound(&round);
    return result;
}

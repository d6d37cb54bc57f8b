// Plugin notifications.
#include "notify.h"

const ULONG CallbackMinimumVersion[CallbackCount] = {
    1, 1, 1, 1, 1, 1, 0x10003, 1, 0x10003, 0x10003, 0x20000, 0x20000,
};

// Any IRQL.
StatusCode PluginOffersCallback(const PluginRegistration* plugin, ULONG entry)
{
    const PluginCharacteristics* characteristics = plugin->characteristics;
    if (characteristics == NULL) return StatusNoCharacteristics;
    if (entry >= CallbackCount) return StatusNoCallback;
    if (characteristics->version < CallbackMinimumVersion[entry]) return StatusNoCallback;
    if (characteristics->callbacks[entry] == NULL) return StatusNoCallback;
    return StatusSuccess;
}

#include <nt/seh.h>

#include "context.h"
#include "drvtext.h"

namespace {

// One guarded call; an exception counts as StatusSuccess.
StatusCode CallNotify(NotifyHandlerFn handler, PVOID binding, ULONG code, PVOID buffer, ULONG length)
{
    volatile StatusCode answer = StatusSuccess;
    SEH_TRY {
        answer = handler(binding, code, buffer, length);
    } SEH_EXCEPT {
        DrvTrace("notify", __LINE__);
        answer = StatusSuccess;
    } SEH_END;
    return answer;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
StatusCode DrvNotifyPlugins(PVOID binding, ULONG code, PVOID buffer, ULONG length, BOOLEAN stopOnDrop)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    List* plugins = DrvContext->pluginList;
    StatusCode result = StatusSuccess;
    WinLockAcquire(&plugins->lock);
    PVOID element = NULL;
    ListFirst(&element, plugins);
    while (element != NULL) {
        PluginRegistration* plugin = (PluginRegistration*)element;
        // Read first: a plugin terminated inside its call leaves the list.
        PVOID next = NULL;
        ListNext(&next, plugins, element, ListForward);
        if (StatusIsSuccess(PluginOffersCallback(plugin, CallbackNotify))) {
            auto handler = (NotifyHandlerFn)PluginCallback(plugin, CallbackNotify);
            if (CallNotify(handler, binding, code, buffer, length) == StatusDrop && stopOnDrop) {
                result = StatusDrop;
                break;
            }
        }
        element = next;
    }
    WinLockRelease(&plugins->lock);
    return result;
}

// Plugin termination: a plugin caught releasing memory it does not own, or
// one still registered when the driver must unload, is cut off from the
// driver and told why.
//
// Termination takes the plugin off pluginList under that list's lock alone
// (releasing its object reference there), then deregisters it with the lock
// released and without waiting for its packets: it may run at
// DISPATCH_LEVEL, and a terminated plugin may never free them. Its pools stay
// with its departed Wedge until they come back (api_register.cpp).
#include <nt/io.h>
#include <nt/seh.h>

#include "api.h"
#include "context.h"
#include "drvtext.h"
#include "notify.h"

const char ApiViolationMessage[] =
    "Your plugin has accessed, freed, or in some other way modified memory which it does not own, "
    "and so has been terminated.";
const char ApiUnloadMessage[] = "Must detach from plugin for VOK to unload.";

namespace {

// Releases the reference the plugin holds on a kernel object through its
// objectReference variable; FALSE when there is none that can be released.
BOOLEAN ReleaseObjectReference(PluginRegistration* plugin)
{
    volatile BOOLEAN released = FALSE;
    SEH_TRY {
        PVOID* variable = plugin->objectReference;
        if (variable != NULL && MmIsAddressValid(variable) && MmIsAddressValid(*variable)) {
            PVOID object = *variable;
            *variable = NULL;
            ObDereferenceObject(object);
            released = TRUE;
        }
    } SEH_EXCEPT {
        DrvTrace("support", __LINE__);
    } SEH_END;
    return released;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
BOOLEAN ApiIsRegistered(PluginRegistration* plugin)
{
    List* plugins = DrvContext->pluginList;
    BOOLEAN found = FALSE;
    WinLockAcquire(&plugins->lock);
    for (PVOID e = NULL; ListNext(&e, plugins, e, ListForward) != NULL;) {
        if (e == plugin) {
            found = TRUE;
            break;
        }
    }
    WinLockRelease(&plugins->lock);
    return found;
}

// IRQL <= DISPATCH_LEVEL.
void ApiTerminatePlugin(PluginRegistration* plugin, StatusCode code, PCSTR message, PUCHAR flag)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL || plugin == (PluginRegistration*)context->systemHandle) return;
    if (flag != NULL) *flag = 0;

    List* plugins = context->pluginList;
    WinLockAcquire(&plugins->lock);
    BOOLEAN registered = FALSE;
    for (PVOID e = NULL; ListNext(&e, plugins, e, ListForward) != NULL;) {
        if (e == plugin) {
            registered = TRUE;
            break;
        }
    }
    if (registered) {
        if (!ReleaseObjectReference(plugin) && flag != NULL) *flag = 1;
        ListRemove(plugins, plugin);
    }
    WinLockRelease(&plugins->lock);
    if (!registered) return;

    ApiReleasePlugin(plugin, FALSE);

    SEH_TRY {
        if (StatusIsSuccess(PluginOffersCallback(plugin, CallbackTerminate)))
            ((TerminateHandlerFn)PluginCallback(plugin, CallbackTerminate))(code, message);
    } SEH_EXCEPT {
        DrvTrace("support", __LINE__);
    } SEH_END;
}

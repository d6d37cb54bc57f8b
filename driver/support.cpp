// Plugin termination: a plugin caught releasing memory it does not own, or
// one still registered when the driver must unload, is cut off from the
// driver and told why.
//
// Termination takes the plugin off pluginList under that list's lock alone
// (taking its object reference there, released right after), then
// deregisters it with the lock released and without waiting for its packets: it may run at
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

// Takes the reference the plugin holds on a kernel object out of its
// objectReference variable; null when there is none that can be released.
PVOID TakeObjectReference(PluginRegistration* plugin)
{
    PVOID volatile object = NULL;
    SEH_TRY {
        PVOID* variable = plugin->objectReference;
        if (variable != NULL && MmIsAddressValid(variable) && MmIsAddressValid(*variable)) {
            object = *variable;
            *variable = NULL;
        }
    } SEH_EXCEPT {
        DrvTrace("support", __LINE__);
    } SEH_END;
    return object;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
BOOLEAN ApiIsRegistered(PluginRegistration* plugin)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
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
    PVOID object = NULL;
    for (PVOID e = NULL; ListNext(&e, plugins, e, ListForward) != NULL;) {
        if (e == plugin) {
            registered = TRUE;
            break;
        }
    }
    if (registered) {
        object = TakeObjectReference(plugin);
        if (object == NULL && flag != NULL) *flag = 1;
        ListRemove(plugins, plugin);
    }
    WinLockRelease(&plugins->lock);
    if (!registered) return;
    // Released with the lock dropped: at PASSIVE_LEVEL the last reference
    // to a file closes it at once.
    if (object != NULL) ObDereferenceObject(object);

    ApiReleasePlugin(plugin, FALSE);

    SEH_TRY {
        if (StatusIsSuccess(PluginOffersCallback(plugin, CallbackTerminate)))
            ((TerminateHandlerFn)PluginCallback(plugin, CallbackTerminate))(code, message);
    } SEH_EXCEPT {
        DrvTrace("support", __LINE__);
    } SEH_END;
}

// The status a plugin raises: a binding's status offered to the other
// plugins and indicated to the protocols, the connection notifications, and
// messages between plugins.
//
// The service runs under one exception guard. A fault (in the service or in
// a plugin's NotifyHandler it called) answers StatusInvalidParameter after
// releasing whatever the call had taken of the chain lock, pluginList's lock
// and the statusLock, so that nothing stays held, and after giving back the
// calls a round of plugin calls had counted on the wedges.
#include "api_status.h"

#include <nt/seh.h>
#include <vok/connection.h>

#include "api.h"
#include "binding.h"
#include "connection.h"
#include "context.h"
#include "drvtext.h"
#include "notify.h"

namespace {

// How deep this thread holds `lock` now, and the release back to that depth.
LONG DepthHeld(const RecursiveLock* lock) { return WinLockHeld(lock) ? lock->recursionCount : 0; }
void ReleaseTo(RecursiveLock* lock, LONG depth)
{
    while (WinLockHeld(lock) && lock->recursionCount > depth) WinLockRelease(lock);
}

inline RecursiveLock* PluginLock(void) { return &DrvContext->pluginList->lock; }

// Codes that only the driver raises.
BOOLEAN DriverOwnCode(ULONG code)
{
    return (code >= NotifyBindingReady && code <= NotifyUnloadRequest) || code == NotifyConnectionFailed ||
           code == (ULONG)NDIS_STATUS_WAN_LINE_UP || code == (ULONG)NDIS_STATUS_WAN_LINE_DOWN;
}

StatusCode Connection(ULONG code, PVOID buffer, ULONG length)
{
    if (length < ConnectionRecordLength || buffer == NULL) return StatusBadArgument;
    ConnectionRecord* record = (ConnectionRecord*)buffer;
    switch (code) {
    case NotifyConnectionStart:
        return FiltConnectionStart(record);
    case NotifyConnectionUpdate:
        return FiltConnectionUpdate(record);
    default:
        return FiltConnectionEnd(record);
    }
}

// A binding's status: offered to the plugins from `first` on (the caller
// skipped), then indicated up unless one dropped it.
StatusCode BindingStatus(PluginRegistration* caller, NDIS_HANDLE handle, ULONG code, PVOID buffer, ULONG length,
                         ULONG mode)
{
    if (DrvContext->verifyBindings != 0) {
        const StatusCode validation = ProCheckBinding(handle);
        if (!StatusIsSuccess(validation)) return validation;
    }
    Binding* binding = (Binding*)handle;
    const NDIS_HANDLE miniport = binding->miniportHandle;
    if (miniport == NULL) return StatusUnknownBinding;
    if (mode != StatusModeAfterCaller && mode != StatusModeAll) return StatusBadArgument;

    // Mode 1: the plugins after the caller, nobody when it is not registered.
    if (mode == StatusModeAll || caller != NULL) {
        PluginRound round;
        if (!DrvBeginNotifyRound(&round, mode == StatusModeAfterCaller ? caller : NULL, caller)) return StatusNoMemory;
        for (ULONG i = 0; i < round.count; ++i) {
            StatusCode answer;
            BOOLEAN faulted;
            if (!DrvNotifyRoundCall(&round, i, handle, code, buffer, length, &answer, &faulted)) continue;
            if (faulted || answer == StatusDrop) {
                DrvEndPluginRound(&round);
                return faulted ? StatusInvalidParameter : StatusSuccess;  // a drop consumes the status
            }
        }
        DrvEndPluginRound(&round);
    }

    RecursiveLock* statusLock = &DrvContext->statusLock;
    WinLockAcquire(statusLock);
    binding->statusIndicationCount += 1;
    WinLockRelease(statusLock);
    NdisMIndicateStatus(miniport, (NDIS_STATUS)code, buffer, length);
    WinLockAcquire(statusLock);
    if (binding->statusIndicationCount == 1) {
        binding->statusIndicationCount = 0;
        WinLockRelease(statusLock);
        NdisMIndicateStatusComplete(miniport);
    } else {
        WinLockRelease(statusLock);
    }
    return StatusSuccess;
}

// The length of 8-bit `text` when it is shorter than the name limit, else
// the limit.
ULONG NameLength(PCSTR text)
{
    ULONG n = 0;
    while (n < PluginMessageNameLimit && text[n] != 0) ++n;
    return n;
}

// A plugin's name as 8-bit text, when it is shorter than the name limit.
BOOLEAN NarrowName(const PluginRegistration* plugin, CHAR text[PluginMessageNameLimit])
{
    PCUNICODE_STRING name = plugin->name;
    if (name == NULL || name->Length >= PluginMessageNameLimit) return FALSE;
    DrvNarrowCountedString(text, PluginMessageNameLimit, name);
    return TRUE;
}

// Delivers the message to the plugins whose name matches (every one for
// "*"), in pluginList order, the sender left out, in one round of calls,
// `round`, which the caller ends (also after a fault here).
// StatusInvalidParameter when a recipient faults.
StatusCode Deliver(PluginRound* round, PluginRegistration* sender, PluginMessage* message, PCSTR recipient,
                   ULONG length)
{
    const BOOLEAN broadcast = recipient[0] == '*' && recipient[1] == 0;
    StatusCode result = StatusNoRecipient;
    if (!DrvBeginNotifyRound(round, NULL, sender)) return StatusNoMemory;
    for (ULONG i = 0; i < round->count; ++i) {
        PluginRegistration* plugin = round->entries[i].plugin;
        CHAR name[PluginMessageNameLimit];
        if (!NarrowName(plugin, name) || (!broadcast && DrvCompareTextNoCase(name, recipient) != 0)) continue;
        message->matched += 1;
        if ((plugin->characteristics->flags & PluginFlagMessages) == 0) continue;
        StatusCode answer;
        BOOLEAN faulted;
        if (!DrvNotifyRoundCall(round, i, NULL, NotifyPluginMessage, message, length, &answer, &faulted)) continue;
        if (faulted) {
            result = StatusInvalidParameter;
            break;
        }
        if (!broadcast) {
            result = answer;
            break;
        }
        if (StatusIsSuccess(answer)) {
            message->accepted += 1;
            result = answer;
        }
    }
    return result;
}

StatusCode Message(PluginRegistration* sender, PVOID buffer, ULONG length)
{
    if (length < PluginMessageMinimumLength || buffer == NULL) return StatusBadArgument;
    PluginMessage* message = (PluginMessage*)buffer;
    PCHAR recipient = message->name;
    CHAR senderName[PluginMessageNameLimit];
    if (recipient == NULL || NameLength(recipient) >= PluginMessageNameLimit || !NarrowName(sender, senderName))
        return StatusBadArgument;

    message->recipientInDelivery = recipient;
    message->name = senderName;
    message->accepted = 0;
    message->matched = 0;
    // Guarded here as well: the record must not keep pointing at this
    // frame's copy of the sender's name when the record itself faults, and
    // the round's counts go back to the wedges on either path (a fault in
    // the delivery, outside the recipients' guarded calls, would leave them
    // counted, and their deregistration waiting for calls long over).
    PluginRound round;
    round.count = 0;
    round.entries = round.local;
    volatile StatusCode result = StatusInvalidParameter;
    SEH_TRY {
        result = Deliver(&round, sender, message, recipient, length);
    } SEH_EXCEPT {
        DrvTrace("api_status", __LINE__);
        result = StatusInvalidParameter;
    } SEH_END;
    DrvEndPluginRound(&round);
    message->name = recipient;
    message->recipientInDelivery = NULL;
    return result;
}

StatusCode IndicateStatus(PluginRegistration* registration, NDIS_HANDLE binding, ULONG code, PVOID buffer,
                          ULONG length, ULONG mode)
{
    switch (code) {
    case NotifyConnectionEnd:
    case NotifyConnectionStart:
    case NotifyConnectionUpdate:
        return Connection(code, buffer, length);
    case NotifyPluginMessage:
        return Message(registration, buffer, length);
    default:
        if (DriverOwnCode(code)) return StatusBadArgument;
        return BindingStatus(registration, binding, code, buffer, length, mode);
    }
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
StatusCode VOK_STDCALL ApiIndicateStatus(PluginRegistration* registration, NDIS_HANDLE binding, ULONG code,
                                         PVOID buffer, ULONG length, ULONG mode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    RecursiveLock* plugins = PluginLock();
    RecursiveLock* statusLock = &DrvContext->statusLock;
    // Read again in the handler after the guard's jump: volatile keeps them out of registers.
    volatile const LONG chainDepth = DepthHeld(chain), pluginDepth = DepthHeld(plugins),
                        statusDepth = DepthHeld(statusLock);
    volatile StatusCode result;
    SEH_TRY {
        result = IndicateStatus(registration, binding, code, buffer, length, mode);
    } SEH_EXCEPT {
        DrvTrace("api_status", __LINE__);
        result = StatusInvalidParameter;
        ReleaseTo(statusLock, statusDepth);
        ReleaseTo(plugins, pluginDepth);
        ReleaseTo(chain, chainDepth);
    } SEH_END;
    return result;
}

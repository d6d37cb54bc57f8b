// Protocol registration.
#include "promain.h"

#include <nt/seh.h>

#include "../api.h"
#include "../binding.h"
#include "../context.h"
#include "../drvtext.h"
#include "../handlers.h"
#include "../notify.h"
#include "../request.h"

static NDIS_STATUS ProBindOpened(Binding* binding);

ULONG ProOsMajorVersion = 0;
ULONG ProOsMinorVersion = 0;

static WCHAR protocolNameText[4] = u"VOK";

// The lower edge's handlers, NDIS 4.0, as protocol "VOK". The
// packet-receive handler is offered only when the driver's configuration
// enables it (ProRegisterProtocol takes it out otherwise).
static const NDIS_PROTOCOL_CHARACTERISTICS kProtocolCharacteristics = {
    .Ndis30Chars =
        {
            .MajorNdisVersion = 4,
            .MinorNdisVersion = 0,
            .Filler = 0,
            .Reserved = 0,
            .OpenAdapterCompleteHandler = ProOpenAdapterComplete,
            .CloseAdapterCompleteHandler = ProCloseAdapterComplete,
            .SendCompleteHandler = ProSendComplete,
            .TransferDataCompleteHandler = ProTransferDataComplete,
            .ResetCompleteHandler = ProResetComplete,
            .RequestCompleteHandler = ProRequestComplete,
            .ReceiveHandler = ProReceive,
            .ReceiveCompleteHandler = ProReceiveComplete,
            .StatusHandler = ProStatus,
            .StatusCompleteHandler = ProStatusComplete,
            .Name = {3 * sizeof(WCHAR), sizeof protocolNameText, protocolNameText},
        },
    .ReceivePacketHandler = ProReceivePacket,
    .BindAdapterHandler = ProBindAdapter,
    .UnbindAdapterHandler = ProUnbindAdapter,
    .PnPEventHandler = ProPnPEvent,
    .UnloadHandler = NULL,
};

// PASSIVE_LEVEL, from DriverEntry.
NDIS_STATUS ProRegisterProtocol(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    NDIS_PROTOCOL_CHARACTERISTICS chars = kProtocolCharacteristics;
    if (context->receivePacketEnabled == 0) chars.ReceivePacketHandler = NULL;

    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisRegisterProtocol(&status, &context->protocolHandle, &chars, sizeof chars);

    PsGetVersion(&ProOsMajorVersion, &ProOsMinorVersion, NULL, NULL);
    if (ProNewerOs()) context->newerOs = 1;
    return status;
}

// PASSIVE_LEVEL.
NDIS_STATUS ProDeregisterProtocol(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context->protocolHandle == NULL) return 0;
    List* plugins = context->pluginList;
    WinLockAcquire(&plugins->lock);
    PVOID first = NULL;
    ListFirst(&first, plugins);
    WinLockRelease(&plugins->lock);
    if (first != NULL) return STATUS_UNSUCCESSFUL;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisDeregisterProtocol(&status, context->protocolHandle);
    context->protocolHandle = NULL;
    return status;
}

// PASSIVE_LEVEL. Each kept virtual adapter loses its miniportHandle before
// NDIS is asked to halt it, so none is taken twice; its halt frees the Binding.
void ProHaltKeptAdapters(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    List* bindings = DrvContext->bindingList;
    for (;;) {
        NDIS_HANDLE kept = NULL;
        WinLockAcquire(&bindings->lock);
        PVOID element = NULL;
        for (ListFirst(&element, bindings); element != NULL && kept == NULL;
             ListNext(&element, bindings, element, ListForward)) {
            Binding* binding = (Binding*)element;
            WinLockAcquire(&binding->lock);
            if (binding->miniportHandle != NULL && binding->bindingHandle == NULL && binding->unbinding) {
                kept = binding->miniportHandle;
                binding->miniportHandle = NULL;
            }
            WinLockRelease(&binding->lock);
        }
        WinLockRelease(&bindings->lock);
        if (kept == NULL) return;
        NdisIMDeInitializeDeviceInstance(kept);
    }
}

const NDIS_MEDIUM ProMediumList[PRO_MEDIUM_COUNT] = {
    NdisMediumWirelessWan, NdisMedium802_5, NdisMediumFddi, NdisMedium802_3,
    NdisMediumArcnet878_2, NdisMediumWan,   NdisMediumDix,
};

// PASSIVE_LEVEL, NDIS's binding thread.
void NTAPI ProBindAdapter(PNDIS_STATUS status, NDIS_HANDLE, PNDIS_STRING deviceName, PVOID systemSpecific1, PVOID)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    volatile NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    SEH_TRY {
        if (context->unloading) {
            result = NDIS_STATUS_CLOSING;
        } else {
            NDIS_STATUS step = NDIS_STATUS_FAILURE;
            NDIS_HANDLE configuration = NULL;
            NdisOpenProtocolConfiguration(&step, &configuration, (PNDIS_STRING)systemSpecific1);
            if (step != NDIS_STATUS_SUCCESS) {
                result = step;
            } else {
                static WCHAR upperBindingsText[] = u"UpperBindings";
                NDIS_STRING keyword = {sizeof upperBindingsText - sizeof(WCHAR), sizeof upperBindingsText,
                                       upperBindingsText};
                PNDIS_CONFIGURATION_PARAMETER upper = NULL;
                NdisReadConfiguration(&step, &upper, configuration, &keyword, NdisParameterString);
                Binding* binding = NULL;
                if (step == NDIS_STATUS_SUCCESS)
                    binding = ProFindOrCreateBinding(deviceName, &upper->ParameterData.StringData);
                NdisCloseConfiguration(configuration);
                if (step != NDIS_STATUS_SUCCESS) {
                    result = step;
                } else if (binding == NULL) {
                    result = NDIS_STATUS_RESOURCES;
                } else {
                    result = ProBindOpened(binding);
                }
            }
        }
    } SEH_EXCEPT {
        DrvTrace("promain", __LINE__);
        result = STATUS_UNSUCCESSFUL;
    } SEH_END;
    *status = result;
}

// Binds a found or created Binding: takes down a virtual adapter kept across
// standby, opens the lower adapter and asks NDIS for the virtual adapter.
static NDIS_STATUS ProBindOpened(Binding* binding)
{
    WinLockAcquire(&binding->lock);
    if (!ProNewerOs() && binding->lowerAsleep && binding->bindingHandle == NULL &&
        binding->miniportHandle != NULL) {
        NDIS_HANDLE kept = binding->miniportHandle;
        binding->bindHolds = 1;  // the halt must leave this Binding to the bind
        WinLockRelease(&binding->lock);
        NdisIMDeInitializeDeviceInstance(kept);
        WinLockAcquire(&binding->lock);
        binding->bindHolds = 0;
        binding->miniportHandle = NULL;
        binding->lowerOpen = 0;
        binding->lowerAsleep = 0;
        binding->unbinding = 0;
        binding->unbindStarted = 0;
        binding->virtualPowerState = NdisDeviceStateD0;
        binding->lowerPowerState = NdisDeviceStateD0;
    }
    WinLockRelease(&binding->lock);

    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ProOpenLowerAdapter(&status, binding);
    if (status != NDIS_STATUS_SUCCESS) return status;

    binding->lowerOpen = 1;
    WinLockAcquire(&binding->lock);
    binding->initPending = 1;
    WinLockRelease(&binding->lock);
    NdisResetEvent(&binding->initEvent);

    status = NdisIMInitializeDeviceInstanceEx(DrvContext->miniportDriverHandle, &binding->upperName, binding);
    if (status != NDIS_STATUS_SUCCESS) ProCloseLowerAdapter(binding, TRUE);
    return status;
}

// PASSIVE_LEVEL.
void ProOpenLowerAdapter(PNDIS_STATUS status, Binding* binding)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    volatile NDIS_STATUS result = NDIS_STATUS_FAILURE;
    SEH_TRY {
        NdisResetEvent(&binding->completionEvent);
        NDIS_STATUS open = NDIS_STATUS_FAILURE;
        NDIS_STATUS openError = NDIS_STATUS_SUCCESS;
        NdisOpenAdapter(&open, &openError, &binding->bindingHandle, &binding->selectedMediumIndex,
                        const_cast<PNDIS_MEDIUM>(ProMediumList), PRO_MEDIUM_COUNT, DrvContext->protocolHandle,
                        binding, &binding->lowerName, 0, NULL);
        if (open == NDIS_STATUS_PENDING) {
            NdisWaitEvent(&binding->completionEvent, 0);
            open = binding->completionStatus;
        }
        result = open;
        if (open != NDIS_STATUS_SUCCESS) {
            binding->bindingHandle = NULL;
            binding->miniportHandle = NULL;
            binding->selectedMediumIndex = 0;
        } else {
            binding->lowerMedium = ProMediumList[binding->selectedMediumIndex];
            ProQueryLowerAdapter(binding);
        }
    } SEH_EXCEPT {
        DrvTrace("promain", __LINE__);
        result = STATUS_UNSUCCESSFUL;
    } SEH_END;
    *status = result;
}

// PASSIVE_LEVEL.
void ProQueryLowerAdapter(Binding* binding)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    SEH_TRY {
        binding->queriesStarted = 1;
        const bool wanMiniport = binding->lowerMedium == NdisMediumWan && !binding->isNdisWan;
        if (!wanMiniport) ReqQueryOwn(binding, OID_GEN_CURRENT_LOOKAHEAD, &binding->lookahead, sizeof binding->lookahead);
        if (wanMiniport) {
            ReqQueryOwn(binding, OID_WAN_GET_INFO, binding->wanInfo, sizeof binding->wanInfo);
        } else {
            ReqQueryOwn(binding, OID_GEN_MAXIMUM_TOTAL_SIZE, &binding->maxTotalSize, sizeof binding->maxTotalSize);
        }
    } SEH_EXCEPT {
        DrvTrace("promain", __LINE__);
    } SEH_END;
}

// PASSIVE_LEVEL.
NDIS_STATUS ProCloseAndWait(Binding* binding, NDIS_HANDLE lower)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    NdisResetEvent(&binding->completionEvent);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisCloseAdapter(&status, lower);
    if (status == NDIS_STATUS_PENDING) {
        NdisWaitEvent(&binding->completionEvent, 0);
        status = binding->completionStatus;
    }
    binding->lowerOpen = 0;
    return status;
}

// PASSIVE_LEVEL.
void ProCloseLowerAdapter(Binding* binding, BOOLEAN remove)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    WinLockAcquire(&binding->lock);
    NDIS_HANDLE lower = binding->bindingHandle;
    binding->bindingHandle = NULL;
    binding->unbindContext = NULL;
    WinLockRelease(&binding->lock);
    if (lower != NULL) ProCloseAndWait(binding, lower);
    if (remove) ProUnlistBinding(binding);
    WinLockAcquire(&binding->lock);
    const bool unclaimed = binding->initPending != 0 || binding->miniportHandle == NULL;
    WinLockRelease(&binding->lock);
    // No virtual adapter took the Binding over: nobody else will free it.
    if (unclaimed && remove) ProFreeBinding(binding);
}

// The bind is abandoned before its virtual adapter initialised: NDIS is
// asked not to initialise it; when it is too late for that, the
// initialisation under way (which fails, finding initPending clear) is
// waited for. Either way no MacInitialize can reach the Binding after this,
// so it may be released. PASSIVE_LEVEL.
static void ProAbandonInitialization(Binding* binding)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    if (NdisIMCancelInitializeDeviceInstance(DrvContext->miniportDriverHandle, &binding->upperName) !=
        NDIS_STATUS_SUCCESS)
        NdisWaitEvent(&binding->initEvent, 0);
}

// PASSIVE_LEVEL.
void NTAPI ProUnbindAdapter(PNDIS_STATUS status, NDIS_HANDLE context, NDIS_HANDLE unbindContext)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    Binding* binding = (Binding*)context;
    volatile NDIS_STATUS result = NDIS_STATUS_FAILURE;
    SEH_TRY {
        WinLockAcquire(&binding->lock);
        binding->unbindStarted = 1;
        const bool deferred = binding->requestDeferred != 0;
        binding->requestDeferred = 0;
        WinLockRelease(&binding->lock);
        if (deferred) ProCompleteSavedRequest(binding, &binding->savedRequest, NDIS_STATUS_FAILURE);

        WinLockAcquire(&binding->lock);
        const bool initPending = binding->initPending != 0;
        binding->initPending = 0;  // a virtual adapter not yet initialised now fails it
        WinLockRelease(&binding->lock);
        if (initPending) ProAbandonInitialization(binding);

        List* bindings = DrvContext->bindingList;
        bool found = false;
        NDIS_HANDLE miniport = NULL;
        WinLockAcquire(&bindings->lock);
        PVOID element = NULL;
        ListFirst(&element, bindings);
        while (element != NULL && element != binding) ListNext(&element, bindings, element, ListForward);
        if (element != NULL) {
            found = true;
            miniport = binding->miniportHandle;
            WinLockAcquire(&binding->lock);
            binding->unbinding = 1;
            WinLockRelease(&binding->lock);
        }
        WinLockRelease(&bindings->lock);

        DrvNotifyPlugins(binding, NotifyBindingRemoved, NULL, 0, FALSE);
        // Sends plugins still hold would keep the protocol above, and so the
        // close, waiting: they end now, as dropped.
        ApiCompleteHeldSendsOn(binding);

        if (found && miniport != NULL) {
            WinLockAcquire(&binding->lock);
            if (!ProNewerOs() && binding->lowerAsleep) {
                // Standby: close the lower adapter, keep the virtual one for
                // the next bind.
                NDIS_HANDLE lower = binding->bindingHandle;
                binding->bindingHandle = NULL;
                WinLockRelease(&binding->lock);
                result = NDIS_STATUS_SUCCESS;
                if (lower != NULL) {
                    NDIS_STATUS close = NDIS_STATUS_FAILURE;
                    NdisCloseAdapter(&close, lower);
                    if (close == NDIS_STATUS_PENDING) {
                        while (binding->lowerOpen != 0) NdisMSleep(10);
                        close = binding->completionStatus;
                    } else {
                        binding->lowerOpen = 0;
                    }
                    result = close;
                }
            } else if (binding->bindingHandle != NULL) {
                binding->unbindContext = unbindContext;
                WinLockRelease(&binding->lock);
                NDIS_STATUS down = NdisIMDeInitializeDeviceInstance(miniport);
                // The halt closes the lower adapter and completes the unbind.
                result = down == NDIS_STATUS_SUCCESS ? NDIS_STATUS_PENDING : down;
            } else {
                binding->unbindContext = NULL;
                WinLockRelease(&binding->lock);
                result = NDIS_STATUS_SUCCESS;
            }
        } else {
            ProCloseLowerAdapter(binding, TRUE);
            result = NDIS_STATUS_SUCCESS;
        }
    } SEH_EXCEPT {
        DrvTrace("promain", __LINE__);
        result = NDIS_STATUS_FAILURE;
    } SEH_END;
    if (result != NDIS_STATUS_SUCCESS && result != NDIS_STATUS_PENDING) result = NDIS_STATUS_FAILURE;
    *status = result;
}

// ---- PnP events ------------------------------------------------------------------

namespace {

// The lower adapter leaves D0: plugins are told once, then the request from
// above that is still at the lower adapter and the driver's packets in use
// are given a moment to finish. A request held for the wake is not waited
// for. PASSIVE_LEVEL.
void LowerAdapterSleeps(Binding* binding, bool wasAwake)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    if (wasAwake) DrvNotifyPlugins(binding, NotifyLowPower, NULL, 0, FALSE);
    for (;;) {
        WinLockAcquire(&binding->lock);
        const bool atLowerAdapter = binding->requestInProgress && !binding->requestDeferred;
        WinLockRelease(&binding->lock);
        if (!atLowerAdapter) break;
        NdisMSleep(10);
    }
    for (int look = 0; look < 100 && NdisPacketPoolUsage(DrvContext->systemHandle->packetPool) != 0; ++look)
        NdisMSleep(10);
}

// The lower adapter is back at D0: the request held meanwhile goes down now,
// then plugins are told. The adapter counts as awake before the held
// request's answer, since NDIS hands the virtual adapter its next request
// from inside that completion. PASSIVE_LEVEL.
void LowerAdapterWakes(Binding* binding, bool wasAsleep)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    WinLockAcquire(&binding->lock);
    const bool held = binding->requestDeferred != 0;
    binding->requestDeferred = 0;
    if (wasAsleep) binding->lowerAsleep = 0;
    WinLockRelease(&binding->lock);
    if (held) {
        NDIS_STATUS status = ReqIssue(binding, &binding->savedRequest, RequestFromProtocol, binding);
        if (status != NDIS_STATUS_PENDING) ProCompleteSavedRequest(binding, &binding->savedRequest, status);
    }
    if (wasAsleep) DrvNotifyPlugins(binding, NotifyFullPower, NULL, 0, FALSE);
}

void SetLowerPower(Binding* binding, const NET_PNP_EVENT* event)
{
    ULONG state = NdisDeviceStateD0;
    if (event->Buffer != NULL && event->BufferLength >= sizeof(ULONG)) RtlCopyMemory(&state, event->Buffer, sizeof state);
    WinLockAcquire(&binding->lock);
    const ULONG old = binding->lowerPowerState;
    binding->lowerPowerState = state;
    const bool sleeps = state > NdisDeviceStateD0;
    const bool wasAwake = old <= NdisDeviceStateD0;
    if (sleeps && wasAwake) binding->lowerAsleep = 1;
    WinLockRelease(&binding->lock);
    if (sleeps)
        LowerAdapterSleeps(binding, wasAwake);
    else
        LowerAdapterWakes(binding, !wasAwake);
}

}  // namespace

// PASSIVE_LEVEL. NDIS goes on whatever the answer: it is always success.
NDIS_STATUS NTAPI ProPnPEvent(NDIS_HANDLE context, PNET_PNP_EVENT event)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    Binding* binding = (Binding*)context;
    SEH_TRY {
        if (event->NetEvent == NetEventReconfigure && binding == NULL) {
            NdisReEnumerateProtocolBindings(DrvContext->protocolHandle);
        } else if (event->NetEvent == NetEventSetPower && ProIsBinding(binding)) {
            SetLowerPower(binding, event);
        }
    } SEH_EXCEPT {
        DrvTrace("promain", __LINE__);
    } SEH_END;
    return NDIS_STATUS_SUCCESS;
}

// Plugin registration and deregistration, the unload request to plugins and
// the departed plugins' pools. See api.h for the lifecycle rules.
//
// Deregistration, step by step:
//   1. off pluginList (pluginList's lock alone): no walk of the list reaches
//      the plugin any more;
//   2. every attachment detached (chain lock), each detach telling the plugin;
//   3. every visit of the plugin on a listed packet marked gone, with the
//      packets' origins and absorbing entries (chain lock, the packet-list
//      lock inside it), so walks in progress skip it;
//   4. every send the plugin holds ended as dropped, once;
//   5. the plugin's own packets waited for, at most ApiDeregisterWaitLimit
//      (not at all for a terminated plugin, which may never free them);
//   6. round calls (notify.h) begun before step 1 waited for, at most
//      ApiDeregisterWaitLimit (not from inside a plugin call);
//   7. the Wedge and both pools freed when no packet is out and no such call
//      runs, else the Wedge kept on the departed list with its pools until
//      then.
#include "api.h"
#include "api_packet.h"

#include <nt/seh.h>

#include "context.h"
#include "drvtext.h"
#include "filter.h"
#include "notify.h"
#include "packet.h"
#include "packet_path.h"
#include "tags.h"

ULONG ApiDeregisterWaitLimit = 5000;

namespace {

// Departed wedges, newest first (pluginList's lock).
PluginWedge* departedWedges = NULL;

// Milliseconds between two looks at a departing plugin's packets.
const ULONG DeregisterPollInterval = 10;

BOOLEAN Readable(const void* address, ULONG size)
{
    return MmIsAddressValid((PVOID)address) && MmIsAddressValid((PUCHAR)address + size - 1);
}

// Whether the record is on pluginList. Caller holds pluginList's lock.
BOOLEAN OnPluginList(List* plugins, PluginRegistration* registration)
{
    ASSERT_LOCK_HELD(&plugins->lock);
    for (PVOID e = NULL; ListNext(&e, plugins, e, ListForward) != NULL;) {
        if (e == registration) return TRUE;
    }
    return FALSE;
}

// The checks of a record handed in for registration; reads plugin memory
// (guarded by the caller).
StatusCode CheckRegistration(PluginRegistration* registration)
{
    if (registration == NULL || !Readable(registration, sizeof *registration)) return StatusInvalidParameter;
    if (registration->tag != TagPlugin) return StatusInvalidParameter;
    const PluginCharacteristics* characteristics = registration->characteristics;
    if (characteristics == NULL) return StatusNoCharacteristics;
    if (!Readable(characteristics, sizeof *characteristics)) return StatusInvalidParameter;
    PCUNICODE_STRING name = registration->name;
    if (name != NULL) {
        if (!Readable(name, sizeof *name)) return StatusInvalidParameter;
        if (name->Length != 0 && (name->Buffer == NULL || !Readable(name->Buffer, name->Length)))
            return StatusInvalidParameter;
    }
    if (characteristics->version > PluginInterfaceVersion) return StatusBadVersion;
    return StatusSuccess;
}

void FreeWedge(PluginWedge* wedge)
{
    if (wedge->packetPool != NULL) NdisFreePacketPool(wedge->packetPool);
    if (wedge->bufferPool != NULL) NdisFreeBufferPool(wedge->bufferPool);
    DrvFreeObject(wedge);
}

// The packet list, then each clone list: the lists every packet is on.
template <typename Visit>
BOOLEAN ForEachPacketList(Visit visit)
{
    if (visit(DrvContext->pluginPacketList)) return TRUE;
    for (ULONG k = 0; k < WinStripeCount; ++k) {
        if (visit(PktCloneList(k))) return TRUE;
    }
    return FALSE;
}

// Marks every visit of `plugin` on the listed packets gone, and answers how
// many of the plugin's own packets are still out. Takes the chain lock and
// each packet list's lock inside it.
ULONG MarkPacketsGone(PluginRegistration* plugin)
{
    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    ULONG out = 0;
    WinLockAcquire(chain);
    ForEachPacketList([&](List* packets) {
        WinLockAcquire(&packets->lock);
        for (PVOID e = NULL; ListNext(&e, packets, e, ListBackward) != NULL;) {
            PacketContext* context = PktContext((PNDIS_PACKET)e);
            if (context->ownerHandle == plugin) {
                context->origin.entryFlags |= EntryFlagGone;
                if (context->inPacketList) out += 1;
            }
            if (context->takerEntry != NULL && context->takerEntry->entryHandle == plugin)
                context->takerEntry->entryFlags |= EntryFlagGone;
            for (VisitEntry* v = context->toVisitHead; v != NULL; v = v->nextEntry)
                if (v->entryHandle == plugin) v->entryFlags |= EntryFlagGone;
            for (VisitEntry* v = context->visitedHead; v != NULL; v = v->nextEntry)
                if (v->entryHandle == plugin) v->entryFlags |= EntryFlagGone;
        }
        WinLockRelease(&packets->lock);
        return FALSE;
    });
    WinLockRelease(chain);
    return out;
}

// The next held send (a walk stopped at a plugin's entry, the last it
// visited) that `plugin` holds, or, with no plugin, that any plugin holds on
// `binding`. Claimed for the caller (the drop decided), or null. Takes the
// chain lock and each packet list's lock inside it.
PNDIS_PACKET ClaimHeldSend(const PluginRegistration* plugin, NDIS_HANDLE binding)
{
    RecursiveLock* chain = &DrvContext->filterChainList->lock;
    PNDIS_PACKET held = NULL;
    WinLockAcquire(chain);
    ForEachPacketList([&](List* packets) {
        WinLockAcquire(&packets->lock);
        for (PVOID e = NULL; ListNext(&e, packets, e, ListForward) != NULL;) {
            PacketContext* context = PktContext((PNDIS_PACKET)e);
            if ((context->packetFlags & PacketFlagInFilter) == 0 || context->walkOrigin == NULL) continue;
            const PacketContext* walk = CONTAINING_RECORD(context->walkOrigin, PacketContext, origin);
            if (walk->direction != PktDirectionSend || walk->visitedTail == NULL) continue;
            if (plugin != NULL ? walk->visitedTail->entryHandle != plugin : walk->origin.originBinding != binding)
                continue;
            context->packetFlags &= ~(PacketFlagDecidedPass | PacketFlagDecidedAbsorb);
            context->packetFlags |= PacketFlagResumed | PacketFlagDecidedDrop;
            context->resumeStatus = StatusDrop;
            held = (PNDIS_PACKET)e;
            break;
        }
        WinLockRelease(&packets->lock);
        return held != NULL;
    });
    WinLockRelease(chain);
    return held;
}

// Ends every send held by `plugin` (or, with no plugin, on `binding`), once,
// as the drop it would have given had it faulted: the walk re-enters with
// that verdict, so the filters before the holder see the completion and the
// protocol's packet is completed. IRQL <= DISPATCH_LEVEL; no lock held.
void CompleteHeldSends(const PluginRegistration* plugin, NDIS_HANDLE binding)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    for (;;) {
        PNDIS_PACKET held = ClaimHeldSend(plugin, binding);
        if (held == NULL) return;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        MacSendThroughFilters(PktContext(held)->walkOrigin, held);
        KeLowerIrql(old);
    }
}

ULONG PacketsOut(PluginRegistration* plugin)
{
    List* packets = DrvContext->pluginPacketList;
    ULONG out = 0;
    WinLockAcquire(&packets->lock);
    for (PVOID e = NULL; ListNext(&e, packets, e, ListForward) != NULL;) {
        if (PktContext((PNDIS_PACKET)e)->ownerHandle == plugin) out += 1;
    }
    WinLockRelease(&packets->lock);
    return out;
}

// Frees, without the plugin, the packets a departed plugin never freed: their
// descriptors go back to its pools and their data blocks (memory charged to
// the plugin) are freed with them; a buffer over memory that is not one of
// the plugin's blocks keeps its memory. The leak has been told already, under
// the plugin's name, when it deregistered holding them.
void FreeLeftPackets(PluginRegistration* plugin)
{
    List* packets = DrvContext->pluginPacketList;
    for (;;) {
        PNDIS_PACKET found = NULL;
        WinLockAcquire(&packets->lock);
        for (PVOID e = NULL; ListNext(&e, packets, e, ListForward) != NULL;) {
            if (PktContext((PNDIS_PACKET)e)->ownerHandle == plugin) {
                found = (PNDIS_PACKET)e;
                ListRemove(packets, e);
                PktContext(found)->inPacketList = 0;
                break;
            }
        }
        WinLockRelease(&packets->lock);
        if (found == NULL) return;
        PktReleaseVisits(found);
        while (found->Private.Head != NULL) {
            PNDIS_BUFFER buffer = found->Private.Head;
            found->Private.Head = buffer->Next;
            buffer->Next = NULL;
            PktFreeBuffer(plugin, buffer, ApiModeFreeMemory);
        }
        NdisFreePacket(found);
    }
}

// Frees the departed wedges whose packets have all come back; with `all`,
// every departed wedge, freeing what is left of its packets first.
// The round calls (notify.h) in progress counted on `wedge`.
ULONG RoundCallsOn(const PluginWedge* wedge)
{
    List* plugins = DrvContext->pluginList;
    WinLockAcquire(&plugins->lock);
    const ULONG calls = wedge->roundCalls;
    WinLockRelease(&plugins->lock);
    return calls;
}

void ReclaimDeparted(BOOLEAN all)
{
    List* plugins = DrvContext->pluginList;
    WinLockAcquire(&plugins->lock);
    PluginWedge* wedge = departedWedges;
    departedWedges = NULL;
    WinLockRelease(&plugins->lock);

    PluginWedge* keep = NULL;
    while (wedge != NULL) {
        PluginWedge* next = wedge->departedNext;
        if (all) FreeLeftPackets(wedge->plugin);
        if (PacketsOut(wedge->plugin) == 0 && (all || RoundCallsOn(wedge) == 0)) {
            FreeWedge(wedge);
        } else {
            wedge->departedNext = keep;
            keep = wedge;
        }
        wedge = next;
    }
    if (keep == NULL) return;
    WinLockAcquire(&plugins->lock);
    while (keep != NULL) {
        PluginWedge* next = keep->departedNext;
        keep->departedNext = departedWedges;
        departedWedges = keep;
        keep = next;
    }
    WinLockRelease(&plugins->lock);
}

// The plugin's wedge when the record still names one of ours, cleared in the
// record together with the pool handles it hands back.
PluginWedge* TakeWedge(PluginRegistration* plugin, BOOLEAN packetsOut)
{
    PluginWedge* volatile wedge = NULL;
    SEH_TRY {
        PluginWedge* named = (PluginWedge*)plugin->wedge;
        if (named != NULL && Readable(named, sizeof *named) && named->header.tag == TagWedge &&
            named->plugin == plugin) {
            wedge = named;
        }
        plugin->wedge = NULL;
        plugin->bufferPool = NULL;
        if (!packetsOut) plugin->packetPool = NULL;
    } SEH_EXCEPT {
        DrvTrace("api_register", __LINE__);
    } SEH_END;
    return (PluginWedge*)wedge;
}

// Hands the wedge and the pools to the plugin's record.
StatusCode StoreWedge(PluginRegistration* registration, PluginWedge* wedge)
{
    volatile StatusCode status = StatusSuccess;
    SEH_TRY {
        registration->wedge = wedge;
        registration->packetPool = wedge->packetPool;
        registration->bufferPool = wedge->bufferPool;
    } SEH_EXCEPT {
        DrvTrace("api_register", __LINE__);
        status = StatusException;
    } SEH_END;
    return status;
}

void ReportHeldPackets(PluginRegistration* plugin, ULONG out)
{
    CHAR name[64];
    name[0] = 0;
    SEH_TRY {
        if (plugin->name != NULL) DrvNarrowCountedString(name, sizeof name, plugin->name);
    } SEH_EXCEPT {
        DrvTrace("api_register", __LINE__);
        name[0] = 0;
    } SEH_END;
    DbgPrint("VOK: plugin \"%s\" deregistered still holding %lu packet(s) after %lu ms; "
             "they are reclaimed when it frees them, or at unload\n",
             name, (unsigned long)out, (unsigned long)ApiDeregisterWaitLimit);
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
StatusCode VOK_STDCALL ApiRegisterPlugin(PluginRegistration* registration)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL || !context->initialized || context->unloading) return StatusNotReady;

    volatile StatusCode status;
    volatile ULONG packetPoolSize = 0, bufferPoolSize = 0;
    SEH_TRY {
        status = CheckRegistration(registration);
        if (StatusIsSuccess(status)) {
            packetPoolSize = registration->characteristics->packetPoolSize;
            bufferPoolSize = registration->characteristics->bufferPoolSize;
        }
    } SEH_EXCEPT {
        DrvTrace("api_register", __LINE__);
        status = StatusException;
    } SEH_END;
    if (!StatusIsSuccess(status)) return status;

    PluginWedge* wedge = (PluginWedge*)DrvAllocateObject(TagWedge);
    if (wedge == NULL) return StatusNoMemory;
    wedge->serviceTable = &ApiServices;
    wedge->layoutTable = context->packetLayout;
    wedge->plugin = registration;
    NDIS_STATUS allocated;
    NdisAllocatePacketPool(&allocated, &wedge->packetPool, packetPoolSize, DRV_PACKET_CONTEXT_SIZE);
    if (allocated != NDIS_STATUS_SUCCESS) {
        wedge->packetPool = NULL;
        FreeWedge(wedge);
        return StatusNoPacket;
    }
    NdisAllocateBufferPool(&allocated, &wedge->bufferPool, bufferPoolSize);
    if (allocated != NDIS_STATUS_SUCCESS) {
        wedge->bufferPool = NULL;
        FreeWedge(wedge);  // the packet pool goes with it: nothing would ever free it
        return StatusNoBuffer;
    }

    List* plugins = context->pluginList;
    WinLockAcquire(&plugins->lock);
    if (context->unloading) {
        status = StatusNotReady;
    } else if (OnPluginList(plugins, registration)) {
        status = StatusInvalidParameter;
    } else {
        status = StoreWedge(registration, wedge);
        if (StatusIsSuccess(status)) ListInsertHead(plugins, registration);
    }
    WinLockRelease(&plugins->lock);
    if (!StatusIsSuccess(status)) {
        FreeWedge(wedge);
        return status;
    }
    ReclaimDeparted(FALSE);
    return StatusSuccess;
}

// IRQL <= DISPATCH_LEVEL.
void ApiCompleteHeldSendsOn(NDIS_HANDLE binding)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    CompleteHeldSends(NULL, binding);
}

// PASSIVE_LEVEL to wait; IRQL <= DISPATCH_LEVEL otherwise.
void ApiReleasePlugin(PluginRegistration* plugin, BOOLEAN wait)
{
    ASSERT_IRQL_LESS_OR_EQUAL(wait ? PASSIVE_LEVEL : DISPATCH_LEVEL);
    ApiDetachPlugin(plugin);
    ULONG out = MarkPacketsGone(plugin);
    CompleteHeldSends(plugin, NULL);
    if (wait && out != 0) {
        NDIS_EVENT never;
        NdisInitializeEvent(&never);
        for (ULONG waited = 0; out != 0 && waited < ApiDeregisterWaitLimit; waited += DeregisterPollInterval) {
            NdisWaitEvent(&never, DeregisterPollInterval);
            out = MarkPacketsGone(plugin);
        }
        if (out != 0) ReportHeldPackets(plugin, out);
    }
    PluginWedge* wedge = TakeWedge(plugin, out != 0);
    if (wedge != NULL) {
        // A round's call (notify.h) begun before the plugin left the list may
        // still run. Waited for only outside plugin calls: a plugin
        // deregistered or terminated inside its own call would wait for
        // itself.
        if (wait && WinCallOutDepth() == 0) {
            NDIS_EVENT never;
            NdisInitializeEvent(&never);
            for (ULONG waited = 0; RoundCallsOn(wedge) != 0 && waited < ApiDeregisterWaitLimit;
                 waited += DeregisterPollInterval) {
                NdisWaitEvent(&never, DeregisterPollInterval);
            }
        }
        if (out == 0 && RoundCallsOn(wedge) == 0) {
            FreeWedge(wedge);
        } else {
            List* plugins = DrvContext->pluginList;
            WinLockAcquire(&plugins->lock);
            wedge->departedNext = departedWedges;
            departedWedges = wedge;
            WinLockRelease(&plugins->lock);
        }
    }
    ReclaimDeparted(FALSE);
}

// PASSIVE_LEVEL (at a raised level it does not wait).
StatusCode VOK_STDCALL ApiDeregisterPlugin(PluginRegistration* registration)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (registration == NULL) return StatusInvalidParameter;
    DriverContext* context = DrvContext;
    if (context == NULL || !context->initialized) return StatusNotReady;
    List* plugins = context->pluginList;
    WinLockAcquire(&plugins->lock);
    const BOOLEAN registered = OnPluginList(plugins, registration);
    if (registered) ListRemove(plugins, registration);
    WinLockRelease(&plugins->lock);
    if (registered) {
        ApiReleasePlugin(registration, KeGetCurrentIrql() == PASSIVE_LEVEL);
    } else {
        ReclaimDeparted(FALSE);
    }
    return StatusSuccess;
}

// PASSIVE_LEVEL, no lock held.
UCHAR ApiNotifyUnloadRequest(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    // A plugin without the entry cannot agree; the others are asked in one
    // round, free to detach from inside their answer. A fault is no
    // agreement.
    List* plugins = DrvContext->pluginList;
    UCHAR allAgreed = 1;
    WinLockAcquire(&plugins->lock);
    for (PVOID e = NULL; ListNext(&e, plugins, e, ListForward) != NULL;)
        if (!StatusIsSuccess(PluginOffersCallback((PluginRegistration*)e, CallbackNotify))) allAgreed = 0;
    WinLockRelease(&plugins->lock);
    PluginRound round;
    if (!DrvBeginNotifyRound(&round, NULL, NULL)) return 0;
    for (ULONG i = 0; i < round.count; ++i) {
        StatusCode answer;
        BOOLEAN faulted;
        if (DrvNotifyRoundCall(&round, i, NULL, NotifyUnloadRequest, NULL, 0, &answer, &faulted) &&
            (faulted || answer != StatusSuccess)) {
            allAgreed = 0;
        }
    }
    DrvEndPluginRound(&round);
    return allAgreed;
}

// PASSIVE_LEVEL, no lock held.
UCHAR ApiTerminateForUnload(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    List* plugins = DrvContext->pluginList;
    UCHAR remain = 0;
    for (;;) {
        PVOID first = NULL;
        WinLockAcquire(&plugins->lock);
        ListFirst(&first, plugins);
        WinLockRelease(&plugins->lock);
        if (first == NULL) break;
        UCHAR held = 0;
        ApiTerminatePlugin((PluginRegistration*)first, StatusUnloadTermination, ApiUnloadMessage, &held);
        if (held != 0) remain = 1;
    }
    return remain;
}

// PASSIVE_LEVEL, teardown.
void ApiReclaimDeparted(void)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL || context->pluginList == NULL || context->pluginPacketList == NULL) return;
    ReclaimDeparted(TRUE);
}

// The send path: the virtual adapter's send handler, the send walk over the
// plugin filters in ascending rank, the hand-over to the lower adapter and
// the completion walk that ends every sent packet.
//
// How it works. A protocol's packet is cloned (same memory), its MAC header
// split off into a descriptor of its own, and classified; each matching
// attachment's FilterSendHandler then sees (and may replace) the header and
// the packet. Pass goes on, drop and absorb end the walk, hold leaves the
// packet with the plugin until it resumes it (a re-entry through the
// packet's own origin). After the last filter the header is chained back in
// front of what the walk leaves, and that goes down with NdisSend. Whatever
// ends the walk, the completion walk (ProCompleteSend) shows the same
// filters the completion in the same order, completes the protocol's packet
// when the send handler answered pending, and frees the driver's clone and
// header; a plugin's replacement or injected packet stays the plugin's.
//
//     protocol packet P --clone--> C (header H split off), filters 3 7 9
//     pass, pass, pass: NdisSend(H+C) ... ProSendComplete -> 3 7 9 told, P completed, C and H freed
//     7 drops:          3 called, 7 called, walk ends; completion: only 3 is told
#include <nt/seh.h>

#include "api_packet.h"
#include "binding.h"
#include "classify.h"
#include "context.h"
#include "drvtext.h"
#include "filter.h"
#include "handlers.h"
#include "notify.h"
#include "observe.h"
#include "packet_path.h"
#include "tags.h"
#include "wanppp.h"

namespace {

// Bits of the packet's Private.Flags set on everything handed down: do not
// loop back (0x80) and the driver's own mark (0x400).
const ULONG kSendFlags = 0x480;

// The verdict marks a resumed packet carries.
const ULONG kResumeFlags = PacketFlagResumed | PacketFlagDecidedPass | PacketFlagDecidedDrop | PacketFlagDecidedAbsorb;

BOOLEAN IsPluginRecord(const PVOID record) { return record != NULL && *(const ULONG*)record == TagPlugin; }

// A plugin's FilterSendHandler, inside a guard: a fault counts as drop.
StatusCode CallSendFilter(const PluginRegistration* plugin, VisitEntry* entry, PacketOrigin* walkOrigin)
{
    auto handler = (PktFilterSendFn)PluginCallback(plugin, CallbackFilterSend);
    volatile StatusCode verdict = StatusDrop;
    SEH_TRY {
        verdict = handler(entry->filterCookie, &walkOrigin->originBinding, entry->filterContext, &entry->pluginScratch,
                          &entry->headerVar, &entry->packetVar);
    } SEH_EXCEPT {
        DrvTrace("send", __LINE__);
        verdict = StatusDrop;
    } SEH_END;
    return verdict;
}

// A plugin's FilterSendCompleteHandler, inside a guard; a fault is ignored.
void CallSendComplete(const PluginRegistration* plugin, ULONG cookie, PVOID binding, FilterContext* filter,
                      ULONG scratch, PNDIS_PACKET packet)
{
    auto handler = (PktFilterSendCompleteFn)PluginCallback(plugin, CallbackFilterSendComplete);
    SEH_TRY {
        handler(cookie, binding, filter, scratch, packet);
    } SEH_EXCEPT {
        DrvTrace("send", __LINE__);
    } SEH_END;
}

// Whether `packet` is one the driver made (a clone of its own): its
// descriptors are the driver's, so the work on them needs no guard of its
// own. A plugin's packet goes through the plugin services, guarded.
BOOLEAN DriverOwned(PNDIS_PACKET packet)
{
    return PktContext(packet)->ownerHandle == ApiSystemOwner();
}

// Takes a chained-back header off the front of `packet` again.
void UnchainHeader(PNDIS_PACKET packet)
{
    PacketContext* context = PktContext(packet);
    if ((context->packetFlags & PacketFlagHeaderChained) == 0) return;
    if (DriverOwned(packet)) {
        PktUnchain(packet->Private.Head, packet);
    } else {
        ApiUnchainBuffer((PluginRegistration*)context->ownerHandle, packet->Private.Head, packet);
    }
    context->packetFlags &= ~PacketFlagHeaderChained;
}

// Frees a driver walk packet and its separate header (unless a plugin
// injected it with a header of its own).
void FreeWalkPacket(PNDIS_PACKET walkPacket)
{
    PacketContext* context = PktContext(walkPacket);
    PNDIS_BUFFER header = context->origin.headerVar;
    const ULONG flags = context->packetFlags;
    context->origin.headerVar = NULL;
    const BOOLEAN freeHeader = header != NULL && (flags & PacketFlagInjected) == 0;
    const ULONG headerMode = (flags & PacketFlagHeaderOwnsMemory) ? ApiModeCopy : ApiModeDescribe;
    if (DriverOwned(walkPacket)) {
        // The clone and the header the driver split off it: both its own.
        if (freeHeader) {
            WinFreePacketAndBuffer(context->ownerHandle, walkPacket, header, headerMode);
            return;
        }
        WinFreePacket(context->ownerHandle, walkPacket, ApiModeDescribe);
    } else {
        ApiFreePacket((PluginRegistration*)context->ownerHandle, walkPacket, ApiModeDescribe);
    }
    if (freeHeader) WinFreeBuffer(ApiSystemOwner(), header, headerMode);
}

// The starting verdict of a re-entered packet.
StatusCode ResumeVerdict(const PacketContext* context)
{
    if (context->packetFlags & PacketFlagDecidedPass) return StatusPass;
    if (context->packetFlags & PacketFlagDecidedDrop) return StatusDrop;
    if (context->packetFlags & PacketFlagDecidedAbsorb) return StatusAbsorb;
    return context->resumeStatus;
}

// Any verdict but pass, absorb and hold counts as drop.
StatusCode MapVerdict(StatusCode verdict)
{
    return verdict == StatusPass || verdict == StatusAbsorb ? verdict : StatusDrop;
}

// How the walk acts on a mapped verdict, and what a filter changed, for an
// observed walk.
ULONG ActedOn(StatusCode verdict)
{
    return verdict == StatusPass ? WalkActedPass : verdict == StatusAbsorb ? WalkActedAbsorb : WalkActedDrop;
}

ULONG ChangesOf(const VisitEntry* entry, PNDIS_PACKET packet, PNDIS_BUFFER header)
{
    return (entry->packetVar != packet ? WalkChangedPacket : 0) | (entry->headerVar != header ? WalkChangedHeader : 0);
}

// Undoes the header separation for the lower adapter: the first buffer
// grows over the second when they are adjacent in memory. The packet is
// the driver's, and its first buffer was chained to it (so read) already.
void MergeFirstBuffers(PNDIS_PACKET packet)
{
    PNDIS_BUFFER first = packet->Private.Head;
    if (first == NULL || first->Next == NULL) return;
    PNDIS_BUFFER second = first->Next;
    if ((PUCHAR)MmGetSystemAddressForMdl(first) + first->ByteCount != (PUCHAR)MmGetSystemAddressForMdl(second)) return;
    const ULONG grow = second->ByteCount;
    if (!StatusIsSuccess(PktUnchain(second, packet))) return;
    PktSetBufferLength(first, first->ByteCount + grow, packet);
    WinFreeBuffer(ApiSystemOwner(), second, ApiModeDescribe);
}

// The completion walk with its two switches.
void CompleteSend(PNDIS_PACKET walkPacket, NDIS_STATUS status, BOOLEAN completeProtocol, BOOLEAN fullCompletion)
{
    PacketContext* context = PktContext(walkPacket);
    PacketOrigin* origin = &context->origin;
    if (PktEntryGone(origin)) {
        // The injecting plugin has gone: nobody is told.
        ApiFreePacket((PluginRegistration*)context->ownerHandle, walkPacket, ApiModeDescribe);
        return;
    }
    UnchainHeader(walkPacket);
    context->currentFilter = NULL;

    WinEnterCallOut();
    VisitEntry* entry = NULL;
    for (PktFirstVisit(&entry, walkPacket); entry != NULL; PktNextVisitInPlace(&entry, walkPacket)) {
        const PluginRegistration* plugin = (const PluginRegistration*)entry->entryHandle;
        if (plugin == NULL || !StatusIsSuccess(PluginOffersCallback(plugin, CallbackFilterSendComplete))) continue;
        if (PktEntryGone(entry)) continue;
        if (entry->packetVar != NULL) UnchainHeader(entry->packetVar);
        if (fullCompletion || (plugin->characteristics->flags & PluginFlagNoWalkSendComplete) == 0) {
            CallSendComplete(plugin, entry->filterCookie, origin->originBinding, entry->filterContext,
                             entry->pluginScratch, entry->packetVar);
        }
        context->currentFilter = entry->filterContext;
    }
    WinLeaveCallOut();

    if (origin->entryHandle == NULL) {
        // No origin to tell: the walk packet is still the driver's to free.
        FreeWalkPacket(walkPacket);
        return;
    }
    if (IsPluginRecord(origin->entryHandle)) {
        const PluginRegistration* plugin = (const PluginRegistration*)origin->entryHandle;
        if (StatusIsSuccess(PluginOffersCallback(plugin, CallbackFilterSendComplete)) &&
            (fullCompletion || (plugin->characteristics->flags & PluginFlagNoWalkSendComplete) == 0)) {
            WinEnterCallOut();
            CallSendComplete(plugin, 0, origin->originBinding, origin->filterContext, origin->pluginScratch,
                             origin->packetVar);
            WinLeaveCallOut();
        }
        return;  // the injected packet is the plugin's
    }
    Binding* binding = (Binding*)origin->entryHandle;
    PNDIS_PACKET original = origin->originalPacket;
    if (fullCompletion) NdisIMCopySendCompletePerPacketInfo(original, walkPacket);
    if (completeProtocol) NdisMSendComplete(binding->miniportHandle, original, status);
    FreeWalkPacket(origin->packetVar != NULL ? origin->packetVar : walkPacket);
}

// The re-entry of a packet that MacSendThroughFilters cannot walk now: it
// is completed and what the driver made is freed, once.
NDIS_STATUS FinishUnwalked(PVOID origin, PNDIS_PACKET packet)
{
    if (DrvContext == NULL || *(const ULONG*)origin != TagPacketOrigin) return NDIS_STATUS_SUCCESS;
    PacketOrigin* packetOrigin = (PacketOrigin*)origin;
    PNDIS_PACKET walkPacket =
        packet != NULL && (PktContext(packet)->packetFlags & PacketFlagInFilter) ? packet : packetOrigin->packetVar;
    if (walkPacket != NULL) {
        const WalkObserver* observer = DrvCurrentObserver();
        if (observer != NULL) DrvObserveEnd(observer, PktDirectionSend, walkPacket, WalkFateUnwalked, NULL);
        PktContext(walkPacket)->packetFlags &= ~PacketFlagInFilter;
        ProCompleteSend(walkPacket, NDIS_STATUS_SUCCESS);
    }
    return NDIS_STATUS_SUCCESS;
}

// The send walk, plain or observed (kObserved: every step is told to
// `observer`).
template <bool kObserved>
NDIS_STATUS SendThroughFilters(DriverContext* driver, PVOID origin, PNDIS_PACKET packet, const WalkObserver* observer)
{
    PluginRegistration* system = ApiSystemOwner();
    const BOOLEAN fresh = *(const ULONG*)origin == TagBinding;
    PNDIS_PACKET walkPacket;
    PNDIS_PACKET current;
    PNDIS_BUFFER header;
    StatusCode verdict = StatusPass;
    BOOLEAN resumed = FALSE;
    VisitEntry* entry = NULL;
    const PluginRegistration* decider = NULL;  // observed: the plugin whose verdict ended the walk

    if (fresh) {
        Binding* binding = (Binding*)origin;
        if (!StatusIsSuccess(WinClonePacket(system, packet, &walkPacket, ApiModeDescribe))) return NDIS_STATUS_SUCCESS;
        PacketContext* context = PktContext(walkPacket);
        PacketOrigin* own = &context->origin;
        own->entryHandle = binding;
        own->originBinding = binding;
        own->originalPacket = packet;
        own->headerVar = NULL;
        own->packetVar = walkPacket;
        own->macReceiveContext = NULL;
        own->entryFlags = 0;
        context->walkOrigin = NULL;
        const ULONG length = PktHeaderLength(binding, walkPacket);
        if (length == 0) goto dropClone;
        if (!StatusIsSuccess(PktTakeHeader(walkPacket, length, &header))) goto dropClone;
        context->currentFilter = NULL;
        own->headerVar = header;
        FiltClassifyPacket(NULL, PktDirectionSend, header, walkPacket, 0, binding);
        if (kObserved) DrvObserveBegin(observer, PktDirectionSend, walkPacket, binding, header, walkPacket, NULL);
        current = walkPacket;
        PktFirstVisit(&entry, walkPacket);
    } else {
        PacketOrigin* own = (PacketOrigin*)origin;
        PNDIS_PACKET held = packet != NULL && (PktContext(packet)->packetFlags & PacketFlagInFilter) ? packet : NULL;
        walkPacket = own->packetVar;  // the packet whose origin it is
        if (walkPacket == NULL) return NDIS_STATUS_SUCCESS;
        PacketContext* context = PktContext(walkPacket);
        const BOOLEAN injectedStart = (context->packetFlags & PacketFlagInjected) != 0 && held == NULL;
        current = walkPacket;
        if (held != NULL && held != walkPacket) {
            // A filter replaced the packet and a later one held the
            // replacement: the walk goes on with it, and the walk packet,
            // which keeps the visits and the protocol's packet, takes the
            // verdict it was resumed with.
            PacketContext* heldContext = PktContext(held);
            heldContext->packetFlags &= ~PacketFlagInFilter;
            context->packetFlags |= heldContext->packetFlags & kResumeFlags;
            context->resumeStatus = heldContext->resumeStatus;
            current = held;
        }
        context->packetFlags &= ~PacketFlagInFilter;
        header = own->headerVar;
        verdict = MapVerdict(ResumeVerdict(context));
        if (kObserved && injectedStart) {
            DrvObserveBegin(observer, PktDirectionSend, walkPacket, own->originBinding, header, current,
                            (const PluginRegistration*)own->entryHandle);
        } else if (kObserved) {
            DrvObserveResume(observer, walkPacket, verdict, ActedOn(verdict));
        }
        if (verdict != StatusAbsorb && PktContext(walkPacket)->origin.entryHandle == NULL) {
            // Nobody to complete to: reclaim what the driver made.
            if (kObserved) DrvObserveEnd(observer, PktDirectionSend, walkPacket, WalkFateUndeliverable, NULL);
            FreeWalkPacket(walkPacket);
            return NDIS_STATUS_SUCCESS;
        }
        if (verdict == StatusPass) {
            resumed = !injectedStart;
            if (injectedStart) {
                PktFirstVisit(&entry, walkPacket);
            } else {
                PktNextVisitInPlace(&entry, walkPacket);
            }
        } else {
            PktAbandonWalk(walkPacket, verdict == StatusDrop ? PktAbandonDrop : PktAbandonAbsorb);
        }
    }

    {
        PacketOrigin* walkOrigin = &PktContext(walkPacket)->origin;
        FilterContext* called = NULL;
        WinEnterCallOut();
        for (; entry != NULL && verdict == StatusPass; PktNextVisitInPlace(&entry, walkPacket)) {
            entry->packetVar = current;
            entry->headerVar = header;
            const PluginRegistration* plugin = (const PluginRegistration*)entry->entryHandle;
            PacketContext* currentContext = PktContext(current);
            if (plugin == NULL || !StatusIsSuccess(PluginOffersCallback(plugin, CallbackFilterSend))) {
                currentContext->currentFilter = entry->filterContext;
                continue;
            }
            // The walk's origin is in place before the packet shows as in a
            // filter: a departing plugin's claim (under the chain lock) takes
            // only a packet in a filter, and reads its origin.
            __atomic_store_n(&currentContext->walkOrigin, walkOrigin, __ATOMIC_RELEASE);
            if (PktEntryGone(entry)) continue;
            __atomic_thread_fence(__ATOMIC_RELEASE);
            currentContext->packetFlags |= PacketFlagInFilter;
            currentContext->currentFilter = resumed ? entry->filterContext : called;
            resumed = FALSE;
            const StatusCode answer = CallSendFilter(plugin, entry, walkOrigin);
            if (answer == StatusPending) {
                if (kObserved) {
                    DrvObserveVisit(observer, PktDirectionSend, walkPacket, entry, answer, WalkActedHold,
                                    ChangesOf(entry, current, header));
                    DrvObserveEnd(observer, PktDirectionSend, walkPacket, WalkFateHeld, plugin);
                }
                WinLeaveCallOut();
                return NDIS_STATUS_PENDING;
            }
            currentContext->packetFlags &= ~PacketFlagInFilter;
            verdict = MapVerdict(answer);
            if (kObserved) {
                DrvObserveVisit(observer, PktDirectionSend, walkPacket, entry, answer, ActedOn(verdict),
                                ChangesOf(entry, current, header));
                decider = plugin;
            }
            current = entry->packetVar;
            header = entry->headerVar;
            called = entry->filterContext;
            if (verdict == StatusDrop) PktAbandonWalk(walkPacket, PktAbandonDrop);
            if (verdict == StatusAbsorb) PktAbandonWalk(walkPacket, PktAbandonAbsorb);
        }
        WinLeaveCallOut();
    }

    {
        PacketOrigin* own = &PktContext(walkPacket)->origin;
        Binding* binding = (Binding*)own->originBinding;
        const BOOLEAN wireless = binding != NULL && binding->lowerMedium == NdisMediumWirelessWan;
        if (!wireless && header != NULL && current != NULL) {
            // The driver's own header onto its own packet cannot fault; a
            // plugin's header or packet is chained through the service.
            if (header == own->headerVar && DriverOwned(current)) {
                PktChainAtFront(current, header);
                PktContext(current)->packetFlags |= PacketFlagHeaderChained;
            } else if (StatusIsSuccess(ApiChainBufferAtFront((PluginRegistration*)PktContext(current)->ownerHandle,
                                                             current, header))) {
                PktContext(current)->packetFlags |= PacketFlagHeaderChained;
            }
        }
        NDIS_STATUS status;
        if (verdict == StatusPass) {
            if (own->entryHandle == NULL || binding == NULL) {
                if (kObserved) DrvObserveEnd(observer, PktDirectionSend, walkPacket, WalkFateUndeliverable, NULL);
                UnchainHeader(current);
                FreeWalkPacket(walkPacket);
                return NDIS_STATUS_SUCCESS;
            }
            PktContext(current)->walkPacket = walkPacket;
            if (!wireless && PktContext(current)->ownerHandle == system) MergeFirstBuffers(current);
            current->Private.Flags |= kSendFlags;
            // Told first: a pending send may complete, and its packet be
            // reused, before NdisSend returns.
            if (kObserved) DrvObserveEnd(observer, PktDirectionSend, walkPacket, WalkFateSent, NULL);
            NdisSend(&status, binding->bindingHandle, current);
            if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_PENDING;
            if (driver->indicatePacket == 0) ProIndicateReceiveComplete(binding);
            // Completed at once: NDIS gives the protocol this status, the
            // driver's own completion walk still runs.
            ProCompleteSend(walkPacket, status);
        } else {
            if (kObserved) {
                DrvObserveEnd(observer, PktDirectionSend, walkPacket,
                              verdict == StatusAbsorb ? WalkFateAbsorbed : WalkFateDropped, decider);
            }
            // A held send ended by its binding's unbind did not go out: the
            // protocol hears so. Any other drop is a success to it.
            status = !fresh && binding != NULL && binding->unbinding ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
            ProCompleteSend(walkPacket, status);
        }
        if (fresh && status == NDIS_STATUS_FAILURE) status = NDIS_STATUS_SUCCESS;
        return status;
    }

dropClone:
    if (kObserved) {
        PacketOrigin* own = &PktContext(walkPacket)->origin;
        DrvObserveBegin(observer, PktDirectionSend, walkPacket, own->originBinding, NULL, walkPacket, NULL);
        DrvObserveEnd(observer, PktDirectionSend, walkPacket, WalkFateRefused, NULL);
    }
    FreeWalkPacket(walkPacket);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS MacSendThroughFilters(PVOID origin, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* driver = DrvContext;
    if (driver == NULL || driver->detachAllInProgress) return FinishUnwalked(origin, packet);
    const WalkObserver* observer = DrvCurrentObserver();
    if (__builtin_expect(observer != NULL, 0)) return SendThroughFilters<true>(driver, origin, packet, observer);
    return SendThroughFilters<false>(driver, origin, packet, NULL);
}

// IRQL <= DISPATCH_LEVEL.
void ProCompleteSend(PNDIS_PACKET walkPacket, NDIS_STATUS status)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (walkPacket == NULL) return;
    const ULONG flags = PktContext(walkPacket)->packetFlags;
    const BOOLEAN completeProtocol = (flags & PacketFlagResumed) != 0;
    const BOOLEAN fullCompletion =
        (flags & (PacketFlagDecidedDrop | PacketFlagDecidedPass | PacketFlagDecidedAbsorb)) != 0;
    CompleteSend(walkPacket, status, completeProtocol, fullCompletion);
}

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS NTAPI MacSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT flags)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* driver = DrvContext;
    WinRunSendQueue(driver->unloading);
    if (driver->unloading) return NDIS_STATUS_CLOSING;
    Binding* binding = (Binding*)context;
    const BOOLEAN lowPower = __atomic_load_n(&binding->virtualPowerState, __ATOMIC_ACQUIRE) > NdisDeviceStateD0 ||
                             __atomic_load_n(&binding->lowerAsleep, __ATOMIC_ACQUIRE);
    if (lowPower) return NDIS_STATUS_FAILURE;
    // A WAN miniport's send: NDIS passes the link handle and the WAN packet
    // in the places of the packet and the flags; it goes straight down.
    if (binding->upperMedium == NdisMediumWan) return WanSend(binding, (PNDIS_WAN_PACKET)(ULONG_PTR)flags);
    packet->Private.Flags |= flags;
    return MacSendThroughFilters(binding, packet);
}

// IRQL <= DISPATCH_LEVEL.
void NTAPI ProSendComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Binding* binding = (Binding*)context;
    if (binding == NULL || packet == NULL) return;
    if (binding->upperMedium == NdisMediumWan) {
        // A WAN send of the protocol above, completed by the lower miniport.
        if (binding->miniportHandle != NULL)
            NdisMWanSendComplete(binding->miniportHandle, (PNDIS_WAN_PACKET)packet, status);
        return;
    }
    PNDIS_PACKET walkPacket = PktContext(packet)->walkPacket;
    if (walkPacket == NULL) return;
    CompleteSend(walkPacket, status, TRUE, TRUE);
}

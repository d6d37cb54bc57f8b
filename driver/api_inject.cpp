// Injection and resume: a plugin puts a packet of its own on a binding's
// send or receive path, or lets a send packet it held go on.
//
// An injected packet is classified with the plugin's own attachment on the
// filter it names as the reference: with mode 1 only the attachments beyond
// it in the direction of travel see the packet (higher ranks on send, lower
// on receive), with mode 2 the plugin's own attachment too, with mode 8
// every attachment. The packet is walked on the caller's stack unless the
// thread is already nested deeper than SchedulePacketReEnter in plugin
// calls (or the mode asks for the queue); then a deferred queue walks it.
// Either way the walk ends in the plugin's completion (send) or release
// (receive) callback with cookie 0, exactly once, even when the walk cannot
// go on; the packet stays the plugin's throughout.
#include <nt/seh.h>

#include "api.h"
#include "api_packet.h"
#include "api_status.h"
#include "binding.h"
#include "classify.h"
#include "context.h"
#include "drvtext.h"
#include "filter.h"
#include "packet_path.h"
#include "tags.h"

namespace {

// A FilterContext the plugin handed in: readable and tagged.
BOOLEAN IsFilter(FilterContext* filter)
{
    return MmIsAddressValid(filter) && MmIsAddressValid((PUCHAR)filter + sizeof *filter - 1) &&
           filter->tag == TagFilterContext;
}

// The classification flags of an injection mode (bit 31 cleared).
ULONG ClassifyFlagsOf(ULONG mode)
{
    switch (mode) {
    case InjectBeyondOwn:
        return 2;  // the reference left out
    case InjectFromOwn:
        return ClassifyIncludeReference;
    default:
        return mode;
    }
}

// Whether the walk runs now, on this stack.
BOOLEAN WalkNow(BOOLEAN alwaysQueue)
{
    return !alwaysQueue && WinCallOutDepth() <= DrvContext->schedulePacketReEnter;
}

// The origin of an injected packet, made fresh for this walk.
void PrepareOrigin(PacketContext* context, PluginRegistration* registration, NDIS_HANDLE binding,
                   FilterContext* filter, FilterAttachment* reference, ULONG cookie, PNDIS_PACKET packet)
{
    PacketOrigin* origin = &context->origin;
    origin->entryHandle = registration;
    origin->originBinding = binding;
    origin->pluginScratch = cookie;
    origin->filterContext = filter;
    origin->filterCookie = reference != NULL ? reference->pluginValue : 0;
    origin->packetVar = packet;
    origin->originalPacket = NULL;
    origin->macReceiveContext = NULL;
    origin->entryFlags = 0;
    context->walkOrigin = NULL;
    context->takerEntry = NULL;
    context->packetFlags &= ~(PacketFlagResumed | PacketFlagDecidedDrop | PacketFlagDecidedPass |
                              PacketFlagDecidedAbsorb | PacketFlagInFilter | PacketFlagHeaderChained);
}

StatusCode SendPacket(PluginRegistration* registration, NDIS_HANDLE binding, FilterContext* filter, ULONG cookie,
                      PNDIS_BUFFER header, PNDIS_PACKET packet, ULONG mode)
{
    const BOOLEAN alwaysQueue = (mode & InjectAlwaysQueue) != 0;
    mode &= ~InjectAlwaysQueue;
    if (DrvContext->verifyBindings != 0 && !StatusIsSuccess(ProCheckBinding(binding))) return StatusBindingInvalid;
    if (packet == NULL) return StatusBadArgument;
    PacketContext* context = PktContext(packet);
    if (context->ownerHandle != registration) return StatusNotOwner;
    if (filter != NULL && !IsFilter(filter)) return StatusBadArgument;
    FilterAttachment* reference = filter != NULL ? FiltFindAttachment(filter, registration) : NULL;
    if (mode == InjectEveryone) reference = NULL;

    // Visits of an earlier walk of the same packet go first.
    PktReleaseVisits(packet);
    StatusCode status = FiltClassifyPacket(reference, PktDirectionSend, header, packet, ClassifyFlagsOf(mode), binding);
    if (!StatusIsSuccess(status)) return status;
    PrepareOrigin(context, registration, binding, filter, reference, cookie, packet);
    context->origin.headerVar = header;
    context->resumeStatus = StatusPass;
    context->packetFlags |= PacketFlagInjected;

    if (!WalkNow(alwaysQueue)) return WinQueueSend(&context->origin, packet);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MacSendThroughFilters(&context->origin, packet);
    KeLowerIrql(old);
    return StatusSuccess;
}

StatusCode IndicatePacket(PluginRegistration* registration, NDIS_HANDLE binding, FilterContext* filter, ULONG cookie,
                          PNDIS_BUFFER header, PNDIS_PACKET packet, ULONG dataLength, ULONG mode)
{
    const BOOLEAN alwaysQueue = (mode & InjectAlwaysQueue) != 0;
    mode &= ~InjectAlwaysQueue;
    if (DrvContext->verifyBindings != 0 && !StatusIsSuccess(ProCheckBinding(binding))) return StatusBindingInvalid;
    if (packet == NULL) return StatusBadArgument;
    if (dataLength > PktTotalLength(packet)) return StatusNotRemovable;
    PNDIS_BUFFER first = NULL;
    StatusCode status = ApiQueryFirstBuffer(ApiSystemOwner(), packet, &first);
    if (!StatusIsSuccess(status)) return status;
    FilterAttachment* reference = NULL;
    if (filter != NULL) {
        if (!IsFilter(filter)) return StatusBadArgument;
        reference = FiltFindAttachment(filter, registration);
        if (reference == NULL) return StatusBadArgument;
    }
    if (mode == InjectEveryone) reference = NULL;

    PktReleaseVisits(packet);
    status = FiltClassifyPacket(reference, PktDirectionReceive, header, packet, ClassifyFlagsOf(mode), binding);
    if (!StatusIsSuccess(status)) return status;
    PacketContext* context = PktContext(packet);
    PrepareOrigin(context, registration, binding, filter, reference, cookie, packet);
    context->origin.headerVar = header;
    context->packetFlags |= PacketFlagInjected;

    if (!WalkNow(alwaysQueue)) return WinQueueReceive(&context->origin, packet);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ProReceiveThroughFilters(&context->origin, registration, header, 0, first, 0, dataLength);
    KeLowerIrql(old);
    return StatusSuccess;
}

StatusCode ResumePacket(PNDIS_PACKET packet, StatusCode verdict)
{
    if (packet == NULL) return StatusBadArgument;
    PacketContext* context = PktContext(packet);
    PacketOrigin* walkOrigin = context->walkOrigin;
    // Held: inside a filter's send walk. A packet resumed already, or never
    // held, has no walk to go on with.
    if (walkOrigin == NULL || (context->packetFlags & PacketFlagInFilter) == 0) return StatusBadArgument;
    if (CONTAINING_RECORD(walkOrigin, PacketContext, origin)->direction != PktDirectionSend) return StatusBadArgument;
    ULONG decided;
    if (verdict == StatusPass) decided = PacketFlagDecidedPass;
    else if (verdict == StatusDrop) decided = PacketFlagDecidedDrop;
    else if (verdict == StatusAbsorb) decided = PacketFlagDecidedAbsorb;
    else return StatusBadArgument;

    StatusCode result = StatusSuccess;
    if (DrvContext->verifyBindings != 0) {
        result = ProCheckBinding(walkOrigin->originBinding);
        // A binding that is gone cannot be completed to; one that is
        // closing still can: the packet ends there as dropped.
        if (result == StatusUnknownBinding) return result;
        if (!StatusIsSuccess(result)) decided = PacketFlagDecidedDrop;
    }
    context->packetFlags |= decided | PacketFlagResumed;
    context->resumeStatus = decided == PacketFlagDecidedDrop ? StatusDrop : verdict;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MacSendThroughFilters(walkOrigin, packet);
    KeLowerIrql(old);
    return result;
}

#define INJECT_GUARDED(body)                   \
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL); \
    volatile StatusCode result_;               \
    SEH_TRY {                                  \
        result_ = (body);                      \
    } SEH_EXCEPT {                             \
        DrvTrace("api_inject", __LINE__);      \
        result_ = StatusException;             \
    } SEH_END;                                 \
    return result_

}  // namespace

StatusCode VOK_STDCALL ApiSendPacket(PluginRegistration* registration, NDIS_HANDLE binding, FilterContext* filter,
                                     ULONG cookie, PNDIS_BUFFER header, PNDIS_PACKET packet, ULONG mode)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    INJECT_GUARDED(SendPacket(registration, binding, filter, cookie, header, packet, mode));
}

StatusCode VOK_STDCALL ApiIndicatePacket(PluginRegistration* registration, NDIS_HANDLE binding, FilterContext* filter,
                                         ULONG cookie, PNDIS_BUFFER header, PNDIS_PACKET packet, ULONG dataLength,
                                         ULONG mode)
{
    INJECT_GUARDED(IndicatePacket(registration, binding, filter, cookie, header, packet, dataLength, mode));
}

StatusCode VOK_STDCALL ApiResumePacket(PluginRegistration*, PNDIS_PACKET packet, StatusCode verdict)
{
    INJECT_GUARDED(ResumePacket(packet, verdict));
}

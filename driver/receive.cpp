// The receive path: frames the lower adapter indicates as packets
// (ProReceivePacket) or as a header plus lookahead (ProReceive), walked
// over the plugin filters in descending rank and indicated to the protocols
// above the virtual adapter, as a packet or as header plus lookahead.
//
// How it works. The driver makes a packet of its own over the lower
// adapter's memory (a clone of the lower packet, or descriptors over the
// header and lookahead) whose MAC header is a separate descriptor, and
// classifies it. Each matching FilterReceiveHandler may pass, drop, absorb
// the frame into a packet of its own, or substitute the header and the first
// data buffer. A frame nobody changed goes up as the same packet with its
// header given back (kept until the protocol returns it, MacReturnPacket);
// a changed one goes up as a copy-at-once packet or as header plus
// lookahead, and its driver packet is released at once (ProReleaseReceived).
// A lookahead shorter than the frame is first completed into a packet of
// the driver's own with NdisTransferData.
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
#include "winabs_attribute.h"

namespace {

const ULONG kWirelessHeaderBytes = 14;

// Whether the virtual adapter presents a medium the lookahead indication
// serves (802.3, DIX or wireless WAN).
BOOLEAN PresentsEthernet(const Binding* binding)
{
    return binding->upperMedium == NdisMedium802_3 || binding->upperMedium == NdisMediumDix ||
           binding->upperMedium == NdisMediumWirelessWan;
}

// The header template of a wireless-WAN binding for a frame whose first
// byte is `first`: IPv4 for 0x45 .. 0x4F, the other one otherwise.
PUCHAR WirelessTemplate(Binding* binding, UCHAR first)
{
    return binding->wanHeaders[first >= 0x45 && first <= 0x4F ? 0 : 1];
}

// A plugin's FilterReceiveHandler, inside a guard: a fault counts as drop.
StatusCode CallReceiveFilter(const PluginRegistration* plugin, VisitEntry* entry, PacketOrigin* origin,
                             PNDIS_BUFFER* header, PNDIS_BUFFER* data, PNDIS_PACKET* packet, PULONG dataLength)
{
    auto handler = (PktFilterReceiveFn)PluginCallback(plugin, CallbackFilterReceive);
    volatile StatusCode verdict = StatusDrop;
    SEH_TRY {
        verdict = handler(entry->filterCookie, &origin->originBinding, entry->filterContext, &entry->pluginScratch,
                          header, data, packet, dataLength);
    } SEH_EXCEPT {
        DrvTrace("receive", __LINE__);
        verdict = StatusDrop;
    } SEH_END;
    return verdict;
}

// The outcome of a receive walk.
enum WalkEnd { WalkPassed, WalkDropped, WalkAbsorbed };

// Walks the filters of `packet` in descending rank. On absorb, *taker is the
// absorbing entry (already the packet's takerEntry, off the visit list).
// Observed: each call is told to `observer`, and *decider is the plugin
// whose verdict ended the walk.
template <bool kObserved>
WalkEnd ReceiveWalk(PNDIS_PACKET packet, PNDIS_BUFFER* header, PNDIS_BUFFER* data, PULONG dataLength,
                    VisitEntry** taker, const WalkObserver* observer, const PluginRegistration** decider)
{
    PacketContext* context = PktContext(packet);
    PacketOrigin* origin = &context->origin;
    context->currentFilter = NULL;
    WinEnterCallOut();
    VisitEntry* entry = NULL;
    for (PktFirstVisit(&entry, packet); entry != NULL; PktNextVisit(&entry, packet)) {
        const PluginRegistration* plugin = (const PluginRegistration*)entry->entryHandle;
        if (plugin == NULL) {
            context->currentFilter = entry->filterContext;
            continue;
        }
        entry->headerVar = *header;
        if (!StatusIsSuccess(PluginOffersCallback(plugin, CallbackFilterReceive)) || PktEntryGone(entry)) continue;
        PNDIS_PACKET absorbed = packet;
        const PNDIS_BUFFER headerBefore = *header;
        const PNDIS_BUFFER dataBefore = *data;
        const ULONG lengthBefore = *dataLength;
        const StatusCode verdict = CallReceiveFilter(plugin, entry, origin, header, data, &absorbed, dataLength);
        context->currentFilter = entry->filterContext;
        if (kObserved) {
            // Any answer but drop and absorb goes on as pass.
            const ULONG acted = verdict == StatusDrop     ? WalkActedDrop
                                : verdict == StatusAbsorb ? WalkActedAbsorb
                                                          : WalkActedPass;
            const ULONG changed = (*header != headerBefore ? WalkChangedHeader : 0) |
                                  (*data != dataBefore ? WalkChangedPacket : 0) |
                                  (*dataLength != lengthBefore ? WalkChangedLength : 0);
            DrvObserveVisit(observer, PktDirectionReceive, packet, entry, verdict, acted, changed);
            if (acted != WalkActedPass) *decider = plugin;
        }
        if (verdict == StatusDrop) {
            WinLeaveCallOut();
            PktAbandonWalk(packet, PktAbandonDrop);
            return WalkDropped;
        }
        if (verdict == StatusAbsorb) {
            WinLeaveCallOut();
            entry->packetVar = absorbed;
            context->takerEntry = entry;
            PktAbandonWalk(packet, PktAbandonDrop);
            *taker = entry;
            return WalkAbsorbed;
        }
    }
    WinLeaveCallOut();
    return WalkPassed;
}

// Copies the bytes of `source`'s buffers, in order, into `destination` from
// its offset 0; stops at the first failure.
void CopyBuffersInto(PNDIS_PACKET destination, PNDIS_PACKET source)
{
    PluginRegistration* system = ApiSystemOwner();
    ULONG offset = 0;
    for (PNDIS_BUFFER b = source->Private.Head; b != NULL; b = b->Next) {
        if (!StatusIsSuccess(ApiWritePacketData(system, destination, offset, b->ByteCount,
                                                MmGetSystemAddressForMdl(b), 0))) {
            return;
        }
        offset += b->ByteCount;
    }
}

// Frees a buffer descriptor the driver made (a header it split off or
// described).
void FreeDescriptor(PNDIS_BUFFER buffer)
{
    if (buffer != NULL) WinFreeBuffer(ApiSystemOwner(), buffer, ApiModeDescribe);
}

// Whether the header's memory ends where the data buffer's begins.
BOOLEAN Adjacent(PNDIS_BUFFER header, PNDIS_BUFFER data)
{
    return (PUCHAR)MmGetSystemAddressForMdl(header) + header->ByteCount == (PUCHAR)MmGetSystemAddressForMdl(data);
}

// Gives the header back to the data buffer in front of it.
void RejoinHeader(PNDIS_PACKET packet, PNDIS_BUFFER header, PNDIS_BUFFER data)
{
    const ULONG length = header->ByteCount;
    PUCHAR start = (PUCHAR)MmGetSystemAddressForMdl(data) - length;
    data->MappedSystemVa = start;
    data->StartVa = (PVOID)((ULONG_PTR)start & ~(ULONG_PTR)(PAGE_SIZE - 1));
    data->ByteOffset = (ULONG)((ULONG_PTR)start & (PAGE_SIZE - 1));
    data->ByteCount += length;
    FreeDescriptor(header);
    *(PUINT)((PUCHAR)packet + DrvPacketLengthOffset) += length;
    PNDIS_BUFFER tail = packet->Private.Head;
    while (tail != NULL && tail->Next != NULL) tail = tail->Next;
    packet->Private.Tail = tail;
    packet->Private.ValidCounts = FALSE;
}

// Indicates the clone of a lower packet up as it is: released at once when
// the lower adapter needs its packet back (NDIS_STATUS_RESOURCES), else kept
// until the protocol returns it. Answers the references kept on the lower
// packet.
INT IndicateClone(Binding* binding, PNDIS_PACKET clone)
{
    // The status is read first: a protocol may return the packet before
    // the indication returns.
    const NDIS_STATUS status = NDIS_GET_PACKET_STATUS(clone);
    NdisMIndicateReceivePacket(binding->miniportHandle, &clone, 1);
    if (status != NDIS_STATUS_RESOURCES) return 1;
    ProReleaseReceived(&PktContext(clone)->origin);
    return 0;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
void ProIndicateReceiveComplete(PVOID context)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Binding* binding = (Binding*)context;
    if (binding != NULL && binding->miniportHandle != NULL && PresentsEthernet(binding)) {
        NdisMEthIndicateReceiveComplete(binding->miniportHandle);
    }
}

// IRQL <= DISPATCH_LEVEL.
void NTAPI ProReceiveComplete(NDIS_HANDLE context)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (!DrvContext->unloading) ProIndicateReceiveComplete(context);
}

namespace {

// The receive of a lower packet, plain or observed (kObserved: every step is
// told to `observer`). Answers the references kept on the lower packet.
template <bool kObserved>
INT ReceivePacket(DriverContext* driver, Binding* binding, PNDIS_PACKET lower, const WalkObserver* observer)
{
    PluginRegistration* system = ApiSystemOwner();
    ULONG fate = WalkFateUndeliverable;        // observed: how the walk ended
    const PluginRegistration* decider = NULL;  // observed: who ended it
    BOOLEAN begun = FALSE;                     // observed: the walk's Begin told

    PNDIS_PACKET clone = NULL;
    if (!StatusIsSuccess(WinClonePacket(system, lower, &clone, ApiModeDescribe))) return 0;
    PacketContext* packetContext = PktContext(clone);
    PacketOrigin* origin = &packetContext->origin;
    origin->originalPacket = lower;
    NDIS_SET_ORIGINAL_PACKET(clone, NDIS_GET_ORIGINAL_PACKET(lower));
    NDIS_SET_PACKET_STATUS(clone, NDIS_GET_PACKET_STATUS(lower));
    NDIS_SET_PACKET_HEADER_SIZE(clone, NDIS_GET_PACKET_HEADER_SIZE(lower));
    origin->entryHandle = binding;
    origin->originBinding = binding;
    origin->packetVar = clone;
    origin->headerVar = NULL;
    origin->macReceiveContext = NULL;  // transfers are served from the clone's buffers
    origin->entryFlags = 0;

    PNDIS_BUFFER header = NULL;
    ULONG dataLength;
    const BOOLEAN wireless = binding->lowerMedium == NdisMediumWirelessWan;
    if (wireless) {
        PNDIS_BUFFER first = clone->Private.Head;
        if (first == NULL) goto freeClone;
        const UCHAR firstByte = first->ByteCount != 0 ? *(PUCHAR)MmGetSystemAddressForMdl(first) : 0;
        if (!StatusIsSuccess(ApiAllocateBuffer(system, kWirelessHeaderBytes, WirelessTemplate(binding, firstByte),
                                               &header, ApiModeDescribe))) {
            goto freeClone;
        }
        dataLength = PktTotalLength(clone);
    } else {
        const ULONG length = PktHeaderLength(binding, clone);
        if (length == 0 || !StatusIsSuccess(PktTakeHeader(clone, length, &header))) goto freeClone;
        dataLength = PktTotalLength(clone);
    }
    FiltClassifyPacket(NULL, PktDirectionReceive, header, clone, 0, binding);
    if (kObserved) {
        DrvObserveBegin(observer, PktDirectionReceive, clone, binding, header, clone, NULL);
        begun = TRUE;
    }
    {
        PNDIS_BUFFER data = clone->Private.Head;
        if (data == NULL) goto freeClone;
        PNDIS_BUFFER currentHeader = header;
        VisitEntry* taker = NULL;
        const WalkEnd end = ReceiveWalk<kObserved>(clone, &currentHeader, &data, &dataLength, &taker, observer,
                                                   &decider);
        if (end == WalkDropped) {
            fate = WalkFateDropped;
            goto release;
        }
        if (end == WalkAbsorbed) {
            fate = WalkFateAbsorbed;
            // The plugin's packet gets the frame's data when it did not see
            // all of it, and every attribute of the frame.
            PNDIS_PACKET own = taker->packetVar;
            if (own != NULL && own != clone) {
                if (data->ByteCount < dataLength) CopyBuffersInto(own, clone);
                ApiCopyPacketAttribute(system, PacketAttributeEverything, clone, own);
            }
            goto release;
        }
        if (binding->miniportHandle == NULL) goto release;

        // A wireless-WAN frame goes up behind its template header, which
        // lives in the Binding: it is indicated as a changed frame.
        if (!wireless && data == clone->Private.Head && currentHeader == header && (packetContext->packetFlags &
                                                                        PacketFlagHeaderOwnsMemory) == 0 &&
            Adjacent(header, data)) {
            // Untouched: the same packet goes up, header given back.
            RejoinHeader(clone, header, data);
            if (kObserved) DrvObserveEnd(observer, PktDirectionReceive, clone, WalkFateIndicated, NULL);
            return IndicateClone(binding, clone);
        }
        if (driver->indicatePacket != 0) {
            if (StatusIsSuccess(ApiChainBufferAtFront(system, clone, currentHeader))) {
                fate = WalkFateIndicated;
                NDIS_SET_PACKET_STATUS(clone, NDIS_STATUS_RESOURCES);
                NdisMIndicateReceivePacket(binding->miniportHandle, &clone, 1);
                ApiUnchainBuffer(system, currentHeader, clone);
            }
        } else if (PresentsEthernet(binding) || binding->upperMedium == NdisMediumWan) {
            PUCHAR headerBytes = (PUCHAR)MmGetSystemAddressForMdl(currentHeader);
            fate = WalkFateIndicated;
            NdisMEthIndicateReceive(binding->miniportHandle, origin, headerBytes, currentHeader->ByteCount,
                                    MmGetSystemAddressForMdl(data), data->ByteCount, dataLength);
        }
    }
release:
    if (kObserved) DrvObserveEnd(observer, PktDirectionReceive, clone, fate, decider);
    FreeDescriptor(header);
    ProReleaseReceived(origin);
    return 0;

freeClone:
    if (kObserved) {
        if (!begun) DrvObserveBegin(observer, PktDirectionReceive, clone, binding, NULL, clone, NULL);
        DrvObserveEnd(observer, PktDirectionReceive, clone, WalkFateRefused, NULL);
    }
    FreeDescriptor(header);
    WinFreePacket(system, clone, ApiModeDescribe);
    return 0;
}

// The lookahead walk, plain or observed (kObserved: every step is told to
// `observer`).
template <bool kObserved>
NDIS_STATUS ReceiveThroughFilters(PVOID originRecord, NDIS_HANDLE receiveContext, PVOID header, UINT headerSize,
                                  PVOID data, UINT dataSize, UINT packetSize, const WalkObserver* observer)
{
    PluginRegistration* system = ApiSystemOwner();
    ULONG fate = WalkFateUndeliverable;        // observed: how the walk ended
    const PluginRegistration* decider = NULL;  // observed: who ended it
    NDIS_STATUS status = NDIS_STATUS_NOT_RECOGNIZED;
    const BOOLEAN fresh = *(const ULONG*)originRecord == TagBinding;
    PNDIS_BUFFER headerBuffer = NULL;  // made here (fresh only)
    PNDIS_BUFFER currentHeader;
    PNDIS_BUFFER currentData;
    PNDIS_PACKET packet;
    PacketOrigin* origin;
    Binding* binding;
    ULONG dataLength;

    if (fresh) {
        binding = (Binding*)originRecord;
        PNDIS_BUFFER dataBuffer = NULL;
        if (!StatusIsSuccess(ApiAllocateBuffer(system, headerSize, header, &headerBuffer, ApiModeDescribe))) {
            return NDIS_STATUS_NOT_RECOGNIZED;
        }
        if (!StatusIsSuccess(ApiAllocateBuffer(system, dataSize, data, &dataBuffer, ApiModeDescribe))) {
            FreeDescriptor(headerBuffer);
            return NDIS_STATUS_NOT_RECOGNIZED;
        }
        if (!StatusIsSuccess(ApiAllocatePacket(system, 0, &packet))) {
            FreeDescriptor(dataBuffer);
            FreeDescriptor(headerBuffer);
            return NDIS_STATUS_NOT_RECOGNIZED;
        }
        ApiChainBufferAtBack(system, packet, dataBuffer);
        origin = &PktContext(packet)->origin;
        origin->entryHandle = binding;
        origin->originBinding = binding;
        origin->originalPacket = NULL;
        origin->headerVar = NULL;
        origin->entryFlags = 0;
        FiltClassifyPacket(NULL, PktDirectionReceive, headerBuffer, packet, 0, binding);
        if (kObserved) DrvObserveBegin(observer, PktDirectionReceive, packet, binding, headerBuffer, packet, NULL);
        origin->macReceiveContext = receiveContext;
        origin->packetVar = packet;
        currentHeader = headerBuffer;
        currentData = dataBuffer;
        dataLength = dataSize;
    } else {
        origin = (PacketOrigin*)originRecord;
        packet = origin->packetVar;
        if (packet == NULL) return NDIS_STATUS_SUCCESS;
        binding = (Binding*)origin->originBinding;
        currentHeader = (PNDIS_BUFFER)header;
        currentData = (PNDIS_BUFFER)data;
        dataLength = PktTotalLength(packet);
        packetSize = dataLength;
        if (kObserved) {
            const PluginRegistration* injector =
                origin->entryHandle != NULL && *(const ULONG*)origin->entryHandle == TagPlugin
                    ? (const PluginRegistration*)origin->entryHandle
                    : NULL;
            DrvObserveBegin(observer, PktDirectionReceive, packet, binding, currentHeader, packet, injector);
        }
    }

    {
        VisitEntry* taker = NULL;
        const WalkEnd end = ReceiveWalk<kObserved>(packet, &currentHeader, &currentData, &dataLength, &taker,
                                                   observer, &decider);
        if (end == WalkDropped) {
            fate = WalkFateDropped;
            status = NDIS_STATUS_SUCCESS;
            goto release;
        }
        if (end == WalkAbsorbed) {
            fate = WalkFateAbsorbed;
            UINT moved = 0;
            status = MacTransferData(taker->packetVar, &moved, NULL, origin, 0,
                                     dataLength == packetSize ? 0 : packetSize);
            if (status == NDIS_STATUS_PENDING) {
                if (kObserved) DrvObserveEnd(observer, PktDirectionReceive, packet, fate, decider);
                // The release follows the transfer's completion.
                FreeDescriptor(headerBuffer);
                return NDIS_STATUS_PENDING;
            }
            goto release;
        }
        if (binding == NULL || binding->miniportHandle == NULL) {
            status = NDIS_STATUS_SUCCESS;
            goto release;
        }
        PUCHAR headerBytes = currentHeader != NULL ? (PUCHAR)MmGetSystemAddressForMdl(currentHeader) : NULL;
        const UINT headerLength = currentHeader != NULL ? currentHeader->ByteCount : 0;
        PVOID dataBytes = currentData != NULL ? MmGetSystemAddressForMdl(currentData) : NULL;
        const UINT dataBytesLength = currentData != NULL ? currentData->ByteCount : 0;

        if (PresentsEthernet(binding)) {
            status = NDIS_STATUS_SUCCESS;
            fate = WalkFateIndicated;
            NdisMEthIndicateReceive(binding->miniportHandle, origin, headerBytes, headerLength, dataBytes,
                                    dataBytesLength, packetSize);
            if (!fresh) NdisMEthIndicateReceiveComplete(binding->miniportHandle);
        }
    }
release:
    if (kObserved) DrvObserveEnd(observer, PktDirectionReceive, packet, fate, decider);
    if (status != NDIS_STATUS_PENDING) ProReleaseReceived(origin);
    FreeDescriptor(headerBuffer);
    return status;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL. Answers the references kept on the lower packet.
INT NTAPI ProReceivePacket(NDIS_HANDLE context, PNDIS_PACKET lower)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* driver = DrvContext;
    Binding* binding = (Binding*)context;
    if (driver->unloading || binding->miniportHandle == NULL) return 0;
    const WalkObserver* observer = DrvCurrentObserver();
    if (__builtin_expect(observer != NULL, 0)) return ReceivePacket<true>(driver, binding, lower, observer);
    return ReceivePacket<false>(driver, binding, lower, NULL);
}

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS ProReceiveThroughFilters(PVOID originRecord, NDIS_HANDLE receiveContext, PVOID header, UINT headerSize,
                                     PVOID data, UINT dataSize, UINT packetSize)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    const WalkObserver* observer = DrvCurrentObserver();
    if (__builtin_expect(observer != NULL, 0)) {
        return ReceiveThroughFilters<true>(originRecord, receiveContext, header, headerSize, data, dataSize,
                                           packetSize, observer);
    }
    return ReceiveThroughFilters<false>(originRecord, receiveContext, header, headerSize, data, dataSize, packetSize,
                                        NULL);
}

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS NTAPI ProReceive(NDIS_HANDLE context, NDIS_HANDLE receiveContext, PVOID header, UINT headerSize,
                             PVOID lookahead, UINT lookaheadSize, UINT packetSize)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    DriverContext* driver = DrvContext;
    if (driver->unloading) return NDIS_STATUS_SUCCESS;
    // A WAN miniport's receive: the context is the link's record (given to
    // the miniport at its line-up; none on a link it never lined up), and
    // the frame and its size follow.
    if (context == NULL || *(const ULONG*)context == TagWanLink)
        return WanReceive(context, (PUCHAR)receiveContext, (UINT)(ULONG_PTR)header);
    Binding* binding = (Binding*)context;
    PluginRegistration* system = ApiSystemOwner();

    PNDIS_PACKET lower = NdisGetReceivedPacket(binding->bindingHandle, receiveContext);
    if (lower != NULL) {
        PNDIS_PACKET bare = NULL;
        NDIS_STATUS status;
        NdisAllocatePacket(&status, &bare, driver->systemHandle->packetPool);
        if (status == NDIS_STATUS_SUCCESS) {
            bare->Private.Head = lower->Private.Head;
            bare->Private.Tail = lower->Private.Tail;
            bare->Private.ValidCounts = FALSE;
            bare->Private.Flags = lower->Private.Flags;
            NDIS_SET_ORIGINAL_PACKET(bare, NDIS_GET_ORIGINAL_PACKET(lower));
            NDIS_SET_PACKET_HEADER_SIZE(bare, headerSize);
            NDIS_SET_PACKET_STATUS(bare, NDIS_STATUS_RESOURCES);
            ProReceivePacket(binding, bare);
            bare->Private.Head = bare->Private.Tail = NULL;
            NdisFreePacket(bare);
            return NDIS_STATUS_SUCCESS;
        }
    }

    if (lookaheadSize >= packetSize) {
        if (binding->lowerMedium == NdisMediumWirelessWan) {
            // The frame is raw IP from its first byte: the "header" the
            // adapter splits off (often none) is the frame's start.
            if ((PUCHAR)header + headerSize != (PUCHAR)lookahead || headerSize + lookaheadSize == 0)
                return NDIS_STATUS_SUCCESS;
            return ProReceiveThroughFilters(binding, receiveContext,
                                            WirelessTemplate(binding, *(PUCHAR)header), kWirelessHeaderBytes,
                                            header, lookaheadSize + headerSize, lookaheadSize + headerSize);
        }
        return ProReceiveThroughFilters(binding, receiveContext, header, headerSize, lookahead, packetSize,
                                        packetSize);
    }

    // A partial lookahead: the whole frame is transferred first.
    PUCHAR headerCopy = NULL;
    if (!StatusIsSuccess(ApiAllocateMemory(system, headerSize, (PVOID*)&headerCopy))) return NDIS_STATUS_SUCCESS;
    PNDIS_PACKET packet = NULL;
    if (!StatusIsSuccess(ApiAllocatePacket(system, packetSize, &packet))) {
        ApiFreeMemory(system, headerCopy);
        return NDIS_STATUS_SUCCESS;
    }
    RtlCopyMemory(headerCopy, header, headerSize);
    PacketContext* packetContext = PktContext(packet);
    packetContext->headerCopy = headerCopy;
    packetContext->headerLength = headerSize;
    NDIS_STATUS status;
    UINT transferred = 0;
    NdisTransferData(&status, binding->bindingHandle, receiveContext, 0, packetSize, packet, &transferred);
    if (status != NDIS_STATUS_PENDING) ProTransferDataComplete(binding, packet, status, transferred);
    return NDIS_STATUS_SUCCESS;
}

// IRQL <= DISPATCH_LEVEL.
void NTAPI ProTransferDataComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status,
                                   UINT bytesTransferred)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Binding* binding = (Binding*)context;
    DriverContext* driver = DrvContext;
    PacketContext* packetContext = PktContext(packet);
    // A transfer the driver forwarded for a protocol's packet (not one of
    // the driver's own, which come from its pool with a header copy): the
    // protocol hears of it on the virtual adapter.
    if (NdisGetPoolFromPacket(packet) != driver->systemHandle->packetPool || packetContext->headerCopy == NULL ||
        packetContext->ownerHandle != ApiSystemOwner()) {
        if (binding->miniportHandle != NULL)
            NdisMTransferDataComplete(binding->miniportHandle, packet, status, bytesTransferred);
        return;
    }
    PluginRegistration* system = ApiSystemOwner();
    PUCHAR headerCopy = packetContext->headerCopy;
    if (status == NDIS_STATUS_SUCCESS && packet->Private.Head != NULL) {
        ProReceiveThroughFilters(binding, NULL, headerCopy, packetContext->headerLength,
                                 MmGetSystemAddressForMdl(packet->Private.Head), bytesTransferred, bytesTransferred);
    }
    packetContext->headerCopy = NULL;
    ApiFreeMemory(system, headerCopy);
    ApiFreePacket(system, packet, ApiModeCopy);
}

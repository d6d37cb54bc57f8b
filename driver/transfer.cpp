// The end of a received frame's stay in the driver: transfer-data requests
// on the frames it indicated as header plus lookahead (MacTransferData), the
// release walk that tells the plugins and frees the driver's packet
// (ProReleaseReceived), and the return of a packet a protocol kept
// (MacReturnPacket), which gives the lower adapter its packet back.
//
// The receive context the driver hands up is always the PacketOrigin of one
// of its packets. A transfer on a frame that came from the lower adapter as
// header plus lookahead goes to the lower adapter with its receive context;
// one on a frame the driver made itself (a lower packet indicated up as
// lookahead, or a frame the driver transferred in full) has no lower context
// and is served from the driver packet's buffers; one on a frame a plugin
// injected is served from the injected packet.
#include <nt/seh.h>

#include "api_packet.h"
#include "binding.h"
#include "context.h"
#include "drvtext.h"
#include "filter.h"
#include "handlers.h"
#include "notify.h"
#include "packet_path.h"
#include "tags.h"

namespace {

// Whether the release walk calls the plugin of a record at all.
BOOLEAN WantsRelease(const PluginRegistration* plugin, const VisitEntry* entry)
{
    return plugin != NULL && StatusIsSuccess(PluginOffersCallback(plugin, CallbackFilterRelease)) &&
           (plugin->characteristics->flags & PluginFlagNoRelease) == 0 && !PktEntryGone(entry);
}

// A plugin's FilterReleaseHandler, inside a guard; a fault is ignored. The
// caller is inside a call-out.
void CallRelease(const PluginRegistration* plugin, ULONG cookie, PVOID binding, FilterContext* filter, ULONG scratch,
                 PNDIS_PACKET packet)
{
    auto handler = (PktFilterReleaseFn)PluginCallback(plugin, CallbackFilterRelease);
    SEH_TRY {
        handler(cookie, binding, filter, scratch, packet);
    } SEH_EXCEPT {
        DrvTrace("transfer", __LINE__);
    } SEH_END;
}

// Copies the bytes offset .. offset + count - 1 of `source`'s buffers, taken
// as one byte stream, into `destination` from its start. Answers the bytes
// copied; *complete tells whether all were there.
UINT CopyRange(PNDIS_PACKET destination, PNDIS_PACKET source, UINT offset, UINT count, BOOLEAN* complete)
{
    UINT copied = 0;
    PNDIS_BUFFER to = destination->Private.Head;
    UINT toUsed = 0;
    UINT skip = offset;
    for (PNDIS_BUFFER from = source->Private.Head; from != NULL && copied < count; from = from->Next) {
        UINT length = from->ByteCount;
        PUCHAR bytes = (PUCHAR)MmGetSystemAddressForMdl(from);
        if (skip >= length) {
            skip -= length;
            continue;
        }
        bytes += skip;
        length -= skip;
        skip = 0;
        while (length != 0 && copied < count && to != NULL) {
            UINT room = to->ByteCount - toUsed;
            if (room == 0) {
                to = to->Next;
                toUsed = 0;
                continue;
            }
            UINT n = length < room ? length : room;
            if (n > count - copied) n = count - copied;
            RtlCopyMemory((PUCHAR)MmGetSystemAddressForMdl(to) + toUsed, bytes, n);
            toUsed += n;
            bytes += n;
            length -= n;
            copied += n;
        }
        if (to == NULL) break;
    }
    *complete = copied == count;
    return copied;
}

NDIS_STATUS TransferData(PNDIS_PACKET destination, PUINT transferred, NDIS_HANDLE adapterContext,
                         NDIS_HANDLE receiveContext, UINT offset, UINT count)
{
    *transferred = 0;
    if (receiveContext == NULL || !MmIsAddressValid(receiveContext) ||
        *(const ULONG*)receiveContext != TagPacketOrigin) {
        return NDIS_STATUS_FAILURE;
    }
    PacketOrigin* origin = (PacketOrigin*)receiveContext;
    if (origin->entryHandle == NULL) return NDIS_STATUS_SUCCESS;
    PNDIS_PACKET packet = origin->packetVar;
    if (adapterContext != NULL && packet != NULL) PktContext(packet)->packetFlags |= PacketFlagDataTransferred;

    if (*(const ULONG*)origin->entryHandle == TagPlugin || origin->macReceiveContext == NULL) {
        // The data is in a packet: the injected one, or the driver's own.
        if (*(const ULONG*)origin->entryHandle == TagPlugin && adapterContext == NULL) return NDIS_STATUS_FAILURE;
        if (count == 0) return NDIS_STATUS_SUCCESS;
        if (packet == NULL) return NDIS_STATUS_FAILURE;
        BOOLEAN complete = FALSE;
        *transferred = CopyRange(destination, packet, offset, count, &complete);
        return complete ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    }
    if (count == 0) return NDIS_STATUS_SUCCESS;
    if (packet != NULL) PktContext(packet)->packetFlags |= PacketFlagDataTransferred;
    Binding* binding = (Binding*)origin->entryHandle;
    NDIS_STATUS status;
    NdisTransferData(&status, binding->bindingHandle, origin->macReceiveContext, offset, count, destination,
                     transferred);
    return status;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL; from the protocol's processing of an indication,
// or from the receive walk with a null adapter context.
NDIS_STATUS NTAPI MacTransferData(PNDIS_PACKET packet, PUINT bytesTransferred, NDIS_HANDLE adapterContext,
                                  NDIS_HANDLE receiveContext, UINT byteOffset, UINT bytesToTransfer)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    volatile NDIS_STATUS status = NDIS_STATUS_FAILURE;
    SEH_TRY {
        status = TransferData(packet, bytesTransferred, adapterContext, receiveContext, byteOffset, bytesToTransfer);
    } SEH_EXCEPT {
        DrvTrace("transfer", __LINE__);
        status = NDIS_STATUS_FAILURE;
    } SEH_END;
    return status;
}

// IRQL <= DISPATCH_LEVEL.
void ProReleaseReceived(PacketOrigin* origin)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (origin->entryHandle == NULL) return;
    PNDIS_PACKET packet = origin->packetVar;
    if (packet == NULL) return;
    PacketContext* context = PktContext(packet);
    PNDIS_PACKET shown = (context->packetFlags & PacketFlagDataTransferred) ? packet : NULL;

    // One call-out for the whole walk: between the plugins' calls only the
    // walk's own steps run, so each plugin is called at the depth it would
    // be with a call-out of its own.
    WinEnterCallOut();
    VisitEntry* entry = NULL;
    for (PktFirstVisit(&entry, packet); entry != NULL; PktNextVisit(&entry, packet)) {
        const PluginRegistration* plugin = (const PluginRegistration*)entry->entryHandle;
        if (!WantsRelease(plugin, entry)) continue;
        CallRelease(plugin, entry->filterCookie, origin->originBinding, entry->filterContext, entry->pluginScratch,
                    shown);
    }
    VisitEntry* taker = context->takerEntry;
    if (taker != NULL) {
        const PluginRegistration* plugin = (const PluginRegistration*)taker->entryHandle;
        if (WantsRelease(plugin, taker)) {
            CallRelease(plugin, taker->filterCookie, origin->originBinding, taker->filterContext,
                        taker->pluginScratch, taker->packetVar);
        }
    }
    const BOOLEAN injected = *(const ULONG*)origin->entryHandle == TagPlugin;
    if (injected) {
        const PluginRegistration* plugin = (const PluginRegistration*)origin->entryHandle;
        if (WantsRelease(plugin, origin)) {
            CallRelease(plugin, 0, origin->originBinding, origin->filterContext, origin->pluginScratch, packet);
        }
    }
    WinLeaveCallOut();
    if (injected) return;  // the injected packet is the plugin's
    WinFreePacket(context->ownerHandle, packet, ApiModeDescribe);  // the driver's own
}

// IRQL <= DISPATCH_LEVEL.
void NTAPI MacReturnPacket(NDIS_HANDLE, PNDIS_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    PacketOrigin* origin = &PktContext(packet)->origin;
    PNDIS_PACKET lower = origin->originalPacket;
    ProReleaseReceived(origin);
    if (lower != NULL) NdisReturnPackets(&lower, 1);
}

// Packet and buffer services: make and take apart NDIS packets from an
// owner's pools, chain and unchain buffers, read and write packet bytes by
// offset, clone packets, and allocate memory charged to the owner.
//
// The owner is a plugin's PluginRegistration or the SystemHandle, which is
// laid out like one (packet pool at 0x38, buffer pool at 0x34, packetCount
// at 0x3C): the driver calls the same services for its own packets. Every
// packet made here carries a PacketContext and sits on a packet list until
// it is freed: the driver's packet list (pluginPacketList), or, for the
// clones the driver makes for its own walks, one of WinStripeCount clone
// lists, one per reader stripe of the filter chain, so that processors
// cloning at once do not meet on one list. A clone is linked from its first
// visit entry to the release of its visits (PktMarkClone, packet.h): a clone
// without visits holds nothing a list walker looks for. inPacketList is 1
// from allocation to free on either; the packet flag PacketFlagOnCloneList
// tells a clone; packetCount counts the owner's packets on pluginPacketList.
//
// Each service runs inside an exception guard (a fault answers
// StatusException; partial work stays) and may be called at any IRQL up to
// DISPATCH_LEVEL. The chain, length and data services take no lock: a
// packet is worked on by one thread at a time.
#pragma once
#include <nt/ndis.h>
#include <vok/plugin.h>
#include <vok/status.h>

#include "list.h"

// Buffer modes. Allocating: describe the caller's memory as it is, or a
// private copy in new plugin memory. Freeing: the descriptor only, or the
// descriptor and its memory (bit 1 or bit 4 set).
#define ApiModeDescribe 1u
#define ApiModeCopy 2u
#define ApiModeFreeMemory 0x10u

// The SystemHandle in the owner place of the services.
PluginRegistration* ApiSystemOwner(void);

StatusCode VOK_STDCALL ApiAllocatePacket(PluginRegistration* registration, ULONG dataLength, PNDIS_PACKET* packet);
// StatusNotOwner (nothing freed) for another owner's packet.
StatusCode VOK_STDCALL ApiFreePacket(PluginRegistration* registration, PNDIS_PACKET packet, ULONG mode);
StatusCode VOK_STDCALL ApiClonePacket(PluginRegistration* registration, PNDIS_PACKET packet, PNDIS_PACKET* clone,
                                      ULONG mode);

StatusCode VOK_STDCALL ApiAllocateBuffer(PluginRegistration* registration, ULONG length, PVOID data,
                                         PNDIS_BUFFER* buffer, ULONG mode);
StatusCode VOK_STDCALL ApiFreeBuffer(PluginRegistration* registration, PNDIS_BUFFER buffer, ULONG mode);
StatusCode VOK_STDCALL ApiCopyBuffer(PluginRegistration* registration, PNDIS_BUFFER buffer, PNDIS_BUFFER* copy,
                                     ULONG mode);
StatusCode VOK_STDCALL ApiReplaceBuffer(PluginRegistration* registration, PNDIS_BUFFER* buffer, PVOID data,
                                        ULONG length, ULONG mode, PNDIS_PACKET packet);

StatusCode VOK_STDCALL ApiChainBufferAtFront(PluginRegistration* registration, PNDIS_PACKET packet,
                                             PNDIS_BUFFER buffer);
StatusCode VOK_STDCALL ApiChainBufferAtBack(PluginRegistration* registration, PNDIS_PACKET packet,
                                            PNDIS_BUFFER buffer);
StatusCode VOK_STDCALL ApiInsertBufferAfter(PluginRegistration* registration, PNDIS_BUFFER buffer,
                                            PNDIS_BUFFER position, PNDIS_PACKET packet);
StatusCode VOK_STDCALL ApiInsertBufferBefore(PluginRegistration* registration, PNDIS_BUFFER buffer,
                                             PNDIS_BUFFER position, PNDIS_PACKET packet);
StatusCode VOK_STDCALL ApiUnchainBuffer(PluginRegistration* registration, PNDIS_BUFFER buffer, PNDIS_PACKET packet);
StatusCode VOK_STDCALL ApiSetBufferLength(PluginRegistration* registration, PNDIS_BUFFER buffer, ULONG length,
                                          PNDIS_PACKET packet);

// Every out pointer may be null.
StatusCode VOK_STDCALL ApiQueryPacket(PluginRegistration* registration, PNDIS_PACKET packet, PULONG totalLength,
                                      PULONG bufferCount, PNDIS_BUFFER* firstBuffer, PNDIS_BUFFER* lastBuffer);
StatusCode VOK_STDCALL ApiQueryFirstBuffer(PluginRegistration* registration, PNDIS_PACKET packet,
                                           PNDIS_BUFFER* buffer);
StatusCode VOK_STDCALL ApiNextBuffer(PluginRegistration* registration, PNDIS_BUFFER* buffer);
StatusCode VOK_STDCALL ApiQueryBuffer(PluginRegistration* registration, PNDIS_BUFFER buffer, PVOID* address,
                                      PULONG length);

// StatusDataInPlace (*data points into the packet), StatusDataCopied (into
// the caller's area at *data), StatusNeedCopyArea, StatusOutOfRange.
StatusCode VOK_STDCALL ApiReadPacketData(PluginRegistration* registration, PNDIS_PACKET packet, ULONG offset,
                                         ULONG length, PVOID* data);
// Flags bit 0: the written bytes end the packet.
#define ApiWriteEndsPacket 1u
StatusCode VOK_STDCALL ApiWritePacketData(PluginRegistration* registration, PNDIS_PACKET packet, ULONG offset,
                                          ULONG length, PVOID data, ULONG flags);

StatusCode VOK_STDCALL ApiAllocateMemory(PluginRegistration* registration, ULONG size, PVOID* memory);
StatusCode VOK_STDCALL ApiAllocateMemoryNoZero(PluginRegistration* registration, ULONG size, PVOID* memory);
StatusCode VOK_STDCALL ApiFreeMemory(PluginRegistration* registration, PVOID memory);

// ---- Packet lists ----------------------------------------------------------------

// Clone list k (k < WinStripeCount). Initialised with the context. Clone
// list k is changed only under reader lock k of the filter chain (the
// shared side taken on stripe k, WinReaderStripes), so a reader links and
// unlinks its clones under the lock it holds for their visits anyway; whoever
// walks the lists holds the chain lock exclusive (every reader lock), and
// may take each list's own lock as for pluginPacketList.
List* PktCloneList(ULONG k);
StatusCode PktInitializeCloneLists(void);
// Unlinks whatever is left and frees the locks. Teardown.
void PktFreeCloneLists(void);

// ---- The same work without the service's guard -----------------------------
//
// The driver's own forms for work on its own packets (the clone, header
// isolation, reading header bytes, freeing what it made): the services'
// bodies, with no exception guard of their own and no address test of the
// descriptors freed. The caller runs them inside one guard where a fault is
// possible (reading or copying memory it was given) and needs none for
// descriptors it took from its own pools. Results are the services'.
// IRQL <= DISPATCH_LEVEL.
StatusCode PktAllocate(PluginRegistration* owner, ULONG dataLength, PNDIS_PACKET* packet);
// The same for a clone: the SystemHandle's clones go on a clone list, any
// other owner's on pluginPacketList.
StatusCode PktAllocateClone(PluginRegistration* owner, PNDIS_PACKET* packet);
StatusCode PktFree(PluginRegistration* owner, PNDIS_PACKET packet, ULONG mode);
StatusCode PktAllocateBuffer(PluginRegistration* owner, ULONG length, PVOID data, PNDIS_BUFFER* buffer, ULONG mode);
// PktAllocateBuffer in mode ApiModeDescribe for memory that is there (data
// not null), in place: a descriptor of the owner's buffer pool; StatusSuccess
// or StatusNoBuffer.
static inline StatusCode PktDescribeBuffer(PluginRegistration* owner, ULONG length, PVOID data, PNDIS_BUFFER* out)
{
    NDIS_STATUS status;
    PNDIS_BUFFER buffer = NULL;
    NdisAllocateBuffer(&status, &buffer, owner->bufferPool, data, length);
    if (status != NDIS_STATUS_SUCCESS) return StatusNoBuffer;
    *out = buffer;
    return StatusSuccess;
}
StatusCode PktFreeBuffer(PluginRegistration* owner, PNDIS_BUFFER buffer, ULONG mode);
void PktChainAtFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer);
void PktChainAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer);
StatusCode PktInsertAfter(PNDIS_BUFFER buffer, PNDIS_BUFFER position, PNDIS_PACKET packet);
StatusCode PktUnchain(PNDIS_BUFFER buffer, PNDIS_PACKET packet);
void PktSetBufferLength(PNDIS_BUFFER buffer, ULONG length, PNDIS_PACKET packet);
StatusCode PktQuery(PNDIS_PACKET packet, PULONG totalLength, PULONG bufferCount, PNDIS_BUFFER* first,
                    PNDIS_BUFFER* last);
StatusCode PktReadData(PNDIS_PACKET packet, ULONG offset, ULONG length, PVOID* data);
// The address PktReadData answers in place when the packet's first buffer
// holds all `length` bytes at `offset` (the common case of header fields),
// without walking the chain; null otherwise (then ask PktReadData).
static inline const UCHAR* PktDataInFirstBuffer(PNDIS_PACKET packet, ULONG offset, ULONG length)
{
    extern ULONG DrvPacketLengthOffset;
    const PNDIS_BUFFER first = packet->Private.Head;
    const ULONG total = *(const ULONG*)((const UCHAR*)packet + DrvPacketLengthOffset);
    if (first == NULL || length > first->ByteCount || offset > first->ByteCount - length || length > total ||
        offset > total - length)
        return NULL;
    return (const UCHAR*)MmGetSystemAddressForMdl(first) + offset;
}

// The driver's one global record, DriverContext, reached through the single
// pointer DrvContext (null before DrvAllocateContext and after
// DrvFreeContext), and the SystemHandle: the driver's own pseudo-plugin that
// owns its packet and buffer pools and its plugin-style memory.
//
// Lifetime: DrvAllocateContext, DrvInitializeContext at start; DrvFreeContext
// at the end. All three run single-threaded at PASSIVE_LEVEL, before any
// handler can be called or after every handler has been deregistered.
//
// Rules for DriverContext's groups:
//   - Written by the start before NDIS or a plugin can call the driver, and
//     read without a lock ever after: the list and index pointers, the
//     service table, the pool copies, the NDIS and kernel handles (but
//     controlDeviceHandle), systemHandle, packetLayout, the tuning
//     parameters, the saved dispatch routines, receivePacketEnabled and
//     newerOs. The start's later steps (protocol registration, the control
//     device) run before the first bind or open.
//   - Each list's own lock guards the list, its elements' links and what
//     the element's header says that lock guards: requestList its
//     RequestRecords; bindingList the Binding links, and controlDeviceHandle
//     once unloading; pluginList the registrations, each plugin's orderValue
//     and orderTable; freeObjectList liveObjectCount.
//   - The filter chain's lock (filterChainList's), open to readers
//     (winabs.h): the filters and their attachments, the indexes' contents,
//     filterCount, allTrafficFilter, postScanFilter, attachmentRanking and
//     detachAllInProgress (filter.h). Each of its reader locks also guards
//     the free chunks of its stripe (winabs.h) and the clone list of the same
//     number (api_packet.h); whoever walks the clone lists holds the chain
//     exclusive.
//   - chunkPoolLock: chunkFreeList. statusLock: each Binding's
//     statusIndicationCount and the WAN link search; teardown holds it while
//     it empties the filter chain.
//   - `unloading` goes from 0 to 1 once, without a lock, and is read without
//     one: a byte store, so a reader that misses it acts as it would have a
//     moment before the unload request came.
// Lock order: the filter chain before the packet list and before
// pluginList (a plugin's attach callback, under the chain lock, may
// allocate packets; deregistration marks packets gone the same way; see
// api.h); bindingList before a Binding; a hash table before its bucket;
// statusLock before the filter chain (teardown only); a reader lock before
// the chunk pool's locks. The chunk pool's lock and the deferred queues'
// locks are leaves. Status offers, plugin messages,
// the unload request and the protocols' requests and their results call the
// plugins with no driver lock held (rounds, notify.h), so a NotifyHandler,
// RequestHandler or RequestResultHandler may take the chain lock through the
// filter services.
#pragma once
#include <nt/io.h>
#include <nt/ndis.h>
#include <vok/services.h>
#include <vok/status.h>

#include "hash.h"
#include "list.h"
#include "memory.h"
#include "winabs.h"

// The SystemHandle: a 108-byte tagged object (TagSystemHandle) laid out like
// a plugin's registration record, so the packet and memory code can treat it
// as one more owner.
typedef struct SystemHandle {
    TaggedObjectHeader header;    // 0x00: tag, list links
    PUNICODE_STRING name;         // 0x24: "VOK"
    const void* characteristics;  // 0x28: the driver's own characteristics
    PVOID objectReference;        // 0x2C: unused for the driver itself
    PVOID wedge;                  // 0x30: unused for the driver itself
    NDIS_HANDLE bufferPool;       // 0x34
    NDIS_HANDLE packetPool;       // 0x38
    ULONG packetCount;            // 0x3C
    ULONG reserved[2];            // 0x40
    ULONG orderValue;             // 0x48
    ULONG unused[8];              // 0x4C .. 0x6B
} SystemHandle;
NT_ASSERT_LAYOUT(FIELD_OFFSET(SystemHandle, name) == OWNER_NAME_OFFSET);
NT_ASSERT_LAYOUT(FIELD_OFFSET(SystemHandle, characteristics) == 0x28);
NT_ASSERT_LAYOUT(FIELD_OFFSET(SystemHandle, bufferPool) == 0x34);
NT_ASSERT_LAYOUT(FIELD_OFFSET(SystemHandle, packetPool) == 0x38);
NT_ASSERT_LAYOUT(FIELD_OFFSET(SystemHandle, orderValue) == 0x48);
NT_ASSERT_LAYOUT(sizeof(SystemHandle) == TAGGED_OBJECT_SIZE);

#define DRV_PACKET_LAYOUT_WORDS 15
// Bytes of protocol-reserved space in every driver packet: its PacketContext.
#define DRV_PACKET_CONTEXT_SIZE 568
// The attachment ranking: room for FilterAttachLimit (20000) attachments,
// and the count of packets classified under it.
#define DRV_ATTACHMENT_RANKING_SIZE 80012
// Parameters\Order's table of plugin orders (owned by the plugin order module).
typedef struct OrderTable OrderTable;

typedef struct DriverContext {
    // 1 once DrvInitializeContext has succeeded, else 0.
    ULONG initialized;

    // Guarded lists: each points at its record below, or is null before the
    // list exists. Each list's own lock guards it.
    List* requestList;        // RequestRecords in flight
    List* freeObjectList;     // released tagged objects; also guards liveObjectCount
    List* filterChainList;    // FilterContexts
    List* pluginList;         // registered PluginRegistration records
    List* bindingList;        // Bindings
    List* pluginPacketList;   // packets plugins allocated (links at 0x48/0x4C)
    List* generalFilterList;  // filters without an index (links at 0x3C/0x40)
    List* adapterFilterList;  // adapter-bound filters (links at 0x3C/0x40)

    // The five filter indexes, each pointing at its table below.
    HashTable* sourceAddressIndex;       // 256 buckets
    HashTable* destinationAddressIndex;  // 512
    HashTable* sourcePortIndex;          // 1024
    HashTable* destinationPortIndex;     // 1024
    HashTable* byteValueIndex;           // 256

    // The services handed to plugins (ApiServices, constant); set once at
    // initialisation.
    const ServiceTable* serviceTable;

    // Copies of the SystemHandle's pool handles once each pool exists.
    NDIS_HANDLE bufferPoolCopy;
    NDIS_HANDLE packetPoolCopy;

    // NDIS and kernel handles.
    NDIS_HANDLE miniportDriverHandle;
    NDIS_HANDLE protocolHandle;
    NDIS_HANDLE wrapperHandle;
    PDRIVER_OBJECT driverObject;
    PDEVICE_OBJECT controlDeviceObject;
    NDIS_HANDLE controlDeviceHandle;  // bindingList's lock when cleared at detach
    PUNICODE_STRING registryPathCopy; // the driver's own copy of the service key path

    // Tagged objects handed out and not yet released (freeObjectList's lock).
    ULONG liveObjectCount;

    // The driver's own pseudo-plugin.
    SystemHandle* systemHandle;

    // Filter chain bookkeeping (the filter-chain list's lock).
    ULONG filterCount;
    PVOID allTrafficFilter;
    PVOID postScanFilter;
    PULONG attachmentRanking;  // DRV_ATTACHMENT_RANKING_SIZE bytes, first word 1 at start
    UCHAR detachAllInProgress;
    OrderTable* orderTable;

    // Packet offsets published to plugins.
    ULONG packetLayout[DRV_PACKET_LAYOUT_WORDS];

    // Tuning parameters, read once at start and never written afterwards.
    ULONG packetPoolSize;
    ULONG fragmentPoolSize;
    ULONG maximumPlugins;
    ULONG filterAttachLimit;
    ULONG mtuAdjustment;
    ULONG verifyBindings;
    ULONG lockBinding;
    ULONG mtuAdjustmentWan;
    ULONG forcePluginDetach;
    ULONG disableTaskOffload;
    ULONG indicatePacket;
    ULONG schedulePacketReEnter;

    // The chunk pool's free list; chunkPoolLock guards it.
    PVOID chunkFreeList;
    RecursiveLock chunkPoolLock;

    // Guards the per-Binding status-indication count and the WAN link
    // search; held while teardown empties the filter chain.
    RecursiveLock statusLock;

    // The dispatch routines NDIS installed in the driver object.
    PDRIVER_DISPATCH savedCreate;
    PDRIVER_DISPATCH savedClose;
    PDRIVER_DISPATCH savedDeviceControl;

    // Flags.
    ULONG receivePacketEnabled;
    UCHAR unloading;  // set once by the detach request, never cleared
    ULONG newerOs;    // operating system major version 6 or above

    // Records of the guarded lists and the indexes.
    List requestListRecord;
    List freeObjectListRecord;
    List filterChainListRecord;
    List pluginListRecord;
    List bindingListRecord;
    List pluginPacketListRecord;
    List generalFilterListRecord;
    List adapterFilterListRecord;
    HashTable sourceAddressIndexRecord;
    HashTable destinationAddressIndexRecord;
    HashTable sourcePortIndexRecord;
    HashTable destinationPortIndexRecord;
    HashTable byteValueIndexRecord;
} DriverContext;

// The one global record; null while there is none.
extern DriverContext* DrvContext;

// The sixth packetLayout word (the packet's total-length field), kept apart
// for the packet services and deferred work.
extern ULONG DrvPacketLengthOffset;

// PASSIVE_LEVEL. StatusSuccess; StatusInvalidParameter when a context already
// exists (it is left untouched); StatusNoMemory when memory is short.
StatusCode DrvAllocateContext(void);
// PASSIVE_LEVEL. StatusSuccess; StatusInvalidParameter when already
// initialised; StatusNoMemory for a missing context and for every other
// failure, after undoing whatever it had made.
StatusCode DrvInitializeContext(void);
// PASSIVE_LEVEL, nothing else running. StatusSuccess, or
// StatusInvalidParameter when there is no context.
StatusCode DrvFreeContext(void);
// Writes the driver version as the service key's "Version" value (REG_SZ,
// "major.minor.revision.build"); failures are ignored. PASSIVE_LEVEL.
void DrvWriteVersion(void);

// The driver version: the four words the control device reports.
#define DRV_VERSION_MAJOR 2
#define DRV_VERSION_MINOR 5
#define DRV_VERSION_REVISION 0
#define DRV_VERSION_BUILD 1

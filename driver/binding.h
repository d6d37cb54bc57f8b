// Binding records: one per adapter the driver binds to, pairing the opened
// lower adapter with the virtual adapter the driver presents above it. A
// Binding is the protocol binding context and the miniport adapter context
// NDIS hands back, and the handle by which plugins name an adapter. All
// Bindings are on DriverContext's bindingList, sorted by ordinal: the
// adapter's persistent number kept in Parameters\Adapters.
//
// Rules. Who writes each field, under which lock, and why the unlocked
// reads are safe:
//   - Fixed from creation to release, read without a lock: tag, ordinal,
//     the names, isNdisWan, wanHeaders; the two events synchronise
//     themselves.
//   - bindingList's lock: next, prev.
//   - The Binding's `lock`: the state flags (initPending, unbindStarted,
//     requestDeferred, requestInProgress), the power fields (lowerPowerState,
//     virtualPowerState, lowerAsleep; the send handler reads the last two
//     with one load each, a snapshot the next request may change right
//     after as it may after the lock's release), the first-query flags
//     (queriesStarted and the three *Known), unbindContext and the address
//     table. `unbinding` is set under bindingList's lock and this one, so the
//     handle check (ProCheckBinding, under the list's lock) sees it; the
//     next bind clears it under this lock alone.
//   - The handles: the bind's open sets bindingHandle and the initialize sets
//     miniportHandle before NDIS can call the virtual adapter's handlers;
//     the close, the halt and the unbind take them out under `lock` before
//     using them. The edges read them without the lock: NDIS stops calling
//     an adapter's handlers before its handle goes.
//   - One thread at a time by NDIS's own order, no lock: the bind, the
//     virtual adapter's initialize, its halt and the unbind of one adapter
//     never overlap (all PASSIVE_LEVEL; an unbind that meets an
//     initialisation NDIS has already begun waits for initEvent before it
//     goes on), and they alone write lowerMedium,
//     selectedMediumIndex, upperMedium, the miniport medium array, headerKind,
//     headerTypePosition, protocolTag, initializing and bindHolds.
//   - The lower edge's completions write completionStatus, openErrorStatus
//     and lowerOpen, then set completionEvent; the waiter reads them after
//     the event (a standby unbind polls lowerOpen between sleeps).
//   - Answers of the lower adapter, written by the completion of the request
//     that asked (one at a time per field) without the lock: lookahead,
//     maxTotalSize, wanInfo, currentAddress and its length, vlanId, the WAN
//     paddings; mediaState by the status handler. Readers take each aligned
//     word as it stands: the old answer or the new one.
//   - The saved request (savedRequest and its two counters) belongs to the
//     one who set requestInProgress under `lock`, until it is cleared.
//   - statusIndicationCount and adapterList (the WAN-miniport links):
//     DriverContext's statusLock. addressTable, addressTableLength and
//     pluginBlocks (the network-layer addresses and the NDISWAN link entries
//     with their line-up copies): bindingList's lock; the copies are freed
//     with the Binding.
// Lock order: bindingList's lock before a Binding's lock. A Binding's lock
// is held for a few stores or loads only: no NDIS call, plugin call or
// other driver lock is taken under it.
#pragma once
#include <nt/ndis.h>
#include <nt/ndis_bind.h>
#include <vok/status.h>

#include "list.h"
#include "winabs.h"

// Ordinal of an adapter that has none.
#define PRO_NO_ORDINAL 0xFFFFFFFFUL
// Ordinals handed out per start, from 1, stay below this.
#define PRO_ORDINAL_LIMIT 4096UL

#define BINDING_NAME_BYTES 256
#define BINDING_ADDRESS_ENTRIES 32
#define BINDING_ADDRESS_ENTRY_SIZE 24
#define BINDING_PLUGIN_BLOCKS 32

// upperMedium of a Binding that presents no medium.
#define BINDING_NO_MEDIUM 0xFFFFFFFFUL

// The MAC header kinds: the frame form of the medium a Binding presents, by
// which the packet code finds header lengths and fields, and the medium
// value of a filter term.
enum HeaderKind : ULONG {
    HeaderKindDix = 0,
    HeaderKindEthernet = 1,   // 802.3, and WAN and wireless WAN presented as Ethernet
    HeaderKindTokenRing = 2,
    HeaderKindFddi = 3,
};

// The lower adapter's media state as its status indications left it.
enum BindingMediaState : ULONG {
    BindingMediaUnknown = 0,
    BindingMediaReset = 1,    // a reset started or ended
    BindingMediaConnected = 2,
    BindingMediaDisconnected = 3,
};

// One entry of the network-layer address table.
typedef struct BindingAddress {
    USHORT length;  // 4 (IPv4) or 16 (IPv6)
    USHORT type;    // NDIS_PROTOCOL_ID_TCP_IP style address type
    UCHAR unused[4];
    UCHAR address[16];
} BindingAddress;
NT_ASSERT_LAYOUT(sizeof(BindingAddress) == BINDING_ADDRESS_ENTRY_SIZE);

typedef struct BindingPluginBlock {
    PVOID block;  // plugin memory of the SystemHandle, released with the Binding
    ULONG size;
} BindingPluginBlock;

typedef struct Binding {
    ULONG tag;          // TagBinding
    ULONG unused04;
    PVOID next;         // bindingList links (bindingList's lock)
    PVOID prev;
    ULONG ordinal;      // "enum" number, or PRO_NO_ORDINAL

    NDIS_STRING lowerName;  // lower adapter's device name as NDIS gave it
    WCHAR lowerNameBuffer[BINDING_NAME_BYTES / sizeof(WCHAR)];
    NDIS_STRING upperName;  // the virtual adapter's device instance ("UpperBindings")
    WCHAR upperNameBuffer[BINDING_NAME_BYTES / sizeof(WCHAR)];
    CHAR lowerNameNarrow[BINDING_NAME_BYTES];
    UCHAR isNdisWan;    // lower name begins with \DEVICE\NDISWAN

    // The state; the rules above say which lock, if any, guards each field.
    NDIS_HANDLE bindingHandle;   // lower adapter; null when closed
    NDIS_HANDLE miniportHandle;  // virtual adapter; null when it has none
    ULONG lowerOpen;             // 1 from the open until the close completes
    NDIS_EVENT completionEvent;  // open and close completion
    NDIS_STATUS completionStatus;
    NDIS_STATUS openErrorStatus;
    NDIS_MEDIUM lowerMedium;
    UINT selectedMediumIndex;
    ULONG upperMedium;           // the presented NDIS_MEDIUM, or BINDING_NO_MEDIUM
    PNDIS_MEDIUM miniportMediumArray;
    UINT miniportMediumCount;
    ULONG headerKind;            // a HeaderKind
    ULONG headerTypePosition;    // where the frame type sits in the MAC header

    // Answers of the lower adapter to the driver's own queries.
    ULONG lookahead;
    ULONG maxTotalSize;
    UCHAR wanInfo[40];
    UCHAR currentAddress[6];
    ULONG currentAddressLength;
    UCHAR lookaheadKnown;
    UCHAR maxTotalSizeKnown;
    UCHAR addressKnown;

    UCHAR queriesStarted;
    UCHAR initializing;
    UCHAR unbinding;
    UCHAR initPending;
    UCHAR unbindStarted;
    UCHAR bindHolds;             // a bind is taking down the kept virtual adapter: the halt keeps the Binding
    NDIS_EVENT initEvent;        // set when the virtual adapter's initialisation ran

    ULONG lowerPowerState;       // an NDIS_DEVICE_POWER_STATE, NdisDeviceStateD0 at creation
    ULONG virtualPowerState;
    UCHAR lowerAsleep;

    // The one request a protocol may have outstanding on the virtual adapter.
    NDIS_REQUEST savedRequest;
    UCHAR requestDeferred;
    UCHAR requestInProgress;
    PULONG savedBytesDone;       // the protocol's bytes read or written
    PULONG savedBytesNeeded;

    NDIS_HANDLE unbindContext;   // kept until the halt completes a pended unbind
    CHAR protocolTag[BINDING_NAME_BYTES];  // "TCPIP" once the virtual adapter is initialised; handed out whole

    List adapterList;            // WAN-miniport links (DriverContext's statusLock)
    RecursiveLock lock;          // the Binding's lock (see the rules above)
    BindingPluginBlock pluginBlocks[BINDING_PLUGIN_BLOCKS];
    UCHAR wanHeaders[2][16];     // IPv4 and IPv6 Ethernet header templates

    ULONG vlanId;
    USHORT wanHeaderPadding;
    USHORT wanTailPadding;
    ULONG mediaState;            // a BindingMediaState
    ULONG statusIndicationCount; // DriverContext's statusLock
    BindingAddress addressTable[BINDING_ADDRESS_ENTRIES];
    ULONG addressTableLength;    // bytes in use
} Binding;

// Whether the lower adapter has answered all of the driver's first queries:
// the lookahead, the maximum total size and the current address.
inline BOOLEAN ProBindingAnswered(const Binding* binding)
{
    return binding->lookaheadKnown && binding->maxTotalSizeKnown && binding->addressKnown;
}
// Whether the Binding is ready: its first queries are all answered and
// plugins have been told (NotifyBindingReady). Read under the Binding's lock,
// or by one who knows no answer is still on its way.
inline BOOLEAN ProBindingReady(const Binding* binding)
{
    return ProBindingAnswered(binding) && !binding->queriesStarted;
}

// At start, before anything else: numbers the subkeys of the service's
// Parameters\Adapters 1, 2, 3 ... in registry enumeration order.
// `servicePath` is the service key path. PASSIVE_LEVEL.
void ProNumberAdapterKeys(PCUNICODE_STRING servicePath);
// The ordinal of the adapter `lowerName` ("\DEVICE\..."): its subkey's
// "enum", which a subkey without one is given from the counter; or
// PRO_NO_ORDINAL. Uses DriverContext's registryPathCopy. PASSIVE_LEVEL.
ULONG ProAdapterOrdinal(PCUNICODE_STRING lowerName);
// The ordinal lookup for an explicit service key path.
ULONG ProAdapterOrdinalUnder(PCUNICODE_STRING servicePath, PCUNICODE_STRING lowerName);

// The Binding to bind `lowerName` with: one kept across a standby unbind
// (asleep, lower adapter closed, virtual adapter kept) for the same name, or
// a new one listed by ordinal. Null when memory is short. PASSIVE_LEVEL.
Binding* ProFindOrCreateBinding(PCUNICODE_STRING lowerName, PCUNICODE_STRING upperName);
// Takes the Binding off bindingList if it is there; TRUE when it was.
// Takes bindingList's lock. IRQL <= DISPATCH_LEVEL.
BOOLEAN ProUnlistBinding(Binding* binding);
// Releases a Binding that is off bindingList (also from the teardown, under
// bindingList's lock). IRQL <= DISPATCH_LEVEL.
void ProFreeBinding(Binding* binding);
// TRUE when `candidate` reads as a Binding: its first word is the tag. Reads
// under an exception guard, so a stale pointer answers FALSE. Any IRQL.
BOOLEAN ProIsBinding(const void* candidate);
// The handle check of plugin services: StatusSuccess for a Binding on
// bindingList and not unbinding, StatusBindingClosing when unbinding,
// StatusUnknownBinding when not on the list. IRQL <= DISPATCH_LEVEL.
StatusCode ProCheckBinding(PVOID binding);

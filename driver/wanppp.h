// WAN links, of two kinds of lower adapter.
//
// NDISWAN's protocol-side adapters (isNdisWan). Each line-up of an IP link
// enters a WAN link entry in the Binding's addressTable (beside the
// network-layer addresses) and a private copy of the line-up record in
// pluginBlocks at the same index, so plugins can look links up
// (ApiCopyAddressTable, ApiCopyAddressData); the line-down removes both.
// Table and copies are guarded by bindingList's lock.
//
// WAN miniports (NdisMediumWan, not NDISWAN). The virtual adapter is itself
// a WAN miniport and traffic passes through by link. The links are learned
// from the lower miniport's line-ups: the lower link handle is the link's
// key and what sends go down with; the context the protocol above writes
// into the line-up is what receives go up with; and the lower miniport is
// given the link's own record as its context, so its receives and its
// line-down name the link. Frames name their link by the 32-bit key after
// the first two bytes of the peer's address: bytes 2-5 of a sent frame,
// bytes 8-11 of a received one. The links are on the Binding's adapterList,
// guarded by DriverContext's statusLock. A record stays listed until the
// binding is released (a line-down marks it down for the next link), so a
// late context from the miniport never names freed memory.
#pragma once
#include <nt/ndis.h>

#include "tags.h"

typedef struct Binding Binding;
typedef struct BindingAddress BindingAddress;

// The address type of a WAN link entry in addressTable. The entry holds the
// link's IPv4 address A in its 4 spare bytes, then address B, the line-up's
// LocalAddress and RemoteAddress as its 16 address bytes.
#define WAN_LINK_ADDRESS_TYPE 0x5749

constexpr ULONG TagWanLink = DRV_TAG('W', 'L', 'N', 'K');

// A link of a WAN-miniport binding.
typedef struct WanLink {
    ULONG tag;                     // TagWanLink
    ULONG key;                     // the lower link handle's value, as frames carry it
    PVOID next;                    // adapterList links (statusLock)
    PVOID prev;
    NDIS_HANDLE lowerLinkHandle;   // given to the lower miniport with sends
    NDIS_HANDLE upperLinkContext;  // given to the protocols above with receives
    Binding* binding;
    ULONG up;                      // 0 after the line-down: the record waits for the next link
} WanLink;
NT_ASSERT_LAYOUT(FIELD_OFFSET(WanLink, next) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(WanLink, prev) == 12);

// The handles of one link, as a search answers them.
typedef struct WanLinkHandles {
    NDIS_HANDLE lowerLinkHandle;
    NDIS_HANDLE upperLinkContext;
} WanLinkHandles;

// ---- NDISWAN bindings ------------------------------------------------------------

// Records the IP link of a line-up (NDIS_WAN_LINE_UP); TRUE when the same
// link (the same two IPv4 addresses) was already recorded. A full table or
// another protocol records nothing. IRQL <= DISPATCH_LEVEL.
BOOLEAN WanLineUp(Binding* binding, PVOID lineUp, UINT size);
// Forgets the link of a line-down (NDIS_WAN_LINE_DOWN). IRQL <= DISPATCH_LEVEL.
void WanLineDown(Binding* binding, PVOID lineDown, UINT size);
// Points the protocol-buffer and device-name pointers of a line-up copy of
// `size` bytes at their places inside it. Any IRQL.
void WanPointIntoCopy(PVOID copy, ULONG size);
// Replaces the network-layer addresses of addressTable with `entries`,
// keeping the WAN link entries and their copies. IRQL <= DISPATCH_LEVEL.
void WanSetNetworkAddresses(Binding* binding, const BindingAddress* entries, ULONG count);

// ---- WAN-miniport bindings --------------------------------------------------------

// TRUE for a binding whose lower adapter is a WAN miniport.
BOOLEAN WanIsMiniport(const Binding* binding);
// Around the indication of a lower line-up (NDIS_MAC_LINE_UP) to the
// protocols above: before, the line-up shows them their own context for a
// link they know (null for a new one); after, the link is recorded with the
// context they gave and the lower miniport is given the link's record.
// IRQL <= DISPATCH_LEVEL.
void WanLinkUpBefore(Binding* binding, PVOID lineUp, UINT size);
void WanLinkUpAfter(Binding* binding, PVOID lineUp, UINT size);
// Forgets the link of a lower line-down (NDIS_MAC_LINE_DOWN) and puts the
// upper context in its place for the protocols above. IRQL <= DISPATCH_LEVEL.
void WanLinkDown(Binding* binding, PVOID lineDown, UINT size);
// The link whose key is the 32-bit value at bytes + 2. IRQL <= DISPATCH_LEVEL.
BOOLEAN WanFindLink(Binding* binding, const UCHAR* bytes, WanLinkHandles* handles);
// The binding of a link context the lower miniport gave back, or null when
// it names no recorded link. IRQL <= DISPATCH_LEVEL.
Binding* WanLinkBinding(PVOID linkContext);
// Frees every link; the binding is being released. IRQL <= DISPATCH_LEVEL.
void WanForgetLinks(Binding* binding);
// A frame the protocol above sends on a link of the virtual WAN miniport:
// down to the lower miniport on the link its bytes 2-5 name, or
// NDIS_STATUS_FAILURE when no such link is up. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS WanSend(Binding* binding, PNDIS_WAN_PACKET packet);
// A frame the lower miniport indicates with `linkContext` (a link's record):
// up to the protocols above on the link its bytes 8-11 name, or
// NDIS_STATUS_FAILURE when no such link is up. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS WanReceive(PVOID linkContext, PUCHAR frame, UINT size);

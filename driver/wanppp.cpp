// WAN links: the link records of NDISWAN bindings and the links of
// WAN-miniport bindings.
//
// A line-up copy, as pluginBlocks keeps it:
//
//     +0            the 48-byte NDIS_WAN_LINE_UP record
//     +48           its protocol buffer (ProtocolBufferLength bytes)
//     next even     the device name's characters
//
// with the record's ProtocolBuffer and DeviceName.Buffer pointing at those
// places and DeviceName.MaximumLength equal to its Length. The copy is
// plugin memory of the SystemHandle, ProtocolBufferLength + name length + 52
// bytes; when it cannot be allocated the entry is recorded with size 0.
#include "wanppp.h"

#include <nt/seh.h>

#include "api_packet.h"
#include "binding.h"
#include "context.h"
#include "drvtext.h"
#include "memory.h"
#include "win2000/promain.h"

namespace {

constexpr USHORT kIpProtocol = 0x0800;
constexpr ULONG kCopyHeader = sizeof(NDIS_WAN_LINE_UP);
constexpr ULONG kCopySlack = 4;  // the even padding before the name, and room to spare

inline ULONG EvenUp(ULONG n) { return (n + 1) & ~1ul; }

// The link's two IPv4 addresses at the end of the line-up's protocol
// buffer, whose layout moved with the operating-system version. B lies 8
// bytes before A; neither may lie before the buffer.
bool LinkAddresses(const NDIS_WAN_LINE_UP* up, UCHAR a[4], UCHAR b[4])
{
    const LONG n = (LONG)up->ProtocolBufferLength;
    LONG at;
    if (ProOsMajorVersion <= 5)
        at = n - 12;
    else if (ProOsMajorVersion == 6 && ProOsMinorVersion == 0)
        at = n - 8;
    else
        at = n - 16;
    if (at < 8 || up->ProtocolBuffer == NULL) return false;
    RtlCopyMemory(a, up->ProtocolBuffer + at, 4);
    RtlCopyMemory(b, up->ProtocolBuffer + at - 8, 4);
    return true;
}

// Bytes of the private copy of a line-up; 0 when it cannot have one.
ULONG CopySize(const NDIS_WAN_LINE_UP* up)
{
    const ULONG n = up->ProtocolBufferLength;
    if (n > 0xFFFF) return 0;  // no real protocol buffer is this long
    const ULONG nameBytes = up->DeviceName.Buffer != NULL ? up->DeviceName.Length : 0;
    return kCopyHeader + n + kCopySlack + nameBytes;
}

void FillCopy(PVOID copy, const NDIS_WAN_LINE_UP* up, ULONG size)
{
    const ULONG n = up->ProtocolBufferLength;
    const ULONG nameBytes = up->DeviceName.Buffer != NULL ? up->DeviceName.Length : 0;
    PUCHAR at = (PUCHAR)copy;
    RtlCopyMemory(at, up, kCopyHeader);
    if (n != 0) RtlCopyMemory(at + kCopyHeader, up->ProtocolBuffer, n);
    if (nameBytes != 0) RtlCopyMemory(at + EvenUp(kCopyHeader + n), up->DeviceName.Buffer, nameBytes);
    PNDIS_WAN_LINE_UP record = (PNDIS_WAN_LINE_UP)copy;
    record->DeviceName.Length = (USHORT)nameBytes;
    record->DeviceName.MaximumLength = (USHORT)nameBytes;
    WanPointIntoCopy(copy, size);
}

inline ULONG EntryCount(const Binding* binding)
{
    const ULONG length = binding->addressTableLength;
    return (length < sizeof binding->addressTable ? length : sizeof binding->addressTable) /
           sizeof(BindingAddress);
}

inline bool IsLinkEntry(const BindingAddress& entry) { return entry.type == WAN_LINK_ADDRESS_TYPE; }

// The entry's parts: A in the spare bytes, then B, LocalAddress, RemoteAddress.
constexpr ULONG kLocalAt = 4, kRemoteAt = 10;

void FreeCopy(PVOID copy)
{
    if (copy != NULL) ApiFreeMemory(ApiSystemOwner(), copy);
}

// Takes entry `index` out of the table; its copy moves to the caller.
// bindingList's lock held.
PVOID RemoveEntry(Binding* binding, ULONG index)
{
    const ULONG count = EntryCount(binding);
    PVOID copy = binding->pluginBlocks[index].block;
    for (ULONG i = index; i + 1 < count; ++i) {
        binding->addressTable[i] = binding->addressTable[i + 1];
        binding->pluginBlocks[i] = binding->pluginBlocks[i + 1];
    }
    binding->pluginBlocks[count - 1].block = NULL;
    binding->pluginBlocks[count - 1].size = 0;
    binding->addressTableLength = (count - 1) * sizeof(BindingAddress);
    return copy;
}

}  // namespace

// ---- NDISWAN bindings ------------------------------------------------------------

// IRQL <= DISPATCH_LEVEL.
BOOLEAN WanLineUp(Binding* binding, PVOID lineUp, UINT size)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (lineUp == NULL || size < sizeof(NDIS_WAN_LINE_UP)) return FALSE;
    const NDIS_WAN_LINE_UP* up = (const NDIS_WAN_LINE_UP*)lineUp;
    if (up->ProtocolType != kIpProtocol) return FALSE;

    BindingAddress entry;
    RtlZeroMemory(&entry, sizeof entry);
    volatile bool readable = false;
    PVOID volatile copy = NULL;
    volatile ULONG copySize = 0;
    SEH_TRY {
        if (LinkAddresses(up, entry.unused, entry.address)) {
            copySize = CopySize(up);
            PVOID block = NULL;
            if (copySize != 0 && StatusIsSuccess(ApiAllocateMemory(ApiSystemOwner(), copySize, &block))) {
                copy = block;
                FillCopy(block, up, copySize);
            }
            readable = true;
        }
    } SEH_EXCEPT {
        DrvTrace("wanppp", __LINE__);
    } SEH_END;
    if (!readable) {
        FreeCopy(copy);
        return FALSE;
    }
    entry.length = 16;
    entry.type = WAN_LINK_ADDRESS_TYPE;
    RtlCopyMemory(entry.address + kLocalAt, up->LocalAddress, 6);
    RtlCopyMemory(entry.address + kRemoteAt, up->RemoteAddress, 6);

    List* bindings = DrvContext->bindingList;
    BOOLEAN known = FALSE;
    bool recorded = false;
    WinLockAcquire(&bindings->lock);
    const ULONG count = EntryCount(binding);
    for (ULONG i = 0; i < count && !known; ++i) {
        const BindingAddress& other = binding->addressTable[i];
        if (IsLinkEntry(other) && RtlEqualMemory(other.unused, entry.unused, 4) &&
            RtlEqualMemory(other.address, entry.address, 4))
            known = TRUE;
    }
    if (!known && count < BINDING_ADDRESS_ENTRIES) {
        binding->addressTable[count] = entry;
        binding->pluginBlocks[count].block = copy;
        binding->pluginBlocks[count].size = copy != NULL ? copySize : 0;
        binding->addressTableLength = (count + 1) * sizeof(BindingAddress);
        recorded = true;
    }
    WinLockRelease(&bindings->lock);
    if (!recorded) FreeCopy(copy);
    return known;
}

// IRQL <= DISPATCH_LEVEL.
void WanLineDown(Binding* binding, PVOID lineDown, UINT size)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (lineDown == NULL || size < sizeof(NDIS_WAN_LINE_DOWN)) return;
    const NDIS_WAN_LINE_DOWN* down = (const NDIS_WAN_LINE_DOWN*)lineDown;
    List* bindings = DrvContext->bindingList;
    PVOID copy = NULL;
    WinLockAcquire(&bindings->lock);
    const ULONG count = EntryCount(binding);
    for (ULONG i = 0; i < count; ++i) {
        const BindingAddress& entry = binding->addressTable[i];
        if (IsLinkEntry(entry) && RtlEqualMemory(entry.address + kLocalAt, down->LocalAddress, 6) &&
            RtlEqualMemory(entry.address + kRemoteAt, down->RemoteAddress, 6)) {
            copy = RemoveEntry(binding, i);
            break;
        }
    }
    WinLockRelease(&bindings->lock);
    FreeCopy(copy);
}

// Any IRQL. The copy may lie at any address: its fields are read and
// written by their byte positions.
void WanPointIntoCopy(PVOID copy, ULONG size)
{
    if (size < kCopyHeader) return;
    const PUCHAR at = (PUCHAR)copy;
    const ULONG nameField = FIELD_OFFSET(NDIS_WAN_LINE_UP, DeviceName);
    ULONG n;
    USHORT nameBytes;
    RtlCopyMemory(&n, at + FIELD_OFFSET(NDIS_WAN_LINE_UP, ProtocolBufferLength), sizeof n);
    RtlCopyMemory(&nameBytes, at + nameField + FIELD_OFFSET(NDIS_STRING, Length), sizeof nameBytes);
    if (n > size - kCopyHeader) return;
    const ULONG nameAt = EvenUp(kCopyHeader + n);
    if (nameAt > size || nameBytes > size - nameAt) return;
    const PUCHAR protocolBuffer = at + kCopyHeader;
    const PWSTR name = (PWSTR)(at + nameAt);
    RtlCopyMemory(at + FIELD_OFFSET(NDIS_WAN_LINE_UP, ProtocolBuffer), &protocolBuffer, sizeof protocolBuffer);
    RtlCopyMemory(at + nameField + FIELD_OFFSET(NDIS_STRING, Buffer), &name, sizeof name);
}

// IRQL <= DISPATCH_LEVEL.
void WanSetNetworkAddresses(Binding* binding, const BindingAddress* entries, ULONG count)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    List* bindings = DrvContext->bindingList;
    WinLockAcquire(&bindings->lock);
    const ULONG old = EntryCount(binding);
    ULONG kept = 0;
    for (ULONG i = 0; i < old; ++i) {
        if (!IsLinkEntry(binding->addressTable[i])) continue;
        binding->addressTable[kept] = binding->addressTable[i];
        binding->pluginBlocks[kept] = binding->pluginBlocks[i];
        ++kept;
    }
    // Only link entries have copies, and every one has moved down.
    for (ULONG i = kept; i < BINDING_PLUGIN_BLOCKS; ++i) {
        binding->pluginBlocks[i].block = NULL;
        binding->pluginBlocks[i].size = 0;
    }
    for (ULONG i = 0; i < count && kept < BINDING_ADDRESS_ENTRIES; ++i) binding->addressTable[kept++] = entries[i];
    binding->addressTableLength = kept * sizeof(BindingAddress);
    WinLockRelease(&bindings->lock);
}

// ---- WAN-miniport bindings --------------------------------------------------------
//
// A link's record stays on adapterList from its first line-up until the
// binding is released: a line-down only marks it down, and the next new link
// takes it again. So a context the lower miniport hands back late never
// names freed memory.

namespace {

// statusLock held.
WanLink* LinkOfHandle(Binding* binding, NDIS_HANDLE lowerLinkHandle)
{
    PVOID element = NULL;
    List* links = &binding->adapterList;
    for (ListFirst(&element, links); element != NULL; ListNext(&element, links, element, ListForward)) {
        WanLink* link = (WanLink*)element;
        if (link->up && link->lowerLinkHandle == lowerLinkHandle) return link;
    }
    return NULL;
}

// statusLock held.
WanLink* DownLink(Binding* binding)
{
    PVOID element = NULL;
    List* links = &binding->adapterList;
    for (ListFirst(&element, links); element != NULL; ListNext(&element, links, element, ListForward))
        if (!((WanLink*)element)->up) return (WanLink*)element;
    return NULL;
}

// statusLock held.
bool IsUpLink(Binding* binding, const WanLink* link)
{
    PVOID element = NULL;
    List* links = &binding->adapterList;
    for (ListFirst(&element, links); element != NULL; ListNext(&element, links, element, ListForward))
        if (element == link) return link->up != 0;
    return false;
}

}  // namespace

BOOLEAN WanIsMiniport(const Binding* binding)
{
    return binding->lowerMedium == NdisMediumWan && !binding->isNdisWan;
}

// IRQL <= DISPATCH_LEVEL.
void WanLinkUpBefore(Binding* binding, PVOID lineUp, UINT size)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (lineUp == NULL || size < sizeof(NDIS_MAC_LINE_UP)) return;
    PNDIS_MAC_LINE_UP up = (PNDIS_MAC_LINE_UP)lineUp;
    RecursiveLock* statusLock = &DrvContext->statusLock;
    WinLockAcquire(statusLock);
    WanLink* link = LinkOfHandle(binding, up->NdisLinkHandle);
    up->NdisLinkContext = link != NULL ? link->upperLinkContext : NULL;
    WinLockRelease(statusLock);
}

// IRQL <= DISPATCH_LEVEL.
void WanLinkUpAfter(Binding* binding, PVOID lineUp, UINT size)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (lineUp == NULL || size < sizeof(NDIS_MAC_LINE_UP)) return;
    PNDIS_MAC_LINE_UP up = (PNDIS_MAC_LINE_UP)lineUp;
    RecursiveLock* statusLock = &DrvContext->statusLock;
    WinLockAcquire(statusLock);
    WanLink* link = LinkOfHandle(binding, up->NdisLinkHandle);
    if (link == NULL) link = DownLink(binding);
    if (link == NULL) {
        link = (WanLink*)DrvAllocateMemory(sizeof(WanLink));
        if (link != NULL) {
            link->tag = TagWanLink;
            link->binding = binding;
            ListInsertTail(&binding->adapterList, link);
        }
    }
    if (link != NULL) {
        link->up = 1;
        link->key = (ULONG)(ULONG_PTR)up->NdisLinkHandle;
        link->lowerLinkHandle = up->NdisLinkHandle;
        link->upperLinkContext = up->NdisLinkContext;
    }
    // Without a record the link cannot pass traffic: the lower miniport
    // gets no context rather than one the driver cannot read.
    up->NdisLinkContext = link;
    WinLockRelease(statusLock);
}

// IRQL <= DISPATCH_LEVEL.
void WanLinkDown(Binding* binding, PVOID lineDown, UINT size)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    if (lineDown == NULL || size < sizeof(NDIS_MAC_LINE_DOWN)) return;
    PNDIS_MAC_LINE_DOWN down = (PNDIS_MAC_LINE_DOWN)lineDown;
    WanLink* link = (WanLink*)down->NdisLinkContext;
    RecursiveLock* statusLock = &DrvContext->statusLock;
    WinLockAcquire(statusLock);
    if (link != NULL && IsUpLink(binding, link)) {
        link->up = 0;
        link->key = 0;
        down->NdisLinkContext = link->upperLinkContext;
    }
    WinLockRelease(statusLock);
}

// IRQL <= DISPATCH_LEVEL.
BOOLEAN WanFindLink(Binding* binding, const UCHAR* bytes, WanLinkHandles* handles)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    ULONG key;
    RtlCopyMemory(&key, bytes + 2, sizeof key);
    BOOLEAN found = FALSE;
    RecursiveLock* statusLock = &DrvContext->statusLock;
    WinLockAcquire(statusLock);
    PVOID element = NULL;
    List* links = &binding->adapterList;
    for (ListFirst(&element, links); element != NULL; ListNext(&element, links, element, ListForward)) {
        const WanLink* link = (const WanLink*)element;
        if (link->up && link->key == key) {
            handles->lowerLinkHandle = link->lowerLinkHandle;
            handles->upperLinkContext = link->upperLinkContext;
            found = TRUE;
            break;
        }
    }
    WinLockRelease(statusLock);
    return found;
}

// IRQL <= DISPATCH_LEVEL.
Binding* WanLinkBinding(PVOID linkContext)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    const WanLink* link = (const WanLink*)linkContext;
    Binding* volatile binding = NULL;
    SEH_TRY {
        if (link != NULL && link->tag == TagWanLink) binding = link->binding;
    } SEH_EXCEPT {
        DrvTrace("wanppp", __LINE__);
    } SEH_END;
    if (binding == NULL || !ProIsBinding(binding)) return NULL;
    RecursiveLock* statusLock = &DrvContext->statusLock;
    WinLockAcquire(statusLock);
    const bool up = IsUpLink(binding, link);
    WinLockRelease(statusLock);
    return up ? binding : NULL;
}

// IRQL <= DISPATCH_LEVEL.
void WanForgetLinks(Binding* binding)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    RecursiveLock* statusLock = &DrvContext->statusLock;
    for (;;) {
        PVOID link = NULL;
        WinLockAcquire(statusLock);
        ListRemoveHead(&link, &binding->adapterList);
        WinLockRelease(statusLock);
        if (link == NULL) break;
        DrvFreeMemory(link);
    }
}

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS WanSend(Binding* binding, PNDIS_WAN_PACKET packet)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    WanLinkHandles link;
    if (packet == NULL || packet->CurrentBuffer == NULL || packet->CurrentLength < 6 || binding->bindingHandle == NULL ||
        !WanFindLink(binding, packet->CurrentBuffer, &link)) {
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisWanSend(&status, binding->bindingHandle, link.lowerLinkHandle, packet);
    return status;
}

// IRQL <= DISPATCH_LEVEL.
NDIS_STATUS WanReceive(PVOID linkContext, PUCHAR frame, UINT size)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Binding* binding = WanLinkBinding(linkContext);
    WanLinkHandles link;
    if (binding == NULL || binding->miniportHandle == NULL || frame == NULL || size < 12 ||
        !WanFindLink(binding, frame + 6, &link)) {
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisMWanIndicateReceive(&status, binding->miniportHandle, link.upperLinkContext, frame, size);
    NdisMWanIndicateReceiveComplete(binding->miniportHandle, link.upperLinkContext);
    return status;
}

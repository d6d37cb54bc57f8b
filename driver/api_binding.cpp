// Binding information services.
#include "api_binding.h"

#include <nt/seh.h>

#include "binding.h"
#include "context.h"
#include "drvtext.h"
#include "wanppp.h"

namespace {

// Turns the opaque handle a plugin passes back into a Binding and runs a small helper on it inside
// an exception guard, so a fault becomes a status or a null handle. Helpers that walk bindingList,
// check a binding or copy from it run under that list's lock; the plain queries take none. Field
// copies share one routine, which gets its size from FieldLength and its source from FieldData, so
// those two must cover the same fields. The protocol tag is the only binding field assigned here:
// enumeration overwrites it, while a name query fills it only when empty.
const CHAR kProtocolName[] = "TCPIP";

// A bare cast that proves nothing about the handle; callers rely on ProCheckBinding, the exception
// guard or both.
inline Binding* AsBinding(NDIS_HANDLE handle) { return (Binding*)handle; }

// sizeof counts the terminating zero, so six bytes are written and the rest of the tag area keeps
// its contents.
void NameProtocol(Binding* binding) { RtlCopyMemory(binding->protocolTag, kProtocolName, sizeof kProtocolName); }

// The bound is tested before the character, so text[room] is never read. Four characters with no
// zero and a room of 4 give 4.
ULONG TextLength(const CHAR* text, ULONG room)
{
    ULONG n = 0;
    while (n < room && text[n] != 0) ++n;
    return n;
}

// Where the data of a copy service lives in the binding and how long it is,
// never beyond the field that holds it.
enum class Field { AddressTable, CurrentAddress, AdapterName, ProtocolName };

// Gives the byte count a copy needs. The recorded lengths are cut to the size of their arrays, so
// a length larger than the array cannot carry a copy past it.
ULONG FieldLength(const Binding* binding, Field field)
{
    switch (field) {
    case Field::AddressTable: {
        // Held in a local so that the value compared is also the value returned.
        const ULONG n = binding->addressTableLength;
        return n < sizeof binding->addressTable ? n : sizeof binding->addressTable;
    }
    case Field::CurrentAddress: {
        const ULONG n = binding->currentAddressLength;
        return n < sizeof binding->currentAddress ? n : sizeof binding->currentAddress;
    }
    case Field::AdapterName:
        // With its terminating zero, which the copy supplies when the
        // field is full.
        return TextLength(binding->lowerNameNarrow, sizeof binding->lowerNameNarrow) + 1;
    case Field::ProtocolName:
        return sizeof binding->protocolTag;
    }
    return 0;
}

// Must stay in step with FieldLength: a new Field value needs a case in both, or the copy gets
// length 0 and a null source.
const void* FieldData(const Binding* binding, Field field)
{
    switch (field) {
    case Field::AddressTable:
        return binding->addressTable;
    case Field::CurrentAddress:
        return binding->currentAddress;
    case Field::AdapterName:
        return binding->lowerNameNarrow;
    case Field::ProtocolName:
        return binding->protocolTag;
    }
    return NULL;
}

// bindingList's lock held.
StatusCode CopyField(Binding* binding, Field field, PVOID destination, PULONG length)
{
    // Runs before any field is read; on refusal *length keeps the caller's value.
    StatusCode status = ProCheckBinding(binding);
    if (!StatusIsSuccess(status)) return status;
    const ULONG needed = FieldLength(binding, field);
    // Saved first because *length serves both ways and the next line overwrites it. With room 10
    // and 256 needed, the caller gets 256 back and the refusal below.
    const ULONG room = *length;
    *length = needed;
    // A field of length 0 passes even with no room, and the call succeeds having copied nothing.
    if (room < needed) return StatusBufferTooSmall;
    // The name is copied without its zero, which is then written separately, so the byte after a
    // full field is never read. For "eth0" needed is 5: four bytes are copied and index 4 is
    // cleared.
    if (field == Field::AdapterName) {
        RtlCopyMemory(destination, FieldData(binding, field), needed - 1);
        ((PCHAR)destination)[needed - 1] = 0;
    } else {
        RtlCopyMemory(destination, FieldData(binding, field), needed);
    }
    return StatusSuccess;
}

// bindingList's lock held.
StatusCode CopyAddressData(Binding* binding, const UCHAR* entry, PVOID destination, PULONG length)
{
    StatusCode status = ProCheckBinding(binding);
    if (!StatusIsSuccess(status)) return status;
    // The division drops a partial entry at the end: with 24-byte entries, 60 bytes give 2.
    const ULONG count = FieldLength(binding, Field::AddressTable) / sizeof(BindingAddress);
    for (ULONG i = 0; i < count; ++i) {
        // Only the address decides the match, and the first equal entry ends the search. The
        // caller's entry is read by byte offset, so it need not be aligned.
        if (!RtlEqualMemory(binding->addressTable[i].address, entry + FIELD_OFFSET(BindingAddress, address),
                            sizeof binding->addressTable[i].address))
            continue;
        // pluginBlocks runs parallel to addressTable: the same index links an entry to its block.
        const BindingPluginBlock& copy = binding->pluginBlocks[i];
        const ULONG room = *length;
        *length = copy.block != NULL ? copy.size : 0;
        // A missing block is refused whatever the room. With a block of 300 bytes and room 100,
        // *length is already 300 here, so the caller can retry with enough.
        if (*length == 0 || room < *length) return StatusBufferTooSmall;
        RtlCopyMemory(destination, copy.block, copy.size);
        USHORT type;
        // Copied bytewise, again because the entry may be unaligned; the type comes from the
        // caller's entry, not from the table.
        RtlCopyMemory(&type, entry + FIELD_OFFSET(BindingAddress, type), sizeof type);
        // Must follow the copy, since it works on the record now in the destination.
        if (type == WAN_LINK_ADDRESS_TYPE) WanPointIntoCopy(destination, copy.size);
        return StatusSuccess;
    }
    return StatusSuccess;
}

// Walks the list twice: every binding is named before the first write to the caller's array, so a
// fault on that array leaves the naming complete.
StatusCode EnumerateBindings(NDIS_HANDLE* out, PULONG count)
{
    List* bindings = DrvContext->bindingList;
    const ULONG room = *count;
    ULONG n = 0;
    PVOID element = NULL;
    for (ListFirst(&element, bindings); element != NULL; ListNext(&element, bindings, element, ListForward))
        NameProtocol(AsBinding(element));
    for (ListFirst(&element, bindings); element != NULL; ListNext(&element, bindings, element, ListForward)) {
        // Counting goes on after the array is full. With room 2 and 5 bindings, two handles are
        // stored, *count becomes 5 and StatusMoreEntries is returned. With room 0 the array is
        // never touched.
        if (n < room) out[n] = element;
        ++n;
    }
    *count = n;
    return n > room ? StatusMoreEntries : StatusSuccess;
}

// *state is written only when the check succeeds.
StatusCode LinkState(Binding* binding, PULONG state)
{
    StatusCode status = ProCheckBinding(binding);
    if (StatusIsSuccess(status)) *state = binding->mediaState;
    return status;
}

StatusCode QueryProtocolName(Binding* binding, PCHAR* name)
{
    // Only the first byte is tested, so a tag already set is kept.
    if (binding->protocolTag[0] == 0) NameProtocol(binding);
    *name = binding->protocolTag;
    return StatusSuccess;
}

StatusCode QueryMedium(Binding* binding, PULONG medium)
{
    // A null pointer gets its own status here, without going through the exception path.
    if (medium == NULL) return StatusInvalidParameter;
    *medium = (ULONG)binding->lowerMedium;
    return StatusSuccess;
}

// Copies no address bytes: the caller sees the binding's own array, including later changes.
StatusCode QueryCurrentAddress(Binding* binding, PUCHAR* address, PULONG length)
{
    *address = binding->currentAddress;
    *length = binding->currentAddressLength;
    return StatusSuccess;
}

// Makes an assignment into an expression with a status, as the guard macros need. Its arguments
// are evaluated inside the guard too, so a fault while reading the binding is caught.
StatusCode Store(PULONG out, ULONG value)
{
    *out = value;
    return StatusSuccess;
}

StatusCode StorePointer(PCHAR* out, PCHAR value)
{
    *out = value;
    return StatusSuccess;
}

}  // namespace

// ---- The services ----------------------------------------------------------------

#define BINDING_GUARDED(body)              \
    volatile StatusCode result_;           \
    SEH_TRY {                              \
        result_ = (body);                  \
    } SEH_EXCEPT {                         \
        DrvTrace("api_binding", __LINE__); \
        result_ = StatusException;         \
    } SEH_END;                             \
    return result_

// The same under bindingList's lock, taken outside the guarded region.
#define BINDING_GUARDED_LOCKED(body)       \
    List* bindings_ = DrvContext->bindingList; \
    volatile StatusCode result_;           \
    WinLockAcquire(&bindings_->lock);      \
    SEH_TRY {                              \
        result_ = (body);                  \
    } SEH_EXCEPT {                         \
        DrvTrace("api_binding", __LINE__); \
        result_ = StatusException;         \
    } SEH_END;                             \
    WinLockRelease(&bindings_->lock);      \
    return result_

StatusCode VOK_STDCALL ApiEnumerateBindings(PluginRegistration*, NDIS_HANDLE* bindings, PULONG count)
{
    BINDING_GUARDED_LOCKED(EnumerateBindings(bindings, count));
}

// Written out without the macro because it returns a handle, not a status. A fault during the walk
// answers null, just like an unknown ordinal.
NDIS_HANDLE VOK_STDCALL ApiFindBinding(PluginRegistration*, ULONG ordinal)
{
    List* bindings = DrvContext->bindingList;
    // Volatile so that its value is dependable after the exception path.
    volatile PVOID found = NULL;
    WinLockAcquire(&bindings->lock);
    SEH_TRY {
        PVOID element = NULL;
        for (ListFirst(&element, bindings); element != NULL; ListNext(&element, bindings, element, ListForward)) {
            if (AsBinding(element)->ordinal == ordinal) {
                found = element;
                break;
            }
        }
    } SEH_EXCEPT {
        DrvTrace("api_binding", __LINE__);
    } SEH_END;
    // Reached from both the normal and the exception path, so the lock is released once either
    // way.
    WinLockRelease(&bindings->lock);
    return found;
}

StatusCode VOK_STDCALL ApiQueryMedium(PluginRegistration*, NDIS_HANDLE binding, PULONG medium)
{
    BINDING_GUARDED(QueryMedium(AsBinding(binding), medium));
}

StatusCode VOK_STDCALL ApiQueryCurrentLookahead(PluginRegistration*, NDIS_HANDLE binding, PULONG lookahead)
{
    BINDING_GUARDED(Store(lookahead, AsBinding(binding)->lookahead));
}

StatusCode VOK_STDCALL ApiQueryMaximumTotalSize(PluginRegistration*, NDIS_HANDLE binding, PULONG size)
{
    BINDING_GUARDED(Store(size, AsBinding(binding)->maxTotalSize));
}

StatusCode VOK_STDCALL ApiQueryCurrentAddress(PluginRegistration*, NDIS_HANDLE binding, PUCHAR* address,
                                              PULONG length)
{
    BINDING_GUARDED(QueryCurrentAddress(AsBinding(binding), address, length));
}

StatusCode VOK_STDCALL ApiQueryAdapterName(PluginRegistration*, NDIS_HANDLE binding, PCHAR* name)
{
    BINDING_GUARDED(StorePointer(name, AsBinding(binding)->lowerNameNarrow));
}

StatusCode VOK_STDCALL ApiQueryProtocolName(PluginRegistration*, NDIS_HANDLE binding, PCHAR* name)
{
    BINDING_GUARDED(QueryProtocolName(AsBinding(binding), name));
}

// Takes the lock, unlike the other single-word queries, so the check and the read happen under one
// hold.
StatusCode VOK_STDCALL ApiQueryLinkState(PluginRegistration*, NDIS_HANDLE binding, PULONG state)
{
    BINDING_GUARDED_LOCKED(LinkState(AsBinding(binding), state));
}

StatusCode VOK_STDCALL ApiCopyAddressTable(PluginRegistration*, NDIS_HANDLE binding, PVOID destination,
                                           PULONG length)
{
    BINDING_GUARDED_LOCKED(CopyField(AsBinding(binding), Field::AddressTable, destination, length));
}

StatusCode VOK_STDCALL ApiCopyCurrentAddress(PluginRegistration*, NDIS_HANDLE binding, PVOID destination,
                                             PULONG length)
{
    BINDING_GUARDED_LOCKED(CopyField(AsBinding(binding), Field::CurrentAddress, destination, length));
}

StatusCode VOK_STDCALL ApiCopyAdapterName(PluginRegistration*, NDIS_HANDLE binding, PVOID destination,
                                          PULONG length)
{
    BINDING_GUARDED_LOCKED(CopyField(AsBinding(binding), Field::AdapterName, destination, length));
}

// The length is that of the whole area, however short the name, so room for the text alone is
// refused.
StatusCode VOK_STDCALL ApiCopyProtocolName(PluginRegistration*, NDIS_HANDLE binding, PVOID destination,
                                           PULONG length)
{
    BINDING_GUARDED_LOCKED(CopyField(AsBinding(binding), Field::ProtocolName, destination, length));
}

StatusCode VOK_STDCALL ApiCopyAddressData(PluginRegistration*, NDIS_HANDLE binding, PVOID entry,
                                          PVOID destination, PULONG length)
{
    BINDING_GUARDED_LOCKED(CopyAddressData(AsBinding(binding), (const UCHAR*)entry, destination, length));
}

// The cast to PUCHAR makes 12 a byte offset. Both the read and the store are inside the guard, but
// no lock is taken and the object is not checked.
StatusCode VOK_STDCALL ApiReadObjectWord(PluginRegistration*, PVOID object, PULONG word)
{
    BINDING_GUARDED(Store(word, *(PULONG)((PUCHAR)object + 12)));
}

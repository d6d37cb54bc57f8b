// Binding records: creation, reuse, release and the handle check.
#include "binding.h"

#include <nt/seh.h>

#include "context.h"
#include "drvtext.h"
#include "memory.h"
#include "wanppp.h"

namespace {

// Creates a Binding or hands back one that was kept, takes it off the driver's list, frees it, and
// tests whether a pointer is one. The functions share DrvContext->bindingList and its lock: a new
// Binding is filled in before it is inserted by ordinal, and the searches walk the list under that
// lock. Removal takes two calls, ProUnlistBinding and then ProFreeBinding, because freeing does
// not touch the list. ProCheckBinding answers from the list, while ProIsBinding takes no lock and
// relies on the tag that creation sets and freeing clears.
const char kNdisWanPrefix[] = "\\DEVICE\\NDISWAN";

void SetUpName(NDIS_STRING* name, WCHAR* buffer, PCUNICODE_STRING source)
{
    name->Buffer = buffer;
    name->Length = 0;
    name->MaximumLength = BINDING_NAME_BYTES;
    if (source != NULL && source->Buffer != NULL) DrvCopyCountedString(name, source);
}

// The first 15 characters of `text` equal the NDISWAN device prefix,
// ignoring a-z case.
bool HasNdisWanPrefix(PCSTR text)
{
    for (ULONG i = 0; i + 1 < sizeof kNdisWanPrefix; ++i) {
        CHAR a = text[i], b = kNdisWanPrefix[i];
        // Only `text` is folded, so the prefix constant has to stay in upper case. A shorter text
        // differs at its terminator, and nothing after that is read.
        if (a >= 'a' && a <= 'z') a = (CHAR)(a - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

// Ethernet header templates put in front of wireless-WAN frames: the
// addresses "*ppip1" and "*ppip2" and the IPv4 or IPv6 EtherType.
void FillWanHeaders(Binding* binding)
{
    static const UCHAR addresses[12] = {'*', 'p', 'p', 'i', 'p', '1', '*', 'p', 'p', 'i', 'p', '2'};
    for (ULONG i = 0; i < 2; ++i) RtlCopyMemory(binding->wanHeaders[i], addresses, sizeof addresses);
    binding->wanHeaders[0][12] = 0x08;
    binding->wanHeaders[0][13] = 0x00;
    binding->wanHeaders[1][12] = 0x86;
    binding->wanHeaders[1][13] = 0xDD;
}

}  // namespace

// PASSIVE_LEVEL.
Binding* ProFindOrCreateBinding(PCUNICODE_STRING lowerName, PCUNICODE_STRING upperName)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    List* bindings = DrvContext->bindingList;

    WinLockAcquire(&bindings->lock);
    PVOID element = NULL;
    ListFirst(&element, bindings);
    while (element != NULL) {
        Binding* kept = (Binding*)element;
        // A zero result from DrvNamesEqual counts as the match. The kept Binding is returned as it
        // stands: `upperName` is neither compared nor stored in it.
        if (DrvNamesEqual(&kept->lowerName, lowerName) == 0 && kept->lowerAsleep && kept->bindingHandle == NULL &&
            kept->miniportHandle != NULL) {
            WinLockRelease(&bindings->lock);
            return kept;
        }
        ListNext(&element, bindings, element, ListForward);
    }
    WinLockRelease(&bindings->lock);

    Binding* binding = (Binding*)DrvAllocateMemory(sizeof(Binding));
    if (binding == NULL) return NULL;
    binding->tag = TagBinding;
    SetUpName(&binding->lowerName, binding->lowerNameBuffer, lowerName);
    // The narrow copy is made from the name just stored, and the prefix test below reads that
    // copy, so these three steps depend on their order.
    DrvNarrowCountedString(binding->lowerNameNarrow, sizeof binding->lowerNameNarrow, &binding->lowerName);
    binding->isNdisWan = HasNdisWanPrefix(binding->lowerNameNarrow) ? 1 : 0;
    SetUpName(&binding->upperName, binding->upperNameBuffer, upperName);

    NdisInitializeEvent(&binding->completionEvent);
    binding->virtualPowerState = NdisDeviceStateD0;
    binding->lowerPowerState = NdisDeviceStateD0;
    ListInitialize(&binding->adapterList, 8, 12);
    NdisInitializeEvent(&binding->initEvent);
    binding->ordinal = ProAdapterOrdinal(&binding->lowerName);
    FillWanHeaders(binding);
    WinLockInitialize(&binding->lock);

    // Before the first Binding with a greater ordinal: equal ordinals keep
    // their creation order, and Bindings without one come last.
    WinLockAcquire(&bindings->lock);
    PVOID after = NULL;
    ListFirst(&element, bindings);
    // With ordinals 1, 3, 3, 7 in the list and a new 3, `after` stops at the second 3 and the new
    // Binding lands before 7. If the first ordinal is already greater, `after` stays null and the
    // new one goes to the front.
    while (element != NULL && ((Binding*)element)->ordinal <= binding->ordinal) {
        after = element;
        ListNext(&element, bindings, element, ListForward);
    }
    ListInsertAfter(bindings, after, binding);
    WinLockRelease(&bindings->lock);
    return binding;
}

// IRQL <= DISPATCH_LEVEL.
BOOLEAN ProUnlistBinding(Binding* binding)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    List* bindings = DrvContext->bindingList;
    BOOLEAN listed = FALSE;
    WinLockAcquire(&bindings->lock);
    PVOID element = NULL;
    ListFirst(&element, bindings);
    while (element != NULL && element != binding) ListNext(&element, bindings, element, ListForward);
    // The walk compares addresses only, so an unlisted pointer is not read. If two callers compete
    // for one Binding, the lock lets just one of them get TRUE.
    if (element != NULL) {
        ListRemove(bindings, binding);
        listed = TRUE;
    }
    WinLockRelease(&bindings->lock);
    return listed;
}

// IRQL <= DISPATCH_LEVEL; the Binding is off bindingList and nobody uses it.
void ProFreeBinding(Binding* binding)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    WinLockFree(&binding->lock);
    WanForgetLinks(binding);
    ListFreeLock(&binding->adapterList);
    for (ULONG i = 0; i < BINDING_PLUGIN_BLOCKS; ++i) {
        if (binding->pluginBlocks[i].block != NULL) {
            DrvFreePluginMemory(binding->pluginBlocks[i].block, DrvContext->systemHandle);
            binding->pluginBlocks[i].block = NULL;
        }
    }
    // Cleared before the memory is given back, so that the address stops passing ProIsBinding's
    // tag test.
    binding->tag = 0;
    DrvFreeMemory(binding);
}

// IRQL <= DISPATCH_LEVEL.
StatusCode ProCheckBinding(PVOID candidate)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    List* bindings = DrvContext->bindingList;
    StatusCode result = StatusUnknownBinding;
    WinLockAcquire(&bindings->lock);
    PVOID element = NULL;
    ListFirst(&element, bindings);
    while (element != NULL) {
        // `candidate` is not dereferenced unless it equals a listed element, so any pointer value
        // may be passed in.
        if (element == candidate) {
            result = ((Binding*)element)->unbinding ? StatusBindingClosing : StatusSuccess;
            break;
        }
        ListNext(&element, bindings, element, ListForward);
    }
    WinLockRelease(&bindings->lock);
    return result;
}

// Any IRQL.
BOOLEAN ProIsBinding(const void* candidate)
{
    if (candidate == NULL) return FALSE;
    // Volatile, so that the value is read back from memory after the guarded block, and is still
    // FALSE when the tag read raised an exception.
    volatile BOOLEAN valid = FALSE;
    SEH_TRY {
        valid = ((const Binding*)candidate)->tag == TagBinding ? TRUE : FALSE;
    } SEH_EXCEPT {
        DrvTrace("binding", __LINE__);
    } SEH_END;
    return valid;
}

// The protocol edge towards the lower adapters: open and close completion,
// status indications and reset completion.
#include <nt/seh.h>

#include "binding.h"
#include "context.h"
#include "drvtext.h"
#include "handlers.h"
#include "notify.h"
#include "wanppp.h"
#include "win2000/promain.h"

// IRQL <= DISPATCH_LEVEL: only stores and signals.
void NTAPI ProOpenAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS openErrorStatus)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    // The results are stored before the event is set, since a waiter may read them as soon as it
    // wakes. An index outside ProMediumList leaves lowerMedium as it was.
    SEH_TRY {
        Binding* binding = (Binding*)context;
        if (binding->selectedMediumIndex < PRO_MEDIUM_COUNT)
            binding->lowerMedium = ProMediumList[binding->selectedMediumIndex];
        binding->completionStatus = status;
        binding->openErrorStatus = openErrorStatus;
        NdisSetEvent(&binding->completionEvent);
    } SEH_EXCEPT {
        DrvTrace("profunc", __LINE__);
    } SEH_END;
}

// IRQL <= DISPATCH_LEVEL: only stores and signals.
void NTAPI ProCloseAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    // lowerOpen is cleared whatever the status says, and before the event, so a woken waiter
    // already sees the adapter as closed.
    SEH_TRY {
        Binding* binding = (Binding*)context;
        binding->lowerOpen = 0;
        binding->completionStatus = status;
        NdisSetEvent(&binding->completionEvent);
    } SEH_EXCEPT {
        DrvTrace("profunc", __LINE__);
    } SEH_END;
}

namespace {

// Counts the indication, then passes it up. The count is raised first so that a ProStatusComplete
// arriving during the indication already finds it, and the lock is released before the call so
// that the protocols above never run under this acquisition of it. The caller checks that
// miniportHandle is not NULL.
void IndicateUp(Binding* binding, NDIS_STATUS status, PVOID buffer, UINT size)
{
    RecursiveLock* statusLock = &DrvContext->statusLock;
    WinLockAcquire(statusLock);
    binding->statusIndicationCount += 1;
    WinLockRelease(statusLock);
    NdisMIndicateStatus(binding->miniportHandle, status, buffer, size);
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
void NTAPI ProStatus(NDIS_HANDLE context, NDIS_STATUS status, PVOID buffer, UINT size)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Binding* binding = (Binding*)context;
    // Must precede every use of the binding's fields: a context that is no binding is ignored, and
    // the plugins hear nothing of it.
    if (!ProIsBinding(binding)) return;
    ULONG code = (ULONG)status;
    bool indicatedAlready = false;
    // Without a virtual adapter the media state and the WAN links stay untouched, but the plugins
    // below are still told.
    if (binding->miniportHandle != NULL) {
        switch (status) {
        case NDIS_STATUS_RESET_START:
        case NDIS_STATUS_RESET_END:
            binding->mediaState = BindingMediaReset;
            break;
        case NDIS_STATUS_MEDIA_CONNECT:
            binding->mediaState = BindingMediaConnected;
            break;
        case NDIS_STATUS_MEDIA_DISCONNECT:
            binding->mediaState = BindingMediaDisconnected;
            break;
        case NDIS_STATUS_WAN_LINE_UP: {
            if (WanIsMiniport(binding)) {
                // A link of the lower WAN miniport: learned around its
                // indication to the protocols above.
                WanLinkUpBefore(binding, buffer, size);
                IndicateUp(binding, status, buffer, size);
                WanLinkUpAfter(binding, buffer, size);
                indicatedAlready = true;
                break;
            }
            const ULONG adjustment = DrvContext->mtuAdjustmentWan;
            // Lowers the ULONG at offset 4 (MaximumTotalSize of NDIS_WAN_LINE_UP) in the caller's
            // buffer, so the protocols, WanLineUp and the plugins all see the reduced size. With
            // an adjustment of 40, 1500 becomes 1460, and 30 becomes 0 instead of wrapping. A
            // buffer under 8 bytes does not hold the whole field and is left alone.
            if (adjustment != 0 && buffer != NULL && size >= 8) {
                ULONG total;
                RtlCopyMemory(&total, (PUCHAR)buffer + 4, sizeof total);
                total = total > adjustment ? total - adjustment : 0;
                RtlCopyMemory((PUCHAR)buffer + 4, &total, sizeof total);
            }
            IndicateUp(binding, status, buffer, size);
            indicatedAlready = true;
            // A nonzero answer changes only the code the plugins get; the protocols have already
            // received the original status.
            if (WanLineUp(binding, buffer, size)) code = NotifyWanLineUp;
            break;
        }
        case NDIS_STATUS_WAN_LINE_DOWN:
            // Only the link records change here. Unlike a line-up, the line-down goes up at the
            // end of the function, after the plugins, so they can still hold it back.
            if (WanIsMiniport(binding))
                WanLinkDown(binding, buffer, size);
            else
                WanLineDown(binding, buffer, size);
            break;
        default:
            break;
        }
    }
    // StatusDrop keeps the status from the protocols, except for a line-up already indicated
    // above. A media state stored above stays in either case.
    if (DrvNotifyPlugins(binding, code, buffer, size, TRUE) == StatusDrop) return;
    if (!indicatedAlready && code != NotifyWanLineUp && binding->miniportHandle != NULL)
        IndicateUp(binding, status, buffer, size);
}

// IRQL <= DISPATCH_LEVEL.
void NTAPI ProStatusComplete(NDIS_HANDLE context)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    Binding* binding = (Binding*)context;
    if (!ProIsBinding(binding)) return;
    // One status-complete for the indications since the last one; none
    // when nothing was indicated. A fault here (a record that is not what
    // its tag says, the protocols above) is contained, and the statusLock
    // is given back to the depth this thread held it at.
    RecursiveLock* statusLock = &DrvContext->statusLock;
    // recursionCount is read only when this thread holds the lock, as it otherwise belongs to
    // another holder. Entered at depth 2, a fault at depth 3 releases once; entered without the
    // lock, it releases down to 0. Volatile keeps the value readable in the handler after a fault.
    volatile const LONG depth = WinLockHeld(statusLock) ? statusLock->recursionCount : 0;
    SEH_TRY {
        NDIS_HANDLE miniport = NULL;
        WinLockAcquire(statusLock);
        if (binding->statusIndicationCount != 0) {
            // Reset under the lock, so an indication counted afterwards earns its own
            // status-complete. Three indications followed by two completes from below give one
            // complete above: the second finds 0 and leaves miniport NULL.
            binding->statusIndicationCount = 0;
            miniport = binding->miniportHandle;
        }
        WinLockRelease(statusLock);
        if (miniport != NULL) NdisMIndicateStatusComplete(miniport);
    } SEH_EXCEPT {
        DrvTrace("profunc", __LINE__);
        while (WinLockHeld(statusLock) && statusLock->recursionCount > depth) WinLockRelease(statusLock);
    } SEH_END;
}

// IRQL <= DISPATCH_LEVEL.
void NTAPI ProResetComplete(NDIS_HANDLE context, NDIS_STATUS status)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    // The status goes up unchanged. FALSE tells NDIS that it need not set the packet filter and
    // multicast addresses again. Without a virtual adapter the completion ends here.
    SEH_TRY {
        Binding* binding = (Binding*)context;
        if (binding->miniportHandle != NULL) NdisMResetComplete(binding->miniportHandle, status, FALSE);
    } SEH_EXCEPT {
        DrvTrace("profunc", __LINE__);
    } SEH_END;
}

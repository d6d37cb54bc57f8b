// I/O request packets: allocation, dispatch down the stack locations,
// completion back up through the completion routines, and the requests the
// I/O manager builds itself (device control, create, cleanup, close).
//
// Every IRP is tracked from allocation to release, so the verifier can tell a
// second completion, a completion of something that is not an IRP, and a
// double free. Released IRPs stay in a short quarantine before their memory
// goes back, so that a second completion of a freed request is still
// recognised instead of corrupting memory.
#include "callout.h"
#include "internal.h"
#include "io_internal.h"

#include <platform/verifier.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// A record starts as Owned, and IofCompleteRequest moves it to Completing. From there it returns
// to Owned when a completion routine keeps the IRP, becomes Completed when an IRP from
// IoAllocateIrp reaches the top, or becomes Released when a threaded one is finished.
// IofCallDriver and IofCompleteRequest accept an IRP only in the Owned state.
enum class IrpState {
    Owned,       // with its owner or a driver; may be completed
    Completing,  // completion is running
    Completed,   // completed to the top; only IoFreeIrp may follow
    Released,    // freed (in quarantine)
};

struct IrpRecord {
    IrpState state = IrpState::Owned;
    bool threaded = false;     // built by the I/O manager: finished and freed by completion
    ULONG outputLength = 0;    // for the copy back of a buffered request
};

// The lock covers the records and the quarantine, not the contents of an IRP, which belong to
// whoever currently holds it. It is not recursive, so it must be dropped before a dispatch or
// completion routine runs, since either may call back into these functions.
struct Irps {
    std::mutex lock;
    std::unordered_map<PIRP, IrpRecord> records;  // guarded by lock
    std::deque<PIRP> quarantine;                  // released, oldest first; guarded by lock
};

Irps& irps()
{
    // Never deleted, so IRPs can still be completed or freed while static destructors run at exit.
    static Irps* i = new Irps;
    return *i;
}

// A freed IRP stays recognisable until 256 more have been released; the 256th of those pushes it
// out and frees its memory.
constexpr std::size_t kQuarantine = 256;

// Allocates the IRP and its stack locations as one zeroed block, so that a location nobody filled
// in has no completion routine and no control flags. A threaded IRP is freed by its completion;
// any other stays with the caller until IoFreeIrp.
PIRP allocateIrp(CCHAR stackSize, bool threaded, ULONG outputLength)
{
    if (stackSize < 1) stackSize = 1;
    const std::size_t size = sizeof(IRP) + static_cast<std::size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(std::calloc(1, size));
    if (irp == nullptr) return nullptr;
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = stackSize;
    // Locations are numbered from 1 and used from the highest down, so a new IRP stands one above
    // the last. With stackSize 2 it starts at 3, two calls take it to 2 and then 1, and
    // IofCallDriver refuses a third.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    // An empty list entry points at itself, so unlinking it does no harm.
    irp->ThreadListEntry.Flink = irp->ThreadListEntry.Blink = &irp->ThreadListEntry;
    if (threaded) irp->Tail.Overlay.Thread = KeGetCurrentThread();
    Irps& all = irps();
    std::lock_guard guard(all.lock);
    all.records[irp] = IrpRecord{IrpState::Owned, threaded, outputLength};
    return irp;
}

// Moves a released IRP into quarantine; frees the oldest beyond the limit.
// Called with the lock held.
void releaseLocked(Irps& all, PIRP irp, IrpRecord& record)
{
    record.state = IrpState::Released;
    all.quarantine.push_back(irp);
    while (all.quarantine.size() > kQuarantine) {
        PIRP old = all.quarantine.front();
        all.quarantine.pop_front();
        // The record goes together with the memory, because calloc may hand the same address to a
        // new IRP, which then needs a fresh record.
        all.records.erase(old);
        std::free(old);
    }
}

// The last stage of a request the I/O manager built: copy a buffered answer
// back, report the status to the caller's block, wake the caller, free.
void finishThreaded(PIRP irp, ULONG outputLength)
{
    // The caller's status block and event usually live in a stack frame that ends once the event
    // is set. The copy back and the status block therefore come first and the signal comes last.
    const NTSTATUS status = irp->IoStatus.Status;
    if (irp->Flags & IRP_BUFFERED_IO) {
        // NT_ERROR leaves warnings out, so a driver that returns STATUS_BUFFER_OVERFLOW with
        // partial data still gets that data copied. Here "input" means from the device to the
        // caller.
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && irp->UserBuffer != nullptr) {
            ULONG_PTR n = irp->IoStatus.Information;
            // The system buffer is at least outputLength long, so this limit bounds both the read
            // and the write. For an output buffer of 16 bytes and a reported 40, 16 are copied.
            if (n > outputLength) {
                platform::verifier::report("IofCompleteRequest",
                                           "the driver reported " + std::to_string(n) +
                                               " bytes of output for a buffer of " + std::to_string(outputLength) +
                                               "; only the buffer's length was copied back");
                n = outputLength;
            }
            if (n != 0) std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n);
        }
        if (irp->Flags & IRP_DEALLOCATE_BUFFER) std::free(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // Read before the release: once the IRP is in quarantine, releases on other threads may push
    // it out and free it.
    PKEVENT event = irp->UserEvent;
    {
        Irps& all = irps();
        std::lock_guard guard(all.lock);
        releaseLocked(all, irp, all.records[irp]);
    }
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Builds a device-control request for the device. Null when memory is short
// or the code asks for direct I/O, which needs MDLs this layer does not make.
PIRP buildDeviceControl(ULONG code, PDEVICE_OBJECT device, PFILE_OBJECT file, KPROCESSOR_MODE mode,
                        PVOID input, ULONG inputLength, PVOID output, ULONG outputLength, BOOLEAN internal,
                        PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    // The transfer method is the low two bits of the code: 0x222003 gives 3, which is
    // METHOD_NEITHER.
    const ULONG method = METHOD_FROM_CTL_CODE(code);
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) return nullptr;
    // Completion frees this IRP, so whoever sends it must not touch it after IofCallDriver.
    PIRP irp = allocateIrp(device->StackSize, true, outputLength);
    if (irp == nullptr) return nullptr;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->FileObject = file;
    if (method == METHOD_BUFFERED) {
        // One system buffer serves both directions. With 8 bytes of input and 32 of output it is
        // 32 bytes long, the first 8 copied from the input and the rest zero; the driver's answer
        // overwrites it from the start.
        const ULONG length = std::max(inputLength, outputLength);
        if (length != 0) {
            void* buffer = std::calloc(1, length);
            if (buffer == nullptr) {
                IoFreeIrp(irp);
                return nullptr;
            }
            if (input != nullptr && inputLength != 0) std::memcpy(buffer, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            // Set only when a buffer exists. With both lengths zero the flags stay clear and
            // finishThreaded neither copies nor frees.
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (output != nullptr) irp->Flags |= IRP_INPUT_OPERATION;
        }
    } else {
        // METHOD_NEITHER passes the caller's own pointers, input here and output in UserBuffer,
        // and nothing is copied on completion.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
    }
    irp->UserBuffer = output;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    return irp;
}

// Sends a threaded IRP whose event and status block belong to the calling frame. The wait has no
// timeout because that frame must not end while completion can still write to it. If completion
// runs before the wait starts, the notification event is already set and the wait returns at once.
NTSTATUS callAndWait(PDEVICE_OBJECT device, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* iosb)
{
    NTSTATUS status = IofCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING only says that the answer comes later; the final status is in the block
        // that finishThreaded filled.
        status = iosb->Status;
    }
    return status;
}

bool shouldInvoke(const IO_STACK_LOCATION* stack, PIRP irp)
{
    if (stack->CompletionRoutine == nullptr) return false;
    if (irp->Cancel) return (stack->Control & SL_INVOKE_ON_CANCEL) != 0;
    if (NT_SUCCESS(irp->IoStatus.Status)) return (stack->Control & SL_INVOKE_ON_SUCCESS) != 0;
    // Warnings are decided here along with errors, as NT_SUCCESS holds only for success and
    // informational codes.
    return (stack->Control & SL_INVOKE_ON_ERROR) != 0;
}

}  // namespace

namespace platform::detail {

// Sends a request that carries no data, only the major function and the file object, and returns
// once it has finished.
NTSTATUS sendFileRequest(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode)
{
    PDEVICE_OBJECT device = file->DeviceObject;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = allocateIrp(device->StackSize, true, 0);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file;
    irp->UserIosb = &iosb;
    irp->UserEvent = &event;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    return callAndWait(device, irp, &event, &iosb);
}

NTSTATUS deviceControl(PFILE_OBJECT file, KPROCESSOR_MODE mode, BOOLEAN internal, ULONG code, PVOID input,
                       ULONG inputLength, PVOID output, ULONG outputLength, ULONG_PTR* returned)
{
    *returned = 0;
    const ULONG method = METHOD_FROM_CTL_CODE(code);
    // buildDeviceControl returns null for these methods as well as for lack of memory; testing
    // here first lets the caller tell the two apart.
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) return STATUS_NOT_SUPPORTED;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PDEVICE_OBJECT device = file->DeviceObject;
    PIRP irp = buildDeviceControl(code, device, file, mode, input, inputLength, output, outputLength, internal,
                                  &event, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = callAndWait(device, irp, &event, &iosb);
    *returned = iosb.Information;
    return status;
}

// A snapshot that includes completed IRPs still waiting for IoFreeIrp. The lock is gone on return,
// so another thread may release any of them afterwards.
std::vector<PIRP> liveIrps()
{
    Irps& all = irps();
    std::lock_guard guard(all.lock);
    std::vector<PIRP> out;
    for (const auto& [irp, record] : all.records) {
        if (record.state != IrpState::Released) out.push_back(irp);
    }
    return out;
}

}  // namespace platform::detail

extern "C" PIRP NTAPI IoAllocateIrp(CCHAR stackSize, BOOLEAN)
{
    platform::detail::requireIrqlAtMost("IoAllocateIrp", DISPATCH_LEVEL);
    // allocateIrp would raise the size to 1; a driver's own request is reported and refused
    // instead.
    if (stackSize < 1) {
        platform::verifier::report("IoAllocateIrp", "asked for an IRP with no stack location");
        return nullptr;
    }
    return allocateIrp(stackSize, false, 0);
}

extern "C" void NTAPI IoFreeIrp(PIRP irp)
{
    platform::detail::requireIrqlAtMost("IoFreeIrp", DISPATCH_LEVEL);
    Irps& all = irps();
    std::lock_guard guard(all.lock);
    auto it = all.records.find(irp);
    if (it == all.records.end() || it->second.state == IrpState::Released) {
        platform::verifier::report("IoFreeIrp", "freed a pointer that is not a live IRP (freed twice?)");
        return;
    }
    if (it->second.state == IrpState::Completing) {
        platform::verifier::report("IoFreeIrp", "freed an IRP while its completion is running");
    }
    releaseLocked(all, irp, it->second);
}

// The request has no file object. Completion writes the event and status block passed in, so both
// must stay valid until then, and it also frees the IRP, so the caller must not do so after a
// completed send.
extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                                    ULONG inputLength, PVOID output, ULONG outputLength,
                                                    BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    platform::detail::requirePassive("IoBuildDeviceIoControlRequest");
    if (!platform::detail::isLiveObject(device, platform::detail::ObjectKind::Device)) {
        platform::verifier::report("IoBuildDeviceIoControlRequest", "the device object is not a live device");
        return nullptr;
    }
    return buildDeviceControl(code, device, nullptr, KernelMode, input, inputLength, output, outputLength, internal,
                              event, iosb);
}

// Checks the IRP and the device, moves the IRP down to the location the sender filled in, and
// calls the target driver's dispatch routine for that major function.
extern "C" NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT device, PIRP irp)
{
    platform::detail::requireIrqlAtMost("IofCallDriver", DISPATCH_LEVEL);
    {
        Irps& all = irps();
        std::lock_guard guard(all.lock);
        auto it = all.records.find(irp);
        if (it == all.records.end() || it->second.state == IrpState::Released) {
            platform::verifier::report("IofCallDriver", "sent a pointer that is not a live IRP");
            return STATUS_INVALID_PARAMETER;
        }
        if (it->second.state != IrpState::Owned) {
            platform::verifier::report("IofCallDriver", "sent an IRP that has already been completed");
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (!platform::detail::isLiveObject(device, platform::detail::ObjectKind::Device)) {
        platform::verifier::report("IofCallDriver", "the device object is not a live device");
        return STATUS_INVALID_PARAMETER;
    }
    if (irp->CurrentLocation <= 1) {
        platform::verifier::report("IofCallDriver", "the IRP has no stack location left for the next driver");
        return STATUS_INVALID_PARAMETER;
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // IofCompleteRequest reads this on the way up to give each completion routine its own driver's
    // device.
    stack->DeviceObject = device;
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        platform::verifier::report("IofCallDriver", "major function " + std::to_string(stack->MajorFunction) +
                                                        " is out of range");
        // Undoes the move down, leaving the IRP at the sender's location as before the call.
        IoSkipCurrentIrpStackLocation(irp);
        return STATUS_INVALID_PARAMETER;
    }
    PDRIVER_OBJECT driver = device->DriverObject;
    PDRIVER_DISPATCH dispatch = driver->MajorFunction[stack->MajorFunction];
    if (dispatch == nullptr) dispatch = platform::detail::invalidDeviceRequest;
    platform::detail::CallOut call("IofCallDriver", driver, PASSIVE_LEVEL, reinterpret_cast<const void*>(dispatch));
    // The driver may have completed the IRP by the time this returns, and a threaded one is then
    // already released, so nothing may read it here.
    return dispatch(device, irp);
}

extern "C" void FASTCALL IofCompleteRequest(PIRP irp, CCHAR)
{
    platform::detail::requireIrqlAtMost("IofCompleteRequest", DISPATCH_LEVEL);
    ULONG outputLength = 0;
    bool threaded = false;
    {
        Irps& all = irps();
        std::lock_guard guard(all.lock);
        auto it = all.records.find(irp);
        if (it == all.records.end()) {
            platform::verifier::report("IofCompleteRequest", "completed a pointer that is not an IRP");
            return;
        }
        if (it->second.state != IrpState::Owned) {
            platform::verifier::report("IofCompleteRequest", "IRP completed twice");
            return;
        }
        // Refused before the state changes, so the IRP is still Owned and can be completed later
        // with a final status.
        if (irp->IoStatus.Status == STATUS_PENDING) {
            platform::verifier::report("IofCompleteRequest", "IRP completed with the status STATUS_PENDING");
            return;
        }
        if (irp->CurrentLocation > irp->StackCount + 1) {
            platform::verifier::report("IofCompleteRequest", "IRP completed past its first stack location");
            return;
        }
        // Set under the lock, so of two threads completing the same IRP only one gets past the
        // check above.
        it->second.state = IrpState::Completing;
        outputLength = it->second.outputLength;
        threaded = it->second.threaded;
    }
    // Walk up the stack: each location's completion routine was set by the
    // driver above it and runs with that driver's device object.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        // Moves up before the routine runs, so the routine finds its own driver's location
        // current. `stack` still points at the location just left, which holds the routine.
        IoSkipCurrentIrpStackLocation(irp);
        const bool invoke = shouldInvoke(stack, irp);
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // Cleared before the call, with the values kept in locals, so that this routine does not
        // run again if its driver takes the IRP back and sends it on.
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        if (invoke) {
            // With two locations, leaving 1 makes 2 current and the routine gets that location's
            // device. Leaving 2 gives 3, which does not exist: that routine was set by the IRP's
            // sender, which has no location, so it gets null.
            PDEVICE_OBJECT above = irp->CurrentLocation <= irp->StackCount
                                       ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                       : nullptr;
            if (routine(above, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                // The IRP is back with the driver that set the routine.
                Irps& all = irps();
                std::lock_guard guard(all.lock);
                auto it = all.records.find(irp);
                // The routine may have freed the IRP itself, and a released record must not become
                // Owned again. Otherwise a later IofCompleteRequest resumes the walk from the
                // current location.
                if (it != all.records.end() && it->second.state == IrpState::Completing) {
                    it->second.state = IrpState::Owned;
                }
                return;
            }
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // Without a routine to pass the pending mark on, it is carried up here. At the top
            // there is no location left to hold it.
            IoMarkIrpPending(irp);
        }
    }
    if (threaded) {
        finishThreaded(irp, outputLength);
        return;
    }
    Irps& all = irps();
    std::lock_guard guard(all.lock);
    auto it = all.records.find(irp);
    // The IRP stays on record until its owner calls IoFreeIrp. The state is tested again because a
    // routine may have released it during the walk.
    if (it != all.records.end() && it->second.state == IrpState::Completing) it->second.state = IrpState::Completed;
}

// Driver entry and unload.
#include "entry.h"

#include "binding.h"
#include "context.h"
#include "dispatch.h"
#include "handlers.h"
#include "install.h"
#include "win2000/promain.h"

namespace {

// The table handed to NdisMRegisterDevice: every major function but
// IRP_MJ_PNP goes to DrvDispatch.
PDRIVER_DISPATCH controlDispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];

WCHAR deviceNameText[] = u"\\Device\\VOK";
WCHAR dosNameText[] = u"\\DosDevices\\VOK";


// A counted-string header followed by a buffer of the path's maximum length.
PUNICODE_STRING CopyRegistryPath(PCUNICODE_STRING path)
{
    const ULONG bufferBytes = path->MaximumLength;
    auto* copy = static_cast<PUNICODE_STRING>(DrvAllocateMemory(sizeof(UNICODE_STRING) + bufferBytes));
    if (copy == NULL) return NULL;
    copy->Length = path->Length;
    copy->MaximumLength = path->MaximumLength;
    copy->Buffer = reinterpret_cast<PWSTR>(copy + 1);
    if (bufferBytes != 0 && path->Buffer != NULL) RtlCopyMemory(copy->Buffer, path->Buffer, bufferBytes);
    return copy;
}

// Undoes a start that got past the wrapper: the protocol, the wrapper (and
// with it the miniport registration), the path copy and the context.
void FailStart(DriverContext* context, PUNICODE_STRING pathCopy)
{
    ProDeregisterProtocol();
    NdisTerminateWrapper(context->wrapperHandle, NULL);
    context->wrapperHandle = NULL;
    context->registryPathCopy = NULL;
    DrvFreeMemory(pathCopy);
    DrvFreeContext();
}

// The virtual adapter's handlers, NDIS 4.0. A layered miniport has no
// hardware: the interrupt, hang-check and reconfiguration handlers are null.
const NDIS_MINIPORT_CHARACTERISTICS kMiniportCharacteristics = {
    .Ndis30Chars =
        {
            .MajorNdisVersion = 4,
            .MinorNdisVersion = 0,
            .Reserved = 0,
            .CheckForHangHandler = NULL,
            .DisableInterruptHandler = NULL,
            .EnableInterruptHandler = NULL,
            .HaltHandler = MacHalt,
            .HandleInterruptHandler = NULL,
            .InitializeHandler = MacInitialize,
            .ISRHandler = NULL,
            .QueryInformationHandler = MacQueryInformation,
            .ReconfigureHandler = NULL,
            .ResetHandler = MacReset,
            .SendHandler = MacSend,
            .SetInformationHandler = MacSetInformation,
            .TransferDataHandler = MacTransferData,
        },
    .ReturnPacketHandler = MacReturnPacket,
    .SendPacketsHandler = NULL,
    .AllocateCompleteHandler = NULL,
};

}  // namespace

// PASSIVE_LEVEL, in the thread NDIS loads the driver in.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    PUNICODE_STRING pathCopy = CopyRegistryPath(registryPath);
    if (pathCopy == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    ProNumberAdapterKeys(pathCopy);

    if (!StatusIsSuccess(DrvAllocateContext())) {
        DrvFreeMemory(pathCopy);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!StatusIsSuccess(DrvInitializeContext())) {
        DrvFreeMemory(pathCopy);
        DrvFreeContext();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DriverContext* context = DrvContext;
    context->driverObject = driverObject;
    context->registryPathCopy = pathCopy;
    NdisInitializeWrapper(&context->wrapperHandle, driverObject, registryPath, NULL);

    // A driver that NDIS does not know as miniport and protocol can do
    // nothing: either registration failing ends the start.
    NDIS_MINIPORT_CHARACTERISTICS miniport = kMiniportCharacteristics;
    NDIS_STATUS status = NdisIMRegisterLayeredMiniport(context->wrapperHandle, &miniport, sizeof miniport,
                                                       &context->miniportDriverHandle);
    if (status == NDIS_STATUS_SUCCESS) {
        NdisMRegisterUnloadHandler(context->wrapperHandle, DrvUnload);
        status = ProRegisterProtocol();
    }
    if (status != NDIS_STATUS_SUCCESS) {
        FailStart(context, pathCopy);
        return status;
    }
    NdisIMAssociateMiniport(context->miniportDriverHandle, context->protocolHandle);

    context->savedCreate = driverObject->MajorFunction[IRP_MJ_CREATE];
    context->savedClose = driverObject->MajorFunction[IRP_MJ_CLOSE];
    context->savedDeviceControl = driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL];
    driverObject->MajorFunction[IRP_MJ_CREATE] = DrvDispatch;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DrvDispatch;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DrvDispatch;
    driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DrvDispatch;

    for (ULONG major = IRP_MJ_CREATE; major <= IRP_MJ_SET_QUOTA; ++major) controlDispatch[major] = DrvDispatch;
    controlDispatch[IRP_MJ_PNP] = NULL;

    UNICODE_STRING deviceName, dosName;
    RtlInitUnicodeString(&deviceName, deviceNameText);
    RtlInitUnicodeString(&dosName, dosNameText);
    status = NdisMRegisterDevice(context->wrapperHandle, &deviceName, &dosName, controlDispatch,
                                 &context->controlDeviceObject, &context->controlDeviceHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        FailStart(context, pathCopy);
        return status;
    }

    DrvClearUninstallState();
    DrvRepairNotifyObjectRegistration();
    WinDeferredInitialize();
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, after NDIS has unbound every adapter.
void NTAPI DrvUnload(PDRIVER_OBJECT)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    if (context == NULL) return;
    WinDeferredStop();
    if (ProDeregisterProtocol() != NDIS_STATUS_SUCCESS) return;  // a plugin is still registered
    ProHaltKeptAdapters();

    List* bindings = context->bindingList;
    WinLockAcquire(&bindings->lock);
    NDIS_HANDLE device = context->controlDeviceHandle;
    context->controlDeviceHandle = NULL;
    WinLockRelease(&bindings->lock);
    if (device != NULL) NdisMDeregisterDevice(device);

    DrvPrepareUninstall();
    DrvFreeMemory(context->registryPathCopy);
    context->registryPathCopy = NULL;
    DrvFreeContext();
}

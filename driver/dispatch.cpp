// Control device dispatch.
#include "dispatch.h"

#include "api.h"
#include "context.h"
#include "install.h"
#include "win2000/promain.h"

ULONG DrvDetachLookInterval = 1000;

namespace {

// 0 at load: the first create of any device of the driver repairs the
// installation state once.
ULONG repairDone = 0;

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void RepairOnce(void)
{
    if (repairDone != 0) return;
    if (ProNewerOs()) {
        repairDone = 1;
        return;
    }
    if (DrvClearUninstallState() == 0) {
        repairDone = 1;
        DrvRepairNotifyObjectRegistration();
    }
}

// Writes `bytes` of `data` to the request's system buffer when its output
// length allows; answers the status.
NTSTATUS Answer(PIRP irp, ULONG outputLength, const void* data, ULONG bytes)
{
    if (outputLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, data, bytes);
    irp->IoStatus.Information = bytes;
    return STATUS_SUCCESS;
}

ULONG CountPlugins(void)
{
    List* plugins = DrvContext->pluginList;
    ULONG count = 0;
    WinLockAcquire(&plugins->lock);
    PVOID plugin = NULL;
    ListFirst(&plugin, plugins);
    while (plugin != NULL) {
        ++count;
        ListNext(&plugin, plugins, plugin, ListForward);
    }
    WinLockRelease(&plugins->lock);
    return count;
}

}  // namespace

// PASSIVE_LEVEL.
NTSTATUS NTAPI DrvDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DriverContext* context = DrvContext;
    const bool controlDevice = context != NULL && deviceObject == context->controlDeviceObject;
    irp->IoStatus.Information = 0;

    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        RepairOnce();
        if (context != NULL && !controlDevice && context->savedCreate != NULL)
            return context->savedCreate(deviceObject, irp);
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        if (context != NULL && !controlDevice && context->savedClose != NULL)
            return context->savedClose(deviceObject, irp);
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL: {
        if (context == NULL) return Complete(irp, STATUS_UNSUCCESSFUL);
        if (!controlDevice) {
            if (context->savedDeviceControl != NULL) return context->savedDeviceControl(deviceObject, irp);
            return Complete(irp, STATUS_NOT_SUPPORTED);
        }
        NTSTATUS status = DrvDeviceControl(deviceObject, irp);
        if (status == STATUS_PENDING) return status;
        return Complete(irp, status);
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        if (context == NULL) return Complete(irp, STATUS_UNSUCCESSFUL);
        return Complete(irp, DrvInternalDeviceControl(irp));
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS);
    default:
        return Complete(irp, STATUS_NOT_SUPPORTED);
    }
}

// PASSIVE_LEVEL.
NTSTATUS DrvDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    NTSTATUS status;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_VOK_DETACH_ALL: {
        UCHAR pluginsRemain = 0;
        DrvDetachAllPlugins(&pluginsRemain);
        if (pluginsRemain != 0) {
            DrvPrepareUninstall();
            status = STATUS_SUCCESS;
        } else {
            status = STATUS_NOT_SUPPORTED;  // removal is prepared by the unload
        }
        break;
    }
    case IOCTL_VOK_DRIVER_VERSION: {
        const ULONG version[4] = {DRV_VERSION_MAJOR, DRV_VERSION_MINOR, DRV_VERSION_REVISION, DRV_VERSION_BUILD};
        status = Answer(irp, outputLength, version, sizeof version);
        break;
    }
    case IOCTL_VOK_INTERFACE_VERSION: {
        const ULONG version = VOK_PLUGIN_INTERFACE_VERSION;
        status = Answer(irp, outputLength, &version, sizeof version);
        break;
    }
    case IOCTL_VOK_PLUGIN_COUNT: {
        if (outputLength < sizeof(ULONG)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        const ULONG count = CountPlugins();
        status = Answer(irp, outputLength, &count, sizeof count);
        break;
    }
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    irp->IoStatus.Status = status;
    return status;
}

// PASSIVE_LEVEL.
NTSTATUS DrvInternalDeviceControl(PIRP irp)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG result;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_VOK_REGISTER_PLUGIN:
        if (!MmIsAddressValid(irp->UserBuffer)) {
            result = (ULONG)STATUS_INVALID_PARAMETER;
        } else {
            result = ApiRegisterPlugin((PluginRegistration*)irp->UserBuffer);
        }
        break;
    case IOCTL_VOK_NOTHING:
        result = 0;
        break;
    default:
        result = (ULONG)STATUS_NOT_SUPPORTED;
        break;
    }
    // Any error or warning becomes success: a plugin learns of a refused
    // registration from its registration record, not from the request.
    if ((result & 0xC0000000UL) != 0) result = 0;
    irp->IoStatus.Status = (NTSTATUS)result;
    irp->IoStatus.Information = 0;
    return (NTSTATUS)result;
}

// PASSIVE_LEVEL, no lock held: waits up to about ten seconds.
void DrvDetachAllPlugins(PUCHAR pluginsRemain)
{
    ASSERT_IRQL_EQUAL(PASSIVE_LEVEL);
    DriverContext* context = DrvContext;
    context->unloading = 1;
    *pluginsRemain = 0;
    UCHAR allAgreed = ApiNotifyUnloadRequest();

    bool empty = false;
    for (ULONG look = 0; look < 10; ++look) {
        empty = CountPlugins() == 0;
        if (empty) break;
        NDIS_EVENT never;
        NdisInitializeEvent(&never);
        NdisWaitEvent(&never, DrvDetachLookInterval);
    }
    if (!empty) {
        if (context->forcePluginDetach != 0 && allAgreed != 0) {
            if (ApiTerminateForUnload() != 0) *pluginsRemain = 1;
        } else {
            *pluginsRemain = 1;
        }
    }

    List* bindings = context->bindingList;
    WinLockAcquire(&bindings->lock);
    PVOID first = NULL;
    ListFirst(&first, bindings);
    NDIS_HANDLE device = NULL;
    if (first == NULL && context->controlDeviceHandle != NULL) {
        device = context->controlDeviceHandle;
        context->controlDeviceHandle = NULL;
    }
    WinLockRelease(&bindings->lock);
    // Otherwise the halt of the last virtual adapter deregisters it.
    if (device != NULL) NdisMDeregisterDevice(device);
}

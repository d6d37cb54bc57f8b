/* Joining VOK from a plugin's DriverEntry, and leaving it at unload.
 *
 *     static PFILE_OBJECT vokFile;               held while registered
 *     me.objectReference = (PVOID*)&vokFile;     VOK releases it if it terminates us
 *     if (!NT_SUCCESS(VokConnect(&me, &vokFile))) return STATUS_UNSUCCESSFUL;
 *     ... me.wedge->serviceTable ...
 *     VokDisconnect(&me, &vokFile);              from the unload routine
 *
 * VokConnect opens \Device\VOK and sends it internal device control 0x100
 * with the registration record; VOK completes that request with success
 * whether or not it took the plugin, so the answer is the record's wedge,
 * cleared before the request. PASSIVE_LEVEL. */
#ifndef VOK_CONNECT_H
#define VOK_CONNECT_H

#include <nt/io.h>
#include <vok/plugin.h>
#include <vok/services.h>

#define VOK_IOCTL_REGISTER_PLUGIN 0x100UL

/* STATUS_SUCCESS with *file referenced; otherwise the reason, nothing held. */
static inline NTSTATUS VokConnect(PluginRegistration* registration, PFILE_OBJECT* file)
{
    static WCHAR deviceText[] = {'\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\', 'V', 'O', 'K', 0};
    UNICODE_STRING deviceName;
    PDEVICE_OBJECT device = NULL;
    KEVENT done;
    IO_STATUS_BLOCK io;
    PIRP irp;
    NTSTATUS status;

    *file = NULL;
    RtlInitUnicodeString(&deviceName, deviceText);
    status = IoGetDeviceObjectPointer(&deviceName, FILE_ALL_ACCESS, file, &device);
    if (!NT_SUCCESS(status)) return status;

    registration->wedge = NULL;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(VOK_IOCTL_REGISTER_PLUGIN, device, NULL, 0, registration, 0, TRUE, &done,
                                        &io);
    if (irp == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = registration->wedge != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(*file);
        *file = NULL;
    }
    return status;
}

/* The services of a registered plugin. */
static inline const ServiceTable* VokServices(const PluginRegistration* registration)
{
    return ((const Wedge*)registration->wedge)->serviceTable;
}

/* Deregisters (when still registered) and lets go of the device. A plugin
 * VOK terminated is registered no more, and VOK released its reference. */
static inline void VokDisconnect(PluginRegistration* registration, PFILE_OBJECT* file)
{
    if (registration->wedge != NULL) VokServices(registration)->deregisterPlugin(registration);
    if (*file != NULL) {
        ObDereferenceObject(*file);
        *file = NULL;
    }
}

#endif /* VOK_CONNECT_H */

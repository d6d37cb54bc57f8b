// The control device \Device\VOK (DOS name \DosDevices\VOK) and the one
// dispatch routine for it and for the driver object's entries that NDIS
// installed.
#pragma once
#include <nt/io.h>

// Device-control codes of the control device (METHOD_BUFFERED, any access).
#define IOCTL_VOK_DETACH_ALL 0x222010UL        // detach every plugin, prepare removal
#define IOCTL_VOK_DRIVER_VERSION 0x222018UL    // four 32-bit words
#define IOCTL_VOK_INTERFACE_VERSION 0x22201CUL // 0x00020005
#define IOCTL_VOK_PLUGIN_COUNT 0x222020UL      // registered plugins
// Internal device-control codes, for plugins.
#define IOCTL_VOK_REGISTER_PLUGIN 0x100UL      // user buffer: the PluginRegistration
#define IOCTL_VOK_NOTHING 0x101UL

// The highest plugin interface version that registration accepts.
#define VOK_PLUGIN_INTERFACE_VERSION 0x00020005UL

// Serves requests to the control device; hands create, close and device
// control of NDIS's own devices to the routines NDIS installed. PASSIVE_LEVEL.
NTSTATUS NTAPI DrvDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);
// Device control of the control device: sets the IRP's status and
// information and answers the status. PASSIVE_LEVEL.
NTSTATUS DrvDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
// Internal device control, for any device. PASSIVE_LEVEL.
NTSTATUS DrvInternalDeviceControl(PIRP irp);
// Sets `unloading`, asks every plugin to detach, waits up to ten seconds for
// them, and deregisters the control device once no Binding is left.
// `pluginsRemain` is 1 when plugins stayed. PASSIVE_LEVEL, no lock held.
void DrvDetachAllPlugins(PUCHAR pluginsRemain);
// Milliseconds between the ten looks of DrvDetachAllPlugins for plugins
// still registered (tests shorten it).
extern ULONG DrvDetachLookInterval;

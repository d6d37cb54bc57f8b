// The I/O manager interface: driver, device and file objects, I/O request
// packets with their stack locations, device-control codes, the object
// reference routines, and the symbolic links that give devices DOS names.
// Layouts are the 32-bit ones, because drivers and plugins reach these
// structures by offset.
#pragma once
#include <nt/ke.h>

// ---- Status values of the I/O manager ------------------------------------

#ifndef STATUS_INVALID_DEVICE_REQUEST
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
// This one name guards the group: if another header has defined it, the codes around it here are
// skipped as well and must come from there.
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
// Returned by a completion routine to stop completion at its own level; the IRP then stays with
// that driver, which has to complete or free it later.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_DEVICE_DOES_NOT_EXIST ((NTSTATUS)0xC00000C0L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#endif

// The top two bits are the severity, and 3 means error: 0xC0000010 >> 30 is 3, while a warning
// such as 0x80000005 gives 2. The cast keeps the shift from copying the sign bit.
#define NT_ERROR(s) ((ULONG)(s) >> 30 == 3)

// ---- Object and major-function codes --------------------------------------


#define IO_TYPE_DEVICE 3
// One of these goes in the Type field, which comes first in the driver, device, file and IRP
// structures, so the kind of an object can be told from its first two bytes.
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest valid code, not a count: the dispatch table adds one, which makes 0x1c entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// ---- Device-control codes -------------------------------------------------

#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_TRANSPORT 0x00000021
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_PHYSICAL_NETCARD 0x00000017

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

// Packs type, access, function and method into bits 16-31, 14-15, 2-13 and 0-1. CTL_CODE(0x12,
// 0x800, METHOD_NEITHER, FILE_ANY_ACCESS) is 0x120000 | 0x2000 | 3 = 0x122003. Nothing is masked,
// so a function of 0x1000 or more runs into the access bits.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
// Takes the parts back out: 0x122003 gives device type 0x12, and the next macro gives method 3.
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((ULONG)(code) & 0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((ULONG)(code) & 3)

// Access rights of files and devices.
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ALL_ACCESS 0x001F01FF

// Device characteristics and flags.
#define FILE_DEVICE_SECURE_OPEN 0x00000100
// The DO_ values are bits of DEVICE_OBJECT.Flags, unlike FILE_DEVICE_SECURE_OPEN, which belongs in
// Characteristics. Buffered and direct I/O govern reads and writes; a device-control request
// follows the method in its code instead.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080

typedef ULONG DEVICE_TYPE;

#define IO_NO_INCREMENT 0
#define IO_NETWORK_INCREMENT 2

// ---- Structures -----------------------------------------------------------

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
NT_ASSERT_LAYOUT(sizeof(IO_STATUS_BLOCK) == 8);

typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _MDL *PMDL;

// NTAPI is stdcall on 32-bit x86, where the called function removes its arguments from the stack.
// A routine whose parameters differ from these types therefore corrupts its caller's stack.
typedef NTSTATUS(NTAPI *PDRIVER_INITIALIZE)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef NTSTATUS(NTAPI *PDRIVER_DISPATCH)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef void(NTAPI *PDRIVER_STARTIO)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef void(NTAPI *PDRIVER_UNLOAD)(PDRIVER_OBJECT DriverObject);
typedef NTSTATUS(NTAPI *PDRIVER_ADD_DEVICE)(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef void(NTAPI *PDRIVER_CANCEL)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef NTSTATUS(NTAPI *PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;
NT_ASSERT_LAYOUT(sizeof(DRIVER_EXTENSION) == 0x14);

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first, through NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed directly by the IRP_MJ_ code. It is the last field, so its length decides the
    // structure's size: 0x38 + 0x1c entries of 4 bytes = 0xa8.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(DRIVER_OBJECT, DeviceObject) == 0x04);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DRIVER_OBJECT, DriverExtension) == 0x18);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DRIVER_OBJECT, DriverName) == 0x1c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DRIVER_OBJECT, DriverStartIo) == 0x30);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DRIVER_OBJECT, DriverUnload) == 0x34);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DRIVER_OBJECT, MajorFunction) == 0x38);
NT_ASSERT_LAYOUT(sizeof(DRIVER_OBJECT) == 0xa8);

struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;  // open file objects on the device
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    // The device layered directly on top of this one, whereas NextDevice joins the devices of one
    // driver.
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // How many stack locations an IRP needs to pass through this device and those below it; a
    // sender gives it to IoAllocateIrp. With too few, a driver further down has no location left.
    CCHAR StackSize;
    // Device queue, DPC and lock of the device. The I/O manager keeps them
    // for drivers that use its start-I/O queueing, which this platform does
    // not offer; the space keeps the layout.
    UCHAR Queue[0x28];
    // Queue is a byte array and so begins at 0x31, right behind StackSize, and ends at 0x59;
    // padding to the next multiple of four puts this field at 0x5c, as asserted below.
    ULONG AlignmentRequirement;
    UCHAR DeviceQueue[0x14];
    UCHAR Dpc[0x20];
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PVOID DeviceObjectExtension;
    PVOID Reserved;
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(DEVICE_OBJECT, ReferenceCount) == 0x04);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DEVICE_OBJECT, DriverObject) == 0x08);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DEVICE_OBJECT, NextDevice) == 0x0c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DEVICE_OBJECT, Flags) == 0x1c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DEVICE_OBJECT, DeviceExtension) == 0x28);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DEVICE_OBJECT, DeviceType) == 0x2c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DEVICE_OBJECT, StackSize) == 0x30);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DEVICE_OBJECT, AlignmentRequirement) == 0x5c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(DEVICE_OBJECT, DeviceLock) == 0x9c);
NT_ASSERT_LAYOUT(sizeof(DEVICE_OBJECT) == 0xb8);

struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    PFILE_OBJECT RelatedFileObject;
    // Eight one-byte flags fill 0x24 to 0x2b exactly; one more would move Flags off 0x2c.
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(FILE_OBJECT, DeviceObject) == 0x04);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FILE_OBJECT, FsContext) == 0x0c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FILE_OBJECT, Flags) == 0x2c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FILE_OBJECT, FileName) == 0x30);
NT_ASSERT_LAYOUT(FIELD_OFFSET(FILE_OBJECT, CurrentByteOffset) == 0x38);
NT_ASSERT_LAYOUT(sizeof(FILE_OBJECT) == 0x70);

// One stack location: what one driver in the chain is asked to do. Packed to
// four bytes as on 32-bit Windows, so the 64-bit byte offsets of the read and
// write parameters do not move the union.
#pragma pack(push, 4)
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // MajorFunction decides which member is valid. The largest members take 16 bytes, so the union
    // runs from 0x04 to 0x14.
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            // Used with METHOD_NEITHER, where the caller's own input pointer arrives here and the
            // output pointer in the IRP's UserBuffer; the buffered method carries both directions
            // in AssociatedIrp.SystemBuffer.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Belongs to the driver above: it stores its routine in the location of the driver it calls,
    // so the routine runs when that lower driver has completed the IRP.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
#pragma pack(pop)
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, Parameters) == 0x04);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.Read.ByteOffset) == 0x0c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) == 0x04);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 0x08);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x0c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 0x10);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, DeviceObject) == 0x14);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, FileObject) == 0x18);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine) == 0x1c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IO_STACK_LOCATION, Context) == 0x20);
NT_ASSERT_LAYOUT(sizeof(IO_STACK_LOCATION) == 0x24);

// IO_STACK_LOCATION.Control
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// IRP.Flags
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040

// An I/O request packet; its stack locations follow it in memory, the last
// one first in use.
struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        // With METHOD_BUFFERED the input lies here and the output is written to the same place, so
        // a driver must read what it needs before it writes its answer.
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // To be filled in before IofCompleteRequest; afterwards the IRP may be gone and must not be
    // touched.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down together with Tail.Overlay.CurrentStackLocation. An IRP of two locations starts
    // at 3, one past the end, and its first driver runs at 2.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                UCHAR DeviceQueueEntry[0x10];
                PVOID DriverContext[4];
            };
            PKTHREAD Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;
            union {
                PIO_STACK_LOCATION CurrentStackLocation;
                ULONG PacketType;
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // Larger than Overlay, which uses 0x28 bytes, so this array sets the size of Tail and with
        // it the IRP's: 0x40 + 0x30 = 0x70.
        UCHAR Apc[0x30];
        PVOID CompletionKey;
    } Tail;
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, MdlAddress) == 0x04);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, Flags) == 0x08);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, AssociatedIrp.SystemBuffer) == 0x0c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, IoStatus) == 0x18);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, RequestorMode) == 0x20);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, StackCount) == 0x22);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, CurrentLocation) == 0x23);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, UserIosb) == 0x28);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, UserEvent) == 0x2c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, CancelRoutine) == 0x38);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, UserBuffer) == 0x3c);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, Tail.Overlay.Thread) == 0x50);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, Tail.Overlay.CurrentStackLocation) == 0x60);
NT_ASSERT_LAYOUT(FIELD_OFFSET(IRP, Tail.Overlay.OriginalFileObject) == 0x64);
NT_ASSERT_LAYOUT(sizeof(IRP) == 0x70);

// ---- Routines ---------------------------------------------------------------

NT_BEGIN_DECLS

// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT *DeviceObject);
// PASSIVE_LEVEL. The device disappears from the name space at once; its
// memory lives until the last reference to it is released.
NTKERNELAPI void NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// PASSIVE_LEVEL. Opens the named device (a device name or a symbolic link to
// one) and answers a referenced file object and the device it is open on.
// ObDereferenceObject on the file object closes it.
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                                    PFILE_OBJECT *FileObject, PDEVICE_OBJECT *DeviceObject);

// IRQL <= DISPATCH_LEVEL.
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
// IRQL <= DISPATCH_LEVEL.
NTKERNELAPI void NTAPI IoFreeIrp(PIRP Irp);
// PASSIVE_LEVEL. The IRP completes into IoStatusBlock and signals Event; it
// is freed by the I/O manager after completion.
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                     PVOID InputBuffer, ULONG InputBufferLength,
                                                     PVOID OutputBuffer, ULONG OutputBufferLength,
                                                     BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                     PIO_STATUS_BLOCK IoStatusBlock);
// IRQL <= DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRQL <= DISPATCH_LEVEL. Completing an IRP that is already complete is a
// verifier violation.
NTKERNELAPI void FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);

// IRQL <= DISPATCH_LEVEL.
NTKERNELAPI LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
// IRQL <= DISPATCH_LEVEL. The last reference to a file object closes it
// (the close request is sent at PASSIVE_LEVEL).
NTKERNELAPI LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);

NT_END_DECLS

#define IoCallDriver(DeviceObject, Irp) IofCallDriver((DeviceObject), (Irp))
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest((Irp), (PriorityBoost))
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

static inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    // Meaningful once the IRP has been sent to a driver. A fresh IRP points one past its last
    // location, so its creator must fill in the next one instead.
    return Irp->Tail.Overlay.CurrentStackLocation;
}

// Locations are used from the highest address down, so the next driver's lies one below. The
// driver at the lowest has no next one: the result would point into the IRP itself.
static inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

// Moves the counter and the pointer together, since they describe the same position; changing one
// alone would leave the two disagreeing about whose turn it is.
static inline void IoSetNextIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

// Steps back up by one so that the step down in IofCallDriver lands on the same location again and
// the next driver sees this driver's parameters. No completion routine may be set after it: the
// next location is then this driver's own, which holds the routine of the driver above.
static inline void IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

// For a driver that passes a request on but wants its own completion routine or changed parameters
// below. Call it before IoSetCompletionRoutine, because it clears Control, which decides whether
// that routine runs.
static inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Copies 0x1c bytes, stopping before CompletionRoutine and Context. Those two belong to the
    // driver above; copied down, its routine could run twice.
    RtlCopyMemory(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    // Control came along with the copy, but its invoke and pending bits apply to the old location.
    next->Control = 0;
}

// Marks this driver's own location. The dispatch routine must also return STATUS_PENDING, and the
// mark has to be made before anyone else can complete the IRP, after which the location may be
// gone.
static inline void IoMarkIrpPending(PIRP Irp)
{
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

// Stores the routine in the location of the driver about to be called, so a next location must
// exist; see IoGetNextIrpStackLocation.
static inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE Routine, PVOID Context,
                                          BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                          BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = Routine;
    next->Context = Context;
    // Old bits go first. With all three flags false Control stays 0 and the routine is not called;
    // with all three true it becomes 0xE0.
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

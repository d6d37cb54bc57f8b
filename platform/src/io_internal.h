// Shared by the I/O manager, the loader and NDIS inside the platform: the
// object manager's headers, the driver a thread is working for, the device
// name space and the synchronous request helpers.
#pragma once
#include <nt/io.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform::detail {

// ---- Objects ---------------------------------------------------------------
// Driver, device and file objects carry a hidden header in front of the body
// with the pointer count. The body is zero-filled and starts with one
// reference, which the creator owns.
enum class ObjectKind { Driver, Device, File };
using ObjectDestructor = void (*)(void* body);
void* createObject(ObjectKind kind, std::size_t bodySize, ObjectDestructor destroy);
// TRUE while `body` is a live object of that kind.
bool isLiveObject(const void* body, ObjectKind kind);

// ---- The driver a thread works for ------------------------------------------
// Set while the platform runs a driver's code (entry, unload, dispatch,
// NDIS handlers) so that resources allocated without a driver argument, such
// as pools and protocol registrations, are charged to it.
PDRIVER_OBJECT currentDriver();
inline thread_local PDRIVER_OBJECT workingFor = nullptr;  // what currentDriver() answers
class DriverScope {
public:
    explicit DriverScope(PDRIVER_OBJECT driver) : saved_(workingFor) { workingFor = driver; }
    ~DriverScope() { workingFor = saved_; }
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    PDRIVER_OBJECT saved_;
};

// ---- Whose code ------------------------------------------------------------
// Drivers loaded from files are told apart by the address range of their
// image, so that a finding names the driver whose code broke the rule.
// The driver name ("\Driver\<service>") of the image holding `code`, kept
// after the image is unloaded; empty for code of the program itself.
std::string imageDriverName(const void* code);
// The driver object of a loaded image holding `code`, or null.
PDRIVER_OBJECT imageDriver(const void* code);
// "passthrough.so+0x1a2f" for code in a driver image, else the address.
std::string codeText(const void* code);
// Whether any driver was ever loaded from a file (the stack is worth a look).
bool anyImageLoaded();

// ---- Names -----------------------------------------------------------------
std::u16string toU16(PCUNICODE_STRING s);
std::u16string toU16(const std::string& s);
std::string toUtf8(const std::u16string& s);
// The lookup key of an object name: case folded, with the DOS device
// prefixes (\DosDevices\, \??\, \GLOBAL??\) brought to \??\.
std::u16string nameKey(const std::u16string& name);

// ---- Drivers and devices ----------------------------------------------------
// A driver object for `serviceName`, every major function answering
// STATUS_INVALID_DEVICE_REQUEST. Null if the name is in use or memory is short.
PDRIVER_OBJECT createDriverObject(const std::u16string& serviceName);
// Drops the loader's reference; the driver must have no devices left.
void deleteDriverObject(PDRIVER_OBJECT driver);
// The dispatch routine installed in every slot of a new driver object.
NTSTATUS NTAPI invalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

// Driver objects that exist.
std::vector<PDRIVER_OBJECT> driverObjects();

struct DeviceView {
    PDEVICE_OBJECT device;
    std::u16string name;  // empty for an unnamed device
};
std::vector<DeviceView> devicesOf(PDRIVER_OBJECT driver);  // null: every device
std::u16string deviceName(PDEVICE_OBJECT device);

struct LinkView {
    std::u16string link;
    std::u16string target;
    PDRIVER_OBJECT owner;  // the driver whose code created it, or null
};
std::vector<LinkView> symbolicLinks();

// Opens a device as IoGetDeviceObjectPointer does, for kernel or user mode.
NTSTATUS openDevice(const std::u16string& name, KPROCESSOR_MODE mode, PFILE_OBJECT* file,
                    PDEVICE_OBJECT* device);
// Open file objects, for the verifier.
std::vector<PFILE_OBJECT> openFiles();

// ---- Requests ---------------------------------------------------------------
// Sends a device-control request on an open file and waits for it. Buffered
// and neither methods; direct I/O answers STATUS_NOT_SUPPORTED.
NTSTATUS deviceControl(PFILE_OBJECT file, KPROCESSOR_MODE mode, BOOLEAN internal, ULONG code, PVOID input,
                       ULONG inputLength, PVOID output, ULONG outputLength, ULONG_PTR* returned);
// Sends a create, cleanup or close request for `file` and waits for it.
NTSTATUS sendFileRequest(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode);
// IRPs allocated and not yet freed, for the verifier.
std::vector<PIRP> liveIrps();

}  // namespace platform::detail

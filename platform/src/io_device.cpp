// Driver and device objects, the device name space with its symbolic links,
// and opening devices by name (IoGetDeviceObjectPointer and user-mode opens).
//
// Names are compared case-insensitively. DOS names live under \??\, which
// \DosDevices\ and \GLOBAL??\ alias, so "\DosDevices\VOK", "\??\VOK" and the
// user-mode "\\.\VOK" all name the same link.
#include "internal.h"
#include "io_internal.h"

#include <platform/io.h>
#include <platform/verifier.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

using platform::detail::nameKey;
using platform::detail::ObjectKind;
using platform::detail::toU16;
using platform::detail::toUtf8;

namespace {

struct DeviceRecord {
    std::u16string name;
    PDRIVER_OBJECT driver;
};

struct LinkRecord {
    std::u16string link;
    std::u16string target;
    PDRIVER_OBJECT owner;
};

struct FileRecord {
    bool opened = false;  // the create request succeeded; close must follow
    KPROCESSOR_MODE mode = KernelMode;
};

// The name space. Its lock is taken before the object manager's and never
// held while a driver runs.
struct Namespace {
    std::mutex lock;
    std::map<std::u16string, PDRIVER_OBJECT> drivers;       // by name key; guarded by lock
    std::map<std::u16string, PDEVICE_OBJECT> deviceByName;  // by name key; guarded by lock
    std::unordered_map<PDEVICE_OBJECT, DeviceRecord> devices;  // guarded by lock
    std::map<std::u16string, LinkRecord> links;             // by name key; guarded by lock
    std::unordered_map<PFILE_OBJECT, FileRecord> files;     // guarded by lock
};

Namespace& space()
{
    static Namespace* n = new Namespace;
    return *n;
}

constexpr int kMaxLinkDepth = 8;

bool validObjectName(const std::u16string& name) { return !name.empty() && name[0] == u'\\'; }

// Closes a file object whose last reference went away.
void destroyFile(void* body)
{
    auto* file = static_cast<PFILE_OBJECT>(body);
    FileRecord record;
    {
        Namespace& ns = space();
        std::lock_guard guard(ns.lock);
        auto it = ns.files.find(file);
        if (it != ns.files.end()) {
            record = it->second;
            ns.files.erase(it);
        }
    }
    PDEVICE_OBJECT device = file->DeviceObject;
    if (record.opened) platform::detail::sendFileRequest(file, IRP_MJ_CLOSE, record.mode);
    if (device != nullptr) {
        __atomic_sub_fetch(&device->ReferenceCount, 1, __ATOMIC_ACQ_REL);
        ObfDereferenceObject(device);
    }
}

}  // namespace

namespace platform::detail {

NTSTATUS NTAPI invalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

PDRIVER_OBJECT createDriverObject(const std::u16string& serviceName)
{
    const std::u16string driverName = u"\\Driver\\" + serviceName;
    const std::size_t nameBytes = driverName.size() * sizeof(WCHAR);
    const std::size_t serviceBytes = serviceName.size() * sizeof(WCHAR);
    if (serviceName.empty() || nameBytes > 0xfff0) return nullptr;
    const std::size_t size = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + nameBytes + serviceBytes;
    auto* driver = static_cast<PDRIVER_OBJECT>(createObject(ObjectKind::Driver, size, nullptr));
    if (driver == nullptr) return nullptr;
    auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    auto* nameBuffer = reinterpret_cast<PWSTR>(extension + 1);
    auto* serviceBuffer = nameBuffer + driverName.size();
    std::copy(driverName.begin(), driverName.end(), nameBuffer);
    std::copy(serviceName.begin(), serviceName.end(), serviceBuffer);

    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    driver->DriverName = {static_cast<USHORT>(nameBytes), static_cast<USHORT>(nameBytes), nameBuffer};
    extension->DriverObject = driver;
    extension->ServiceKeyName = {static_cast<USHORT>(serviceBytes), static_cast<USHORT>(serviceBytes), serviceBuffer};
    for (PDRIVER_DISPATCH& slot : driver->MajorFunction) slot = invalidDeviceRequest;

    Namespace& ns = space();
    std::lock_guard guard(ns.lock);
    if (!ns.drivers.emplace(nameKey(driverName), driver).second) {
        // Released under the name-space lock: a driver object has no destructor.
        ObfDereferenceObject(driver);
        return nullptr;
    }
    return driver;
}

void deleteDriverObject(PDRIVER_OBJECT driver)
{
    {
        Namespace& ns = space();
        std::lock_guard guard(ns.lock);
        ns.drivers.erase(nameKey(toU16(&driver->DriverName)));
    }
    ObfDereferenceObject(driver);
}

std::vector<PDRIVER_OBJECT> driverObjects()
{
    Namespace& ns = space();
    std::lock_guard guard(ns.lock);
    std::vector<PDRIVER_OBJECT> out;
    for (const auto& [key, driver] : ns.drivers) out.push_back(driver);
    return out;
}

std::vector<DeviceView> devicesOf(PDRIVER_OBJECT driver)
{
    Namespace& ns = space();
    std::lock_guard guard(ns.lock);
    std::vector<DeviceView> out;
    for (const auto& [device, record] : ns.devices) {
        if (driver == nullptr || record.driver == driver) out.push_back({device, record.name});
    }
    return out;
}

std::u16string deviceName(PDEVICE_OBJECT device)
{
    Namespace& ns = space();
    std::lock_guard guard(ns.lock);
    auto it = ns.devices.find(device);
    return it == ns.devices.end() ? std::u16string() : it->second.name;
}

std::vector<LinkView> symbolicLinks()
{
    Namespace& ns = space();
    std::lock_guard guard(ns.lock);
    std::vector<LinkView> out;
    for (const auto& [key, link] : ns.links) out.push_back({link.link, link.target, link.owner});
    return out;
}

std::vector<PFILE_OBJECT> openFiles()
{
    Namespace& ns = space();
    std::lock_guard guard(ns.lock);
    std::vector<PFILE_OBJECT> out;
    for (const auto& [file, record] : ns.files) out.push_back(file);
    return out;
}

NTSTATUS openDevice(const std::u16string& name, KPROCESSOR_MODE mode, PFILE_OBJECT* fileOut,
                    PDEVICE_OBJECT* deviceOut)
{
    *fileOut = nullptr;
    if (deviceOut != nullptr) *deviceOut = nullptr;
    if (!validObjectName(name)) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    auto* file = static_cast<PFILE_OBJECT>(createObject(ObjectKind::File, sizeof(FILE_OBJECT), destroyFile));
    if (file == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    {
        Namespace& ns = space();
        std::lock_guard guard(ns.lock);
        std::u16string key = nameKey(name);
        for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
            auto link = ns.links.find(key);
            if (link == ns.links.end()) break;
            key = nameKey(link->second.target);
        }
        auto it = ns.deviceByName.find(key);
        if (it == ns.deviceByName.end()) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (it->second->Flags & DO_DEVICE_INITIALIZING) {
            status = STATUS_NO_SUCH_DEVICE;
        } else if ((it->second->Flags & DO_EXCLUSIVE) && it->second->ReferenceCount != 0) {
            status = STATUS_ACCESS_DENIED;
        } else {
            device = it->second;
            ObfReferenceObject(device);
            __atomic_add_fetch(&device->ReferenceCount, 1, __ATOMIC_ACQ_REL);
            file->DeviceObject = device;
            ns.files.emplace(file, FileRecord{false, mode});
        }
    }
    if (device == nullptr) {
        ObfDereferenceObject(file);
        return status;
    }
    status = sendFileRequest(file, IRP_MJ_CREATE, mode);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(file);  // never opened: no close request
        return status;
    }
    {
        Namespace& ns = space();
        std::lock_guard guard(ns.lock);
        ns.files[file].opened = true;
    }
    *fileOut = file;
    if (deviceOut != nullptr) *deviceOut = device;
    return STATUS_SUCCESS;
}

}  // namespace platform::detail

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING deviceName,
                                         DEVICE_TYPE deviceType, ULONG characteristics, BOOLEAN exclusive,
                                         PDEVICE_OBJECT* deviceOut)
{
    platform::detail::requirePassive("IoCreateDevice");
    *deviceOut = nullptr;
    if (!platform::detail::isLiveObject(driver, ObjectKind::Driver)) {
        platform::verifier::report("IoCreateDevice", "the driver object is not a live driver object");
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string name = toU16(deviceName);
    if (deviceName != nullptr && !validObjectName(name)) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const std::size_t extensionOffset = (sizeof(DEVICE_OBJECT) + 7) & ~std::size_t{7};
    auto* device = static_cast<PDEVICE_OBJECT>(
        platform::detail::createObject(ObjectKind::Device, extensionOffset + extensionSize, nullptr));
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + std::min<ULONG>(extensionSize, 0xff00));
    device->DriverObject = driver;
    device->DeviceType = deviceType;
    device->Characteristics = characteristics;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    device->StackSize = 1;
    device->AlignmentRequirement = 0;
    device->SectorSize = 0;
    device->DeviceExtension = extensionSize != 0 ? reinterpret_cast<PUCHAR>(device) + extensionOffset : nullptr;
    device->DeviceLock.Header.Type = SynchronizationEvent;
    {
        Namespace& ns = space();
        std::lock_guard guard(ns.lock);
        const std::u16string key = nameKey(name);
        if (!name.empty() && (ns.deviceByName.count(key) != 0 || ns.links.count(key) != 0)) {
            ObfDereferenceObject(device);  // no destructor: safe under the lock
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (!name.empty()) ns.deviceByName.emplace(key, device);
        ns.devices.emplace(device, DeviceRecord{name, driver});
        device->NextDevice = driver->DeviceObject;
        driver->DeviceObject = device;
    }
    *deviceOut = device;
    return STATUS_SUCCESS;
}

extern "C" void NTAPI IoDeleteDevice(PDEVICE_OBJECT device)
{
    platform::detail::requirePassive("IoDeleteDevice");
    {
        Namespace& ns = space();
        std::lock_guard guard(ns.lock);
        auto it = ns.devices.find(device);
        if (it == ns.devices.end()) {
            platform::verifier::report("IoDeleteDevice", "the device object is not a live device (deleted twice?)");
            return;
        }
        if (!it->second.name.empty()) ns.deviceByName.erase(nameKey(it->second.name));
        PDRIVER_OBJECT driver = it->second.driver;
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
            if (*link == device) {
                *link = device->NextDevice;
                break;
            }
        }
        device->NextDevice = nullptr;
        ns.devices.erase(it);
    }
    // Open files keep the memory alive until they are closed.
    ObfDereferenceObject(device);
}

extern "C" NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName)
{
    platform::detail::requirePassive("IoCreateSymbolicLink");
    const std::u16string link = toU16(linkName);
    const std::u16string target = toU16(deviceName);
    if (!validObjectName(link) || !validObjectName(target)) return STATUS_OBJECT_NAME_INVALID;
    Namespace& ns = space();
    std::lock_guard guard(ns.lock);
    const std::u16string key = nameKey(link);
    if (ns.links.count(key) != 0 || ns.deviceByName.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
    // The link belongs to the driver of the device it names, or else to the
    // driver whose code created it.
    PDRIVER_OBJECT owner = platform::detail::currentDriver();
    auto dev = ns.deviceByName.find(nameKey(target));
    if (dev != ns.deviceByName.end()) owner = dev->second->DriverObject;
    ns.links.emplace(key, LinkRecord{link, target, owner});
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING linkName)
{
    platform::detail::requirePassive("IoDeleteSymbolicLink");
    Namespace& ns = space();
    std::lock_guard guard(ns.lock);
    return ns.links.erase(nameKey(toU16(linkName))) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

extern "C" NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK,
                                                   PFILE_OBJECT* fileObject, PDEVICE_OBJECT* deviceObject)
{
    *fileObject = nullptr;
    *deviceObject = nullptr;
    if (!platform::detail::requirePassive("IoGetDeviceObjectPointer")) return STATUS_INVALID_DEVICE_REQUEST;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = platform::detail::openDevice(toU16(objectName), KernelMode, &file, &device);
    if (!NT_SUCCESS(status)) return status;
    // The open's handle is closed at once, which the device sees as cleanup;
    // the referenced file object stays until the caller releases it.
    platform::detail::sendFileRequest(file, IRP_MJ_CLEANUP, KernelMode);
    *fileObject = file;
    *deviceObject = device;
    return STATUS_SUCCESS;
}

// ---- Host side --------------------------------------------------------------

namespace platform::io {

std::vector<DeviceInfo> devices()
{
    std::vector<DeviceInfo> out;
    for (const auto& view : platform::detail::devicesOf(nullptr)) {
        out.push_back({toUtf8(view.name), toUtf8(toU16(&view.device->DriverObject->DriverName)), view.device});
    }
    std::sort(out.begin(), out.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.name < b.name; });
    return out;
}

std::vector<LinkInfo> symbolicLinks()
{
    std::vector<LinkInfo> out;
    for (const auto& link : platform::detail::symbolicLinks()) out.push_back({toUtf8(link.link), toUtf8(link.target)});
    return out;
}

UserFile::~UserFile() { close(); }

UserFile::UserFile(UserFile&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }

UserFile& UserFile::operator=(UserFile&& other) noexcept
{
    if (this != &other) {
        close();
        file_ = other.file_;
        other.file_ = nullptr;
    }
    return *this;
}

NTSTATUS UserFile::open(const std::string& name)
{
    if (file_ != nullptr) return STATUS_INVALID_PARAMETER;
    if (!platform::detail::requirePassive("UserFile::open")) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string objectName = toU16(name);
    if (objectName.compare(0, 4, u"\\\\.\\") == 0) objectName = u"\\??\\" + objectName.substr(4);
    return platform::detail::openDevice(objectName, UserMode, &file_, nullptr);
}

NTSTATUS UserFile::deviceControl(ULONG code, const void* input, ULONG inputLength, void* output,
                                 ULONG outputLength, ULONG* returned)
{
    if (returned != nullptr) *returned = 0;
    if (file_ == nullptr) return STATUS_INVALID_HANDLE;
    ULONG_PTR information = 0;
    NTSTATUS status = platform::detail::deviceControl(file_, UserMode, FALSE, code, const_cast<void*>(input),
                                                      inputLength, output, outputLength, &information);
    if (returned != nullptr) *returned = static_cast<ULONG>(information);
    return status;
}

void UserFile::close()
{
    if (file_ == nullptr) return;
    PFILE_OBJECT file = file_;
    file_ = nullptr;
    platform::detail::sendFileRequest(file, IRP_MJ_CLEANUP, UserMode);
    ObfDereferenceObject(file);
}

}  // namespace platform::io

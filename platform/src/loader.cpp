// The driver loader: the part of the I/O manager that starts a driver from
// its service name and stops it again, and the verifier's check of what a
// driver leaves behind when it goes.
#include "callout.h"
#include "internal.h"
#include "io_internal.h"
#include "ndis_internal.h"

#include <platform/loader.h>
#include <platform/verifier.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

using platform::detail::toU16;
using platform::detail::toUtf8;

namespace {

std::string driverText(PDRIVER_OBJECT driver) { return toUtf8(toU16(&driver->DriverName)); }

std::vector<std::u16string> ndisLinkKeys(PDRIVER_OBJECT driver)
{
    using namespace platform::detail;
    std::vector<std::u16string> keys;
    NdisRegistry& r = ndisRegistry();
    std::lock_guard guard(r.lock);
    for (const NdisDevice* d : r.devices) {
        if (d->driver == driver && !d->symbolicName.empty()) keys.push_back(nameKey(d->symbolicName));
    }
    return keys;
}

// Plain devices and links of the driver: those NDIS does not account for.
struct IoLeftovers {
    std::vector<platform::detail::DeviceView> devices;
    std::vector<platform::detail::LinkView> links;
};

IoLeftovers ioLeftovers(PDRIVER_OBJECT driver)
{
    using namespace platform::detail;
    IoLeftovers out;
    for (const DeviceView& d : devicesOf(driver)) {
        if (!isNdisDevice(d.device)) out.devices.push_back(d);
    }
    const auto ndisLinks = ndisLinkKeys(driver);
    for (const LinkView& l : symbolicLinks()) {
        if (l.owner == driver &&
            std::find(ndisLinks.begin(), ndisLinks.end(), nameKey(l.link)) == ndisLinks.end()) {
            out.links.push_back(l);
        }
    }
    return out;
}

// The objects mapped for drivers loaded from files, by driver object.
struct MappedObjects {
    std::mutex lock;
    std::map<PDRIVER_OBJECT, void*> byDriver;
};
MappedObjects& mapped()
{
    static MappedObjects objects;
    return objects;
}

// Every image ever loaded from a file, newest last: the range its segments
// cover, so that code addresses name their driver. Records stay after the
// image is unloaded (memory it left still names it); a range used again by a
// later image belongs to the newest.
struct Image {
    std::uintptr_t start;
    std::uintptr_t end;
    std::string driverName;  // "\Driver\<service>"
    std::string file;        // the file name without its directory
    PDRIVER_OBJECT driver;   // null once unloaded
};
struct Images {
    std::mutex lock;
    std::vector<Image> all;  // guarded by lock
    std::atomic<bool> any{false};
};
Images& images()
{
    static Images* i = new Images;  // reports may come during exit
    return *i;
}

// The address range of the loaded object `handle`.
bool imageRange(void* handle, std::uintptr_t* start, std::uintptr_t* end)
{
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
    struct Search {
        link_map* map;
        std::uintptr_t start = UINTPTR_MAX, end = 0;
    } search{map};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_addr != s->map->l_addr || std::strcmp(info->dlpi_name, s->map->l_name) != 0) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                s->start = std::min<std::uintptr_t>(s->start, info->dlpi_addr + ph.p_vaddr);
                s->end = std::max<std::uintptr_t>(s->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            }
            return 1;
        },
        &search);
    *start = search.start;
    *end = search.end;
    return search.end > search.start;
}

const Image* imageOf(const std::vector<Image>& all, const void* code)
{
    const auto at = reinterpret_cast<std::uintptr_t>(code);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (at >= it->start && at < it->end) return &*it;
    return nullptr;
}

// Reports each leftover against `routine` and releases it all.
void reportAndReclaim(PDRIVER_OBJECT driver, const char* routine)
{
    std::vector<std::string> lines = platform::loader::leftovers(driver);
    if (std::string(routine) == "DriverEntry") {
        // After a successful start NDIS releases the wrapper at unload; a
        // failing DriverEntry must terminate it itself.
        using namespace platform::detail;
        NdisRegistry& r = ndisRegistry();
        std::lock_guard guard(r.lock);
        for (const NdisWrapper* w : r.wrappers) {
            if (w->driver == driver) lines.push_back("an NDIS wrapper not terminated with NdisTerminateWrapper");
        }
    }
    for (const std::string& line : lines) platform::verifier::report(routine, driverText(driver) + " left " + line);
    IoLeftovers io = ioLeftovers(driver);
    platform::detail::ndisReclaim(driver);
    for (auto& link : io.links) {
        UNICODE_STRING name{static_cast<USHORT>(link.link.size() * 2), static_cast<USHORT>(link.link.size() * 2),
                            link.link.data()};
        IoDeleteSymbolicLink(&name);
    }
    for (const auto& d : io.devices) IoDeleteDevice(d.device);
}

}  // namespace

namespace platform::detail {

std::string imageDriverName(const void* code)
{
    if (!images().any.load()) return {};
    std::lock_guard guard(images().lock);
    const Image* image = imageOf(images().all, code);
    return image != nullptr ? image->driverName : std::string();
}

PDRIVER_OBJECT imageDriver(const void* code)
{
    if (!images().any.load()) return nullptr;
    std::lock_guard guard(images().lock);
    const Image* image = imageOf(images().all, code);
    return image != nullptr ? image->driver : nullptr;
}

std::string codeText(const void* code)
{
    char text[64];
    {
        std::lock_guard guard(images().lock);
        if (const Image* image = imageOf(images().all, code)) {
            std::snprintf(text, sizeof text, "+0x%lx",
                          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(code) - image->start));
            return image->file + text;
        }
    }
    std::snprintf(text, sizeof text, "%p", code);
    return text;
}

bool anyImageLoaded() { return images().any.load(); }

}  // namespace platform::detail

namespace platform::loader {

std::u16string serviceKeyPath(const std::string& serviceName)
{
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + toU16(serviceName);
}

std::vector<std::string> leftovers(PDRIVER_OBJECT driver)
{
    std::vector<std::string> out = platform::detail::ndisLeftovers(driver);
    IoLeftovers io = ioLeftovers(driver);
    for (const auto& d : io.devices) {
        out.push_back(d.name.empty() ? std::string("an unnamed device") : "device " + toUtf8(d.name));
    }
    for (const auto& l : io.links) out.push_back("symbolic link " + toUtf8(l.link) + " -> " + toUtf8(l.target));
    return out;
}

NTSTATUS loadDriver(const std::string& serviceName, DriverEntryRoutine entry, PDRIVER_OBJECT* driverOut)
{
    *driverOut = nullptr;
    if (!platform::detail::requirePassive("loadDriver")) return STATUS_INVALID_DEVICE_REQUEST;
    if (serviceName.empty() || serviceName.find('\\') != std::string::npos) return STATUS_OBJECT_NAME_INVALID;
    PDRIVER_OBJECT driver = platform::detail::createDriverObject(toU16(serviceName));
    if (driver == nullptr) return STATUS_OBJECT_NAME_COLLISION;
    driver->DriverInit = entry;

    // The path is the caller's for the duration of DriverEntry only; a
    // driver that keeps it must copy it.
    std::u16string path = serviceKeyPath(serviceName);
    const auto bytes = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    path.push_back(u'\0');
    UNICODE_STRING registryPath{bytes, static_cast<USHORT>(bytes + sizeof(WCHAR)), path.data()};

    NTSTATUS status;
    {
        platform::detail::CallOut call("DriverEntry", driver, PASSIVE_LEVEL, reinterpret_cast<const void*>(entry));
        status = entry(driver, &registryPath);
    }
    std::fill(path.begin(), path.end(), u'\0');
    if (!NT_SUCCESS(status)) {
        // Windows deletes a driver whose entry failed without calling its
        // unload routine: DriverEntry must undo its own work.
        reportAndReclaim(driver, "DriverEntry");
        platform::detail::deleteDriverObject(driver);
        return status;
    }
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) d->Flags &= ~DO_DEVICE_INITIALIZING;
    *driverOut = driver;
    return status;
}

NTSTATUS unloadDriver(PDRIVER_OBJECT driver)
{
    if (!platform::detail::requirePassive("unloadDriver")) return STATUS_INVALID_DEVICE_REQUEST;
    if (!platform::detail::isLiveObject(driver, platform::detail::ObjectKind::Driver)) {
        platform::verifier::report("unloadDriver", "not a loaded driver");
        return STATUS_INVALID_PARAMETER;
    }
    if (driver->DriverUnload == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    {
        platform::detail::CallOut call("DriverUnload", driver, PASSIVE_LEVEL,
                                       reinterpret_cast<const void*>(driver->DriverUnload));
        driver->DriverUnload(driver);
    }
    reportAndReclaim(driver, "DriverUnload");
    platform::detail::deleteDriverObject(driver);
    void* object = nullptr;
    {
        std::lock_guard guard(mapped().lock);
        auto it = mapped().byDriver.find(driver);
        if (it != mapped().byDriver.end()) {
            object = it->second;
            mapped().byDriver.erase(it);
        }
    }
    if (object != nullptr) {
        std::lock_guard guard(images().lock);
        for (Image& image : images().all)
            if (image.driver == driver) image.driver = nullptr;
    }
    if (object != nullptr) dlclose(object);
    return STATUS_SUCCESS;
}

NTSTATUS loadDriverFile(const std::string& file, const std::string& serviceName, PDRIVER_OBJECT* driverOut,
                        std::string* error)
{
    *driverOut = nullptr;
    error->clear();
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = file + ": no such file";
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::string service = serviceName;
    if (service.empty()) {
        service = file.substr(file.find_last_of('/') + 1);
        service = service.substr(0, service.find('.'));
    }
    // RTLD_NOW: a routine the object needs and the platform lacks is found
    // missing here, not at its first call.
    void* object = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (object == nullptr) {
        const char* reason = dlerror();
        *error = reason != nullptr ? reason : file + ": cannot be loaded";
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    auto entry = reinterpret_cast<DriverEntryRoutine>(dlsym(object, "DriverEntry"));
    if (entry == nullptr) {
        *error = file + ": exports no DriverEntry";
        dlclose(object);
        return STATUS_PROCEDURE_NOT_FOUND;
    }
    // Known before DriverEntry runs: what it does wrong names it.
    std::uintptr_t start = 0, end = 0;
    std::size_t imageIndex = SIZE_MAX;
    if (imageRange(object, &start, &end)) {
        std::lock_guard guard(images().lock);
        imageIndex = images().all.size();
        images().all.push_back({start, end, "\\Driver\\" + service, file.substr(file.find_last_of('/') + 1), nullptr});
        images().any.store(true);
    }
    // The first stack walk loads the unwinder: not inside a report.
    void* frame[1];
    backtrace(frame, 1);
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = loadDriver(service, entry, &driver);
    if (!NT_SUCCESS(status)) {
        *error = service + ": DriverEntry failed";
        dlclose(object);
        return status;
    }
    if (imageIndex != SIZE_MAX) {
        std::lock_guard guard(images().lock);
        images().all[imageIndex].driver = driver;
    }
    {
        std::lock_guard guard(mapped().lock);
        mapped().byDriver[driver] = object;
    }
    *driverOut = driver;
    return status;
}

}  // namespace platform::loader

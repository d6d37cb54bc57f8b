// Host-side view of the I/O manager: the devices and DOS names that exist,
// and opening a device from user mode to send it device-control requests,
// as a control tool does through the device's DOS name.
#pragma once
#include <nt/io.h>

#include <string>
#include <vector>

namespace platform::io {

struct DeviceInfo {
    std::string name;    // empty for an unnamed device
    std::string driver;  // the owning driver object's name, "\Driver\<service>"
    PDEVICE_OBJECT device;
};
std::vector<DeviceInfo> devices();

struct LinkInfo {
    std::string link;    // e.g. "\DosDevices\VOK"
    std::string target;  // e.g. "\Device\VOK"
};
std::vector<LinkInfo> symbolicLinks();

// A device opened from user mode. Opening sends the create request; close()
// (or destruction) sends cleanup and close.
class UserFile {
public:
    UserFile() = default;
    ~UserFile();
    UserFile(UserFile&& other) noexcept;
    UserFile& operator=(UserFile&& other) noexcept;
    UserFile(const UserFile&) = delete;
    UserFile& operator=(const UserFile&) = delete;

    // `name` in the user-mode form "\\.\VOK" or as an object name
    // ("\??\VOK", "\DosDevices\VOK", "\Device\VOK"). Must be called at
    // PASSIVE_LEVEL; fails if this object is already open.
    NTSTATUS open(const std::string& name);
    bool isOpen() const { return file_ != nullptr; }
    // Sends IRP_MJ_DEVICE_CONTROL and waits for its completion; *returned
    // gets the number of bytes the driver reported. Buffered and neither
    // methods; a direct-I/O code answers STATUS_NOT_SUPPORTED.
    NTSTATUS deviceControl(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                           ULONG* returned = nullptr);
    void close();

private:
    PFILE_OBJECT file_ = nullptr;
};

}  // namespace platform::io

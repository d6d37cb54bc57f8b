// TAP devices: the Linux network stack as the protocol above a virtual
// adapter. The kernel's frames for the TAP are read from its file; frames
// written to the file reach the kernel as received on the TAP.
#include <world/live.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace world {

namespace {

class TapDevice final : public LiveDevice {
public:
    TapDevice(std::string name, int fd, std::array<UCHAR, 6> address, ULONG mtu)
        : LiveDevice(std::move(name), fd, address, mtu)
    {
    }
    const char* kind() const override { return "TAP device"; }

protected:
    long readFrame(UCHAR* buffer, std::size_t size) override { return ::read(fd(), buffer, size); }
    long writeFrame(const UCHAR* frame, std::size_t length) override { return ::write(fd(), frame, length); }
};

// An interface request on a throwaway socket: the kernel answers these for
// any device by name.
int interfaceRequest(unsigned long request, ifreq* data)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int result = ::ioctl(s, request, data);
    const int error = errno;
    ::close(s);
    errno = error;
    return result;
}

}  // namespace

std::unique_ptr<LiveDevice> openTap(const std::string& name)
{
    const std::string what = "TAP device " + name + ": ";
    if (name.empty() || name.size() >= IFNAMSIZ)
        throw LiveError(what + "a name of 1 to " + std::to_string(IFNAMSIZ - 1) + " characters, please");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENODEV || error == ENXIO)
            throw LiveError(what + "/dev/net/tun is missing: load the tun module (modprobe tun) or give the "
                                   "container the device");
        throw LiveError(what + "cannot open /dev/net/tun: " + std::strerror(error) +
                        (error == EACCES || error == EPERM ? " (run as root, or with CAP_NET_ADMIN)" : ""));
    }
    const bool existed = if_nametoindex(name.c_str()) != 0;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        const int error = errno;
        ::close(fd);
        switch (error) {
        case EPERM:
            throw LiveError(what + (existed ? "cannot be opened" : "cannot be made") +
                            ": not permitted (run as root, with CAP_NET_ADMIN, or make it for this user first: "
                            "ip tuntap add dev " + name + " mode tap user USER)");
        case EBUSY: throw LiveError(what + "is in use by another program");
        case EINVAL:
            throw LiveError(what + "exists and is not a TAP device without packet information (make one with: ip "
                                   "tuntap add dev " + name + " mode tap)");
        default: throw LiveError(what + "cannot be " + (existed ? "opened: " : "made: ") + std::strerror(error));
        }
    }
    // Everything after this is about the device now attached.
    ifreq data{};
    std::snprintf(data.ifr_name, sizeof data.ifr_name, "%s", name.c_str());
    std::array<UCHAR, 6> address{};
    if (interfaceRequest(SIOCGIFHWADDR, &data) == 0) std::memcpy(address.data(), data.ifr_hwaddr.sa_data, 6);
    ULONG mtu = 1500;
    if (interfaceRequest(SIOCGIFMTU, &data) == 0) mtu = static_cast<ULONG>(data.ifr_mtu);
    // A TAP made here is brought up (it has no address: that is the
    // administrator's); one that existed keeps the state it was given.
    if (!existed && interfaceRequest(SIOCGIFFLAGS, &data) == 0) {
        data.ifr_flags = static_cast<short>(data.ifr_flags | IFF_UP);
        if (interfaceRequest(SIOCSIFFLAGS, &data) < 0)
            std::fprintf(stderr, "TAP device %s: cannot bring it up: %s\n", name.c_str(), std::strerror(errno));
    }
    return std::make_unique<TapDevice>(name, fd, address, mtu);
}

}  // namespace world
